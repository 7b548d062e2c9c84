// The trim's line engine: block-wise counting and copying under the text rules of the file's kind.
//
// Counting keeps, per block, the line ends before the block, so that finding where line n starts
// re-reads one block instead of the whole file. A Unix copy writes every block as it stands. A DOS
// copy writes every region whose line ends already read CR LF as it stands; only a lone CR gets its
// LF. A CR that closes a block is written at once and its follower judged at the start of the next
// block, so CR LF split by a block boundary never gets a second LF.
#include "trim/line_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_space.h"
#include "platform/replacement_file.h"
#include "platform/system_services.h"
#include "platform/target_file.h"
#include "platform/worker_threads.h"
#include "trim/line_scan.h"
#include "trim/parallel_count.h"

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
// Measured on tmpfs: from 256 KiB on a block costs no more system-call time than 1 MiB, and it
// stays in the second-level cache between the read and the scan.
constexpr size_t kDefaultBlock = 256 * 1024;
// Past this many checkpoints every other one is dropped: memory stays bounded for any file size.
constexpr size_t kMaxCheckpoints = 16384;
// The bytes kept of the furthest read, to tell later whether the file still holds them.
constexpr size_t kWitnessBytes = 4096;

// Below this size a count is over before worker threads would have started.
constexpr int64_t kParallelFrom = 4 * 1024 * 1024;
// Four threads count a page-cached file in a third of the time one thread takes to read it; more
// shorten the count a little further but not the trim around it (freeing the old file and copying
// the kept part take longer), for more CPU time.
constexpr int kMaxCountThreads = 4;
// What a worker takes at a time: small enough that the counter shown, which follows the first range
// not yet done, moves at an even pace.
constexpr size_t kDefaultRange = 1024 * 1024;

size_t gBlockForTests = 0;
int gThreadsForTests = 0;
size_t gRangeForTests = 0;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0010;

// Buffers on page boundaries: the kernel's copy to and from user memory runs at less than half
// speed into a buffer that is not aligned to a cache line.
struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], FreeAligned>;

AlignedBuffer MakeAligned(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) RuntimeStop(203, kSiteBufferAlloc);
    return AlignedBuffer(static_cast<char*>(p));
}

size_t BlockSize() {
    return gBlockForTests ? gBlockForTests : kDefaultBlock;
}

// Where a block starts, and the line ends before it.
struct Checkpoint {
    int64_t offset;
    int64_t endsBefore;
};

// Worker threads for the count of a file of size bytes: none (0) for a small file or a single CPU.
// forced is the test seam's choice (0: none).
int CountThreadsFor(int64_t size, int forced) {
    if (forced > 0) return forced > 1 ? forced : 0;
    if (size < kParallelFrom) return 0;
    const int threads = std::min(UsableCpus(), kMaxCountThreads);
    return threads > 1 ? threads : 0;
}

} // namespace

void SetLineBlockSizeForTests(size_t bytes) {
    gBlockForTests = bytes;
}

void SetParallelCountForTests(int threads, size_t rangeBytes) {
    gThreadsForTests = threads;
    gRangeForTests = rangeBytes;
}

struct LineReader::State {
    int fd = -1;
    AlignedBuffer buf;
    size_t block = 0;

    // The kind, once the first line end has been seen.
    bool kindKnown = false;
    TextKind kind = TextKind::Unix;
    // The first character 26 met before the kind was known: where a DOS text ends.
    int64_t earlyCtrlZ = -1;

    // Counting.
    int64_t scanPos = 0;
    int64_t ends = 0; // line ends counted: CRs of a DOS text, LFs of a Unix one
    bool tailOpen = false;
    bool prevCr = false;
    bool countDone = false;
    bool endedAtCtrlZ = false;
    int64_t textEnd = 0;
    int64_t blockIndex = 0;
    int64_t stride = 1;
    std::vector<Checkpoint> checkpoints;
    // The blocks after the one that decided the kind, tallied by worker threads; tried once.
    std::unique_ptr<ParallelCount> parallel;
    bool parallelTried = false;
    int forcedThreads = 0;
    size_t range = 0;

