// The new file that takes the target's place: written beside it, given its owner, mode and extended
// attributes, and swapped in under its name in one atomic step, checked against the file that was
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct RunLock;
struct TargetFile;

// True when a new file beside the target could take everything the target has: its owner and
// group (this run may give them), its only name (one hard link), and its extended attributes and
// ACL (ones this run may set).
bool NewFileCanKeep(const TargetFile& target);

// Returned by ReplacementFile::Exchange where the file system cannot exchange two names. Not a DOS
// error number.
constexpr int kNoExchange = -3;

// Which step of the replacement failed, for the caller's report.
enum class CommitStep { None, Flush, Owner, Mode, Attributes, Sync, Link, Rename, DirectoryFlush };

class ReplacementFile {
public:
    ReplacementFile();
    ~ReplacementFile(); // removes the new file unless it took the target's place
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The temporary name of the DOS program: a target of that name is refused, and the box of a
    // new file that cannot be made names it.
    static constexpr const char* kTempName = "PODAFILA.TMP";

    // Creates the new file, mode 0600 and without an ACL (whatever the directory's default ACL
    // gives it), in the target's directory: unnamed where the file system allows it, so that
    // nothing is left behind whatever ends the program; elsewhere under a name of this run (see
    // IsRunTemporaryName), created exclusively, never through a link. Whenever the file is to have
    // a name of its run, the name is noted in lock first (the run's lock on the target; none:
    // nothing noted), and the note is cleared once the name is gone, so that what a kill leaves is
    // found by the next run of that lock (RemoveWhatAKilledRunLeft) without reading the directory.
    // From here until the swap, every way out of the program removes the new file. Returns a DOS
    // error number.
    [[nodiscard]] int Create(const TargetFile& target, RunLock* lock = nullptr);

    // Buffered appends; every short write retried, every failure kept and reported (101 for a full
    // disk); Flush writes what is buffered. Return a DOS error number. Once the file is under the
    // target's name, where writers append too, the caller hands it whole lines only.
    [[nodiscard]] int Write(const char* data, size_t n);
    [[nodiscard]] int Flush();
    // A hole of n bytes at the end: kept as a hole before the file is under the target's name;
    // after, where writers append too, written as zeros.
    [[nodiscard]] int CarryHole(int64_t n);

    // Gives the new file the owner and group of the open target (where this run may), then exactly
    // its extended attributes and ACL (what the new file inherited from its directory and the
    // target lacks is removed; the file capability is not carried) and the inode flags a new file
    // can carry (no-atime, no-dump, compression and the like), then its permission bits as a
    // rewrite leaves them: in that order, so that the file is never more readable than the target
    // (a named one: than its owner). Every call on the new file's descriptor that needs the target
    // owner's rights is here. Returns a DOS error number; step tells which failed.
    [[nodiscard]] int TakeMetadataOf(const TargetFile& target, CommitStep& step);
    // Flushes what was written to disk. A failed flush is final. Returns a DOS error number.
    [[nodiscard]] int Sync();

    // Gives the unnamed new file a name of this run in the target's directory, taken exclusively
    // and noted in the lock first: only once every right of the target is on the file
    // (TakeMetadataOf), so that no name ever leads to it while it is more readable than the
    // target, and right before the exchange, so that it has the name for the shortest time.
    // Nothing for a file named from the start. Returns a DOS error number and the step that failed
    // (Link: kAccessDenied when no fresh name could be taken).
    [[nodiscard]] int TakeRunName(CommitStep& step);

