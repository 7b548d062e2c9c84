// The new file that takes the target's place: written beside it, given its owner, mode and extended
// attributes, and swapped in under its name in one atomic step, checked against the file that was
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct TargetFile;

// Where the trim's output goes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Returns a DOS error number.
    virtual int Write(const char* data, size_t n) = 0;
    // Marks bytes that stand for no byte of the file read (a line end the copy adds).
    static constexpr int64_t kInserted = -1;
    // Writes bytes carried over from the file read: from is the offset of data[0] in that file, or
    // kInserted. A sink that writes into that very file uses it to cover only bytes already
    // carried. Returns a DOS error number.
    virtual int Carry(const char* data, size_t n, int64_t from) {
        (void)from;
        return Write(data, n);
    }
    // The last byte of the output when other programs wrote behind this writer's own bytes (the
    // new file under the target's name, where writers append); -1 when none did.
    virtual int ForeignLastByte() { return -1; }
    // Carries a hole of n bytes (zeros that take no room) from offset from of the file read. A
    // sink that cannot keep it as a hole writes the zeros. Returns a DOS error number.
    virtual int CarryHole(int64_t n, int64_t from);
};

// True when a new file beside the target could take everything the target has: its owner and
// group (this run may give them), its only name (one hard link), and its extended attributes and
// ACL (ones this run may set).
bool NewFileCanKeep(const TargetFile& target);

// Which step of the replacement failed, for the caller's report.
enum class CommitStep { None, Flush, Owner, Mode, Attributes, Sync, Link, Rename, DirectoryFlush };

class ReplacementFile : public ByteSink {
public:
    ReplacementFile();
    ~ReplacementFile() override; // removes the new file unless it took the target's place
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The name the new file has in the target's directory, at least for the instant before it
    // takes the target's place.
    static constexpr const char* kTempName = "PODAFILA.TMP";

    // Creates the new file, mode 0600, in the target's directory: unnamed where the file system
    // allows it, so that nothing is left behind whatever ends the program; elsewhere as
    // "PODAFILA.TMP", created exclusively (a stale one of this user is replaced, another user's or
    // another run's refuses with 5). From here until the swap, every way out of the program removes
    // it. Returns a DOS error number.
    int Create(const TargetFile& target);

    // Buffered appends; every short write retried, every failure kept and reported (101 for a full
    // disk). Return a DOS error number.
    // Once the file is under the target's name (after KeepExchange), where writers append too, it
    // gets this run's bytes only as whole lines (up to a LF), so that no writer's line lands inside
    // one; Flush then writes the whole lines held, and Sync (and ForeignLastByte) everything.
    int Write(const char* data, size_t n) override;
    int Flush();
    int ForeignLastByte() override;
    // Before it is under the target's name the new file keeps a hole as a hole; after, where
    // writers append too, it gets the zeros.
    int CarryHole(int64_t n, int64_t from) override;

    // Gives the new file the owner and group of the open target (where this run may), then its
    // permission bits (changing the owner clears set-id bits), then its extended attributes and
    // ACL. Returns a DOS error number; step tells which failed.
    int TakeMetadataOf(const TargetFile& target, CommitStep& step);
    // Flushes what was written to disk. A failed flush is final. Returns a DOS error number.
    int Sync();

    // Puts the new file under the target's name in one step (an exchange where the file system has
    // it). sameFile tells whether what left the name is the file that was read; the caller then
    // keeps the exchange or undoes it. Returns a DOS error number and the step that failed: Link
    // with kAccessDenied when the name "PODAFILA.TMP" stays taken by another run or user.
    int Exchange(const TargetFile& target, bool& sameFile, CommitStep& step);
    // After Exchange: the old file leaves the directory (the target's descriptor still reads it).
    void KeepExchange();
    // After Exchange (whatever it found): the name gets back what it had, and the new file is
    // removed.
    void UndoExchange();

    // Removes the new file (nothing when none is open, or once it took the target's place).
    void Discard();

private:
    struct State;
    std::unique_ptr<State> s_;
};
