// The replacement file. Unnamed (O_TMPFILE) where the file system allows: it gets the name
// "PODAFILA.TMP" only for the instant before it is exchanged with the target, so neither a crash
// nor SIGKILL can leave it behind, and trims of different files in one directory never meet.
#include "platform/replacement_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/system_services.h"
#include "platform/target_file.h"

namespace {

constexpr size_t kWriteBuffer = 1024 * 1024;
// Pieces at least this large skip the buffer: one copy less for every block written as it stands.
constexpr size_t kDirectWrite = 64 * 1024;
// How long the name "PODAFILA.TMP" may stay taken by other runs' swaps before this one gives up.
constexpr int kNameWaitMs = 2000;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0020;

void PauseMs(long ms) {
    struct timespec ts {
        0, ms * 1000000L
    };
    nanosleep(&ts, nullptr);
}

// ---- What every way out removes ----------------------------------------------------------------
// While the new file has the name "PODAFILA.TMP", every way out of the program removes it, and only
// while that name is still this run's file. Plain values and flags: a signal handler reads them
// with nothing but async-signal-safe calls.

constexpr int kSlots = 4;
struct Armed {
    volatile sig_atomic_t on;
    int dirFd;
    dev_t dev;
    ino_t ino;
};
Armed gArmed[kSlots];

void RemoveArmedTemps() {
    for (Armed& a : gArmed) {
        if (!a.on) continue;
        a.on = 0;
        std::atomic_signal_fence(std::memory_order_acquire);
        struct stat st;
        if (fstatat(a.dirFd, ReplacementFile::kTempName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == a.dev && st.st_ino == a.ino)
            unlinkat(a.dirFd, ReplacementFile::kTempName, 0);
    }
}

bool AnyArmed() {
    for (const Armed& a : gArmed)
        if (a.on) return true;
    return false;
}

int Arm(int dirFd, dev_t dev, ino_t ino) {
    for (int i = 0; i < kSlots; ++i) {
        if (gArmed[i].on) continue;
        gArmed[i].dirFd = dirFd;
        gArmed[i].dev = dev;
        gArmed[i].ino = ino;
        // The slot is complete before a handler can see it armed.
        std::atomic_signal_fence(std::memory_order_release);
        gArmed[i].on = 1;
        AddSignalCleanup(RemoveArmedTemps);
        AddExitCleanup(RemoveArmedTemps);
        return i;
    }
    return -1;
}

void Disarm(int& slot) {
    if (slot < 0) return;
    gArmed[slot].on = 0;
    slot = -1;
    if (AnyArmed()) return;
    RemoveExitCleanup(RemoveArmedTemps);
    RemoveSignalCleanup(RemoveArmedTemps);
}

// A file named "PODAFILA.TMP" left behind: this user's, unlocked and of one link is stale and is
// removed; anything else belongs to someone else. Returns true when the name is free again.
bool RemoveStale(int dirFd) {
    int fd = openat(dirFd, ReplacementFile::kTempName,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st, named;
    bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                 st.st_nlink == 1 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 fstatat(dirFd, ReplacementFile::kTempName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                 named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    bool removed = stale && unlinkat(dirFd, ReplacementFile::kTempName, 0) == 0;
    close(fd);
    return removed;
}

bool InOwnGroups(gid_t gid) {
    if (gid == getegid()) return true;
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid) return true;
    return false;
}

} // namespace

int ByteSink::CarryHole(int64_t n, int64_t from) {
    static const char kZeros[64 * 1024] = {};
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(n, sizeof kZeros));
        if (int err = Carry(kZeros, take, from)) return err;
        n -= static_cast<int64_t>(take);
        if (from != kInserted) from += static_cast<int64_t>(take);
    }
    return kOk;
}

