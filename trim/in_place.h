// Trimming a file in place: the header and the kept lines are written into the file itself, moved
// toward its start, so its inode, owner, attributes and the descriptors of its writers stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/replacement_file.h"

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
    int Write(const char* data, size_t n) override;
    // Bytes carried from the file: from is their offset in it (ByteSink::kInserted for a line end
    // the copy adds; one that finds no room is left out, a DOS lone CR then staying a lone CR).
    int Carry(const char* data, size_t n, int64_t from) override;

    // Writes out what is held; the trimmed text then ends at End(). Returns a DOS error number.
    int Flush();
    int64_t End() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};
