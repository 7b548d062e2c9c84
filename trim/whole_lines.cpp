// The new file gets this run's bytes as whole lines only.
#include "trim/whole_lines.h"

#include <cstring>

#include "platform/files/replacement_file.h"
#include "platform/system/dos_errors.h"

int WholeLines::Carry(const char* data, size_t n, int64_t) {
    const void* lastEnd = memrchr(data, '\n', n);
    if (!lastEnd) {
        // The rest of a line too long to hold goes straight on.
        if (longLine_) return out_.Write(data, n);
        held_.append(data, n);
        if (held_.size() <= kMostHeld) return kOk;
        longLine_ = true;
        return PassHeld();
    }
    const size_t whole = static_cast<size_t>(static_cast<const char*>(lastEnd) - data) + 1;
    // The held start and its end go in one write: the new file may write out what it buffers at
    // the end of any write, and must never hold a part of a line then.
    int err = kOk;
    if (held_.empty()) {
        err = out_.Write(data, whole);
    } else {
        held_.append(data, whole);
        err = out_.Write(held_.data(), held_.size());
    }
    if (err != kOk) return err;
    held_.assign(data + whole, n - whole);
    longLine_ = false;
    return kOk;
}

int WholeLines::CarryHole(int64_t n, int64_t from) {
    if (underTheName_) return ByteSink::CarryHole(n, from);
    if (int err = PassHeld()) return err;
    return out_.CarryHole(n);
}

int WholeLines::PassHeld() {
    if (held_.empty()) return kOk;
    const int err = out_.Write(held_.data(), held_.size());
    held_.clear();
    return err;
}