    // Copying.
    int64_t pos = 0;
    bool copyDone = false;
    bool pendingCr = false; // the last byte written is a CR whose follower is not yet seen
    bool lineOpen = false;  // bytes of a line written since the last line end
    int64_t linesCopied = 0;
    // The copy starts at the end of a last line that had no end when counted: what other programs
    // append to it still belongs to that dropped line, up to and with its line end.
    bool skipPartial = false;
    bool dropLf = false;

    // The last bytes of the counted text, read as the count ended, and where they end.
    std::string witness;
    int64_t witnessEnd = 0;

    char EndByte() const { return kind == TextKind::Dos ? kCr : kLf; }
    bool Dos() const { return kind == TextKind::Dos; }

    int Read(int64_t off, char* into, size_t want, size_t& got) {
        return ReadFileAt(fd, off, into, want, got);
    }

    // Keeps the bytes just before the counted end, so that a file cut short and grown again since
    // is told from one that only grew. A failed read leaves the size alone to tell.
    void TakeWitness() {
        const int64_t from = std::max<int64_t>(0, textEnd - static_cast<int64_t>(kWitnessBytes));
        witness.assign(static_cast<size_t>(textEnd - from), '\0');
        size_t got = 0;
        if (ReadFileAt(fd, from, witness.data(), witness.size(), got) != kOk) got = 0;
        witness.resize(got);
        witnessEnd = from + static_cast<int64_t>(got);
    }

    void Finish(bool atCtrlZ) {
        // A file without any line end is a Unix text file of one line.
        if (!kindKnown) tailOpen = scanPos > 0;
        countDone = true;
        endedAtCtrlZ = atCtrlZ;
        textEnd = scanPos;
        TakeWitness();
    }

    void AddCheckpoint() {
        if (blockIndex % stride == 0) {
            if (checkpoints.size() >= kMaxCheckpoints) {
                size_t kept = 0;
                for (size_t i = 0; i < checkpoints.size(); i += 2)
                    checkpoints[kept++] = checkpoints[i];
                checkpoints.resize(kept);
                stride *= 2;
            }
            if (blockIndex % stride == 0) checkpoints.push_back({scanPos, ends});
        }
        ++blockIndex;
    }

    // Carries the count over the block tallied in t, which starts at scanPos. Returns false once
    // the text has ended in it (at a DOS character 26, or the end of the file).
    bool Apply(const BlockTally& t) {
        if (Dos()) {
            if (t.text > 0) {
                if (t.ends > 0) {
                    tailOpen = t.openAtEnd;
                } else {
                    // The LF of a CR that closed the block before opens no line.
                    size_t skip = prevCr && t.firstIsLf ? 1 : 0;
                    if (t.text > skip) tailOpen = true;
                }
                prevCr = t.lastIsCr;
                ends += static_cast<int64_t>(t.ends);
            }
            scanPos += static_cast<int64_t>(t.text);
            if (t.text < t.got) {
                Finish(true);
                return false;
            }
        } else {
            ends += static_cast<int64_t>(t.ends);
            tailOpen = t.openAtEnd;
            scanPos += static_cast<int64_t>(t.got);
        }
        if (t.got < block) {
            Finish(false);
            return false;
        }
        return true;
    }

    // Hands the whole blocks the file holds now behind scanPos to worker threads, when it is large
    // enough and there are CPUs for them. The kind is known by then, so every worker knows the
    // rules of the blocks it counts; what lies behind the last whole block (and whatever is
    // appended meanwhile) is read here afterwards, exactly as a count on one thread ends.
    void StartParallel() {
        parallelTried = true;
        int64_t size = 0;
        if (FileSizeOf(fd, size) != kOk) return; // the reads that follow meet the failure
        const int threads = CountThreadsFor(size, forcedThreads);
        const int64_t blocks = (size - scanPos) / static_cast<int64_t>(block);
        if (threads == 0 || blocks < 1) return;
        CountPlan plan;
        plan.fd = fd;
        plan.dos = Dos();
        plan.from = scanPos;
        plan.blocks = blocks;
        plan.block = block;
        plan.rangeBlocks = std::max<size_t>(1, (range + block - 1) / block);
        plan.threads = threads;
        plan.witnessBytes = kWitnessBytes;
        parallel = std::make_unique<ParallelCount>(plan);
        if (parallel->Workers() == 0) parallel.reset();
    }

