// Writers of a file, found two ways. The lease sees every writer but says nothing about them and
// needs the file's owner (or CAP_LEASE); /proc says how each writer opened the file but only for
// the processes this run may look at.
#include "platform/file_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/signals.h"

namespace {

// A read lease is refused while anyone holds the file open for writing. It is let go at once; a
// writer that opens the file in between is told by the kernel to wait for that, and this process
// gets the lease-break signal, which is moved from SIGIO (which would end the program) to the one
// the signal table ignores.
WritersKnown LeaseSays(int fd) {
    fcntl(fd, F_SETSIG, kLeaseBreakSignal);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return WritersKnown::None;
    }
    return errno == EAGAIN ? WritersKnown::Some : WritersKnown::Unknown;
}

bool AllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// What one read of a descriptor's fdinfo file says.
struct FdInfo {
    long flags = -1;
    long mountId = -1;
    bool hasIno = false; // kernels before 5.14 leave the inode out
    unsigned long long ino = 0;
};

// The value behind key in an fdinfo text; false when the key is missing.
bool Field(const char* text, const char* key, int base, long long& value) {
    const char* at = std::strstr(text, key);
    if (!at) return false;
    value = std::strtoll(at + std::strlen(key), nullptr, base);
    return true;
}

bool ReadFdInfo(int dirFd, const char* path, FdInfo& info) {
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    const int readErr = n < 0 ? errno : ENOENT;
    close(fd);
    if (n <= 0) {
        errno = readErr;
        return false;
    }
    text[n] = '\0';
    long long v = 0;
    if (!Field(text, "flags:", 8, v)) {
        errno = EINVAL;
        return false;
    }
    info.flags = static_cast<long>(v);
    if (Field(text, "mnt_id:", 10, v)) info.mountId = static_cast<long>(v);
    if (Field(text, "\nino:", 10, v)) {
        info.hasIno = true;
        info.ino = static_cast<unsigned long long>(v);
    }
    return true;
}

// The file looked for: its device and inode, and the mounts of its device as /proc names them, so
// that a descriptor's fdinfo alone tells whether it reaches the file.
struct Wanted {
    dev_t dev = 0;
    ino_t ino = 0;
    std::set<long> mounts;
};

bool WantedFor(int fd, Wanted& w) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.mounts.clear();
    if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            long id = 0, parent = 0;
            unsigned maj = 0, min = 0;
            if (std::sscanf(line, "%ld %ld %u:%u", &id, &parent, &maj, &min) == 4 &&
                makedev(maj, min) == st.st_dev)
                w.mounts.insert(id);
        }
        std::fclose(f);
    }
    return true;
}

bool SameFile(const struct stat& st, const Wanted& w) {
    return st.st_dev == w.dev && st.st_ino == w.ino;
}

// Whether descriptor fdName of a process reaches the file, and its open flags, from one read of
// its fdinfo (a stat, the read and a second stat where the kernel gives no inode there). The stat
// beforehand only spares the read for descriptors of other files. False when it does not reach
// the file; unreadable set when the process may not be looked at.
bool WritesTo(int procFd, const std::string& pid, int fdDir, const char* fdName, const Wanted& w,
              long& flags, bool& unreadable) {
    unreadable = false;
    struct stat before;
    if (fstatat(fdDir, fdName, &before, 0) != 0 || !SameFile(before, w)) return false;
    const std::string infoPath = pid + "/fdinfo/" + fdName;
    FdInfo info;
    if (!ReadFdInfo(procFd, infoPath.c_str(), info)) {
        // Closed meanwhile is no writer; anything else could not be looked at.
        unreadable = errno != ENOENT;
        return false;
    }
    if (info.hasIno) {
        if (info.ino != static_cast<unsigned long long>(w.ino)) return false;
        if (!w.mounts.count(info.mountId)) {
            // A mount this process cannot see by its number: the device tells.
            struct stat now;
            if (fstatat(fdDir, fdName, &now, 0) != 0 || !SameFile(now, w)) return false;
        }
    } else {
        struct stat after;
        if (fstatat(fdDir, fdName, &after, 0) != 0 || !SameFile(after, w)) return false;
    }
    flags = info.flags;
    return true;
}

