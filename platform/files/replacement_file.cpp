// The replacement file. Unnamed (O_TMPFILE) where the file system allows: it gets a name of its own
// run (".PODAFILA.<pid>.<random>.TMP", taken exclusively) only for the instant before it is
// exchanged with the target, so neither a crash nor SIGKILL can leave it behind, trims of different
// files in one directory never meet, and no name planted in the directory can stand in its way.
#include "platform/files/replacement_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/random.h>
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

#include "platform/files/file_io.h"
#include "platform/files/file_rights.h"
#include "platform/files/replacement_file_for_tests.h"
#include "platform/files/run_lock.h"
#include "platform/files/target_file.h"
#include "platform/process/program_exit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"

namespace {

constexpr size_t kWriteBuffer = 1024 * 1024;
// Pieces at least this large skip the buffer: one copy less for every block written as it stands.
constexpr size_t kDirectWrite = 64 * 1024;
// How many fresh names a run tries before it gives up: each is taken only when nothing has it, and
// nobody can tell the random part in advance, so a second try already means something odd.
constexpr int kNameTries = 8;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0020;
// The last bytes a run wrote under the target's name, read back to tell a cut of the file.
constexpr size_t kOwnWitness = 64;

// Room for ".PODAFILA.<pid>.<8 hex digits>.TMP" and its end.
constexpr size_t kNameRoom = 48;
constexpr char kNameStart[] = ".PODAFILA.";
constexpr char kNameEnd[] = ".TMP";

// A name of this run: its process number and 32 random bits.
void FreshName(char (&name)[kNameRoom]) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Early in a boot the pool may not be ready; the clock and a counter still differ each try.
        static uint32_t counter = 0;
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        random = static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(ts.tv_sec) << 12) ^
                 (++counter * 0x9E3779B9u);
    }
    std::snprintf(name, kNameRoom, "%s%ld.%08x%s", kNameStart, static_cast<long>(getpid()),
                  static_cast<unsigned>(random), kNameEnd);
}

// ---- What every way out removes ----------------------------------------------------------------
// While the new file has its run's name, every way out of the program removes it, and only while
// that name is still this run's file. Plain values and flags: a signal handler reads them with
// nothing but async-signal-safe calls.

constexpr int kSlots = 4;
struct Armed {
    volatile sig_atomic_t on;
    int dirFd;
    dev_t dev;
    ino_t ino;
    char name[kNameRoom];
};
Armed gArmed[kSlots];

