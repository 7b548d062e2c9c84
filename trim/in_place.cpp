// The in-place writer. The rule that keeps every kept byte through a kill: bytes go to the file
// only up to the first byte not yet carried (its source). Held bytes do not count as carried, so
// what is held is at most the gap between the file's write position and the source of the first
// held byte, and is written out before that gap would be passed.
#include "trim/in_place.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/file_io.h"
#include "platform/system/dos_errors.h"

namespace {

constexpr size_t kHoldMax = 1024 * 1024;
// The last bytes of the output kept to be read back.
constexpr size_t kOwnWitness = 256;

} // namespace

struct InPlaceWriter::State {
    int fd = -1;
    int64_t written = 0;    // the file holds the trimmed text up to here
    int64_t nextSource = 0; // the first byte of the file not yet carried
    // Held bytes: they go to written.., and the first of them stands for heldSource.. of the file.
    std::vector<char> held;
    int64_t heldSource = 0;
    int failed = kOk;
    std::function<int(int64_t)> check;
    // The last bytes before written, as this writer put or left them.
    std::string own;

    void Witness(const char* data, size_t n) {
        if (n >= kOwnWitness) {
            own.assign(data + n - kOwnWitness, kOwnWitness);
            return;
        }
        own.append(data, n);
        if (own.size() > kOwnWitness) own.erase(0, own.size() - kOwnWitness);
    }

    // Room for bytes that stand for nothing: what lies between the end of the output and the next
    // byte to carry.
    int64_t Spare() const { return nextSource - written - static_cast<int64_t>(held.size()); }

    int WriteOut() {
        if (failed) return failed;
        if (held.empty()) return kOk;
        const int64_t end = written + static_cast<int64_t>(held.size());
        std::function<int()> look;
        if (check) look = [&] { return check(end); };
        int err = WriteInsideFile(fd, written, held.data(), held.size(), look);
        if (err == kBeyondTheEnd) err = kFileChanged;
        // A page that could not be had may be the file's doing too (cut and written again while
        // the bytes went in): the look tells.
        if (err != kOk && err != kFileChanged && check && check(end) == kFileChanged)
            err = kFileChanged;
        if (err != kOk) return failed = err;
        Witness(held.data(), held.size());
        written = end;
        held.clear();
        // Looked at again once the bytes are in: a file cut, or cut and written again, while they
        // went in stops the writer here.
        if (check) failed = check(end);
        return failed;
    }

    // Holds n bytes that stand for the file from source on (inserted: for nothing, source being
    // where the next carried byte comes from); writes out first whenever they would pass the room.
    int Hold(const char* data, size_t n, int64_t source, bool inserted) {
        while (n > 0) {
            if (held.empty()) heldSource = source;
            int64_t room = std::min<int64_t>(heldSource - written, static_cast<int64_t>(kHoldMax)) -
                           static_cast<int64_t>(held.size());
            if (room <= 0 && held.empty()) {
                // No room at all: the bytes are already where they belong (a DOS text whose new
                // line ends used up all the room).
                if (inserted) return kOk;
                Witness(data, n);
                written += static_cast<int64_t>(n);
                return kOk;
            }
            if (room <= 0) {
                if (int err = WriteOut()) return err;
                continue;
            }
            size_t take = std::min(n, static_cast<size_t>(room));
            held.insert(held.end(), data, data + take);
            data += take;
            n -= take;
            if (!inserted) source += static_cast<int64_t>(take);
        }
        return kOk;
    }
};

InPlaceWriter::InPlaceWriter(int fd, int64_t firstKept) : s_(std::make_unique<State>()) {
    s_->fd = fd;
    s_->nextSource = firstKept;
}

InPlaceWriter::~InPlaceWriter() = default;

int InPlaceWriter::Write(const char* data, size_t n) {
    // The trim's own bytes must all go in: without room the file would lose some of the header or
    // of the kept lines.
    State& s = *s_;
    if (s.Spare() < static_cast<int64_t>(n)) return kWriteFault;
    return Carry(data, n, kInserted);
}

int InPlaceWriter::Carry(const char* data, size_t n, int64_t from) {
    State& s = *s_;
    if (s.failed) return s.failed;
    if (n == 0) return kOk;
    if (from == kInserted) {
        // Added bytes take room that no source frees: without it they are left out.
        if (s.Spare() < static_cast<int64_t>(n)) return kOk;
        return s.Hold(data, n, s.nextSource, true);
    }
    if (s.held.empty() && s.written == from) {
        // Without room the carried bytes are already where they belong.
        s.Witness(data, n);
        s.written += static_cast<int64_t>(n);
        s.nextSource = from + static_cast<int64_t>(n);
        return kOk;
    }
    if (int err = s.Hold(data, n, from, false)) return err;
    s.nextSource = from + static_cast<int64_t>(n);
    return kOk;
}

int InPlaceWriter::Flush() {
    return s_->WriteOut();
}

int64_t InPlaceWriter::End() const {
    return s_->written + static_cast<int64_t>(s_->held.size());
}

void InPlaceWriter::SetCheck(std::function<int(int64_t)> check) {
    s_->check = std::move(check);
}

int64_t InPlaceWriter::Written() const {
    return s_->written;
}

int InPlaceWriter::StillHoldsItsOwnBytes(bool& holds) const {
    const State& s = *s_;
    holds = true;
    if (s.own.empty()) return kOk;
    std::string now(s.own.size(), '\0');
    size_t got = 0;
    const int64_t from = s.written - static_cast<int64_t>(s.own.size());
    holds = false;
    if (int err = ReadFileAt(s.fd, from, now.data(), now.size(), got)) return err;
    holds = got == now.size() && now == s.own;
    return kOk;
}
