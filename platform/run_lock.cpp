// The run's lock files. A lock file is removed by the run that releases it, while it still holds
// it; a run that opened the file just before then finds, once it has the lock, that the name leads
// elsewhere or nowhere, and starts again with the name's new file.
#include "platform/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/system_services.h"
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
            const size_t slash = path.find_last_of('/');
            places.push_back(
                {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), false});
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

// Only this user may write the directory: it is this user's, and neither its group nor others may
// write it.
bool OnlyUserWrites(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// The place's directory, made when missing; -1 when there is none this run may trust.
int OpenPlace(const Place& place) {
    int base = open(place.base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0) return -1;
    struct stat st;
    if (place.userBase && (fstat(base, &st) != 0 || !OnlyUserWrites(st))) {
        close(base);
        return -1;
    }
    if (mkdirat(base, place.sub.c_str(), 0700) != 0 && errno != EEXIST) {
        close(base);
        return -1;
    }
    int dir = openat(base, place.sub.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(base);
    if (dir < 0) return -1;
    if (fstat(dir, &st) != 0 || !OnlyUserWrites(st)) {
        close(dir);
        return -1;
    }
    return dir;
}

enum class Locked { Yes, Busy, Unusable };

// Takes the lock file name in dir; its descriptor in fd.
Locked LockIn(int dir, const std::string& name, int& fd) {
    for (int tries = 0; tries < kLockTries; ++tries) {
        fd = openat(dir, name.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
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
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == st.st_dev && named.st_ino == st.st_ino)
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
constexpr int kSlots = 8;
struct Slot {
    volatile sig_atomic_t on;
    int dirFd;
    int fd;
    char name[kNameRoom];
};
Slot gSlots[kSlots];

// Removes the lock file while it is still held, then lets it go.
void Release(Slot& slot) {
    if (!slot.on) return;
    slot.on = 0;
    std::atomic_signal_fence(std::memory_order_acquire);
    struct stat named, open;
    if (fstatat(slot.dirFd, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(slot.fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino)
        unlinkat(slot.dirFd, slot.name, 0);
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

int Hold(int dirFd, int fd, const char* name) {
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = gSlots[i];
        if (slot.on) continue;
        slot.dirFd = dirFd;
        slot.fd = fd;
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
        const int dir = OpenPlace(place);
        if (dir < 0) continue;
        int fd = -1;
        const Locked locked = LockIn(dir, name, fd);
        const int slot = locked == Locked::Yes ? Hold(dir, fd, name) : -1;
        if (slot >= 0) {
            lock.slots[count++] = slot;
            continue;
        }
        if (fd >= 0) close(fd);
        close(dir);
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
