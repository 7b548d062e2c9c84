// The target's walk and its record. Every step after the walk uses the open descriptors, so a name
// that changes meanwhile can no longer send a later step to another file.
#include "platform/target_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/system_services.h"

namespace {

constexpr int kMaxLinkHops = 40;
// Not in every kernel's headers.
constexpr unsigned long kConfigFsMagic = 0x62656570;
constexpr unsigned long kFuseControlMagic = 0x65735543;

// File systems whose files are the kernel's windows, not data: reading one may block for ever or
// take something away from its real readers (the kernel's log).
bool IsPseudoFileSystem(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case kConfigFsMagic:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case kFuseControlMagic:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
        return true;
    default:
        return false;
    }
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// What a failed call on the way means for the walk.
TargetStatus StatusOfErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return TargetStatus::Missing;
    case EMFILE:
    case ENFILE:
        return TargetStatus::TooManyFiles;
    case ENAMETOOLONG:
        return TargetStatus::TooLong;
    case EIO:
        return TargetStatus::ReadError;
    default:
        return TargetStatus::Refused;
    }
}

// One component still to walk: its system bytes, and whether the user typed it (and so is shown,
// in its real spelling) or it comes from a link's contents (looked up exactly, as the kernel does).
struct Step {
    std::string name;
    bool typed;
};

// Looks for the entry equal to cp437 in the directory: its own code page 437 form first, then the
// single entry equal to it ignoring the case of a-z. Sets realName to the entry's system bytes.
TargetStatus FindIgnoringCase(int dirFd, const std::string& cp437, std::string& realName) {
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? TargetStatus::Missing : StatusOfErrno(errno);
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return StatusOfErrno(err);
    }
    int matches = 0;
    bool exact = false;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) {
                closedir(d);
                return TargetStatus::ReadError;
            }
            break;
        }
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        std::string entryCp;
        if (!Cp437FromUtf8(entry, entryCp)) continue;
        if (entryCp == cp437) {
            realName = entry;
            exact = true;
            break;
        }
        if (SameNameIgnoringCase(entryCp, cp437) && ++matches == 1) realName = entry;
    }
    closedir(d);
    return exact || matches == 1 ? TargetStatus::Found : TargetStatus::Missing;
}

// Splits system bytes at "/" into steps; empty components vanish.
void PushComponents(std::deque<Step>& steps, const std::string& path, bool typed, bool front) {
    std::vector<Step> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back({path.substr(start, slash - start), typed});
        start = slash + 1;
    }
    if (front)
        steps.insert(steps.begin(), parts.begin(), parts.end());
    else
        steps.insert(steps.end(), parts.begin(), parts.end());
}

// Checks the open file and fills the record; NotOpenable with the error otherwise.
TargetStatus TakeFile(int fd, TargetFile& t) {
    if (fstat(fd, &t.st) != 0) {
        t.error = DosErrorFromErrno(errno);
        close(fd);
        return TargetStatus::NotOpenable;
    }
    if (!S_ISREG(t.st.st_mode) || IsPseudoFileSystem(fd)) {
        const mode_t kind = t.st.st_mode;
        t.error = DosErrorFromErrno(S_ISDIR(kind)   ? EISDIR
                                    : S_ISREG(kind) ? kCauseKernelFile
                                                    : kCauseNotRegularFile);
        close(fd);
        return TargetStatus::NotOpenable;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    t.fd = fd;
    int rw = -1;
    if (int err = OpenTargetForWriting(t, rw)) {
        t.error = err;
        CloseFd(t.fd);
        return TargetStatus::NotOpenable;
    }
    close(rw);
    return TargetStatus::Found;
}

} // namespace

TargetFile::~TargetFile() {
    CloseFd(fd);
    CloseFd(dirFd);
}

