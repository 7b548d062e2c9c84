// The one write loop of the program, for files, standard error and the terminal alike.
#include "platform/system/write_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// How long a descriptor that is not ready (a terminal or pipe opened without blocking) may keep
// the rest waiting.
constexpr int kReadyWaitMs = 1000;

} // namespace

int WriteWhole(int fd, const void* data, size_t n, int64_t off, void (*onInterrupt)(),
               void (*afterEach)()) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = off < 0 ? write(fd, bytes + done, n - done)
                                  : pwrite(fd, bytes + done, n - done,
                                           static_cast<off_t>(off + static_cast<int64_t>(done)));
        if (w > 0) {
            done += static_cast<size_t>(w);
            if (afterEach) afterEach();
            continue;
        }
        if (w == 0) return kWroteNothing;
        const int err = errno;
        if (err == EINTR) {
            if (onInterrupt) onInterrupt();
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kReadyWaitMs) > 0) continue;
        }
        return err;
    }
    return 0;
}