    // A counting step over the tallies the workers have ready (waiting for the first of them).
    bool CountParallel(int& err) {
        // Enough per step that the caller's redraws between steps cost nothing next to the count.
        constexpr int kTalliesPerStep = 64;
        for (int i = 0; i < kTalliesPerStep; ++i) {
            BlockTally t;
            switch (parallel->Next(t, witness, i == 0)) {
            case ParallelCount::Take::Waiting:
                return true;
            case ParallelCount::Take::Done:
                parallel.reset();
                return true;
            case ParallelCount::Take::Ready:
                break;
            }
            if (t.witnessed) witnessEnd = t.offset + static_cast<int64_t>(t.got);
            if (t.err != kOk) {
                // As on one thread: the count stops at the failed block, which a later step would
                // read again.
                err = t.err;
                parallel.reset();
                return false;
            }
            if (t.got == 0) {
                parallel.reset();
                Finish(false);
                return false;
            }
            AddCheckpoint();
            if (!Apply(t)) {
                parallel.reset();
                return false;
            }
        }
        return true;
    }

    // Writes region r[0, n) of the text, which starts at offset at of the file, with the kind's
    // line ends. Every piece goes out with the offset of its first byte in the file (kInserted for
    // a LF the copy adds), so that a sink writing into the file itself knows what it may cover.
    int Emit(ByteSink& out, const char* r, size_t n, int64_t at) {
        const char* const start = r;
        auto from = [&](const char* p) { return at + (p - start); };
        if (skipPartial) {
            const char* end = static_cast<const char*>(std::memchr(r, EndByte(), n));
            if (!end) return kOk;
            size_t skip = static_cast<size_t>(end - r) + 1;
            skipPartial = false;
            dropLf = Dos();
            r += skip;
            n -= skip;
        }
        if (dropLf && n > 0) {
            dropLf = false;
            if (r[0] == kLf) {
                ++r;
                --n;
            }
        }
        if (n == 0) return kOk;
        if (!Dos()) {
            if (int err = out.Carry(r, n, from(r))) return err;
            linesCopied += static_cast<int64_t>(CountByte(r, n, kLf));
            lineOpen = r[n - 1] != kLf;
            return kOk;
        }
        bool crBefore = pendingCr;
        if (pendingCr && r[0] != kLf) {
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
        }
        pendingCr = false;
        size_t i = 0;
        while (i < n) {
            uint64_t crsHere = 0;
            size_t lone = i + FindLoneCr(r + i, n - i, crsHere);
            if (lone >= n) {
                if (int err = out.Carry(r + i, n - i, from(r + i))) return err;
                linesCopied += static_cast<int64_t>(crsHere);
                break;
            }
            if (int err = out.Carry(r + i, lone + 1 - i, from(r + i))) return err;
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
            linesCopied += static_cast<int64_t>(crsHere) + 1;
            i = lone + 1;
        }
        char last = r[n - 1];
        if (last == kCr) {
            pendingCr = true;
            lineOpen = false;
        } else if (last == kLf && (n >= 2 ? r[n - 2] == kCr : crBefore)) {
            lineOpen = false;
        } else {
            lineOpen = true;
        }
        return kOk;
    }

    // A hole of n bytes at offset at of a file that grew: part of a line, as its zeros would be.
    int EmitHole(ByteSink& out, int64_t n, int64_t at) {
        // Still the dropped line without an end: the hole belongs to it.
        if (skipPartial || n <= 0) return kOk;
        dropLf = false;
        if (pendingCr) {
            pendingCr = false;
            if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
        }
        lineOpen = true;
        return out.CarryHole(n, at);
    }