void RemoveArmedTemps() {
    for (Armed& a : gArmed) {
        if (!a.on) continue;
        a.on = 0;
        std::atomic_signal_fence(std::memory_order_acquire);
        struct stat st;
        if (fstatat(a.dirFd, a.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == a.dev &&
            st.st_ino == a.ino)
            unlinkat(a.dirFd, a.name, 0);
    }
}

bool AnyArmed() {
    for (const Armed& a : gArmed)
        if (a.on) return true;
    return false;
}

int Arm(int dirFd, dev_t dev, ino_t ino, const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        if (gArmed[i].on) continue;
        gArmed[i].dirFd = dirFd;
        gArmed[i].dev = dev;
        gArmed[i].ino = ino;
        std::snprintf(gArmed[i].name, kNameRoom, "%s", name);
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

// ---- What killed runs left ---------------------------------------------------------------------

// The identity the file system sees this run as: the process's own, unless a lesser one was put on
// for the operations by name.
uid_t FileSystemUid() {
    // An invalid value changes nothing and returns the current one.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

// True when no process but this one has the open file open: a write lease is granted only then.
// Where leases are not to be had, the lock a run keeps on its new file tells instead.
bool OpenNowhereElse(int fd, bool& leased) {
    // A process that opens the file while the lease stands breaks it: the kernel tells this one
    // with the lease-break signal, which the signal table ignores (its SIGIO would end the run).
    fcntl(fd, F_SETSIG, kLeaseBreakSignal);
    leased = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (leased) return true;
    if (errno == EAGAIN || errno == EBUSY) return false;
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// What a run notes in its lock while its new file has a name: the directory (device, inode), the
// file (device, inode; 0 until it is made), the owner the run gives it, and the name.
struct LeftName {
    unsigned long long dirDev = 0, dirIno = 0, dev = 0, ino = 0;
    unsigned long owner = 0;
    std::string name;
};
constexpr char kNoteForm[] = "left %llx %llu %llx %llu %lu %47s";

std::string NoteOf(const LeftName& left) {
    char text[160];
    std::snprintf(text, sizeof text, "left %llx %llu %llx %llu %lu %s", left.dirDev, left.dirIno,
                  left.dev, left.ino, left.owner, left.name.c_str());
    return text;
}

bool ReadNote(const std::string& note, LeftName& left) {
    char name[kNameRoom] = {};
    if (std::sscanf(note.c_str(), kNoteForm, &left.dirDev, &left.dirIno, &left.dev, &left.ino,
                    &left.owner, name) != 6)
        return false;
    left.name = name;
    return IsRunTemporaryName(left.name);
}

} // namespace

void RemoveWhatAKilledRunLeft(const TargetFile& target, RunLock& lock) {
    LeftName left;
    struct stat dir, st;
    const bool noted = ReadNote(lock.found, left);
    if (!lock.found.empty()) {
        // A note that stays is harmless: the next run of the lock removes only a file that is
        // still the one the note names.
        (void)NoteInLock(lock, "");
        lock.found.clear();
    }
    if (!noted || fstat(target.dirFd, &dir) != 0 || dir.st_dev != left.dirDev ||
        dir.st_ino != left.dirIno)
        return;
    const int dirFd = target.dirFd;
    const char* name = left.name.c_str();
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    // The very file the run made, where it had come so far: whatever else has the name now (the
    // log that an exchange put there, a file renamed onto it) is left alone.
    if (left.ino != 0 && (st.st_dev != left.dev || st.st_ino != left.ino)) return;
    // A file of the identity in use; where no other user may change the directory (the process's
    // own identity), also of the owner the run gave it.
    if (st.st_uid != FileSystemUid() &&
        (CurrentFileIdentity().lesser || st.st_uid != static_cast<uid_t>(left.owner)))
        return;
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat open, named;
    bool leased = false;
    const bool stale = fstat(fd, &open) == 0 && open.st_dev == st.st_dev &&
                       open.st_ino == st.st_ino && OpenNowhereElse(fd, leased) &&
                       fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (stale) unlinkat(dirFd, name, 0);
    if (leased) fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
}

namespace {

// The access ACL, which a new file takes from its directory's default ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

bool gNamedForTests = false;

// The inode flags a new file can carry and that say how the target is kept (no access times, no
// dump, compression, synchronous writes and the like); the others describe the inode's own layout
// (extents, inline data) or forbid what the trim does (append-only, immutable).
constexpr int kCopiedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                             FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                             FS_NOCOW_FL;

bool FlagsUnsupported(int err) {
    return err == ENOTTY || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// The names of the open file's extended attributes; empty where the file system keeps none.
// Returns a DOS error number.
int ListAttributes(int fd, std::vector<std::string>& names) {
    names.clear();
    for (;;) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? kOk : DosErrorFromErrno(errno);
        if (size == 0) return kOk;
        std::vector<char> list(static_cast<size_t>(size));
        size = flistxattr(fd, list.data(), list.size());
        if (size < 0 && errno == ERANGE) continue; // grew meanwhile
        if (size < 0) return DosErrorFromErrno(errno);
        for (ssize_t at = 0; at < size;) {
            const char* name = list.data() + at;
            const size_t len = strnlen(name, static_cast<size_t>(size - at));
            names.emplace_back(name, len);
            at += static_cast<ssize_t>(len) + 1;
        }
        return kOk;
    }
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Gives to exactly the extended attributes and ACL of from: what to received from its directory's
// defaults (a default ACL above all) and from lacks is removed, the rest copied. The capability is
// never copied: a rewrite clears it. Returns a DOS error number.
int TakeAttributes(int from, int to) {
    std::vector<std::string> want, have;
    if (int err = ListAttributes(from, want)) return err;
    if (int err = ListAttributes(to, have)) return err;
    for (const std::string& name : have) {
        if (Listed(want, name) && name != kCapability) continue;
        if (fremovexattr(to, name.c_str()) == 0 || errno == ENODATA) continue;
        // A security module labels every new file itself; that label is not this run's to drop.
        if (name.rfind("security.", 0) == 0 && name != kCapability) continue;
        return DosErrorFromErrno(errno);
    }
    std::vector<char> value;
    for (const std::string& name : want) {
        if (name == kCapability) continue;
        for (;;) {
            ssize_t len = fgetxattr(from, name.c_str(), nullptr, 0);
            if (len < 0) return DosErrorFromErrno(errno);
            value.resize(static_cast<size_t>(len) + 1);
            len = fgetxattr(from, name.c_str(), value.data(), value.size());
            if (len < 0 && errno == ERANGE) continue;
            if (len < 0) return DosErrorFromErrno(errno);
            if (fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0)
                return DosErrorFromErrno(errno);
            break;
        }
    }
    return kOk;
}

// Gives to the inode flags of from that a new file can carry, and takes away the ones of them it
// received from its directory and from lacks. Returns a DOS error number.
int TakeInodeFlags(int from, int to) {
    int want = 0, have = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &want) != 0)
        return FlagsUnsupported(errno) ? kOk : DosErrorFromErrno(errno);
    if (ioctl(to, FS_IOC_GETFLAGS, &have) != 0) {
        if (!FlagsUnsupported(errno)) return DosErrorFromErrno(errno);
        return (want & kCopiedFlags) == 0 ? kOk : kAccessDenied;
    }
    int next = (have & ~kCopiedFlags) | (want & kCopiedFlags);
    if (next == have) return kOk;
    return ioctl(to, FS_IOC_SETFLAGS, &next) == 0 ? kOk : DosErrorFromErrno(errno);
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

bool NewFileCanKeep(const TargetFile& target) {
    struct stat st;
    if (fstat(target.fd, &st) != 0) return false;
    if (st.st_nlink > 1) return false;
    const bool root = geteuid() == 0;
    if (!root && (st.st_uid != geteuid() || !InOwnGroups(st.st_gid))) return false;
    std::vector<std::string> names;
    if (ListAttributes(target.fd, names) != kOk) return false;
    if (root) return true;
    // The owner of a file may set its user attributes and its ACL; the other name spaces (security,
    // trusted) are the administrator's. The capability goes with any rewrite.
    for (const std::string& name : names) {
        if (name == kCapability) continue;
        if (name.rfind("user.", 0) != 0 && name.rfind("system.posix_acl_", 0) != 0) return false;
    }
    // Data journalling is the administrator's to set.
    int flags = 0;
    if (ioctl(target.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_JOURNAL_DATA_FL))
        return false;
    return true;
}

struct ReplacementFile::State {
    int fd = -1;
    int dirFd = -1; // the target's directory (not owned)
    int slot = -1;
    bool unnamed = false;
    bool named = false;     // has its run's name now
    bool swapped = false;   // exchanged with the target, not yet kept or undone
    bool committed = false; // under the target's name for good
    bool replaced = false;  // put there by a plain rename: no exchange on this file system
    // Under the target's name: cut shorter than it was by another program (a copy-and-truncate
    // rotation), so that it takes no more of this run's bytes.
    bool cut = false;
    // Under the target's name, where only appends are expected: the size it has at least, and this
    // run's last bytes as the file held them right after they were written, ending at ownEnd.
    int64_t leastSize = 0;
    std::string own;
    int64_t ownEnd = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    char name[kNameRoom] = {}; // its run's name, once it has one
    dev_t oldDev = 0;          // what left the target's name in the exchange
    ino_t oldIno = 0;
    std::string targetName;
    // Where what left the target's name stays after an undo that could not give it back: beside
    // the target under a name no cleanup takes, or still under the run's name.
    std::string keptName;
    // The lock whose note tells what the run's name is, while it has one (null: no note), and what
    // the note says besides the name.
    RunLock* lock = nullptr;
    bool noted = false;
    LeftName left;
    std::unique_ptr<char[]> buf;
    size_t used = 0;
    int64_t written = 0; // bytes this run put into the file
    int failed = kOk;    // a write failed: every later step reports it

    int FlushBuffer() {
        if (failed) return failed;
        if (used == 0 || cut) {
            used = 0;
            return kOk;
        }
        failed = committed ? WriteUnderName(buf.get(), used) : WriteFileAt(fd, -1, buf.get(), used);
        used = 0;
        return failed;
    }

    // A write once the file is under the target's name: what it then holds at its end is read back
    // as this run's witness, so that a later cut is told even when writers have grown the file past
    // its old size since.
    int WriteUnderName(const char* data, size_t n) {
        if (int err = WriteFileAt(fd, -1, data, n)) return err;
        leastSize += static_cast<int64_t>(n);
        const off_t end = lseek(fd, 0, SEEK_CUR);
        const size_t take = static_cast<size_t>(std::min<off_t>(end < 0 ? 0 : end, kOwnWitness));
        own.assign(take, '\0');
        if (take == 0 || pread(fd, own.data(), take, end - static_cast<off_t>(take)) !=
                             static_cast<ssize_t>(take)) {
            own.clear();
            return kOk;
        }
        ownEnd = end;
        return kOk;
    }

    // The file has just come under the target's name: all of it so far counts as this run's.
    void Commit() {
        committed = true;
        struct stat st;
        leastSize = fstat(fd, &st) == 0 ? st.st_size : written;
        own.clear();
    }

    // True when the name of this run leads to the given file.
    bool NameLeadsTo(dev_t d, ino_t i) const {
        struct stat st;
        return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == d &&
               st.st_ino == i;
    }

    bool TargetNameLeadsTo(dev_t d, ino_t i) const {
        struct stat st;
        return fstatat(dirFd, targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               st.st_dev == d && st.st_ino == i;
    }

    // Moves what the run's name holds to a name beside the target that nothing has and no cleanup
    // takes: "<target>.<pid>.anterior", another random part where that is taken (others may write
    // the directory), "PODAFILA.<pid>.<random>.anterior" where the target's name is too long for
    // either. The name it is under then (the run's, where it could not be moved).
    std::string MoveAside() {
        std::string base = targetName;
        const std::string pid = std::to_string(getpid());
        for (int tries = 0; tries < kNameTries; ++tries) {
            std::string kept = base + "." + pid;
            if (tries > 0) {
                char random[kNameRoom];
                FreshName(random); // ".PODAFILA.<pid>.<hex>.TMP": its random part
                const std::string fresh = random;
                kept += "." + fresh.substr(fresh.size() - 12, 8);
            }
            kept += ".anterior";
            int rc = renameat2(dirFd, name, dirFd, kept.c_str(), RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // No such rename on this file system: a second name taken exclusively, then the
                // run's name removed.
                rc = linkat(dirFd, name, dirFd, kept.c_str(), 0);
                if (rc == 0) unlinkat(dirFd, name, 0);
            }
            if (rc == 0) return kept;
            if (errno == ENAMETOOLONG && base != "PODAFILA") {
                base = "PODAFILA";
                --tries;
                continue;
            }
            if (errno != EEXIST) break;
        }
        return name;
    }

    void Unname() {
        if (!named) return;
        if (NameLeadsTo(dev, ino)) unlinkat(dirFd, name, 0);
        named = false;
        ClearNote();
    }

    // Notes in the lock the name this run is about to take (and, once made, the file under it), so
    // that what a kill leaves under it is found by the next run of the lock. A failed note takes
    // no name.
    int Note(const char* taken, dev_t d, ino_t i) {
        if (!lock) return kOk;
        left.name = taken;
        left.dev = d;
        left.ino = i;
        noted = true;
        return NoteInLock(*lock, NoteOf(left)) == kOk ? kOk : kAccessDenied;
    }
    void ClearNote() {
        if (!noted) return;
        noted = false;
        // A note that stays is harmless: the next run of the lock removes only a file that is
        // still the one the note names.
        (void)NoteInLock(*lock, "");
    }

    void CloseFile() {
        if (fd >= 0) close(fd);
        fd = -1;
        Disarm(slot);
        buf.reset();
        used = 0;
    }

    // Gives the unnamed file a name of this run, one that nothing has: whatever else is in the
    // directory stays as it is.
    int Link() {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        for (int tries = 0; tries < kNameTries; ++tries) {
            FreshName(name);
            if (int err = Note(name, dev, ino)) {
                ClearNote();
                return err;
            }
            int rc = linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW);
            if (rc != 0 && errno == ENOENT)
                rc = linkat(fd, "", dirFd, name, AT_EMPTY_PATH); // no /proc
            if (rc == 0) {
                named = true;
                slot = Arm(dirFd, dev, ino, name);
                return kOk;
            }
            if (errno != EEXIST) {
                const int err = errno;
                ClearNote();
                return DosErrorFromErrno(err);
            }
        }
        ClearNote();
        return kAccessDenied;
    }
};

ReplacementFile::ReplacementFile() : s_(std::make_unique<State>()) {}

ReplacementFile::~ReplacementFile() {
    Discard();
}

int ReplacementFile::Create(const TargetFile& target, RunLock* lock) {
    Discard();
    State& s = *s_;
    s = State{};
    s.dirFd = target.dirFd;
    s.targetName = target.name;
    struct stat dir;
    if (fstat(target.dirFd, &dir) != 0) return DosErrorFromErrno(errno);
    s.lock = lock;
    s.left.dirDev = dir.st_dev;
    s.left.dirIno = dir.st_ino;
    s.left.owner = target.st.st_uid;
    int fd = gNamedForTests
                 ? (errno = EOPNOTSUPP, -1)
                 : openat(target.dirFd, ".", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        s.unnamed = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        // No unnamed files on this file system: a name of this run from the start, taken
        // exclusively.
        for (int tries = 0; tries < kNameTries && fd < 0; ++tries) {
            FreshName(s.name);
            if (int err = s.Note(s.name, 0, 0)) {
                s.ClearNote();
                return err;
            }
            fd = openat(target.dirFd, s.name,
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) {
                const int err = errno;
                s.ClearNote();
                return DosErrorFromErrno(err);
            }
        }
        if (fd < 0) {
            s.ClearNote();
            return kAccessDenied;
        }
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
    if (s.named) {
        s.slot = Arm(s.dirFd, s.dev, s.ino, s.name);
        if (int err = s.Note(s.name, s.dev, s.ino)) return drop(err);
    }
    // Locked for its whole life, so that another run never takes a named one for stale.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return drop(kAccessDenied);
    // Private whatever the umask and the directory's default ACL (which gave it an ACL of its own,
    // masked by 0600 for now: a widening of its mask would lend the directory's readers what it
    // holds): nobody but its owner may open it until the target's rights are all there.
    if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return drop(DosErrorFromErrno(errno));
    if (fchmod(fd, 0600) != 0) return drop(DosErrorFromErrno(errno));
    s.buf.reset(new (std::nothrow) char[kWriteBuffer]);
    if (!s.buf) RuntimeStop(203, kSiteBufferAlloc);
    return kOk;
}

int ReplacementFile::Write(const char* data, size_t n) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.failed) return s.failed;
    if (s.cut) return kOk;
    s.written += static_cast<int64_t>(n);
    // A large piece goes straight from the caller's block to the file, after what is buffered.
    if (n >= kDirectWrite) {
        if (int err = s.FlushBuffer()) return err;
        s.failed = s.committed ? s.WriteUnderName(data, n) : WriteFileAt(s.fd, -1, data, n);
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
    return s.FlushBuffer();
}

int ReplacementFile::CarryHole(int64_t n) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    if (s.failed) return s.failed;
    if (s.committed) {
        static const char kZeros[64 * 1024] = {};
        for (; n > 0; n -= static_cast<int64_t>(sizeof kZeros))
            if (int err = Write(kZeros, static_cast<size_t>(std::min<int64_t>(n, sizeof kZeros))))
                return err;
        return kOk;
    }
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
    // In an order that never lets the file be read by more than the target may be: still 0600
    // and without an ACL entry but its owner's, it goes to the target's owner first, then takes
    // the target's attributes and ACL (which sets the permission bits from it), and its mode last.
    step = CommitStep::Owner;
    if (fstat(target.fd, &st) != 0) return DosErrorFromErrno(errno);
    if (fchown(s.fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) return DosErrorFromErrno(errno);
        // A user who may not give the file away may still give it one of their own groups.
        if (fchown(s.fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
            return DosErrorFromErrno(errno);
    }
    step = CommitStep::Attributes;
    if (int err = TakeAttributes(target.fd, s.fd)) return err;
    if (int err = TakeInodeFlags(target.fd, s.fd)) return err;
    // Changing the owner cleared set-id bits, and an ACL set the other permission bits from it:
    // the mode comes last, as the target's.
    step = CommitStep::Mode;
    const mode_t mode = ModeAfterRewrite(st.st_mode & 07777);
    struct stat now;
    if (fstat(s.fd, &now) != 0) return DosErrorFromErrno(errno);
    if ((now.st_mode & 07777) != mode && fchmod(s.fd, mode) != 0) return DosErrorFromErrno(errno);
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

int ReplacementFile::TakeRunName(CommitStep& step) {
    State& s = *s_;
    step = CommitStep::Link;
    if (s.fd < 0) return kFileNotOpen;
    if (!s.unnamed || s.named) return kOk;
    return s.Link();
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
    s.oldDev = target.st.st_dev;
    s.oldIno = target.st.st_ino;
    if (renameat2(s.dirFd, s.name, s.dirFd, target.name.c_str(), RENAME_EXCHANGE) == 0) {
        s.swapped = true;
        sameFile = s.NameLeadsTo(target.st.st_dev, target.st.st_ino);
        step = CommitStep::None;
        return kOk;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return kNoExchange;
    return DosErrorFromErrno(errno);
}

int ReplacementFile::RenameOver(const TargetFile& target, bool& sameFile, CommitStep& step) {
    State& s = *s_;
    sameFile = false;
    step = CommitStep::Rename;
    if (s.fd < 0) return kFileNotOpen;
    // A plain rename, which no step can take back, so the name is looked at once more right
    // before it (the refused exchange may have taken its time).
    if (!StillNamed(target)) return kOk;
    struct stat before;
    if (fstat(target.fd, &before) != 0) return DosErrorFromErrno(errno);
    if (renameat(s.dirFd, s.name, s.dirFd, target.name.c_str()) != 0)
        return DosErrorFromErrno(errno);
    s.named = false;
    s.ClearNote();
    s.replaced = true;
    s.Commit();
    Disarm(s.slot);
    // The rename took a name of the file read when it replaced that file; a file that keeps all
    // its names was not what the name led to in the instant of the rename (another file put there
    // since the look), and that one is gone.
    struct stat after;
    sameFile = fstat(target.fd, &after) == 0 && after.st_nlink < before.st_nlink;
    step = CommitStep::None;
    return kOk;
}

bool ReplacementFile::Replaced() const {
    return s_->replaced;
}

std::string ReplacementFile::RunName() const {
    return s_->name;
}

bool ReplacementFile::CutUnderName() {
    State& s = *s_;
    if (!s.committed || s.fd < 0) return false;
    if (s.cut) return true;
    struct stat st;
    if (fstat(s.fd, &st) != 0) return false;
    bool shorter = st.st_size < s.leastSize;
    if (!shorter && !s.own.empty()) {
        std::string now(s.own.size(), '\0');
        const off_t from = static_cast<off_t>(s.ownEnd) - static_cast<off_t>(now.size());
        shorter = pread(s.fd, now.data(), now.size(), from) != static_cast<ssize_t>(now.size()) ||
                  now != s.own;
    }
    if (!shorter) {
        s.leastSize = st.st_size;
        return false;
    }
    s.cut = true;
    s.used = 0;
    return true;
}

int ReplacementFile::KeepExchange() {
    State& s = *s_;
    if (!s.swapped) return kOk;
    s.swapped = false;
    s.named = false;
    s.Commit();
    Disarm(s.slot);
    // The old file, under this run's name now: its data stays readable through the target's
    // descriptor until that closes. Whatever else another process may have put under the name is
    // not this run's to remove. Either way the name is no longer the new file's, which the note
    // in the lock is about.
    int err = kOk;
    if (s.NameLeadsTo(s.oldDev, s.oldIno) && unlinkat(s.dirFd, s.name, 0) != 0)
        err = DosErrorFromErrno(errno);
    s.ClearNote();
    return err;
}

int ReplacementFile::UndoExchange() {
    State& s = *s_;
    if (s.committed) return kOk;
    int err = kOk;
    if (s.swapped) {
        s.swapped = false;
        // Only while the target's name still holds the new file: a name another process moved
        // meanwhile is left where it was put.
        if (!s.TargetNameLeadsTo(s.dev, s.ino)) {
            NoteFailureCause(kCauseNameMoved, kAccessDenied);
            err = kAccessDenied;
        } else if (renameat2(s.dirFd, s.name, s.dirFd, s.targetName.c_str(), RENAME_EXCHANGE) !=
                   0) {
            err = DosErrorFromErrno(errno);
        }
        // What the run's name holds now tells how the undo went. The new file: the name got back
        // what it had when the run took it (or what another process put in its place in between).
        // Anything else (what left the target's name, when the exchange back was not made; the
        // very file read, when another process put it under the name in the instant before the
        // exchange back) must not stay under a name of the run's, where nobody would look for it:
        // it is moved beside the target, under a name no cleanup takes, and the caller says where.
        struct stat st;
        if (fstatat(s.dirFd, s.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_dev != s.dev || st.st_ino != s.ino)) {
            s.keptName = s.MoveAside();
            s.named = false;
            s.ClearNote();
            if (err == kOk) {
                NoteFailureCause(kCauseNameMoved, kAccessDenied);
                err = kAccessDenied;
            }
        }
    }
    Discard();
    return err;
}

std::string ReplacementFile::KeptName() const {
    return s_->keptName;
}

bool IsRunTemporaryName(const std::string& name) {
    // ".PODAFILA." digits "." eight lower-case hexadecimal digits ".TMP", exactly as made.
    const size_t start = sizeof kNameStart - 1, end = sizeof kNameEnd - 1;
    if (name.size() < start + 1 + 1 + 8 + end) return false;
    if (name.compare(0, start, kNameStart) != 0) return false;
    if (name.compare(name.size() - end, end, kNameEnd) != 0) return false;
    const std::string middle = name.substr(start, name.size() - start - end);
    const size_t dot = middle.find('.');
    if (dot == 0 || dot == std::string::npos || middle.size() - dot - 1 != 8) return false;
    for (size_t i = 0; i < middle.size(); ++i) {
        const char c = middle[i];
        if (i < dot ? !(c >= '0' && c <= '9')
                    : i > dot && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool IsTemporaryName(const std::string& name) {
    // The fixed name of the DOS program, compared as every name is: ignoring the case of a-z.
    return IsRunTemporaryName(name) || SameNameIgnoringCase(name, ReplacementFile::kTempName);
}

void SetNamedFromTheStartForTests(bool named) {
    gNamedForTests = named;
}

void ReplacementFile::Discard() {
    State& s = *s_;
    if (s.fd < 0) return;
    if (!s.committed && !s.swapped) s.Unname();
    s.CloseFile();
}
