// The trim's line engine: the text rules of the two kinds of text file, applied a block at a time.
// The kind is told by the file's first LF: with a CR right before it (or, with no LF at all, with
// a CR anywhere) the file is a DOS text file, else a Unix one (so is a file with no line end). A
// DOS text file ends its lines at CR, a LF right after it belonging to the end, and its text at the
// first character 26; its lines are written with CR LF. A Unix text file ends its lines at LF, and
// CR and character 26 are ordinary characters; its lines are copied byte for byte.
//
// Both passes work a block at a time so that the caller can show exact counters between blocks; no
// line is ever held whole in memory, whatever its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ByteSink;

enum class TextKind : uint8_t { Unix, Dos };

// What a file holds, judged from the bytes the count reads at its start and at the end of its text.
enum class TextVerdict : uint8_t {
    Text, // text of either kind, stray NUL bytes, a NUL run at its front or corrupt bytes and all
    KnownFormat, // a compressed file, an archive, an executable, a database, an image, a document,
                 // encrypted data or a journal, by its magic number
    WideText,    // UTF-16 or UTF-32 text, by its byte order mark or the NUL bytes beside its LFs
    Binary,      // binary data: NUL bytes in more than a quarter of what is judged, or control
                 // bytes that text never holds (random, compressed or encrypted data)
};

class LineReader {
public:
    LineReader();
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads fd, a regular file open for reading (not owned, not closed here), from its start.
    void Attach(int fd);

    // Counting pass: scans the next block. Returns a DOS error number; more is false once the text
    // has ended (and on a failure).
    [[nodiscard]] int CountStep(bool& more);
    // Lines counted so far: exact for the part of the file scanned once the kind is known; before
    // that the smaller of the two kinds' counts, so that it never goes back.
    int64_t LinesCounted() const;
    // The kind of the file: decided by its first LF, or at the end of the count; Unix until then.
    TextKind Kind() const;
    // After counting: whether the file is text at all. Only a Text file may be trimmed: its
    // line-end bytes are not line ends in any of the others.
    TextVerdict Verdict() const;
    bool IsText() const { return Verdict() == TextVerdict::Text; }

    // After counting: how many of the newest whole lines come to at most bytes, each line with its
    // line end as it stands in the file (a line end the copy adds is not counted): all of them when
    // the counted text is no longer, none when its last line alone is. Reads about a block where
    // the cut falls, as a seek there does. Returns a DOS error number.
    [[nodiscard]] int LinesWithin(int64_t bytes, int64_t& lines);

    // After counting: positions the reader at the start of line n (1-based); n = LinesCounted() + 1
    // positions it at the end of the text. Returns a DOS error number.
    [[nodiscard]] int SeekToLine(int64_t n);
    // The same a block at a time, so that the caller can show the lines passed over: StartSeek,
    // then SeekStep until more is false. Both return a DOS error number.
    [[nodiscard]] int StartSeek(int64_t n);
    [[nodiscard]] int SeekStep(bool& more);
    // Lines the seek has passed over so far; n - 1 once it is done.
    int64_t LinesPassed() const;

    // After SeekToLine: the offset where the copy starts, that is the bytes dropped before it.
    int64_t CopyStart() const;
    // After SeekToLine: the bytes the copy of the counted text adds to it (the LF a DOS lone CR
    // gains, the end a last line without one gets). Reads the part to copy. Returns a DOS error
    // number.
    [[nodiscard]] int GrowthOfCopy(int64_t& extra);

    // Copying pass: copies the next block of the counted text from the current position into out,
    // with the line ends of the file's kind. Returns a DOS error number; more is false once the
    // counted text has been copied (and on a failure).
    [[nodiscard]] int CopyStep(ByteSink& out, bool& more);
    // Lines completed by the copy so far (a line counts once its end has been written).
    int64_t LinesCopied() const;

    // After the copying pass: carries what other programs appended to the file since it was
    // counted, up to the size the file has now (nothing when a DOS text ended at a character 26).
    // May be called again and again while writers go on. Returns a DOS error number.
    [[nodiscard]] int CarryAppended(ByteSink& out);

    // How far into the file the copy has carried.
    int64_t CarriedTo() const;

    // Ends a last line that has no end, with the kind's line end. When others appended to out
    // behind this reader's bytes, their last byte decides instead. Returns a DOS error number.
    [[nodiscard]] int EndLastLine(ByteSink& out);

    // holds: the file still holds the last bytes of the counted text where they were counted: it
    // was neither cut short nor rewritten there since. Returns a DOS error number (a failed read:
    // holds is then false).
    [[nodiscard]] int StillHoldsWhatWasRead(bool& holds) const;

    // CarryAppended up to offset end of the file (-1: its size now). The holes of what is carried
    // go to out as holes (ByteSink::CarryHole), so that a file grown sparse stays sparse.
    [[nodiscard]] int CarryAppendedUpTo(ByteSink& out, int64_t end);
    // After counting: where the counted text ends.
    int64_t CountedEnd() const;
    // StillHoldsWhatWasRead for a file this run writes into itself: the file is at least as long
    // as the counted text and as what has been carried, and the last bytes of the counted text are
    // unchanged where they lie at or behind from (before from they may be this run's own by now).
    [[nodiscard]] int StillHoldsWhatWasReadFrom(int64_t from, bool& holds) const;

    // Where the copy stands, to come back to after a SeekToLine that looked ahead.
    struct CopyMark {
        int64_t pos;
        bool copyDone, pendingCr, lineOpen;
        int64_t linesCopied;
        bool skipPartial, dropLf, endedAtCtrlZ;
    };
    CopyMark MarkCopy() const;
    void ReturnToCopy(const CopyMark& mark);

private:
    struct State;
    std::unique_ptr<State> s_;
};