    // Carries the file from pos up to end: its data block by block, its holes as holes.
    int CarryTo(ByteSink& out, int64_t end) {
        int err = kOk;
        while (pos < end) {
            int64_t data = pos;
            if ((err = NextDataAt(fd, pos, end, data))) return err;
            if (data > pos) {
                if ((err = EmitHole(out, data - pos, pos))) return err;
                pos = data;
                continue;
            }
            size_t want =
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), end - pos));
            size_t got = 0;
            if ((err = Read(pos, buf.get(), want, got))) return err;
            if (got == 0) break;
            size_t take = got;
            if (Dos()) {
                take = FindCtrlZ(buf.get(), got);
                if (take < got) endedAtCtrlZ = true;
            }
            if ((err = Emit(out, buf.get(), take, pos))) return err;
            pos += static_cast<int64_t>(take);
            if (endedAtCtrlZ || got < want) break;
        }
        return kOk;
    }
};

LineReader::LineReader() : s_(std::make_unique<State>()) {}

LineReader::~LineReader() = default;

void LineReader::Attach(int fd) {
    *s_ = State{};
    s_->fd = fd;
    s_->block = BlockSize();
    s_->forcedThreads = gThreadsForTests;
    s_->range = gRangeForTests ? gRangeForTests : kDefaultRange;
    // A little slack behind the block lets the kernels read whole vectors near its end.
    s_->buf = MakeAligned(s_->block + 64);
}

bool LineReader::CountStep(int& err) {
    err = kOk;
    State& s = *s_;
    if (s.fd < 0) {
        err = kFileNotOpen;
        return false;
    }
    if (s.countDone) return false;
    if (s.kindKnown && !s.parallelTried) s.StartParallel();
    if (s.parallel) return s.CountParallel(err);

    size_t got = 0;
    err = s.Read(s.scanPos, s.buf.get(), s.block, got);
    if (err != kOk) return false;
    if (got == 0) {
        s.Finish(false);
        return false;
    }
    s.AddCheckpoint();

    const char* r = s.buf.get();
    if (!s.kindKnown) {
        size_t first = FindLineEnd(r, got);
        if (s.earlyCtrlZ < 0) {
            size_t z = FindCtrlZ(r, first);
            if (z < first) s.earlyCtrlZ = s.scanPos + static_cast<int64_t>(z);
        }
        if (first == got) {
            // No line end yet: one open line, whichever kind the file turns out to be, unless a
            // character 26 at its very start would leave a DOS text empty (the counter shown never
            // goes back).
            s.tailOpen = s.earlyCtrlZ != 0;
            s.scanPos += static_cast<int64_t>(got);
            if (got < s.block) s.Finish(false);
            return got == s.block;
        }
        s.kindKnown = true;
        s.kind = r[first] == kLf ? TextKind::Unix : TextKind::Dos;
        if (s.kind == TextKind::Dos && s.earlyCtrlZ >= 0) {
            // The DOS text ended at a character 26 before its first line end.
            s.tailOpen = s.earlyCtrlZ > 0;
            s.scanPos = s.earlyCtrlZ;
            s.Finish(true);
            return false;
        }
    }
    return s.Apply(TallyBlock(s.Dos(), r, got));
}

int64_t LineReader::LinesCounted() const {
    return s_->ends + (s_->tailOpen ? 1 : 0);
}

TextKind LineReader::Kind() const {
    return s_->kind;
}