TargetStatus OpenTarget(const std::string& typed, TargetFile& t) {
    CloseFd(t.fd);
    CloseFd(t.dirFd);
    t.shown = typed;
    t.error = 0;
    if (typed.empty() || typed.find('\0') != std::string::npos) return TargetStatus::Missing;
    const std::string system = SystemNameFromCp437(typed);
    if (system.size() >= PATH_MAX) return TargetStatus::TooLong;

    std::string realDir;
    int dirFd = -1;
    if (system[0] == '/') {
        realDir = "/";
        dirFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd) return StatusOfErrno(errno);
        realDir = cwd;
        free(cwd);
        dirFd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dirFd < 0) return StatusOfErrno(errno);
    struct Guard {
        int& fd;
        ~Guard() { CloseFd(fd); }
    } guard{dirFd};

    std::deque<Step> steps;
    PushComponents(steps, system, true, false);
    const bool endsAsDirectory = system.back() == '/';
    std::string shown = typed[0] == '/' ? "/" : "";
    int hops = 0;

    while (!steps.empty()) {
        Step step = steps.front();
        steps.pop_front();
        const bool last = steps.empty();
        auto showAs = [&](const std::string& systemName) {
            if (!step.typed) return;
            std::string cp;
            if (!Cp437FromUtf8(systemName, cp)) cp = systemName;
            if (!shown.empty() && shown.back() != '/') shown += '/';
            shown += cp;
        };
        if (step.name == ".") {
            showAs(".");
            continue;
        }
        if (step.name == "..") {
            int up = openat(dirFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return StatusOfErrno(errno);
            close(dirFd);
            dirFd = up;
            realDir = ParentOf(realDir);
            showAs("..");
            continue;
        }

        std::string name = step.name;
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err != ENOENT || !step.typed) return StatusOfErrno(err);
            std::string cp;
            if (!Cp437FromUtf8(name, cp)) return TargetStatus::Missing;
            TargetStatus found = FindIgnoringCase(dirFd, cp, name);
            if (found != TargetStatus::Found) return found;
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return StatusOfErrno(errno);
        }

        if (S_ISLNK(st.st_mode)) {
            // The rule the kernel applies in shared directories, on every link of the way: a link
            // planted by another user could lead a root run anywhere.
            if (st.st_uid != geteuid() && st.st_uid != 0) return TargetStatus::Refused;
            if (++hops > kMaxLinkHops) return TargetStatus::Refused;
            std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t n = readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
            if (n < 0) return StatusOfErrno(errno);
            if (static_cast<size_t>(n) >= buf.size()) return TargetStatus::Refused; // changed
            std::string to(buf.data(), static_cast<size_t>(n));
            if (to.empty()) return TargetStatus::Missing;
            showAs(name);
            // The rest of the walk goes through the link's contents, which are not shown.
            step.typed = false;
            PushComponents(steps, to, false, true);
            if (last && endsAsDirectory) steps.push_back({".", false});
            if (to[0] == '/') {
                int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return StatusOfErrno(errno);
                close(dirFd);
                dirFd = root;
                realDir = "/";
            }
            continue;
        }

        if (!last || endsAsDirectory) {
            if (!S_ISDIR(st.st_mode)) return TargetStatus::Missing;
            int next = openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                // Turned into a link since it was looked at: look again.
                if (errno == ENOTDIR || errno == ELOOP) {
                    steps.push_front(step);
                    continue;
                }
                return StatusOfErrno(errno);
            }
            close(dirFd);
            dirFd = next;
            realDir = Join(realDir, name);
            showAs(name);
            if (last) {
                // A directory named as the file: there, but no file to trim.
                t.shown = shown;
                t.error = DosErrorFromErrno(EISDIR);
                return TargetStatus::NotOpenable;
            }
            continue;
        }

        int fd =
            openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == ELOOP) {
                steps.push_front(step);
                continue;
            }
            showAs(name);
            t.shown = shown;
            TargetStatus status = StatusOfErrno(err);
            if (status == TargetStatus::Refused || status == TargetStatus::ReadError) {
                t.error = DosErrorFromErrno(err);
                return TargetStatus::NotOpenable;
            }
            return status;
        }
        showAs(name);
        t.shown = shown;
        t.name = name;
        t.realPath = Join(realDir, name);
        t.dirFd = dirFd;
        dirFd = -1;
        TargetStatus taken = TakeFile(fd, t);
        if (taken != TargetStatus::Found) CloseFd(t.dirFd);
        return taken;
    }
    // Only "." and ".." or a path ending in a link to a directory: a directory, not a file.
    t.shown = shown.empty() ? typed : shown;
    t.error = DosErrorFromErrno(EISDIR);
    return TargetStatus::NotOpenable;
}

