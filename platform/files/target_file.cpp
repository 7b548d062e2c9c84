// The target's walk and its record. Every step after the walk uses the open descriptors, so a name
// that changes meanwhile can no longer send a later step to another file.
#include "platform/files/target_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/paths.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"

namespace {

constexpr int kMaxLinkHops = 40;
// How many times the walk looks again at a name that changed between two of its steps.
constexpr int kMaxRetries = 8;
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

// The identity in force when it was made comes back when it goes.
struct IdentityRestorer {
    FileIdentity before = CurrentFileIdentity();
    ~IdentityRestorer() { ReturnToFileIdentity(before); }
};

// A directory where the walk stands.
struct Place {
    int fd = -1; // owned
    bool readable = false;
    struct stat st {};
    std::string realPath;

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { CloseFd(fd); }
    void TakeFrom(Place& other) {
        CloseFd(fd);
        fd = other.fd;
        other.fd = -1;
        readable = other.readable;
        st = other.st;
        realPath = std::move(other.realPath);
    }
};

// Opens the directory at name in dirFd for reading, or, where it may only be searched, as a path.
// Never through a link.
bool OpenPlace(int dirFd, const char* name, Place& place) {
    CloseFd(place.fd);
    place.fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    place.readable = place.fd >= 0;
    if (place.fd < 0 && errno == EACCES)
        place.fd = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (place.fd < 0) return false;
    if (fstat(place.fd, &place.st) != 0) {
        int err = errno;
        CloseFd(place.fd);
        errno = err;
        return false;
    }
    return true;
}

// A second descriptor of the directory where the walk stands, for a walk that starts there.
bool CopyPlace(const WalkedDirectory& dir, Place& place) {
    place.fd = fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
    if (place.fd < 0) return false;
    place.readable = (fcntl(place.fd, F_GETFL) & O_PATH) == 0;
    place.st = dir.st;
    place.realPath = dir.realPath;
    return true;
}

// Every open of a target file counts here (TargetOpensSoFar).
uint64_t gTargetOpens = 0;

// Opens the very file a path descriptor holds, for reading or writing: through /proc, which leads
// to that inode whatever its name leads to now; without /proc, by name, kept only when it is still
// that file (-1 with errno ESTALE otherwise).
int Reopen(int pathFd, int dirFd, const std::string& name, const struct stat& st, int flags) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathFd);
    int fd = open(self, flags | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) ++gTargetOpens;
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    fd = openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fd;
    ++gTargetOpens;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// One component still to walk: its system bytes, and whether the user typed it (and so is shown,
// in its real spelling) or it comes from a link's contents (looked up exactly, as the kernel does).
// An exact typed component is a name the program listed itself: never looked up ignoring case.
struct Step {
    std::string name;
    bool typed;
    bool exact = false;
};

