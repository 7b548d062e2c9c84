// Writers of a file, found two ways. The lease sees every writer but says nothing about them and
// needs the file's owner (or CAP_LEASE); /proc says how each writer opened the file but only for
// the processes this run may look at.
#include "platform/file_writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>

namespace {

// A read lease is refused while anyone holds the file open for writing. It is let go at once; a
// writer that opens the file in between is told by the kernel to wait for that, and this process
// gets the lease-break signal, which is moved from SIGIO (whose default ends the program) to
// SIGURG (whose default is to be ignored).
WritersKnown LeaseSays(int fd) {
    fcntl(fd, F_SETSIG, SIGURG);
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

// The open flags of a descriptor, from its fdinfo file; -1 when they cannot be read.
long FlagsOf(int procFd, const std::string& pid, const char* fdName) {
    std::string path = pid + "/fdinfo/" + fdName;
    int fd = openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (!flags) return -1;
    return std::strtol(flags + 6, nullptr, 8);
}

// Looks at every process's descriptors for the file; false when some could not be looked at. The
// writers found go into writers as (process, descriptor) when it is given.
bool ScanProcesses(const struct stat& file, WriterCensus& census,
                   std::set<std::pair<std::string, std::string>>* writers = nullptr) {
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
            struct stat st;
            if (fstatat(fdDir, f->d_name, &st, 0) != 0) continue;
            if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
            long flags = FlagsOf(procFd, pid, f->d_name);
            if (flags < 0) {
                complete = false;
                continue;
            }
            if ((flags & O_ACCMODE) == O_RDONLY) continue;
            if (writers) writers->insert({pid, f->d_name});
            ++census.seen;
            if (!(flags & O_APPEND)) ++census.seenNotAppending;
        }
        closedir(fds);
    }
    closedir(proc);
    return complete;
}

void PauseMicroseconds(long us) {
    struct timespec ts {
        0, us * 1000L
    };
    nanosleep(&ts, nullptr);
}

// A writer that opens, appends and closes in a tight loop holds the file most of the time; enough
// tries at spread moments meet one of its gaps.
constexpr int kLeaseTries = 400;
constexpr long kLeasePauseUs = 250;
constexpr int kProcessLooks = 10;
constexpr long kProcessPauseUs = 5000;

} // namespace

WritersKnown HeldWriters(int fd) {
    for (int i = 0; i < kLeaseTries; ++i) {
        WritersKnown now = LeaseSays(fd);
        if (now != WritersKnown::Some) {
            if (now == WritersKnown::None) return WritersKnown::None;
            break; // no lease for this run: look at the processes
        }
        if (i + 1 == kLeaseTries) return WritersKnown::Some;
        PauseMicroseconds(kLeasePauseUs);
    }
    struct stat file;
    if (fstat(fd, &file) != 0) return WritersKnown::Unknown;
    std::set<std::pair<std::string, std::string>> always;
    bool complete = true;
    for (int look = 0; look < kProcessLooks; ++look) {
        WriterCensus census;
        std::set<std::pair<std::string, std::string>> now;
        complete = ScanProcesses(file, census, &now) && complete;
        if (look == 0) {
            always = now;
        } else {
            std::set<std::pair<std::string, std::string>> both;
            for (const auto& w : now)
                if (always.count(w)) both.insert(w);
            always = both;
        }
        if (always.empty()) break;
        PauseMicroseconds(kProcessPauseUs);
    }
    if (!always.empty()) return WritersKnown::Some;
    return complete ? WritersKnown::None : WritersKnown::Unknown;
}

WriterCensus CountWriters(int fd, bool withDetails) {
    WriterCensus census;
    census.any = LeaseSays(fd);
    // No writer at all, or no need to know more of them: the processes need not be looked at.
    if (census.any == WritersKnown::None) return census;
    if (census.any == WritersKnown::Some && !withDetails) return census;
    struct stat file;
    if (fstat(fd, &file) != 0) return census;
    bool complete = ScanProcesses(file, census);
    if (census.any == WritersKnown::Unknown) {
        if (census.seen > 0)
            census.any = WritersKnown::Some;
        else if (complete)
            census.any = WritersKnown::None;
    }
    return census;
}