bool NewFileCanKeep(const TargetFile& target) {
    struct stat st;
    if (fstat(target.fd, &st) != 0) return false;
    if (st.st_nlink > 1) return false;
    const bool root = geteuid() == 0;
    if (!root && (st.st_uid != geteuid() || !InOwnGroups(st.st_gid))) return false;
    ssize_t size = flistxattr(target.fd, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = flistxattr(target.fd, names.data(), names.size());
    if (size < 0) return false;
    if (root) return true;
    // The owner of a file may set its user attributes and its ACL; the other name spaces (security,
    // trusted) are the administrator's.
    for (ssize_t at = 0; at < size;) {
        const std::string name = names.data() + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        if (name.rfind("user.", 0) != 0 && name.rfind("system.posix_acl_", 0) != 0) return false;
    }
    return true;
}

struct ReplacementFile::State {
    int fd = -1;
    int dirFd = -1; // the target's directory (not owned)
    int slot = -1;
    bool unnamed = false;
    bool named = false;     // has the name "PODAFILA.TMP" now
    bool swapped = false;   // exchanged with the target, not yet kept or undone
    bool committed = false; // under the target's name for good
    dev_t dev = 0;
    ino_t ino = 0;
    std::string targetName;
    std::unique_ptr<char[]> buf;
    size_t used = 0;
    int64_t written = 0; // bytes this run put into the file
    int failed = kOk;    // a write failed: every later step reports it

    int FlushBuffer() {
        if (failed) return failed;
        if (used == 0) return kOk;
        failed = WriteFileAt(fd, -1, buf.get(), used);
        used = 0;
        return failed;
    }

    // Once the file is under the target's name, writers append to it too: it only ever gets whole
    // lines of this run's, so that none of theirs lands inside one. The rest waits for its end.
    int FlushWholeLines() {
        if (failed) return failed;
        const char* start = buf.get();
        const void* last = memrchr(start, '\n', used);
        if (!last) return kOk;
        const size_t whole = static_cast<size_t>(static_cast<const char*>(last) - start) + 1;
        failed = WriteFileAt(fd, -1, start, whole);
        std::memmove(buf.get(), start + whole, used - whole);
        used -= whole;
        return failed;
    }

    void Unname() {
        if (!named) return;
        struct stat st;
        if (fstatat(dirFd, kTempName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
            st.st_ino == ino)
            unlinkat(dirFd, kTempName, 0);
        named = false;
    }

    void CloseFile() {
        if (fd >= 0) close(fd);
        fd = -1;
        Disarm(slot);
        buf.reset();
        used = 0;
    }

    // Gives the unnamed file the name "PODAFILA.TMP", waiting while other runs' swaps hold it.
    int Link() {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        for (int waited = 0;; waited += 5) {
            int rc = linkat(AT_FDCWD, self, dirFd, kTempName, AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno == ENOENT)
                rc = linkat(fd, "", dirFd, kTempName, AT_EMPTY_PATH); // no /proc
            if (rc == 0) {
                named = true;
                slot = Arm(dirFd, dev, ino);
                return kOk;
            }
            if (errno != EEXIST) return DosErrorFromErrno(errno);
            if (RemoveStale(dirFd)) continue;
            if (waited >= kNameWaitMs) return kAccessDenied;
            PauseMs(5);
        }
    }
};

ReplacementFile::ReplacementFile() : s_(std::make_unique<State>()) {}

ReplacementFile::~ReplacementFile() {
    Discard();
}

int ReplacementFile::Create(const TargetFile& target) {
    Discard();
    State& s = *s_;
    s = State{};
    s.dirFd = target.dirFd;
    s.targetName = target.name;
    int fd = openat(target.dirFd, ".", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        s.unnamed = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        // No unnamed files on this file system: the name from the start, taken exclusively.
        for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
            fd = openat(target.dirFd, kTempName,
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && (errno != EEXIST || !RemoveStale(target.dirFd)))
                return DosErrorFromErrno(errno);
        }
        if (fd < 0) return kAccessDenied;
        s.named = true;
    } else {
        return DosErrorFromErrno(errno);
    }
    s.fd = fd;
    struct stat st;
    auto drop = [&](int err) {
        Discard();
        return err;
    };
    if (fstat(fd, &st) != 0) return drop(DosErrorFromErrno(errno));
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    if (s.named) s.slot = Arm(s.dirFd, s.dev, s.ino);
    // Locked for its whole life, so that another run never takes a named one for stale.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return drop(kAccessDenied);
    // Private whatever the umask: the target's bits come only once its owner is set.
    if (fchmod(fd, 0600) != 0) return drop(DosErrorFromErrno(errno));
    s.buf.reset(new (std::nothrow) char[kWriteBuffer]);
    if (!s.buf) RuntimeStop(203, kSiteBufferAlloc);
    return kOk;
}

int ReplacementFile::Write(const char* data, size_t n) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.failed) return s.failed;
    s.written += static_cast<int64_t>(n);
    if (s.committed) {
        // Under the target's name: held until whole lines can go (a line longer than the buffer
        // goes in pieces, as nothing else can be done with it).
        while (n > 0) {
            if (s.used == kWriteBuffer) {
                if (int err = s.FlushWholeLines()) return err;
                if (s.used == kWriteBuffer && (s.failed = s.FlushBuffer())) return s.failed;
            }
            const size_t take = std::min(n, kWriteBuffer - s.used);
            std::memcpy(s.buf.get() + s.used, data, take);
            s.used += take;
            data += take;
            n -= take;
        }
        return kOk;
    }
    // A large piece goes straight from the caller's block to the file, after what is buffered.
    if (n >= kDirectWrite) {
        if (int err = s.FlushBuffer()) return err;
        s.failed = WriteFileAt(s.fd, -1, data, n);
        return s.failed;
    }
    if (s.used + n <= kWriteBuffer) {
        std::memcpy(s.buf.get() + s.used, data, n);
        s.used += n;
        return s.used == kWriteBuffer ? s.FlushBuffer() : kOk;
    }
    if (int err = s.FlushBuffer()) return err;
    std::memcpy(s.buf.get(), data, n);
    s.used = n;
    return kOk;
}

int ReplacementFile::Flush() {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    return s.committed ? s.FlushWholeLines() : s.FlushBuffer();
}

