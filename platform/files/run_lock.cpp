// The run's lock files. A lock file is removed by the run that releases it, while it still holds
// it; a run that opened the file just before then finds, once it has the lock, that the name leads
// elsewhere or nowhere, and starts again with the name's new file. Every place is reached from its
// base through descriptors, one directory at a time, so that what is checked is what is used.
#include "platform/files/run_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/files/run_lock_for_tests.h"
#include "platform/files/target_file.h"
#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"

namespace {

// How many times a lock file that vanished under this run is made again before the place is
// given up: each time means another run released it in that very instant.
constexpr int kLockTries = 8;
// The longest note a lock file keeps.
constexpr size_t kNoteRoom = 512;

// What the base of a place must be before anything is made in it.
enum class Base {
    System,      // the system's (/run, /tmp): root's or the user's, and sticky where others write
    UsersOwn,    // the user's own, that nobody else may write (the home)
    UsersPrivate // the user's own of mode 0700 (the runtime directory of the user's session)
};

// A place for locks: the directories subs, one inside the other, in base. everyRun: every run of
// the user finds it the same, whatever its environment.
struct Place {
    std::string base;
    std::vector<std::string> subs;
    Base check;
    bool everyRun;
};

LockRootsForTests gRootsForTests;

bool RootsForTests() {
    return !gRootsForTests.shared.empty() || !gRootsForTests.runtime.empty() ||
           !gRootsForTests.home.empty();
}

// The user's home from the user database (never from the environment, which sudo may carry from
// another user); "" when there is none.
std::string HomeOf(uid_t uid) {
    const long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(room > 0 ? static_cast<size_t>(room) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 1 << 20)
        buf.resize(buf.size() * 2);
    return found && found->pw_dir && found->pw_dir[0] == '/' ? found->pw_dir : "";
}

std::vector<Place> Places() {
    const uid_t uid = geteuid();
    const std::string own = "podafila-" + std::to_string(uid);
    std::vector<Place> places;
    if (RootsForTests()) {
        const LockRootsForTests& r = gRootsForTests;
        if (!r.shared.empty()) places.push_back({r.shared, {own}, Base::System, true});
        if (!r.runtime.empty())
            places.push_back({r.runtime, {"podafila"}, Base::UsersPrivate, false});
        if (!r.home.empty())
            places.push_back({r.home, {".cache", "podafila"}, Base::UsersOwn, true});
        return places;
    }
    if (uid == 0) {
        places.push_back({"/run", {"podafila"}, Base::System, true});
        places.push_back({"/tmp", {own}, Base::System, true});
    } else {
        places.push_back({"/tmp", {own}, Base::System, true});
        // sudo -E carries another user's: it is then not this user's own and is passed over.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/')
            places.push_back({runtime, {"podafila"}, Base::UsersPrivate, false});
    }
    const std::string home = HomeOf(uid);
    if (!home.empty()) places.push_back({home, {".cache", "podafila"}, Base::UsersOwn, true});
    return places;
}

bool UsersOwn(const struct stat& st, mode_t othersMayNot) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & othersMayNot) == 0;
}

bool BaseFit(const Place& place, const struct stat& st) {
    switch (place.check) {
    case Base::System:
        // Nobody else may take an entry of the run's away from it.
        return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
               ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
    case Base::UsersOwn:
        return UsersOwn(st, 022);
    case Base::UsersPrivate:
        return UsersOwn(st, 077);
    }
    return false;
}

