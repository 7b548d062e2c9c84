// Trimming a file in place: the header and the kept lines are written into the file itself, moved
// toward its start, so its inode, owner, attributes and the descriptors of its writers stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "trim/byte_sink.h"

// Returned by a check around a write in place when the file no longer holds what was read (cut
// short, or cut and written again by another program): nothing more is written. Not a DOS error
// number.
constexpr int kFileChanged = 1000;

// Writes the trimmed text into the file it is read from, from offset 0 on. It covers only bytes
// that are dropped or already carried to their new place: at every moment a kill of the program
// leaves every kept byte in the file, in order, with one seam where a stretch of them appears
// twice.
class InPlaceWriter : public ByteSink {
public:
    // fd: the file, open for writing (without O_APPEND); firstKept: the offset of the first byte
    // kept, where the bytes not yet carried start.
    InPlaceWriter(int fd, int64_t firstKept);
    ~InPlaceWriter() override;
    InPlaceWriter(const InPlaceWriter&) = delete;
    InPlaceWriter& operator=(const InPlaceWriter&) = delete;

    // Bytes of the trim's own (the header): 101 when the dropped part leaves no room for them.
    [[nodiscard]] int Write(const char* data, size_t n) override;
    // Bytes carried from the file: from is their offset in it (ByteSink::kInserted for a line end
    // the copy adds; one that finds no room is left out, a DOS lone CR then staying a lone CR).
    [[nodiscard]] int Carry(const char* data, size_t n, int64_t from) override;

    // Writes out what is held; the trimmed text then ends at End(). Returns a DOS error number.
    [[nodiscard]] int Flush();
    int64_t End() const;

    // Called before every write to the file, once the range is mapped and right before the bytes
    // go in, and again right after it, with the offset the write reaches: kOk lets the writer go
    // on, anything else (kFileChanged, a DOS error number) is returned instead (before the write:
    // nothing is written). Every write goes through WriteInsideFile, so that the file is never made
    // longer: one found cut short is kFileChanged.
    void SetCheck(std::function<int(int64_t writeEnd)> check);
    // The file holds up to Written() what this writer put or left there (what is held not yet).
    int64_t Written() const;
    // holds: the last bytes up to Written() are still the ones this writer put or left there, so
    // that a file cut and grown again since is told from one left alone. Returns a DOS error
    // number (a failed read: holds is then false).
    [[nodiscard]] int StillHoldsItsOwnBytes(bool& holds) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};