using Holders = std::set<std::pair<pid_t, int>>;

// Looks at every process's descriptors for the file; false when some could not be looked at. The
// writers found go into writers as (process, descriptor) when it is given.
bool ScanProcesses(const Wanted& file, WriterCensus& census, Holders* writers = nullptr) {
    int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return false;
    DIR* proc = fdopendir(procFd);
    if (!proc) {
        close(procFd);
        return false;
    }
    const std::string self = std::to_string(getpid());
    bool complete = true;
    while (dirent* p = readdir(proc)) {
        if (!AllDigits(p->d_name) || self == p->d_name) continue;
        const std::string pid = p->d_name;
        int fdDir = openat(procFd, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) {
            if (errno != ENOENT) complete = false; // gone meanwhile is no writer
            continue;
        }
        DIR* fds = fdopendir(fdDir);
        if (!fds) {
            close(fdDir);
            complete = false;
            continue;
        }
        while (dirent* f = readdir(fds)) {
            if (!AllDigits(f->d_name)) continue;
            long flags = 0;
            bool unreadable = false;
            if (!WritesTo(procFd, pid, fdDir, f->d_name, file, flags, unreadable)) {
                if (unreadable) complete = false;
                continue;
            }
            if ((flags & O_ACCMODE) == O_RDONLY) continue;
            const pid_t id = static_cast<pid_t>(std::atol(pid.c_str()));
            if (writers) writers->insert({id, std::atoi(f->d_name)});
            if (census.pid == 0) census.pid = id;
            ++census.seen;
            if (!(flags & O_APPEND)) ++census.seenNotAppending;
        }
        closedir(fds);
    }
    closedir(proc);
    return complete;
}

// Where the processes cannot all be seen: a writer that opens, appends and closes in a tight loop
// holds the file most of the time; enough tries at spread moments meet one of its gaps.
constexpr int kLeaseTries = 400;
constexpr long kLeasePauseUs = 250;
// Between two looks at the processes: long enough for a writer that opens, appends and closes to
// have closed (a shell's ">>" holds the file for tens of microseconds).
constexpr long kLookPauseUs = 3000;
// When writers closed the file between two looks, the looks that follow, each of which the
// holder must survive.
constexpr int kMoreLooks = 6;

// Counts the closes after writing that inotify reported on fd (non-blocking); -1 when it cannot
// tell.
int ClosesSeen(int notifyFd) {
    if (notifyFd < 0) return -1;
    int closes = 0;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(notifyFd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (e->mask & IN_CLOSE_WRITE) ++closes;
            if (e->mask & IN_Q_OVERFLOW) closes = closes > 0 ? closes : 1;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
    return closes;
}

// A watch on the file's closes after writing, from now on; -1 when none can be had.
int WatchCloses(int fd) {
    int notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd < 0) return -1;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(notifyFd, self, IN_CLOSE_WRITE) < 0) {
        close(notifyFd);
        return -1;
    }
    return notifyFd;
}

WritersKnown LeaseTries(int fd) {
    for (int i = 0; i < kLeaseTries; ++i) {
        WritersKnown now = LeaseSays(fd);
        if (now != WritersKnown::Some) return now;
        SleepMicroseconds(kLeasePauseUs);
    }
    return WritersKnown::Some;
}

Holders Both(const Holders& a, const Holders& b) {
    Holders both;
    for (const auto& h : a)
        if (b.count(h)) both.insert(h);
    return both;
}

} // namespace

