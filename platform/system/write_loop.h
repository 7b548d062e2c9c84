// The one loop that writes a whole buffer to a descriptor: short writes continued, writes that a
// signal cut short retried, a descriptor that is not ready waited for.
#pragma once

#include <cstddef>
#include <cstdint>

// What WriteWhole returns for a write that took nothing and gave no reason.
constexpr int kWroteNothing = -1;

// Writes the n bytes at data to fd: at offset off, or at the descriptor's own offset when off is
// negative. Returns 0 when every byte went, else the errno value of the write that failed, or
// kWroteNothing. onInterrupt, when given, runs each time a signal cut a write short, before the
// write is tried again; afterEach after every write that took bytes. Async-signal-safe as long as
// the steps given are: a signal handler may use it.
[[nodiscard]] int WriteWhole(int fd, const void* data, size_t n, int64_t off = -1,
                             void (*onInterrupt)() = nullptr, void (*afterEach)() = nullptr);
