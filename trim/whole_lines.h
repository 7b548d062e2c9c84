// The whole-line rule of a trim through a new file: what goes into the new file ends at a line end,
// before it takes the target's name and after, where writers append whole lines behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trim/byte_sink.h"

class ReplacementFile;

// The new file as the trim writes it. Everything up to the last line end goes on, and what follows
// it (the start of a line whose end has not been read yet, perhaps a write in progress) is held
// back until its end comes. So the new file never ends inside a line of this run's when it takes
// the name, nor afterwards, where a writer's line must never land inside one. A line longer than
// the most that is held goes in pieces: nothing else can be done with it. Holes go on as holes
// while the new file is this run's alone, and as zeros held by the same rule once it is under the
// target's name. What is still held when the trim gives the new file up is dropped with it.
class WholeLines : public ByteSink {
public:
    explicit WholeLines(ReplacementFile& out) : out_(out) {}
    [[nodiscard]] int Write(const char* data, size_t n) override {
        return Carry(data, n, kInserted);
    }
    [[nodiscard]] int Carry(const char* data, size_t n, int64_t from) override;
    [[nodiscard]] int CarryHole(int64_t n, int64_t from) override;
    // The new file has taken the target's name: writers append to it too.
    void UnderTheName() { underTheName_ = true; }

private:
    static constexpr size_t kMostHeld = 1024 * 1024;
    [[nodiscard]] int PassHeld();
    ReplacementFile& out_;
    std::string held_;
    bool longLine_ = false; // the line being copied is longer than what is held
    bool underTheName_ = false;
};