int ReadFileAt(int fd, int64_t off, char* buf, size_t want, size_t& got, bool actOnBreak) {
    got = 0;
    while (got < want) {
        ssize_t n =
            pread(fd, buf + got, want - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) {
            // A stop signal ends the program here, not after a read that may never end.
            if (actOnBreak) CheckBreak();
            continue;
        }
        if (n < 0) {
            int dos = DosErrorFromErrno(errno);
            return dos == kAccessDenied ? kReadFault : dos;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return kOk;
}

namespace {

void (*gWriteWatch)() = nullptr;

} // namespace

void SetWriteWatchForTests(void (*watch)()) {
    gWriteWatch = watch;
}

int WriteFileAt(int fd, int64_t off, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = off < 0 ? write(fd, data + done, n - done)
                            : pwrite(fd, data + done, n - done,
                                     static_cast<off_t>(off + static_cast<int64_t>(done)));
        if (w < 0 && errno == EINTR) {
            CheckBreak();
            continue;
        }
        if (w < 0) return WriteErrorOf(errno);
        if (w == 0) return kWriteFault;
        done += static_cast<size_t>(w);
        if (gWriteWatch) gWriteWatch();
    }
    return kOk;
}

int WriteErrorOf(int err) {
    int dos = DosErrorFromErrno(err);
    return dos == kAccessDenied ? kWriteFault : dos;
}

int CutFileAt(int fd, int64_t size) {
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kOk : WriteErrorOf(errno);
}

int SyncFileData(int fd) {
    return fdatasync(fd) == 0 ? kOk : WriteErrorOf(errno);
}

int FileSizeOf(int fd, int64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int dos = DosErrorFromErrno(errno);
        return dos == kAccessDenied ? kReadFault : dos;
    }
    size = static_cast<int64_t>(st.st_size);
    return kOk;
}

bool LockTarget(const TargetFile& t) {
    int rc;
    do {
        rc = flock(t.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool StillNamed(const TargetFile& t) {
    struct stat named, open;
    if (fstatat(t.dirFd, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (fstat(t.fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int64_t FreeBytesBeside(const TargetFile& t) {
    struct statvfs vfs;
    if (fstatvfs(t.dirFd, &vfs) != 0) return -1;
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

bool DirectoryWritable(const TargetFile& t) {
    return faccessat(t.dirFd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

int OpenTargetForWriting(const TargetFile& t, int& fd) {
    fd = -1;
    // Through the open descriptor: the same file, whatever its name leads to now.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", t.fd);
    fd = open(self, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // No /proc: by name, kept only when it is still the same file.
        fd = openat(t.dirFd, t.name.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino) {
                close(fd);
                fd = -1;
                return DosErrorFromErrno(kCauseNameMoved);
            }
        }
    }
    if (fd < 0) return DosErrorFromErrno(errno);
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return kOk;
}

void CloseFile(int fd) {
    if (fd >= 0) close(fd);
}

int SyncDirectoryOf(const TargetFile& t) {
    int dfd = openat(t.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory this run may search but not read cannot be opened to be flushed; the rename is
    // as safe as the file system makes it.
    if (dfd < 0) return errno == EACCES ? kOk : DosErrorFromErrno(errno);
    int synced = fsync(dfd);
    int err = errno;
    close(dfd);
    // Some file systems cannot flush a directory at all; that is no failure of this run.
    if (synced != 0 && err != EINVAL && err != ENOTSUP) {
        int dos = DosErrorFromErrno(err);
        return dos == kAccessDenied ? kWriteFault : dos;
    }
    return kOk;
}
