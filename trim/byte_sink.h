// Where the trim's output goes: the new file beside the target (through the whole-line rule) or the
// target itself, rewritten in place.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Returns a DOS error number.
    [[nodiscard]] virtual int Write(const char* data, size_t n) = 0;
    // Marks bytes that stand for no byte of the file read (a line end the copy adds).
    static constexpr int64_t kInserted = -1;
    // Writes bytes carried over from the file read: from is the offset of data[0] in that file, or
    // kInserted. A sink that writes into that very file uses it to cover only bytes already
    // carried. Returns a DOS error number.
    [[nodiscard]] virtual int Carry(const char* data, size_t n, int64_t from) {
        (void)from;
        return Write(data, n);
    }
    // The last byte of the output when other programs wrote behind this writer's own bytes; -1
    // when none did. The trim's own sinks give only this run's bytes as whole lines, so theirs is
    // -1: the last line to end is the run's own.
    virtual int ForeignLastByte() { return -1; }
    // Carries a hole of n bytes (zeros that take no room) from offset from of the file read. A
    // sink that cannot keep it as a hole writes the zeros. Returns a DOS error number.
    [[nodiscard]] virtual int CarryHole(int64_t n, int64_t from);
};