// The place's directory as a descriptor (O_PATH), its directories made (mode 0700) where missing;
// -1 when there is none this run may trust: only this user may write each of them, and the last
// one is the user's own of mode 0700.
int OpenPlace(const Place& place) {
    // The system's bases are taken as they stand; the home and the runtime directory are where the
    // user database and the session put them, links included.
    const int follow = place.check == Base::System ? O_NOFOLLOW : 0;
    int fd = open(place.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !BaseFit(place, st)) {
        close(fd);
        return -1;
    }
    for (size_t i = 0; i < place.subs.size(); ++i) {
        const char* sub = place.subs[i].c_str();
        if (mkdirat(fd, sub, 0700) != 0 && errno != EEXIST) {
            close(fd);
            return -1;
        }
        const int next = openat(fd, sub, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd < 0) return -1;
        const bool last = i + 1 == place.subs.size();
        if (fstat(fd, &st) != 0 || !UsersOwn(st, last ? 077 : 022)) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

enum class Locked { Yes, Busy, Unusable };

// Takes the lock file name in the place's directory dirFd; its descriptor in fd.
Locked LockIn(int dirFd, const char* name, int& fd) {
    for (int tries = 0; tries < kLockTries; ++tries) {
        fd = openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
        if (fd < 0) return Locked::Unusable;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            st.st_nlink != 1) {
            close(fd);
            fd = -1;
            return Locked::Unusable;
        }
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            close(fd);
            fd = -1;
            return err == EWOULDBLOCK ? Locked::Busy : Locked::Unusable;
        }
        struct stat named;
        if (fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            return Locked::Yes;
        close(fd); // released by another run meanwhile: the name's new file is the lock now
    }
    fd = -1;
    return Locked::Unusable;
}

// The note a run that died holding the lock left in its file: its first line, when it has one.
std::string NoteIn(int fd) {
    char text[kNoteRoom];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    if (n <= 0) return "";
    const std::string all(text, static_cast<size_t>(n));
    const size_t end = all.find('\n');
    return end == std::string::npos ? "" : all.substr(0, end);
}

// ---- What every way out releases ---------------------------------------------------------------
// Plain values and flags: the cleanup of an ending signal reads them with nothing but
// async-signal-safe calls.

constexpr size_t kNameRoom = 48;
constexpr int kSlots = 8;
struct Slot {
    volatile sig_atomic_t on;
    int fd;
    int dirFd; // the place's directory (O_PATH)
    char name[kNameRoom];
};
Slot gSlots[kSlots];

// Removes the lock file while it is still held, then lets it go. The lock's directory is the
// process's own user's: a way out that comes while a trim works with a lesser file-system
// identity takes the process's own back for the removal (raw calls: a signal handler may run it).
void Release(Slot& slot) {
    if (!slot.on) return;
    slot.on = 0;
    std::atomic_signal_fence(std::memory_order_acquire);
    const long uid = static_cast<long>(geteuid());
    const long previous = syscall(SYS_setfsuid, uid);
    struct stat named, open;
    if (fstatat(slot.dirFd, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(slot.fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino)
        unlinkat(slot.dirFd, slot.name, 0);
    if (previous != uid) syscall(SYS_setfsuid, previous);
    close(slot.fd);
    close(slot.dirFd);
}

void ReleaseAll() {
    for (Slot& slot : gSlots)
        Release(slot);
}

bool AnyHeld() {
    for (const Slot& slot : gSlots)
        if (slot.on) return true;
    return false;
}

int Hold(int fd, int dirFd, const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = gSlots[i];
        if (slot.on) continue;
        slot.fd = fd;
        slot.dirFd = dirFd;
        std::snprintf(slot.name, kNameRoom, "%s", name);
        // The slot is complete before a handler can see it on.
        std::atomic_signal_fence(std::memory_order_release);
        slot.on = 1;
        AddSignalCleanup(ReleaseAll);
        AddExitCleanup(ReleaseAll);
        return i;
    }
    return -1;
}

} // namespace

RunLock::~RunLock() {
    UnlockRun(*this);
}

LockStatus LockRun(const TargetFile& target, RunLock& lock) {
    UnlockRun(lock);
    char name[kNameRoom];
    std::snprintf(name, sizeof name, "%llx-%llu.lock",
                  static_cast<unsigned long long>(target.st.st_dev),
                  static_cast<unsigned long long>(target.st.st_ino));
    int count = 0;
    for (const Place& place : Places()) {
        if (count == RunLock::kPlaces) break;
        const int dirFd = OpenPlace(place);
        if (dirFd < 0) continue;
        int fd = -1;
        const Locked locked = LockIn(dirFd, name, fd);
        const int slot = locked == Locked::Yes ? Hold(fd, dirFd, name) : -1;
        if (slot < 0) {
            if (fd >= 0) close(fd);
            close(dirFd);
            if (locked == Locked::Busy) {
                UnlockRun(lock);
                return LockStatus::Busy;
            }
            continue;
        }
        lock.slots[count++] = slot;
        if (lock.found.empty()) lock.found = NoteIn(fd);
        // Every run of the user meets this place: no further one is needed.
        if (place.everyRun) break;
    }
    return count > 0 ? LockStatus::Taken : LockStatus::NoPlace;
}

void UnlockRun(RunLock& lock) {
    for (int& slot : lock.slots) {
        if (slot >= 0) Release(gSlots[slot]);
        slot = -1;
    }
    lock.found.clear();
    if (AnyHeld()) return;
    RemoveExitCleanup(ReleaseAll);
    RemoveSignalCleanup(ReleaseAll);
}

int NoteInLock(RunLock& lock, const std::string& note) {
    if (note.size() + 1 > kNoteRoom || note.find('\n') != std::string::npos) return kAccessDenied;
    const std::string line = note.empty() ? "" : note + "\n";
    int err = kOk;
    for (int slot : lock.slots) {
        if (slot < 0) continue;
        const int fd = gSlots[slot].fd;
        // Written over the note before and then cut to its size: a kill between the two leaves the
        // new note as the first line.
        const ssize_t n = line.empty() ? 0 : pwrite(fd, line.data(), line.size(), 0);
        if (n < 0)
            err = WriteErrorOf(errno);
        else if (static_cast<size_t>(n) != line.size())
            err = kWriteFault;
        else if (ftruncate(fd, static_cast<off_t>(line.size())) != 0)
            err = WriteErrorOf(errno);
    }
    return err;
}

void SetLockRootsForTests(const LockRootsForTests& roots) {
    gRootsForTests = roots;
}