    // Exchanges the new file with the target under its name in one step, giving an unnamed one its
    // run's name first where TakeRunName was not called. sameFile tells whether what left the name
    // is the file that was read; the caller then keeps the exchange or undoes it. Nothing is
    // renamed when the name no longer leads to the file read. Returns a DOS error number and the
    // step that failed (Link with kAccessDenied when no fresh name could be taken), or
    // kNoExchange where the file system cannot exchange: the file then has its run's name, and
    // nothing else was done.
    [[nodiscard]] int Exchange(const TargetFile& target, bool& sameFile, CommitStep& step);
    // Where the file system has no exchange: a plain rename puts the named new file under the
    // target's name for good, right after a last look at the name (Replaced() then tells so, and
    // there is nothing to undo). sameFile tells whether the rename took the file that was read out
    // of the directory. Nothing is renamed when the name no longer leads to the file read. Returns
    // a DOS error number; step: Rename.
    [[nodiscard]] int RenameOver(const TargetFile& target, bool& sameFile, CommitStep& step);
    // True once a plain rename put the new file under the target's name: it is there for good,
    // whatever the check after it finds.
    bool Replaced() const;
    // After Exchange: the old file leaves the directory (the target's descriptor still reads it).
    // Returns a DOS error number when it could not be removed: it then stays under RunName().
    [[nodiscard]] int KeepExchange();
    // After Exchange (whatever it found): the name gets back what it had, while it still holds the
    // new file, and the new file is removed. Then whatever the run's name holds but the new file
    // (what left the target's name, when the exchange back was not made; the file that was read,
    // when another process put it under the name in the instant before the exchange back) is
    // moved beside the target, under a name that nothing had and no cleanup takes
    // ("<name>.<pid>.anterior", or with a random part), and KeptName() tells it. Returns a DOS
    // error number when the name did not get back what it had: the exchange back failed, or the
    // name no longer held the new file, or the run's name held something else afterwards
    // (kCauseNameMoved).
    [[nodiscard]] int UndoExchange();
    // After an UndoExchange that failed: the name in the target's directory (system bytes) where
    // what left the target's name now is (the run's own, where it could not be moved); "" when it
    // is under none of the run's.
    std::string KeptName() const;
    // The run's name in the target's directory (system bytes): where the old file stays when
    // KeepExchange fails.
    std::string RunName() const;

    // Once the new file is under the target's name: true when it has been cut shorter than it was
    // (a copy-and-truncate rotation), told by its size and by this run's own last bytes where it
    // wrote them. From then on it takes no more of this run's bytes: what is held is dropped,
    // and Write, Flush and Sync write nothing more into it (Sync still flushes it to disk).
    bool CutUnderName();

    // Removes the new file (nothing when none is open, or once it took the target's place).
    void Discard();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The new file of a step that either puts it under the target's name or gives it up: discarded
// when this goes or at Discard(), unless Keep() said it took the name.
class DiscardUnlessKept {
public:
    explicit DiscardUnlessKept(ReplacementFile& out) : out_(out) {}
    ~DiscardUnlessKept() { Discard(); }
    DiscardUnlessKept(const DiscardUnlessKept&) = delete;
    DiscardUnlessKept& operator=(const DiscardUnlessKept&) = delete;
    void Keep() { kept_ = true; }
    void Discard() {
        if (!kept_) out_.Discard();
    }

private:
    ReplacementFile& out_;
    bool kept_ = false;
};

// What a run that was killed while its new file had a name left, as the note in the lock it held
// says (RunLock::found, read when this run took the lock): that one name in the target's directory
// is removed when it still is the file that run made (the same inode, once the note has it), a
// regular file of one link, of the identity in use (or, where the trim works with the process's
// own identity, which no other user shares the directory with, of the owner the run gave it), and
// open nowhere. Anything else under it (the log an exchange put there, a file renamed onto it) is
// left alone, no directory is read, and the note is cleared. Call with the identity of the
// operations by name.
void RemoveWhatAKilledRunLeft(const TargetFile& target, RunLock& lock);

// True for a name this program gives a new file of its own run (".PODAFILA.<pid>.<hex>.TMP", as
// made): the picker and wildcard searches never offer these names. System bytes.
bool IsRunTemporaryName(const std::string& name);
// True for a name that must never be trimmed: a name of a run, or the DOS program's
// "PODAFILA.TMP" in any case of a-z. System bytes.
bool IsTemporaryName(const std::string& name);
