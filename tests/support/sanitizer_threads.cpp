// Test support, linked into every test binary: ThreadSanitizer starts a thread of its own with the
// first thread a process creates. Started here, before main, it is already among the threads that a
// test counts before and after the threads it watches, whose own count then stays exact.
#include <thread>

#if defined(__SANITIZE_THREAD__)
namespace {
[[maybe_unused]] const bool kSanitizerThreadStarted = [] {
    std::thread([] {}).join();
    return true;
}();
} // namespace
#endif
