// The exclusion of two runs on one file, kept away from the file itself: any reader of the target
// could hold a lock taken on it (a flock, an fcntl read lock) and so keep every trim of it away.
// The lock is a file named by the target's device and inode in a directory that only the run's
// user may write, and it carries a note of what the run would leave behind if it were killed.
#pragma once

#include <string>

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
    // The note a run that died holding the lock left in it (see NoteInLock), read when the lock
    // was taken; "" for none.
    std::string found;
};

// Takes the run's lock on the open target, without waiting. The places a user's lock may live in,
// in this order:
// - root: /run/podafila, then /tmp/podafila-0, then ~root/.cache/podafila;
// - another user: /tmp/podafila-UID, then $XDG_RUNTIME_DIR/podafila (only when that is the user's
//   own directory of mode 0700), then ~/.cache/podafila (the home from the user database, only when
//   it is the user's own and nobody else may write it).
// A place is a directory of the run's user of mode 0700, made when missing, reached and used
// through descriptors without following links; one that is anything else (planted by another user:
// a link, a FIFO, a file, another user's directory, one others may write) is passed over and left
// as it is. The lock is taken in each usable place in turn until it is held in one that every run
// of the user finds the same whatever its environment (all but the runtime directory), so that runs
// with and without a session (a cron job) meet. The lock file there is "<device>-<inode>.lock"; it
// is removed again when the lock is released. Busy when another run holds it in any place, NoPlace
// when no place could hold it. Every way out of the program but SIGKILL releases what is held and
// removes its files (a file left behind holds nothing but its note, and the next run uses it). Call
// under the process's own file-system identity.
[[nodiscard]] LockStatus LockRun(const TargetFile& target, RunLock& lock);
// Releases the lock and removes its files (nothing when none is held).
void UnlockRun(RunLock& lock);

// Keeps note (one line, at most a few hundred bytes, without its end) in every lock file the run
// holds, in place of the one before; "" clears it. A run that is killed leaves the note, for the
// next run of that lock. Returns a DOS error number (the note may then be in no file).
[[nodiscard]] int NoteInLock(RunLock& lock, const std::string& note);
