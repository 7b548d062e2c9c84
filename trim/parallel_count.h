// The counting pass's unit of work, one block's tally under the rules of a known kind, and the
// count of a file's blocks spread over worker threads that hand their tallies back in file order,
// so that the reader carries its state over them exactly as if it had read them itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The rules a block is tallied under: a known kind's, or both while the kind is not known.
enum class TallyRules : uint8_t { Unix, Dos, Both };

// One block's part of the count, worked out without the blocks before it.
struct BlockTally {
    int64_t offset = 0; // where the block starts
    size_t got = 0;     // bytes read: fewer than a block where the file ends
    int err = 0;        // the DOS error number of the block's read

    // Unix rules: the LFs, and whether bytes of a line follow the last one (or the block's start).
    uint64_t lfs = 0;
    bool openAfterLf = false;

    // DOS rules.
    size_t text = 0;  // the bytes that belong to the text (it ends at a 26)
    uint64_t crs = 0; // line ends among them
    // With at least one CR: bytes of a line follow the last one (the LF right after it is part of
    // the end).
    bool openAfterCr = false;
    // The first byte is a LF (the end of a CR that closed the block before, if there is one); the
    // last text byte is a CR, whose LF may open the next block.
    bool firstIsLf = false;
    bool lastIsCr = false;

    // Both: what tells the kind. The first LF (got when there is none), whether a CR is right
    // before it in the block, whether the block holds a CR anywhere, and whether its last byte is
    // one.
    size_t firstLf = 0;
    bool crBeforeFirstLf = false;
    bool anyCr = false;
    bool endsInCr = false;
};

// The tally of r[0, got), the whole of a block's read, under rules.
BlockTally TallyBlock(TallyRules rules, const char* r, size_t got);

// What a parallel count reads: blocks of `block` bytes of fd from `from` on, `blocks` of them, all
// of them in the file when the plan is made.
struct CountPlan {
    int fd = -1;
    TallyRules rules = TallyRules::Unix;
    int64_t from = 0;
    int64_t blocks = 0;
    size_t block = 0;
    size_t rangeBlocks = 1; // blocks a worker takes at a time, in file order
    int threads = 2;        // workers wanted
};

// Workers take ranges of the plan in file order and tally each block of a range; the main thread
// takes the tallies back one by one in file order. Workers run a bounded number of ranges ahead of
// the main thread, so memory stays bounded whatever the file's size; the handover takes no lock,
// and a side sleeps only when it has nothing to do. A worker never ends the program: a
// read error is a tally like any other, and the main thread decides. The workers stop and are
// joined when the count is destroyed, on Stop, and on every way out of the program (an exit cleanup
// of this module).
class ParallelCount {
public:
    // Allocates everything the workers use (they allocate nothing) and starts them.
    explicit ParallelCount(const CountPlan& plan);
    ~ParallelCount();
    ParallelCount(const ParallelCount&) = delete;
    ParallelCount& operator=(const ParallelCount&) = delete;

    // Workers running; 0 when none could be started (the caller then counts alone).
    int Workers() const { return static_cast<int>(threads_.size()); }

    enum class Take { Ready, Waiting, Done };
    // The next block's tally in file order. Ready: t holds it. Waiting: not ready yet and wait is
    // false, a break is pending, or the wait ran long (the caller does its own work and asks
    // again). Done: every block of the plan was handed out, or the workers stopped or never
    // started: the caller reads on from where the tallies end.
    Take Next(BlockTally& t, bool wait);

    // Workers stop at their next block and are joined. May be called again.
    void Stop();

private:
    // A range's tallies as a worker fills them. range and published are the handover: the worker
    // writes a tally, then publishes it; the main thread reads only published tallies.
    struct Slot {
        std::atomic<int64_t> range{-1};
        std::atomic<size_t> published{0};
        std::vector<BlockTally> tallies;
        // Workers that took a range for this slot sleep here until the main thread frees it.
        std::condition_variable freed;
        std::atomic<int> waiting{0};
    };
    struct FreeBuffer {
        void operator()(char* p) const;
    };

    void Work(char* buf);
    bool WaitForRoom(int64_t range);
    void WakeMain();
    int64_t BlocksIn(int64_t range) const;
    Slot& SlotOf(int64_t range) { return slots_[static_cast<size_t>(range) % slots_.size()]; }

    CountPlan plan_;
    int64_t ranges_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char, FreeBuffer>> buffers_;
    std::vector<std::thread> threads_;

    std::atomic<bool> stop_{false};
    std::atomic<int64_t> nextRange_{0}; // the next range a worker takes
    std::atomic<int64_t> consumed_{0};  // ranges the main thread is done with
    int64_t taken_ = 0;                 // blocks handed to the main thread (main thread only)

    // Only for sleeping: the main thread until a range is done, workers until their slot is free
    // (Slot::freed). The flags tell the other side whether a wake-up is needed at all.
    std::mutex mu_;
    std::condition_variable ready_;
    std::atomic<bool> mainAsleep_{false};
};