// Looks for the single entry equal to name ignoring the case of a-z in the directory; sets realName
// to the entry's system bytes.
TargetStatus FindIgnoringCase(int dirFd, const std::string& name, std::string& realName) {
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
        if (entry == name) {
            realName = entry;
            exact = true;
            break;
        }
        if (SameNameIgnoringCase(entry, name) && ++matches == 1) realName = entry;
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

// Where a walk goes.
enum class Goal {
    File,      // the target: a regular file, opened
    Directory, // a directory, held open
    Look,      // whatever the name leads to, looked at only
};

// One walk of a path, from where it starts to where it ends.
struct Walk {
    Goal goal = Goal::File;
    Place here;
    FileIdentity identity; // lowered once, then kept for the rest of the walk
    std::deque<Step> steps;
    bool endsAsDirectory = false;
    std::string shown;
    bool complete = false; // shown holds every typed component
    int hops = 0;
    int retries = 0;
    // What the walk found: File and Look.
    std::string name;
    struct stat st {};
    int fd = -1; // File: the file, open for reading
    bool writable = false;
    int error = 0; // NotOpenable: the DOS error number

    ~Walk() { CloseFd(fd); }

    void ShowAs(const Step& step, const std::string& systemName) {
        if (!step.typed) return;
        if (!shown.empty() && shown.back() != '/') shown += '/';
        shown += Cp437FromSystemName(systemName);
    }

    // Takes the lesser identity the directory where the walk stands calls for, once.
    bool Lower(const struct stat& entry) {
        if (identity.lesser) return true;
        const FileIdentity lesser = IdentityFor(here.st, entry);
        if (!lesser.lesser) return true;
        identity = lesser;
        return UseFileIdentity(identity);
    }

    // A failure under the lesser identity that the process's own would not have met.
    TargetStatus Denied(int err) {
        if (identity.lesser && (err == EACCES || err == EPERM)) return TargetStatus::NotPermitted;
        return StatusOfErrno(err);
    }

    // The link rule: the owner and the number of names come from the link's own inode.
    bool MayFollow(const struct stat& link) const {
        if (link.st_uid != geteuid() && link.st_uid != 0) return false;
        // A second name of a root link, made in a directory others may write, would lead root
        // wherever root once pointed it.
        return !(RunningAsRoot() && OthersMayWrite(here.st) && link.st_nlink > 1);
    }

    TargetStatus Run();
    TargetStatus OpenFile(UniqueFd& pathFd, const std::string& realName);
};

TargetStatus Walk::Run() {
    if (identity.lesser && !UseFileIdentity(identity)) return TargetStatus::NotPermitted;
    while (!steps.empty()) {
        Step step = steps.front();
        steps.pop_front();
        const bool last = steps.empty();
        if (last && step.typed) complete = true;
        if (step.name == ".") {
            ShowAs(step, ".");
            continue;
        }
        if (step.name == "..") {
            Place up;
            if (!OpenPlace(here.fd, "..", up)) return Denied(errno);
            up.realPath = ParentPath(here.realPath);
            here.TakeFrom(up);
            ShowAs(step, "..");
            continue;
        }
        // A directory of another user is walked with that user's rights from the first look on.
        if (here.st.st_uid != 0 && !Lower(here.st)) return TargetStatus::NotPermitted;

        std::string name = step.name;
        UniqueFd pathFd(openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (pathFd.Get() < 0 && errno == ENOENT && step.typed && !step.exact) {
            TargetStatus found = FindIgnoringCase(here.fd, step.name, name);
            if (found != TargetStatus::Found) return found;
            pathFd.Reset(openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (pathFd.Get() < 0 && errno == ENOENT && ++retries <= kMaxRetries) {
                steps.push_front(step); // renamed since the directory was read
                continue;
            }
        }
        if (pathFd.Get() < 0) return Denied(errno);
        struct stat st;
        if (fstat(pathFd.Get(), &st) != 0) return StatusOfErrno(errno);
        // In a directory of root that others may write, the entry's owner decides.
        if (!Lower(st)) return TargetStatus::NotPermitted;

        if (S_ISLNK(st.st_mode)) {
            if (!MayFollow(st) || ++hops > kMaxLinkHops) return TargetStatus::Refused;
            std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t n = readlinkat(pathFd.Get(), "", buf.data(), buf.size());
            if (n < 0) return StatusOfErrno(errno);
            if (static_cast<size_t>(n) >= buf.size()) return TargetStatus::Refused;
            std::string to(buf.data(), static_cast<size_t>(n));
            if (to.empty()) return TargetStatus::Missing;
            ShowAs(step, name);
            // The rest of the walk goes through the link's contents, which are not shown.
            PushComponents(steps, to, false, true);
            if (last && endsAsDirectory) steps.push_back({".", false});
            if (to[0] == '/') {
                Place root;
                if (!OpenPlace(AT_FDCWD, "/", root)) return Denied(errno);
                root.realPath = "/";
                here.TakeFrom(root);
            }
            continue;
        }

        if (S_ISDIR(st.st_mode) && last && goal == Goal::Look && !endsAsDirectory) {
            // Looked at, not entered: a directory that may not be searched is still listed.
            ShowAs(step, name);
            this->name = name;
            this->st = st;
            return TargetStatus::Found;
        }
        if (S_ISDIR(st.st_mode)) {
            Place next;
            if (!OpenPlace(pathFd.Get(), ".", next)) return Denied(errno);
            if (next.st.st_dev != st.st_dev || next.st.st_ino != st.st_ino)
                return TargetStatus::Refused; // a mount appeared there meanwhile
            next.realPath = JoinPath(here.realPath, name);
            here.TakeFrom(next);
            ShowAs(step, name);
            if (last && goal == Goal::File && !endsAsDirectory) {
                // A directory named as the file: there, but no file to trim.
                error = DosErrorFromErrno(EISDIR);
                return TargetStatus::NotOpenable;
            }
            continue;
        }

        // Neither a directory nor a link: the end of the walk, or a file used as a directory.
        if (!last || endsAsDirectory || goal == Goal::Directory) return TargetStatus::Missing;
        this->name = name;
        this->st = st;
        if (goal == Goal::Look) {
            ShowAs(step, name);
            writable = S_ISREG(st.st_mode) && faccessat(here.fd, name.c_str(), W_OK,
                                                        AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
            return TargetStatus::Found;
        }
        const TargetStatus opened = OpenFile(pathFd, name);
        if (opened == TargetStatus::Missing && ++retries <= kMaxRetries) {
            steps.push_front(step); // replaced between the look and the open
            continue;
        }
        ShowAs(step, name);
        return opened;
    }
    // Only "." and ".." or a path ending in a directory (or a link to one).
    complete = true;
    st = here.st;
    if (goal == Goal::File) {
        error = DosErrorFromErrno(EISDIR);
        return TargetStatus::NotOpenable;
    }
    return TargetStatus::Found;
}

// The last step of a walk to the target: the regular file the path descriptor holds, opened for
// reading and checked to open for writing too.
TargetStatus Walk::OpenFile(UniqueFd& pathFd, const std::string& realName) {
    if (!S_ISREG(st.st_mode) || IsPseudoFileSystem(pathFd.Get())) {
        error = DosErrorFromErrno(S_ISDIR(st.st_mode)   ? EISDIR
                                  : S_ISREG(st.st_mode) ? kCauseKernelFile
                                                        : kCauseNotRegularFile);
        return TargetStatus::NotOpenable;
    }
    // A second name is a second way in, which another user may have made to a file of root's.
    if ((RunningAsRoot() || st.st_uid != geteuid()) && st.st_nlink > 1)
        return TargetStatus::HardLinked;
    fd = Reopen(pathFd.Get(), here.fd, realName, st, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ESTALE) return TargetStatus::Missing;
        TargetStatus status = Denied(err);
        if (status == TargetStatus::Refused || status == TargetStatus::ReadError) {
            error = DosErrorFromErrno(err);
            return TargetStatus::NotOpenable;
        }
        return status;
    }
    // The file itself stands for its path from here on: one descriptor fewer while it is tried
    // for writing, for a run left with few.
    pathFd.Reset();
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    int rw = Reopen(fd, here.fd, realName, st, O_RDWR | O_NONBLOCK);
    if (rw < 0) {
        int err = errno;
        CloseFd(fd);
        if (err == ESTALE) return TargetStatus::Missing;
        if (Denied(err) == TargetStatus::NotPermitted) return TargetStatus::NotPermitted;
        error = DosErrorFromErrno(err);
        return TargetStatus::NotOpenable;
    }
    close(rw);
    return TargetStatus::Found;
}

// Where a walk of typed starts: the root for an absolute path, else the current directory.
TargetStatus StartAt(const std::string& system, Place& place) {
    if (!system.empty() && system[0] == '/') {
        if (!OpenPlace(AT_FDCWD, "/", place)) return StatusOfErrno(errno);
        place.realPath = "/";
        return TargetStatus::Found;
    }
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return StatusOfErrno(errno);
    place.realPath = cwd;
    free(cwd);
    if (!OpenPlace(AT_FDCWD, ".", place)) return StatusOfErrno(errno);
    return TargetStatus::Found;
}

// Sets up a walk of typed (CP437): its steps and its start.
TargetStatus PrepareWalk(const std::string& typed, Walk& walk) {
    const std::string system = SystemNameFromCp437(typed);
    if (system.find('\0') != std::string::npos) return TargetStatus::Missing;
    if (system.size() >= PATH_MAX) return TargetStatus::TooLong;
    PushComponents(walk.steps, system, true, false);
    walk.endsAsDirectory = !system.empty() && system.back() == '/';
    walk.shown = !system.empty() && system[0] == '/' ? "/" : "";
    return StartAt(system, walk.here);
}

// Fills the record from a walk to a file that ended with status.
TargetStatus TakeFile(Walk& walk, TargetStatus status, TargetFile& t) {
    switch (status) {
    case TargetStatus::Found:
    case TargetStatus::NotOpenable:
    case TargetStatus::HardLinked:
    case TargetStatus::NotPermitted:
        if (walk.complete) t.shown = walk.shown;
        break;
    default:
        break;
    }
    t.error = walk.error;
    if (status != TargetStatus::Found) return status;
    t.fd = walk.fd;
    walk.fd = -1;
    t.dirFd = walk.here.fd;
    walk.here.fd = -1;
    t.dirReadable = walk.here.readable;
    t.st = walk.st;
    t.name = walk.name;
    t.realPath = JoinPath(walk.here.realPath, walk.name);
    t.identity = walk.identity;
    return status;
}

void ClearRecord(TargetFile& t, const std::string& shown) {
    CloseFd(t.fd);
    CloseFd(t.dirFd);
    t.dirReadable = false;
    t.shown = shown;
    t.error = 0;
    t.identity = FileIdentity{};
}

} // namespace

TargetFile::~TargetFile() {
    CloseFd(fd);
    CloseFd(dirFd);
}

WalkedDirectory::~WalkedDirectory() {
    CloseFd(fd);
}

TargetStatus OpenTarget(const std::string& typed, TargetFile& t) {
    ClearRecord(t, typed);
    if (typed.empty()) return TargetStatus::Missing;
    IdentityRestorer restorer;
    Walk walk;
    walk.goal = Goal::File;
    TargetStatus status = PrepareWalk(typed, walk);
    if (status != TargetStatus::Found) return status;
    return TakeFile(walk, walk.Run(), t);
}

TargetStatus OpenTargetIn(const WalkedDirectory& dir, const std::string& name, TargetFile& t) {
    std::string shown = dir.shown;
    if (!shown.empty() && shown.back() != '/') shown += '/';
    ClearRecord(t, shown + Cp437FromSystemName(name));
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return TargetStatus::Missing;
    IdentityRestorer restorer;
    Walk walk;
    walk.goal = Goal::File;
    walk.identity = dir.identity;
    walk.shown = dir.shown;
    walk.steps.push_back({name, true, true});
    if (!CopyPlace(dir, walk.here)) return StatusOfErrno(errno);
    return TakeFile(walk, walk.Run(), t);
}

TargetStatus OpenDirectory(const std::string& typed, WalkedDirectory& dir) {
    CloseFd(dir.fd);
    dir.shown = typed;
    dir.identity = FileIdentity{};
    IdentityRestorer restorer;
    Walk walk;
    walk.goal = Goal::Directory;
    TargetStatus status = PrepareWalk(typed, walk);
    if (status != TargetStatus::Found) return status;
    status = walk.Run();
    if (status != TargetStatus::Found) return status;
    dir.fd = walk.here.fd;
    walk.here.fd = -1;
    dir.st = walk.here.st;
    dir.realPath = walk.here.realPath;
    dir.shown = walk.shown;
    dir.identity = walk.identity;
    return status;
}

int ListNames(const WalkedDirectory& dir, std::vector<std::string>& names) {
    names.clear();
    IdentityRestorer restorer;
    if (dir.identity.lesser && !UseFileIdentity(dir.identity)) return kAccessDenied;
    int fd = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DosErrorFromErrno(errno);
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return DosErrorFromErrno(err);
    }
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            int err = errno;
            closedir(d);
            return err == 0 ? kOk : kReadFault;
        }
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
}

