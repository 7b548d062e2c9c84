// The trim's file engine: reads a text file in large blocks under the DOS text rules (a line ends
// at CR, a LF right after it belongs to the line end, a lone LF is ordinary, the text ends at the
// physical end or the first character 26), counts its lines, and copies its last lines with CR LF
// ends into a replacement file written beside it and renamed over it in one atomic step.
//
// Both passes work a block at a time so that the caller can show exact counters between blocks; no
// line is ever held whole in memory, whatever its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ReplacementFile;

class LineReader {
public:
    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Opens a regular file (real UTF-8 path) for reading. Returns a DOS error number (0 on
    // success).
    int Open(const std::string& realPath);

    // Counting pass: scans the next block. Returns false once the text has ended or on a failure,
    // in which case err holds the DOS error number (0 when the text simply ended).
    bool CountStep(int& err);
    // Lines counted so far: exact for the part of the file scanned.
    int64_t LinesCounted() const;

    // After counting: positions the reader at the start of line n (1-based); n = LinesCounted() + 1
    // positions it at the end of the text. Returns a DOS error number.
    int SeekToLine(int64_t n);

    // Copying pass: copies the next block of the text from the current position into out, each line
    // end written as CR LF. Returns false once the text has ended (or on failure, err set).
    bool CopyStep(ReplacementFile& out, int& err);
    // Lines completed by the copy so far (a line counts once its end has been written).
    int64_t LinesCopied() const;

    // After the copying pass: carries what other programs appended to the file since it was counted
    // (unless the text ended at a character 26), then ends the last line with CR LF when it had no
    // end. Returns a DOS error number.
    int FinishCopy(ReplacementFile& out);

    // Returns a DOS error number.
    int Close();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Which step of CommitOver failed, for the caller's report.
enum class CommitStep { None, Flush, Owner, Mode, Rename, DirectoryFlush };

class ReplacementFile {
public:
    ReplacementFile();
    ~ReplacementFile(); // removes the temporary file unless it was committed
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The temporary file's name, in the target's own directory.
    static constexpr const char* kTempName = "PODAFILA.TMP";

    // Creates "PODAFILA.TMP" beside the target (real UTF-8 path): opened without following links,
    // checked to be a regular file of this user, locked for the run, emptied only once locked, mode
    // 0600. From here until Commit or Discard, every way out of the program removes it. Returns a
    // DOS error number (another run holding the lock, a link or another user's file: 5).
    int Create(const std::string& targetRealPath);

    // Buffered writes in large blocks; every short write retried, every failure reported (101 for a
    // full disk). Return a DOS error number.
    int Write(const char* data, size_t n);
    int WriteLine(const std::string& text); // text and CR LF

    // Flushes, gives the file the target's owner and group (where allowed) and then its mode,
    // flushes it to disk, renames it over the target in one step with the stop signals held back,
    // and flushes the directory. Returns a DOS error number; failedStep tells which step failed. On
    // failure before the rename the temporary file is removed and the target is as it was.
    int Commit(CommitStep& failedStep);

    // Removes the temporary file (nothing when none is open).
    void Discard();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Resolves the target's CP437 name to the real path of the file that a trim replaces: letter case
// resolved as for every name, and a symbolic link followed only when it belongs to this user or to
// root (a link planted by another user gives 5). Returns a DOS error number.
int ResolveTarget(const std::string& cp437Name, std::string& realPath);

// Test seam: the read block of readers opened from now on (0 goes back to the default), so that
// small files show what happens at block boundaries.
void SetLineBlockSizeForTests(size_t bytes);
