// The run's lock files. A lock file is removed by the run that releases it, while it still holds
// it; a run that opened the file just before then finds, once it has the lock, that the name leads
// elsewhere or nowhere, and starts again with the name's new file.
#include "platform/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/memory_budget.h"
#include "platform/paths.h"
#include "platform/program_exit.h"
#include "platform/signals.h"
#include "platform/target_file.h"

namespace {

// How many times a lock file that vanished under this run is made again before the place is
// given up: each time means another run released it in that very instant.
constexpr int kLockTries = 8;

// A place for locks: the directory sub in base. userBase: base itself must be the user's own (the
// runtime directory the login manager makes), not the system's.
struct Place {
    std::string base;
    std::string sub;
    bool userBase;
};

std::vector<std::string> gPlacesForTests;

std::vector<Place> Places() {
    std::vector<Place> places;
    if (!gPlacesForTests.empty()) {
        for (const std::string& path : gPlacesForTests) {
            places.push_back({ParentPath(path), path.substr(path.find_last_of('/') + 1), false});
        }
        return places;
    }
    const uid_t uid = geteuid();
    if (uid == 0)
        places.push_back({"/run", "podafila", false});
    else
        places.push_back({"/run/user/" + std::to_string(uid), "podafila", true});
    places.push_back({"/tmp", "podafila-" + std::to_string(uid), false});
    return places;
}

// How many places a run locks in. Root's runs, with or without a session, all find /run: one place
// is enough (/tmp only where /run cannot hold it), and one descriptor less is held.
int PlacesWanted() {
    return gPlacesForTests.empty() && geteuid() == 0 ? 1 : RunLock::kPlaces;
}

// Only this user may write the directory: it is this user's, and neither its group nor others may
// write it.
bool OnlyUserWrites(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// The place's directory, made when missing; false when there is none this run may trust. Its path
// is then safe to use by name: only this user may write it and the directory it stands in lets no
// one else replace it (its own, or a sticky /tmp, where only the owner may rename an entry).
bool CheckPlace(const Place& place, std::string& path) {
    int base = open(place.base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0) return false;
    struct stat st;
    if (place.userBase && (fstat(base, &st) != 0 || !OnlyUserWrites(st))) {
        close(base);
        return false;
    }
    if (mkdirat(base, place.sub.c_str(), 0700) != 0 && errno != EEXIST) {
        close(base);
        return false;
    }
    const bool trusted =
        fstatat(base, place.sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OnlyUserWrites(st);
    close(base);
    if (!trusted) return false;
    path = JoinPath(place.base, place.sub);
    return true;
}

enum class Locked { Yes, Busy, Unusable };

// Takes the lock file at path (in a checked place); its descriptor in fd.
Locked LockIn(const std::string& path, int& fd) {
    for (int tries = 0; tries < kLockTries; ++tries) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
        if (fd < 0) return Locked::Unusable;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            st.st_nlink != 1) {
            close(fd);
            return Locked::Unusable;
        }
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? Locked::Busy : Locked::Unusable;
        }
        struct stat named;
        if (lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            return Locked::Yes;
        close(fd); // released by another run meanwhile: the name's new file is the lock now
    }
    fd = -1;
    return Locked::Unusable;
}

// ---- What every way out releases ---------------------------------------------------------------
// Plain values and flags: the cleanup of an ending signal reads them with nothing but
// async-signal-safe calls.

constexpr size_t kNameRoom = 48;
constexpr size_t kPathRoom = 160;
constexpr int kSlots = 8;
struct Slot {
    volatile sig_atomic_t on;
    int fd;
    char path[kPathRoom];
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
    if (lstat(slot.path, &named) == 0 && fstat(slot.fd, &open) == 0 &&
        named.st_dev == open.st_dev && named.st_ino == open.st_ino)
        unlink(slot.path);
    if (previous != uid) syscall(SYS_setfsuid, previous);
    close(slot.fd);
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

int Hold(int fd, const std::string& path) {
    if (path.size() >= kPathRoom) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = gSlots[i];
        if (slot.on) continue;
        slot.fd = fd;
        std::snprintf(slot.path, kPathRoom, "%s", path.c_str());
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
    const int wanted = PlacesWanted();
    for (const Place& place : Places()) {
        if (count == wanted) break;
        std::string dir;
        if (!CheckPlace(place, dir)) continue;
        int fd = -1;
        const std::string path = JoinPath(dir, name);
        const Locked locked = LockIn(path, fd);
        const int slot = locked == Locked::Yes ? Hold(fd, path) : -1;
        if (slot >= 0) {
            lock.slots[count++] = slot;
            continue;
        }
        if (fd >= 0) close(fd);
        if (locked == Locked::Busy) {
            UnlockRun(lock);
            return LockStatus::Busy;
        }
    }
    return count > 0 ? LockStatus::Taken : LockStatus::NoPlace;
}

void UnlockRun(RunLock& lock) {
    for (int& slot : lock.slots) {
        if (slot >= 0) Release(gSlots[slot]);
        slot = -1;
    }
    if (AnyHeld()) return;
    RemoveExitCleanup(ReleaseAll);
    RemoveSignalCleanup(ReleaseAll);
}

void SetLockPlacesForTests(const std::vector<std::string>& places) {
    gPlacesForTests = places;
}