TargetStatus LookAt(const WalkedDirectory& dir, const std::string& name, ListedEntry& entry) {
    entry = ListedEntry{};
    IdentityRestorer restorer;
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return StatusOfErrno(errno);
    if (!S_ISLNK(st.st_mode)) {
        // Not a link: the entry itself, looked at with the identity the walk would take for it.
        const FileIdentity identity = dir.identity.lesser ? dir.identity : IdentityFor(dir.st, st);
        if (identity.lesser && !UseFileIdentity(identity)) return TargetStatus::NotPermitted;
        entry.st = st;
        entry.writable = S_ISREG(st.st_mode) && faccessat(dir.fd, name.c_str(), W_OK,
                                                          AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
        return TargetStatus::Found;
    }
    Walk walk;
    walk.goal = Goal::Look;
    walk.identity = dir.identity;
    walk.steps.push_back({name, false});
    if (!CopyPlace(dir, walk.here)) return StatusOfErrno(errno);
    const TargetStatus status = walk.Run();
    entry.st = walk.st;
    entry.writable = walk.writable;
    return status;
}

bool StillNamed(const TargetFile& t) {
    struct stat named, open;
    if (fstatat(t.dirFd, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (fstat(t.fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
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
    if (fd >= 0) ++gTargetOpens;
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // No /proc: by name, kept only when it is still the same file.
        fd = openat(t.dirFd, t.name.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ++gTargetOpens;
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

uint64_t TargetOpensSoFar() {
    return gTargetOpens;
}

int SyncDirectoryOf(const TargetFile& t) {
    int dfd = t.dirFd;
    int opened = -1;
    if (!t.dirReadable) {
        // A directory this run may search but not read cannot be opened to be flushed; the rename
        // is as safe as the file system makes it.
        opened = dfd = openat(t.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return errno == EACCES ? kOk : DosErrorFromErrno(errno);
    }
    int synced = fsync(dfd);
    int err = errno;
    CloseFd(opened);
    // Some file systems cannot flush a directory at all; that is no failure of this run.
    if (synced != 0 && err != EINVAL && err != ENOTSUP) {
        int dos = DosErrorFromErrno(err);
        return dos == kAccessDenied ? kWriteFault : dos;
    }
    return kOk;
}
