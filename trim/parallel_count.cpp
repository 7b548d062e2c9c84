// Block tallies and the count spread over worker threads. Every tally is independent of the blocks
// before it; the reader that takes them back in file order carries the state that links blocks (a
// CR whose LF opens the next block, the line still open, the 26 that ends a DOS text), so the
// result is the one-thread count exactly, whichever worker read which block.
#include "trim/parallel_count.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/files/file_io.h"
#include "platform/process/program_exit.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/system/worker_threads.h"
#include "trim/line_scan.h"

namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr uint32_t kSiteBufferAlloc = 0x0002'0011;
// How long the main thread waits for a tally before it hands control back to the caller, which
// redraws and looks at the keyboard and the clock.
constexpr auto kLongWait = std::chrono::milliseconds(20);
constexpr size_t kRangesPerWorker = 16;

// The counts running now, for the exit cleanup. Touched by the main thread only.
std::vector<ParallelCount*> gRunning;

void StopRunningCounts() {
    for (ParallelCount* count : gRunning)
        count->Stop();
}

} // namespace

BlockTally TallyBlock(TallyRules rules, const char* r, size_t got) {
    BlockTally t;
    t.got = got;
    t.text = got;
    t.firstLf = got;
    if (got == 0) return t;
    if (rules != TallyRules::Dos) {
        // Before the kind is known most blocks hold no LF at all (a file of CR lines): the first
        // one is looked for, and only a block that has one is counted.
        const char* lf =
            rules == TallyRules::Both ? static_cast<const char*>(std::memchr(r, kLf, got)) : r;
        if (lf) t.lfs = CountByte(r, got, kLf);
        t.openAfterLf = r[got - 1] != kLf;
        if (rules == TallyRules::Both && lf) {
            t.firstLf = static_cast<size_t>(lf - r);
            t.crBeforeFirstLf = t.firstLf > 0 && r[t.firstLf - 1] == kCr;
        }
    }
    if (rules != TallyRules::Unix) {
        uint64_t crs = 0;
        const size_t z = CountCrUntilCtrlZ(r, got, crs);
        t.text = z;
        t.crs = crs;
        if (z > 0) {
            t.firstIsLf = r[0] == kLf;
            t.lastIsCr = r[z - 1] == kCr;
            if (crs > 0) {
                const char* lastCr = static_cast<const char*>(memrchr(r, kCr, z));
                size_t after = z - static_cast<size_t>(lastCr - r) - 1;
                if (after > 0 && lastCr[1] == kLf) --after;
                t.openAfterCr = after > 0;
            }
        }
    }
    if (rules == TallyRules::Both) {
        t.anyCr = t.crs > 0 || (t.text < got && std::memchr(r + t.text, kCr, got - t.text));
        t.endsInCr = r[got - 1] == kCr;
    }
    return t;
}

void ParallelCount::FreeBuffer::operator()(char* p) const {
    std::free(p);
}

ParallelCount::ParallelCount(const CountPlan& plan) : plan_(plan) {
    plan_.rangeBlocks = std::max<size_t>(plan_.rangeBlocks, 1);
    ranges_ = (plan_.blocks + static_cast<int64_t>(plan_.rangeBlocks) - 1) /
              static_cast<int64_t>(plan_.rangeBlocks);
    const int threads = static_cast<int>(std::clamp<int64_t>(plan_.threads, 0, ranges_));
    if (threads == 0) return;
    // Many ranges in hand per worker, so that one worker slow for a moment (or a main thread late
    // to wake) does not hold the others up: only tallies wait in them, not the bytes.
    slots_ = std::vector<Slot>(static_cast<size_t>(threads) * kRangesPerWorker);
    for (Slot& slot : slots_)
        slot.tallies.resize(plan_.rangeBlocks);
    for (int i = 0; i < threads; ++i) {
        // On page boundaries, with slack for the kernels' whole-vector reads near the end, as the
        // reader's own buffer.
        void* p = nullptr;
        if (posix_memalign(&p, 4096, plan_.block + 64) != 0) RuntimeStop(203, kSiteBufferAlloc);
        buffers_.emplace_back(static_cast<char*>(p));
    }
    gRunning.push_back(this);
    AddExitCleanup(StopRunningCounts);
    for (int i = 0; i < threads; ++i) {
        char* buf = buffers_[static_cast<size_t>(i)].get();
        std::thread t = StartWorkerThread([this, buf] { Work(buf); });
        if (!t.joinable()) break;
        threads_.push_back(std::move(t));
    }
}

ParallelCount::~ParallelCount() {
    Stop();
    std::erase(gRunning, this);
    if (gRunning.empty()) RemoveExitCleanup(StopRunningCounts);
}