int LineReader::SeekToLine(int64_t n) {
    State& s = *s_;
    if (s.fd < 0 || !s.countDone) return kFileNotOpen;
    s.copyDone = false;
    s.pendingCr = false;
    s.lineOpen = false;
    s.linesCopied = 0;
    s.skipPartial = false;
    s.dropLf = false;
    if (n <= 1) {
        s.pos = 0;
        return kOk;
    }
    const int64_t k = n - 1; // line n starts right after the (n-1)-th line end
    if (k > s.ends) {
        // Past the last line end: the end of the text. A last line without an end that is dropped
        // may still grow through what other programs append.
        s.pos = s.textEnd;
        s.skipPartial = s.tailOpen;
        return kOk;
    }
    // The last checkpoint with fewer than k line ends before it.
    auto it =
        std::lower_bound(s.checkpoints.begin(), s.checkpoints.end(), k,
                         [](const Checkpoint& cp, int64_t want) { return cp.endsBefore < want; });
    const Checkpoint from = it == s.checkpoints.begin() ? Checkpoint{0, 0} : *std::prev(it);

    int64_t off = from.offset;
    int64_t before = from.endsBefore;
    char* buf = s.buf.get();
    const char end = s.EndByte();
    while (off < s.textEnd) {
        size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s.block), s.textEnd - off));
        size_t got = 0;
        if (int err = s.Read(off, buf, want, got)) return err;
        if (got == 0) break;
        uint64_t seen = 0;
        size_t at = FindNth(buf, got, end, static_cast<uint64_t>(k - before), seen);
        if (at < got) {
            int64_t start = off + static_cast<int64_t>(at) + 1;
            if (s.Dos()) {
                char next = 0;
                if (at + 1 < got) {
                    next = buf[at + 1];
                } else {
                    // The follower lies in the next block, or was appended since the count:
                    // either way a LF there belongs to this line end.
                    size_t one = 0;
                    if (int err = s.Read(start, &next, 1, one)) return err;
                    if (one == 0) next = 0;
                }
                if (next == kLf) ++start;
            }
            s.pos = start;
            return kOk;
        }
        before += static_cast<int64_t>(seen);
        off += static_cast<int64_t>(got);
        if (got < want) break;
    }
    // The file is shorter than it was counted: the copy finds nothing more.
    s.pos = off;
    return kOk;
}

int64_t LineReader::CopyStart() const {
    return s_->pos;
}

int LineReader::GrowthOfCopy(int64_t& extra) {
    State& s = *s_;
    extra = 0;
    if (s.fd < 0 || !s.countDone) return kFileNotOpen;
    // A dropped last line without an end has nothing to copy; anything else ends with its line.
    if (s.pos < s.textEnd && s.tailOpen) extra += s.Dos() ? 2 : 1;
    if (!s.Dos() || s.pos >= s.textEnd) return kOk;
    bool crAtEnd = false; // the block before ended in a CR whose follower is the next block's
    for (int64_t off = s.pos; off < s.textEnd;) {
        size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s.block), s.textEnd - off));
        size_t got = 0;
        if (int err = ReadFileAt(s.fd, off, s.buf.get(), want, got)) return err;
        if (got == 0) break;
        const char* r = s.buf.get();
        if (crAtEnd && r[0] != kLf) ++extra;
        for (size_t i = 0; i < got;) {
            uint64_t crs = 0;
            size_t lone = i + FindLoneCr(r + i, got - i, crs);
            if (lone >= got) break;
            ++extra;
            i = lone + 1;
        }
        crAtEnd = r[got - 1] == kCr;
        off += static_cast<int64_t>(got);
    }
    // A CR that ends the counted text gains its LF at the end.
    if (crAtEnd) ++extra;
    return kOk;
}

bool LineReader::CopyStep(ByteSink& out, int& err) {
    err = kOk;
    State& s = *s_;
    if (s.fd < 0) {
        err = kFileNotOpen;
        return false;
    }
    if (s.copyDone || s.pos >= s.textEnd) {
        s.copyDone = true;
        return false;
    }
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(s.block), s.textEnd - s.pos));
    size_t got = 0;
    err = s.Read(s.pos, s.buf.get(), want, got);
    if (err != kOk) return false;
    // The counted part holds no character 26 that ends a DOS text: the count stopped at the first.
    err = s.Emit(out, s.buf.get(), got, s.pos);
    if (err != kOk) return false;
    s.pos += static_cast<int64_t>(got);
    if (got < want || s.pos >= s.textEnd) {
        s.copyDone = true;
        return false;
    }
    return true;
}

int64_t LineReader::LinesCopied() const {
    return s_->linesCopied;
}

int LineReader::CarryAppended(ByteSink& out) {
    // Up to the size seen now, so that a writer that never stops cannot keep the trim from ending.
    return CarryAppendedUpTo(out, -1);
}

