// The watch reports file handles, not descriptors: no event opens the file (which would make this
// run a holder of it), and a user who is not root may have such a watch too. Events of one process
// on one file are merged into its first that is still queued, never into another process's, so
// the first event of every other process keeps its place before or after this run's own.
#include "platform/files/write_watch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

enum class Read { Some, Empty, Failed };

// Reads what the queue holds now into buf, without waiting.
Read ReadEvents(int fd, char* buf, size_t size, ssize_t& got) {
    do {
        got = read(fd, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return Read::Some;
    return got < 0 && errno == EAGAIN ? Read::Empty : Read::Failed;
}

} // namespace

WriteWatch::~WriteWatch() {
    if (fd_ >= 0) close(fd_);
}

bool WriteWatch::Start(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY);
    if (fd_ < 0) return false;
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_MODIFY, fd, nullptr) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void WriteWatch::Mark() {
    if (fd_ < 0) return;
    alignas(fanotify_event_metadata) char buf[4096];
    ssize_t got = 0;
    while (ReadEvents(fd_, buf, sizeof buf, got) == Read::Some) {
    }
}

WriteWatch::Before WriteWatch::OthersBeforeOwnChange() {
    if (fd_ < 0) return Before::Unknown;
    const pid_t self = getpid();
    bool others = false;
    char buf[4096];
    ssize_t got = 0;
    while (ReadEvents(fd_, buf, sizeof buf, got) == Read::Some) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(FAN_EVENT_METADATA_LEN) <= got;) {
            // Events carry file handles of odd lengths: the next one may lie anywhere.
            fanotify_event_metadata e;
            std::memcpy(&e, buf + at, sizeof e);
            if (e.event_len < FAN_EVENT_METADATA_LEN || e.vers != FANOTIFY_METADATA_VERSION)
                return Before::Unknown;
            if (e.mask & FAN_Q_OVERFLOW) return Before::Unknown;
            // A watch of a user who is not root sees every other process as pid 0.
            if (e.pid == self) return others ? Before::Others : Before::Nothing;
            others = true;
            at += static_cast<ssize_t>(e.event_len);
        }
    }
    return others ? Before::Others : Before::Unknown;
}
