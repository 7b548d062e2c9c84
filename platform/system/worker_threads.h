// Threads that help the main thread through long reads: as many as the CPUs this process may run
// on, started with the stop signals blocked so that those keep reaching the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

// The CPUs this process may run on (its affinity mask), at least 1.
int UsableCpus();

// Runs fn on a new thread that blocks every signal but the faults a thread raises itself (those
// cannot go elsewhere, and blocked they would kill the process without the crash cleanup). The
// caller's own mask is as it was on return. The thread is not joinable when none could be started.
std::thread StartWorkerThread(std::function<void()> fn);
