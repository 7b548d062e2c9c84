// The exclusion of two runs on one file, kept away from the file itself: any reader of the target
// could hold a lock taken on it (a flock, an fcntl read lock) and so keep every trim of it away.
// The lock is a file named by the target's device and inode in directories that only the run's
// user may write.
#pragma once

#include <string>
#include <vector>

struct TargetFile;

enum class LockStatus {
    Taken,   // this run holds the file until the lock is released
    Busy,    // another run of this user holds it
    NoPlace, // no directory of this user's could hold the lock
};

// The run's hold on one target: the lock files it holds, as slots of the module's table (which the
// cleanup of an ending signal reads too).
struct RunLock {
    RunLock() = default;
    ~RunLock(); // releases the lock
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    static constexpr int kPlaces = 2;
    int slots[kPlaces] = {-1, -1};
};

// Takes the run's lock on the open target, without waiting. The lock is taken in each of the
// user's places that can hold it:
// - the runtime place: /run/podafila for root, /run/user/UID/podafila for another user (when the
//   login manager made /run/user/UID for the user's session);
// - the shared place /tmp/podafila-UID, so that runs with and without a session (a cron job)
//   still meet.
// Each place is a directory of the run's user that nobody else may write, created (mode 0700) when
// missing, checked and used without following links; one that belongs to someone else is passed
// over. The lock file there is "<device>-<inode>.lock"; it is removed again when the lock is
// released. Busy when another run holds it in any place, NoPlace when no place could hold it.
// Every way out of the program but SIGKILL releases what is held and removes its files (a file left
// behind holds nothing, and the next run uses it). Call under the process's own file-system
// identity.
LockStatus LockRun(const TargetFile& target, RunLock& lock);
// Releases the lock and removes its files (nothing when none is held).
void UnlockRun(RunLock& lock);

// Test seam: the places (full paths of the lock directories) in place of the usual ones; empty for
// the usual.
void SetLockPlacesForTests(const std::vector<std::string>& places);