WritersKnown HeldWriters(int fd, pid_t* holder) {
    if (holder) *holder = 0;
    Wanted file;
    if (!WantedFor(fd, file)) return WritersKnown::Unknown;
    const int notifyFd = WatchCloses(fd);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{notifyFd};

    WriterCensus census;
    Holders always;
    bool complete = ScanProcesses(file, census, &always);
    for (int look = 1; !always.empty() && look <= 1 + kMoreLooks; ++look) {
        SleepMicroseconds(kLookPauseUs);
        Holders now;
        complete = ScanProcesses(file, census, &now) && complete;
        always = Both(always, now);
        // Seen twice with no close in between: nobody let go of the file, so whoever was seen
        // both times has held it all along.
        if (look == 1 && ClosesSeen(notifyFd) == 0) break;
    }
    if (!always.empty()) {
        if (holder) *holder = always.begin()->first;
        return WritersKnown::Some;
    }
    if (complete) return WritersKnown::None;
    // Some processes are hidden from this run: only the lease can tell about them.
    return LeaseTries(fd);
}

WriterCensus CountWriters(int fd, bool withDetails) {
    WriterCensus census;
    census.any = LeaseSays(fd);
    // No writer at all, or no need to know more of them: the processes need not be looked at.
    if (census.any == WritersKnown::None) return census;
    if (census.any == WritersKnown::Some && !withDetails) return census;
    Wanted file;
    if (!WantedFor(fd, file)) return census;
    bool complete = ScanProcesses(file, census);
    if (census.any == WritersKnown::Unknown) {
        if (census.seen > 0)
            census.any = WritersKnown::Some;
        else if (complete)
            census.any = WritersKnown::None;
    }
    return census;
}

// ---- Where the writers stand ----

namespace {

// The value of key in an fdinfo text (base 10, or 8 for flags:); false when the key is missing.
bool InfoField(const char* text, const char* key, int base, unsigned long long& value) {
    const char* at = std::strstr(text, key);
    if (!at) return false;
    value = std::strtoull(at + std::strlen(key), nullptr, base);
    return true;
}

bool IsNumber(const char* s) {
    return *s != '\0' && std::strspn(s, "0123456789") == std::strlen(s);
}

// The fdinfo text read from its start; false when it cannot be read.
bool ReadInfo(int infoFd, char (&text)[1024]) {
    const ssize_t n = pread(infoFd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

} // namespace

WriteHolders::~WriteHolders() {
    for (int fd : infos)
        close(fd);
}

void FindWriteHolders(int fd, WriteHolders& holders) {
    for (int info : holders.infos)
        close(info);
    holders.infos.clear();
    struct stat want;
    if (fstat(fd, &want) != 0) return;
    holders.ino = static_cast<unsigned long long>(want.st_ino);
    DIR* proc = opendir("/proc");
    if (!proc) return;
    const pid_t self = getpid();
    while (dirent* p = readdir(proc)) {
        if (!IsNumber(p->d_name) || std::atol(p->d_name) == self) continue;
        const std::string dir = std::string("/proc/") + p->d_name;
        DIR* fds = opendir((dir + "/fd").c_str());
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
            if (!IsNumber(f->d_name)) continue;
            struct stat st;
            if (fstatat(dirfd(fds), f->d_name, &st, 0) != 0 || st.st_dev != want.st_dev ||
                st.st_ino != want.st_ino)
                continue;
            const int info = open((dir + "/fdinfo/" + f->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (info < 0) continue;
            char text[1024];
            unsigned long long flags = 0;
            if (ReadInfo(info, text) && InfoField(text, "flags:", 8, flags) &&
                (flags & O_ACCMODE) != O_RDONLY) {
                holders.infos.push_back(info);
                continue;
            }
            close(info);
        }
        closedir(fds);
    }
    closedir(proc);
}

int64_t FurthestWritePosition(const WriteHolders& holders) {
    int64_t furthest = -1;
    for (int info : holders.infos) {
        char text[1024];
        unsigned long long pos = 0, ino = 0;
        if (!ReadInfo(info, text) || !InfoField(text, "pos:", 10, pos)) continue;
        // The same number given to another file since is no holder of this one.
        if (InfoField(text, "\nino:", 10, ino) && ino != holders.ino) continue;
        furthest = std::max(furthest, static_cast<int64_t>(pos));
    }
    return furthest;
}