int64_t ParallelCount::BlocksIn(int64_t range) const {
    const int64_t first = range * static_cast<int64_t>(plan_.rangeBlocks);
    return std::min<int64_t>(static_cast<int64_t>(plan_.rangeBlocks), plan_.blocks - first);
}

// Waits until the slot of range is free. False when the count stops.
bool ParallelCount::WaitForRoom(int64_t range) {
    Slot& slot = SlotOf(range);
    // Free once the main thread is done with the range that had the slot before.
    const int64_t before = range - static_cast<int64_t>(slots_.size());
    auto room = [&] { return stop_ || consumed_.load() > before; };
    if (room()) return !stop_;
    std::unique_lock lock(mu_);
    // Announced before the last look, so that the main thread, which frees the slot first and looks
    // at the announcement after, cannot miss this worker. Each slot has its own condition: a freed
    // slot wakes only the workers waiting for it.
    // A count, not a flag: the worker that had the slot's previous range may still be on its way
    // out of this wait when the next one comes in.
    ++slot.waiting;
    slot.freed.wait(lock, room);
    --slot.waiting;
    return !stop_;
}

void ParallelCount::WakeMain() {
    if (!mainAsleep_.load()) return;
    // The main thread holds the lock from its last look until it sleeps: taking it here means it is
    // asleep (or has seen the tally), so the notification cannot come too early.
    { std::lock_guard lock(mu_); }
    ready_.notify_one();
}

void ParallelCount::Work(char* buf) {
    for (;;) {
        const int64_t range = nextRange_.fetch_add(1);
        if (range >= ranges_ || !WaitForRoom(range)) return;
        Slot& slot = SlotOf(range);
        slot.published.store(0, std::memory_order_relaxed);
        slot.range.store(range);
        const int64_t count = BlocksIn(range);
        for (int64_t i = 0; i < count; ++i) {
            if (stop_.load(std::memory_order_relaxed)) return;
            const int64_t off = plan_.from + (range * static_cast<int64_t>(plan_.rangeBlocks) + i) *
                                                 static_cast<int64_t>(plan_.block);
            size_t got = 0;
            const int err = ReadFileAtOnWorker(plan_.fd, off, buf, plan_.block, got);
            BlockTally t;
            if (err == kOk) t = TallyBlock(plan_.rules, buf, got);
            t.offset = off;
            t.err = err;
            // A failed read, the end of the file or of a DOS text: nothing after it counts, and the
            // main thread stops there. Before the kind is known a 26 ends nothing yet.
            const bool textEnded = plan_.rules == TallyRules::Dos && t.text < got;
            const bool last = err != kOk || got < plan_.block || textEnded;
            slot.tallies[static_cast<size_t>(i)] = t;
            slot.published.store(static_cast<size_t>(i) + 1);
            // The main thread sleeps until a range is done: one wake-up per range at most.
            if (last || i + 1 == count) WakeMain();
            if (last) return;
        }
    }
}

ParallelCount::Take ParallelCount::Next(BlockTally& t, bool wait) {
    const int64_t rb = static_cast<int64_t>(plan_.rangeBlocks);
    const int64_t nSlots = static_cast<int64_t>(slots_.size());
    for (;;) {
        if (taken_ >= plan_.blocks) return Take::Done;
        const int64_t range = taken_ / rb;
        const size_t index = static_cast<size_t>(taken_ % rb);
        Slot* slot = nSlots > 0 ? &SlotOf(range) : nullptr;
        auto ready = [&] {
            return slot && slot->range.load() == range && slot->published.load() > index;
        };
        if (ready()) {
            t = slot->tallies[index];
            ++taken_;
            if (index + 1 == static_cast<size_t>(BlocksIn(range))) {
                consumed_.store(range + 1);
                if (slot->waiting.load() > 0) {
                    { std::lock_guard lock(mu_); }
                    slot->freed.notify_all();
                }
            }
            return Take::Ready;
        }
        // Without workers the rest is the caller's, read on its own from where the tallies end.
        if (stop_ || threads_.empty()) return Take::Done;
        if (!wait || BreakPending()) return Take::Waiting;
        std::unique_lock lock(mu_);
        mainAsleep_.store(true);
        const bool woken = ready_.wait_for(lock, kLongWait, [&] { return ready() || stop_; });
        mainAsleep_.store(false);
        if (!woken) return Take::Waiting;
    }
}

void ParallelCount::Stop() {
    stop_.store(true);
    {
        // Whoever is between its last look and its sleep holds the lock: past it, all are asleep
        // and the notifications reach them.
        std::lock_guard lock(mu_);
    }
    ready_.notify_all();
    for (Slot& slot : slots_)
        slot.freed.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}
