// Worker threads. A worker must never end the program: everything here returns.
#include "platform/system/worker_threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace {

// Raised by the thread's own instruction: delivered to that thread whatever its mask says.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

} // namespace

int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

std::thread StartWorkerThread(std::function<void()> fn) {
    // The new thread inherits the mask in force when it is created, so no signal can reach it
    // before it could block one itself.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : kFaultSignals)
        sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t;
    try {
        t = std::thread(std::move(fn));
    } catch (const std::system_error&) {
        // No thread to be had (a process or memory limit): the caller goes on with fewer.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}