int ReplacementFile::ForeignLastByte() {
    State& s = *s_;
    if (s.fd < 0 || s.FlushBuffer() != kOk) return -1;
    struct stat st;
    if (fstat(s.fd, &st) != 0 || st.st_size <= s.written) return -1;
    unsigned char last = 0;
    if (pread(s.fd, &last, 1, st.st_size - 1) != 1) return -1;
    return last;
}

int ReplacementFile::CarryHole(int64_t n, int64_t from) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.failed) return s.failed;
    if (s.committed) return ByteSink::CarryHole(n, from);
    // Still this run's alone: the file is made longer, which leaves the hole.
    if (int err = s.FlushBuffer()) return err;
    struct stat st;
    if (fstat(s.fd, &st) != 0) return s.failed = WriteErrorOf(errno);
    if (ftruncate(s.fd, st.st_size + static_cast<off_t>(n)) != 0)
        return s.failed = WriteErrorOf(errno);
    s.written += n;
    return kOk;
}

int ReplacementFile::TakeMetadataOf(const TargetFile& target, CommitStep& step) {
    State& s = *s_;
    step = CommitStep::Flush;
    if (s.fd < 0) return kFileNotOpen;
    if (int err = s.FlushBuffer()) return err;
    // From the open file that was read, never from the name: a name swapped for a link to another
    // file during the run must not lend the new file that file's owner or set-id bits.
    struct stat st;
    step = CommitStep::Owner;
    if (fstat(target.fd, &st) != 0) return DosErrorFromErrno(errno);
    if (fchown(s.fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) return DosErrorFromErrno(errno);
        // A user who may not give the file away may still give it one of their own groups.
        if (fchown(s.fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
            return DosErrorFromErrno(errno);
    }
    step = CommitStep::Mode;
    if (fchmod(s.fd, st.st_mode & 07777) != 0) return DosErrorFromErrno(errno);

    step = CommitStep::Attributes;
    ssize_t size = flistxattr(target.fd, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return kOk;
        return DosErrorFromErrno(errno);
    }
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = flistxattr(target.fd, names.data(), names.size());
    if (size < 0) return DosErrorFromErrno(errno);
    std::vector<char> value;
    for (ssize_t at = 0; at < size;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t len = fgetxattr(target.fd, name, nullptr, 0);
        if (len < 0) return DosErrorFromErrno(errno);
        value.resize(static_cast<size_t>(len) + 1);
        len = fgetxattr(target.fd, name, value.data(), value.size());
        if (len < 0) return DosErrorFromErrno(errno);
        if (fsetxattr(s.fd, name, value.data(), static_cast<size_t>(len), 0) != 0)
            return DosErrorFromErrno(errno);
    }
    step = CommitStep::None;
    return kOk;
}

int ReplacementFile::Sync() {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (int err = s.FlushBuffer()) return err;
    // A failed flush to disk is final: the pages it failed on may already be marked clean, so a
    // second try could report success for data that never reached the disk.
    if (fsync(s.fd) != 0) s.failed = WriteErrorOf(errno);
    return s.failed;
}

int ReplacementFile::Exchange(const TargetFile& target, bool& sameFile, CommitStep& step) {
    State& s = *s_;
    sameFile = false;
    step = CommitStep::Flush;
    if (s.fd < 0) return kFileNotOpen;
    if (int err = s.FlushBuffer()) return err;
    step = CommitStep::Link;
    if (s.unnamed && !s.named) {
        if (int err = s.Link()) return err;
    }
    step = CommitStep::Rename;
    // Looked at first, so that a name that already leads elsewhere is not even touched.
    if (!StillNamed(target)) return kOk;
    if (renameat2(s.dirFd, kTempName, s.dirFd, target.name.c_str(), RENAME_EXCHANGE) == 0) {
        s.swapped = true;
        struct stat out;
        sameFile = fstatat(s.dirFd, kTempName, &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                   out.st_dev == target.st.st_dev && out.st_ino == target.st.st_ino;
        step = CommitStep::None;
        return kOk;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return DosErrorFromErrno(errno);
    // No exchange on this file system: the plain rename, right after the check above.
    if (renameat(s.dirFd, kTempName, s.dirFd, target.name.c_str()) != 0)
        return DosErrorFromErrno(errno);
    s.named = false;
    s.committed = true;
    Disarm(s.slot);
    sameFile = true;
    step = CommitStep::None;
    return kOk;
}

void ReplacementFile::KeepExchange() {
    State& s = *s_;
    if (!s.swapped) return;
    s.swapped = false;
    s.committed = true;
    s.named = false;
    Disarm(s.slot);
    // The old file, under the temporary name now: its data stays readable through the target's
    // descriptor until that closes.
    unlinkat(s.dirFd, kTempName, 0);
}

void ReplacementFile::UndoExchange() {
    State& s = *s_;
    if (s.committed) return;
    if (s.swapped) {
        s.swapped = false;
        renameat2(s.dirFd, kTempName, s.dirFd, s.targetName.c_str(), RENAME_EXCHANGE);
    }
    Discard();
}

void ReplacementFile::Discard() {
    State& s = *s_;
    if (s.fd < 0) return;
    if (!s.committed && !s.swapped) s.Unname();
    s.CloseFile();
}