int64_t LineReader::CarriedTo() const {
    return s_->pos;
}

int LineReader::EndLastLine(ByteSink& out) {
    State& s = *s_;
    int foreign = out.ForeignLastByte();
    if (foreign >= 0) {
        // Others wrote behind this reader's last bytes: their last byte tells whether the file now
        // ends a line.
        s.pendingCr = false;
        s.lineOpen = false;
        if (foreign == kLf) return kOk;
        if (s.Dos() && foreign != kCr) return out.Carry("\r\n", 2, ByteSink::kInserted);
        return out.Carry("\n", 1, ByteSink::kInserted);
    }
    if (s.pendingCr) {
        s.pendingCr = false;
        if (int err = out.Carry("\n", 1, ByteSink::kInserted)) return err;
    }
    if (s.lineOpen) {
        s.lineOpen = false;
        ++s.linesCopied;
        return s.Dos() ? out.Carry("\r\n", 2, ByteSink::kInserted)
                       : out.Carry("\n", 1, ByteSink::kInserted);
    }
    return kOk;
}

bool LineReader::StillHoldsWhatWasRead(int& err) const {
    const State& s = *s_;
    err = kOk;
    if (s.fd < 0) return false;
    int64_t size = 0;
    if ((err = FileSizeOf(s.fd, size))) return false;
    if (size < s.witnessEnd) return false;
    if (s.witness.empty()) return true;
    std::string now(s.witness.size(), '\0');
    size_t got = 0;
    const int64_t from = s.witnessEnd - static_cast<int64_t>(s.witness.size());
    if ((err = ReadFileAt(s.fd, from, now.data(), now.size(), got))) return false;
    return got == now.size() && now == s.witness;
}

int LineReader::CarryAppendedUpTo(ByteSink& out, int64_t end) {
    State& s = *s_;
    if (s.fd < 0) return kFileNotOpen;
    int err = kOk;
    while (CopyStep(out, err)) {
    }
    if (err != kOk) return err;
    if (s.endedAtCtrlZ) return kOk;
    if (end < 0 && (err = FileSizeOf(s.fd, end))) return err;
    return s.CarryTo(out, end);
}

int64_t LineReader::CountedEnd() const {
    return s_->textEnd;
}

bool LineReader::StillHoldsWhatWasReadFrom(int64_t from, int& err) const {
    const State& s = *s_;
    err = kOk;
    if (s.fd < 0) return false;
    int64_t size = 0;
    if ((err = FileSizeOf(s.fd, size))) return false;
    // Shorter than what was counted, or than what has been carried: cut short meanwhile.
    if (size < s.witnessEnd || size < s.pos) return false;
    const int64_t witnessFrom = s.witnessEnd - static_cast<int64_t>(s.witness.size());
    const int64_t start = std::max(from, witnessFrom);
    if (start >= s.witnessEnd) return true;
    const size_t skip = static_cast<size_t>(start - witnessFrom);
    std::string now(s.witness.size() - skip, '\0');
    size_t got = 0;
    if ((err = ReadFileAt(s.fd, start, now.data(), now.size(), got))) return false;
    return got == now.size() && s.witness.compare(skip, std::string::npos, now) == 0;
}

LineReader::CopyMark LineReader::MarkCopy() const {
    const State& s = *s_;
    return {s.pos,         s.copyDone,    s.pendingCr, s.lineOpen,
            s.linesCopied, s.skipPartial, s.dropLf,    s.endedAtCtrlZ};
}

void LineReader::ReturnToCopy(const CopyMark& mark) {
    State& s = *s_;
    s.pos = mark.pos;
    s.copyDone = mark.copyDone;
    s.pendingCr = mark.pendingCr;
    s.lineOpen = mark.lineOpen;
    s.linesCopied = mark.linesCopied;
    s.skipPartial = mark.skipPartial;
    s.dropLf = mark.dropLf;
    s.endedAtCtrlZ = mark.endedAtCtrlZ;
}

bool LineReader::InsideALine() const {
    return s_->lineOpen;
}
