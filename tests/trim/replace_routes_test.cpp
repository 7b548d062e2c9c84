// The ways the result takes the target's place, run as the real program against writers that go
// on while it trims: through a new file swapped in, in place by collapsing the file's front, in
// place by moving the kept part. No line a writer appends is lost, doubled or broken where the
// route can keep it, a name or a file that changes under the trim is left alone, and a kill in the
// middle of an in-place trim loses no kept byte.
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/other_user.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kFirstHeaderLine = "≡ PODAFILA 1994 Versión 1.0 [Morva-2]\n";

bool IsRoot() {
    return geteuid() == 0;
}

std::string Lines(int from, int to, const char* end = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += "w " + std::to_string(i) + end;
    return text;
}

// The lines behind the three header lines of a Unix result.
std::vector<std::string> BodyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (int skipped = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (skipped < 3)
            ++skipped;
        else
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// One writer's numbered line: "<tag> <n>", with " i<inode>" for a writer that tags each line with
// the inode it was written to, padded with dots to length bytes with its LF (no padding for 0), so
// that a broken line shows as a line of another shape.
std::string NumberedLine(char tag, int n, size_t length, unsigned long long ino = 0) {
    std::string line = std::string(1, tag) + " " + std::to_string(n);
    if (ino != 0) line += " i" + std::to_string(ino);
    if (length > line.size() + 2) line += " " + std::string(length - line.size() - 2, '.');
    return line + "\n";
}

// A Unix text as a DOS one: every LF with a CR before it.
std::string Dos(const std::string& text) {
    std::string out;
    for (char ch : text)
        out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
}

std::string NumberedLines(char tag, int from, int to, size_t length) {
    std::string text;
    for (int n = from; n <= to; ++n)
        text += NumberedLine(tag, n, length);
    return text;
}

// A writer appending numbered lines to a file while a trim runs, the way programs do.
class Writer {
public:
    enum class Kind {
        OpenAppendClose, // opens, appends one line and closes, again and again
        HeldAppending,   // keeps one descriptor opened with O_APPEND
        HeldBlocks,      // the same, writing 4 KiB blocks whatever the line ends (stdio's way)
        HeldRetrying,    // the same, writing the rest of a line again where a write fell short
        HeldPlain,       // keeps one descriptor opened for writing without O_APPEND
        LateDaemon,      // opens with O_APPEND after startMs, writes lines, keeps it open
    };
    struct Plan {
        Kind kind;
        char tag = 'w';
        size_t length = 0;     // of each line; 0: as short as it gets
        int pauseUs = 0;       // between lines
        int startMs = 0;       // LateDaemon: when it opens the file
        int most = -1;         // lines at most (-1: until stopped)
        bool dos = false;      // lines end with CR LF
        bool tagInode = false; // each line names the inode it is written to
    };
    Writer(const fs::path& path, Plan plan, int first) : path_(path), plan_(plan), next_(first) {
        if (plan_.kind == Kind::HeldAppending || plan_.kind == Kind::HeldBlocks ||
            plan_.kind == Kind::HeldRetrying)
            fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (plan_.kind == Kind::HeldPlain) {
            fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            lseek(fd_, 0, SEEK_END);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Writer() {
        Stop();
        if (fd_ >= 0) close(fd_);
    }
    // Stops writing, with every line written whole; returns the number of the first line not
    // written.
    int Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (!pending_.empty() && fd_ >= 0) {
            if (write(fd_, pending_.data(), pending_.size()) > 0) pending_.clear();
        }
        return next_;
    }
    // Waits until a writer of a number of lines at most has written them.
    int Join() {
        if (thread_.joinable()) thread_.join();
        return next_;
    }
    // Appends one more line through the writer's own descriptor (after Stop).
    void WriteOne() {
        const std::string line = Line(next_, fd_);
        if (write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++next_;
    }
    // The writes that fell short (HeldRetrying).
    int ShortWrites() const { return shortWrites_; }
    // Waits until the writer has made more write calls since this call (whatever they returned),
    // or more calls that wrote bytes; false when the deadline passes first.
    bool WaitForCalls(int more, int timeoutMs = 20000) const {
        return WaitForCount(calls_, more, timeoutMs);
    }
    bool WaitForWrites(int more, int timeoutMs = 20000) const {
        return WaitForCount(wrote_, more, timeoutMs);
    }

private:
    static bool WaitForCount(const std::atomic<int>& count, int more, int timeoutMs) {
        const int until = count + more;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (count < until) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // One write call, counted.
    ssize_t Write(int fd, const char* bytes, size_t size) {
        const ssize_t n = write(fd, bytes, size);
        ++calls_;
        if (n > 0) ++wrote_;
        return n;
    }
    std::string Line(int n, int fd) const {
        struct stat st {};
        if (plan_.tagInode) fstat(fd, &st);
        std::string line =
            NumberedLine(plan_.tag, n, plan_.length, static_cast<unsigned long long>(st.st_ino));
        if (plan_.dos) line.insert(line.size() - 1, "\r");
        return line;
    }
    // The whole of bytes, however many writes it takes (a full disk keeps refusing for a while).
    bool WriteRetrying(std::string bytes) {
        while (!bytes.empty()) {
            const ssize_t n = Write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno != ENOSPC && errno != EINTR) return false;
            if (n >= 0 && static_cast<size_t>(n) < bytes.size()) ++shortWrites_;
            if (n > 0) bytes.erase(0, static_cast<size_t>(n));
            if (!bytes.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    void Run() {
        if (plan_.kind == Kind::LateDaemon) {
            std::this_thread::sleep_for(std::chrono::milliseconds(plan_.startMs));
            fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        for (int written = 0; !stop_ && written != plan_.most; ++written) {
            int fd = fd_;
            // Close-on-exec: the program started meanwhile must not inherit it as a writer.
            if (plan_.kind == Kind::OpenAppendClose)
                fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) return;
            const std::string line = Line(next_, fd);
            if (plan_.kind == Kind::HeldRetrying) {
                if (!WriteRetrying(line)) return;
                ++next_;
                if (plan_.pauseUs > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(plan_.pauseUs));
                continue;
            }
            if (plan_.kind == Kind::HeldBlocks) {
                // Whole blocks only: a line goes out in two writes whenever it straddles one.
                pending_ += line;
                ++next_;
                while (pending_.size() >= 4096) {
                    if (Write(fd_, pending_.data(), 4096) != 4096) return;
                    pending_.erase(0, 4096);
                }
                if (plan_.pauseUs > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(plan_.pauseUs));
                continue;
            }
            if (Write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++next_;
            if (plan_.kind == Kind::OpenAppendClose) close(fd);
            if (plan_.pauseUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(plan_.pauseUs));
        }
    }
    fs::path path_;
    Plan plan_;
    std::atomic<int> next_;
    int fd_ = -1;
    std::string pending_;
    std::atomic<bool> stop_{false};
    std::atomic<int> shortWrites_{0};
    std::atomic<int> calls_{0};
    std::atomic<int> wrote_{0};
    std::thread thread_;
};

// What a result holds of each writer's numbered lines.
struct Tally {
    int lost = 0;    // numbers missing between the first kept one and the last one written
    int doubled = 0; // numbers found more than once
    int broken = 0;  // lines of no writer's shape
    // Lines that come after a line with a higher number written to the same file (the same
    // inode, for writers that tag their lines with it; lines of untagged writers are one file).
    int disordered = 0;
    int late = 0;    // lines that come after a line with a higher number, whatever its file
    int windows = 0; // stretches of missing numbers
    int first = -1;  // the lowest number found (the first kept line)
    bool nul = false;
    std::string firstBroken;
    std::string Say() const {
        return "lost " + std::to_string(lost) + ", doubled " + std::to_string(doubled) +
               ", broken " + std::to_string(broken) + ", out of order " +
               std::to_string(disordered) + ", late " + std::to_string(late) +
               (nul ? ", NUL bytes" : "") + (broken ? ", first broken line: " + firstBroken : "");
    }
};

// The lines behind the header of text, against the lines each writer wrote: next[tag] is the
// number of the first line it did not write.
Tally TallyOf(const std::string& text, const std::map<char, int>& next, size_t length) {
    Tally t;
    t.nul = text.find('\0') != std::string::npos;
    struct Seen {
        int n;
        unsigned long long ino;
    };
    std::map<char, std::vector<Seen>> seen;
    for (const std::string& line : BodyLines(text)) {
        const char tag = line.empty() ? 0 : line[0];
        int n = -1;
        unsigned long long ino = 0;
        if (next.count(tag) && line.size() > 2 && line[1] == ' ') {
            char* rest = nullptr;
            n = static_cast<int>(std::strtol(line.c_str() + 2, &rest, 10));
            if (rest && rest[0] == ' ' && rest[1] == 'i')
                ino = std::strtoull(rest + 2, nullptr, 10);
        }
        if (n < 0 || NumberedLine(tag, n, length, ino) != line + "\n") {
            if (t.broken == 0)
                t.firstBroken =
                    line.substr(0, 40) + "... (" + std::to_string(line.size()) + " bytes)";
            ++t.broken;
            continue;
        }
        seen[tag].push_back({n, ino});
    }
    for (const auto& [tag, end] : next) {
        const std::vector<Seen>& lines = seen[tag];
        if (lines.empty()) {
            ++t.lost;
            continue;
        }
        std::map<int, int> times;
        std::map<unsigned long long, int> lastOfFile;
        int highest = -1;
        for (const Seen& line : lines) {
            ++times[line.n];
            auto last = lastOfFile.find(line.ino);
            if (last != lastOfFile.end() && line.n < last->second) ++t.disordered;
            lastOfFile[line.ino] = line.n;
            if (line.n < highest) ++t.late;
            highest = std::max(highest, line.n);
        }
        const int first = times.begin()->first;
        t.first = t.first < 0 ? first : std::min(t.first, first);
        for (int n = first; n < end; ++n) {
            auto it = times.find(n);
            if (it == times.end()) {
                t.windows += times.count(n - 1) ? 1 : 0;
                ++t.lost;
            } else if (it->second > 1) {
                t.doubled += it->second - 1;
            }
        }
        if (times.rbegin()->first >= end) ++t.broken; // a number never written
    }
    return t;
}

RunOptions Injecting(const std::string& what, const std::string& only = "") {
    RunOptions o;
    o.inject = what;
    o.injectOn = only;
    return o;
}

RunOptions Slowed() {
    RunOptions o;
    o.slow = true;
    return o;
}

RunOptions As(uid_t uid) {
    RunOptions o;
    o.uid = uid;
    return o;
}

// Waits until the file no longer holds before (a writer's first line, the trim's first write in
// place).
bool WaitForChange(const fs::path& path, const std::string& before, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadBytes(path) == before) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class RoutesTest : public ::testing::Test {
protected:
    std::vector<std::string> Args(const fs::path& file, int keep) const {
        return {"/A=" + file.string(), "/L=" + std::to_string(keep)};
    }
    TempDir tmp_{{.tag = "podafila-routes"}};
    fs::path dir_ = tmp_.Path();
    TempDir disk_{{.tag = "podafila-routes", .base = OnDiskBase()}};
    fs::path diskDir_ = disk_.Path();
};

// Writers of every kind against the trim on a disk directory (and those that open, append and close
// in RAM too), each run counting every line: none lost, doubled or broken, no NUL byte, and each
// writer's lines in the order it wrote them to each file (every line names the inode it was written
// to). Those that open, append and close go through a new file (their lines carried from the old
// file after the swap: a line written to the old file in the instant of the exchange lands behind
// lines written to the new one meanwhile, which is the only disorder there is, and is measured);
// those that hold the log go in place, by collapse where the kernel can, where they lose nothing
// either.
TEST_F(RoutesTest, EveryWriterKeepsEveryLineWholeAndInOrderOfItsFile) {
    ASSERT_FALSE(diskDir_.empty());
    const bool collapses = KernelCollapsesIn(diskDir_);
    if (!collapses)
        std::printf("no collapse in %s: the held rows take the move route there\n",
                    diskDir_.c_str());
    using K = Writer::Kind;
    struct Case {
        const char* what;
        std::vector<Writer::Plan> writers;
        int initial; // lines before the trim, of each writer
        int keep;
        int runs;
        bool inRam = false; // in /dev/shm (tmpfs) instead of the disk directory
    };
    auto tagged = [](K kind, char tag = 'w', size_t length = 0) {
        Writer::Plan plan{kind, tag, length};
        plan.tagInode = true;
        return plan;
    };
    const Case cases[] = {
        {"whole short lines, open-append-close", {tagged(K::OpenAppendClose)}, 20000, 10000, 10},
        {"whole short lines, held", {tagged(K::HeldAppending)}, 20000, 10000, 20},
        {"910-byte lines, open-append-close",
         {tagged(K::OpenAppendClose, 'w', 910)},
         2000,
         1000,
         50},
        {"910-byte lines, held", {tagged(K::HeldAppending, 'w', 910)}, 2000, 1000, 20},
        {"5000-byte lines, open-append-close",
         {tagged(K::OpenAppendClose, 'w', 5000)},
         600,
         300,
         10},
        {"5000-byte lines, held", {tagged(K::HeldAppending, 'w', 5000)}, 600, 300, 10},
        {"three held writers",
         {tagged(K::HeldAppending, 'a'), tagged(K::HeldAppending, 'b'),
          tagged(K::HeldAppending, 'c')},
         10000,
         10000,
         20},
        {"a held writer of 4 KiB blocks", {tagged(K::HeldBlocks, 'w', 97)}, 10000, 5000, 50},
        {"whole short lines, open-append-close, in RAM",
         {tagged(K::OpenAppendClose)},
         20000,
         10000,
         10,
         true},
        {"5000-byte lines, open-append-close, in RAM",
         {tagged(K::OpenAppendClose, 'w', 5000)},
         600,
         300,
         10,
         true},
    };
    std::unique_ptr<TempDir> ram;
    if (fs::is_directory("/dev/shm"))
        ram =
            std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-routes", .base = "/dev/shm"});
    for (const Case& c : cases) {
        if (c.inRam && (!ram || ram->Path().empty())) continue;
        const fs::path dir = c.inRam ? fs::path(ram->Path()) : diskDir_;
        const fs::path log = dir / "app.log";
        const size_t length = c.writers[0].length;
        int inPlace = 0, worst = 0;
        for (int round = 0; round < c.runs; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(round));
            std::string text;
            for (int i = 0; i < c.initial; ++i)
                for (const Writer::Plan& w : c.writers)
                    text += NumberedLine(w.tag, i, length);
            WriteBytes(log, text);
            struct stat before;
            ASSERT_EQ(stat(log.c_str(), &before), 0);
            std::vector<std::unique_ptr<Writer>> writers;
            for (const Writer::Plan& w : c.writers)
                writers.push_back(std::make_unique<Writer>(log, w, c.initial));
            ChildRun run(dir, Args(log, c.keep * static_cast<int>(c.writers.size())));
            ASSERT_EQ(run.Wait(), 0) << run.Err();
            // Each writer's next lines go into the trimmed file under the name.
            for (const auto& w : writers)
                ASSERT_TRUE(w->WaitForWrites(1)) << "a writer wrote on after the trim";
            std::map<char, int> next;
            for (size_t i = 0; i < writers.size(); ++i)
                next[c.writers[i].tag] = writers[i]->Stop();
            struct stat after;
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            inPlace += after.st_ino == before.st_ino;
            const std::string now = ReadBytes(log);
            ASSERT_EQ(now.rfind(kFirstHeaderLine, 0), 0u);
            const Tally t = TallyOf(now, next, length);
            EXPECT_EQ(t.lost, 0) << t.Say();
            EXPECT_EQ(t.doubled, 0) << t.Say();
            EXPECT_EQ(t.broken, 0) << t.Say();
            EXPECT_FALSE(t.nul);
            EXPECT_EQ(t.disordered, 0) << t.Say();
            // The count takes in lines appended while it runs: at least the lines there before.
            EXPECT_GE(t.first, c.initial - c.keep) << t.Say();
            worst = std::max(worst, t.late);
            if (::testing::Test::HasFailure()) break;
        }
        std::printf("%s: %d runs, %d in place, at most %d lines behind a later one\n", c.what,
                    c.runs, inPlace, worst);
    }
}

// A daemon that opens the log during a trim through a new file: when it comes before the swap is
// prepared, it is found right before the swap and the trim goes in place, losing nothing; when it
// comes later, during the swap itself, the run names it and ends with 1, so that no loss passes in
// silence.
TEST_F(RoutesTest, ADaemonThatOpensTheLogDuringTheTrimLosesNothingOrIsNamed) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path log = diskDir_ / "app.log";
    struct Case {
        const char* what;
        bool duringTheSwap;
        int runs;
    };
    const Case cases[] = {
        {"opens while the trim reads and copies", false, 6},
        {"opens while the swap waits", true, 3},
    };
    for (const Case& c : cases) {
        int inPlace = 0, named = 0;
        for (int round = 0; round < c.runs; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(round));
            WriteBytes(log, NumberedLines('w', 0, 19999, 0));
            struct stat before;
            ASSERT_EQ(stat(log.c_str(), &before), 0);
            std::unique_ptr<ChildRun> run;
            std::unique_ptr<Writer> daemon;
            // It writes 300 lines over 150 ms and keeps the log open.
            Writer::Plan plan{Writer::Kind::LateDaemon, 'w', 0, 500, 0, 300};
            if (c.duringTheSwap) {
                run = std::make_unique<ChildRun>(diskDir_, Args(log, 10000),
                                                 Injecting("renameat2:delay_enter=300000"));
                ASSERT_TRUE(WaitForCall(*run, SYS_renameat2)) << run->Err();
                daemon = std::make_unique<Writer>(log, plan, 20000);
            } else {
                // Once the new file is made, at a moment of the copy (whose reads are slowed).
                run = std::make_unique<ChildRun>(diskDir_, Args(log, 10000),
                                                 Injecting("pread64:delay_exit=20000"));
                ASSERT_TRUE(WaitForNewFile(*run, diskDir_)) << run->Err();
                plan.startMs = round * 10;
                daemon = std::make_unique<Writer>(log, plan, 20000);
            }
            const int code = run->Wait(60000);
            const int end = daemon->Join();
            ASSERT_EQ(end, 20300) << "the daemon wrote its 300 lines";
            struct stat after;
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            const Tally t = TallyOf(ReadBytes(log), {{'w', end}}, 0);
            EXPECT_EQ(t.broken + t.doubled, 0) << t.Say();
            if (code == 0) {
                EXPECT_EQ(t.lost, 0) << t.Say();
                EXPECT_EQ(run->Err(), "");
                inPlace += after.st_ino == before.st_ino;
            } else {
                ASSERT_EQ(code, 1) << run->Err();
                EXPECT_EQ(run->Err(), "podafila: Un proceso (" + std::to_string(getpid()) +
                                          ") sigue escribiendo en el archivo anterior de «" +
                                          log.string() + "»\n");
                ++named;
            }
            EXPECT_EQ(c.duringTheSwap ? named : inPlace, round + 1);
        }
        std::printf("late daemon that %s: %d runs, %d went in place, %d named the daemon\n", c.what,
                    c.runs, inPlace, named);
    }
}

// The copy is read while a line is being written: what the new file holds when it takes the
// name ends at a line end, and the rest of that line, once written, follows it whole.
TEST_F(RoutesTest, TheNewFileNeverTakesTheNameInsideALine) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path log = diskDir_ / "app.log";
    // The last line is half written when the trim reads it.
    WriteBytes(log, NumberedLines('w', 0, 999, 0) + "w 10");
    ChildRun run(diskDir_, Args(log, 10), Injecting("renameat2:delay_enter=400000"));
    // The new file under its run's name, for the instant of the swap.
    auto runName = [&] {
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(diskDir_, ignored)) {
            const std::string name = e.path().filename();
            if (name.rfind(".PODAFILA.", 0) == 0) return e.path();
        }
        return fs::path();
    };
    fs::path named;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((named = runName()).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string atSwap = named.empty() ? "" : ReadBytes(named);
    // Its writer ends the line and writes another while the swap waits.
    AppendBytes(log, "00\nw 1001\n");
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    ASSERT_FALSE(atSwap.empty()) << "the new file was seen under its name";
    EXPECT_EQ(atSwap.back(), '\n');
    EXPECT_EQ(atSwap.find("w 10\n", atSwap.size() - 5), std::string::npos) << atSwap;
    EXPECT_EQ(BodyLines(ReadBytes(log)),
              BodyLines("h\nh\n\n" + NumberedLines('w', 991, 999, 0) + "w 1000\nw 1001\n"));
}

// The shell's ">>" in a loop: the shell opens the log with O_APPEND for each command and puts
// its own descriptor back afterwards. The census never takes it for a writer without O_APPEND.
TEST_F(RoutesTest, AShellAppendingInALoopIsNeverRefused) {
    const fs::path log = diskDir_ / "app.log";
    const fs::path stop = diskDir_ / "stop";
    constexpr int kRuns = 50;
    int refused = 0;
    const std::string initial = NumberedLines('w', 0, 4999, 0);
    for (int round = 0; round < kRuns; ++round) {
        WriteBytes(log, initial);
        fs::remove(stop);
        const std::string loop = "exec </dev/null; i=5000; while [ ! -e '" + stop.string() +
                                 "' ]; do echo \"w $i\" >> '" + log.string() +
                                 "'; i=$((i+1)); done; echo $i > '" + stop.string() + "'";
        pid_t shell = fork();
        if (shell == 0) {
            execl("/bin/bash", "bash", "-c", loop.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(WaitForChange(log, initial)) << "the loop appends before the run starts";
        ChildRun run(diskDir_, Args(log, 1000));
        const int code = run.Wait();
        WriteBytes(stop, "");
        waitpid(shell, nullptr, 0);
        refused += code != 0;
        EXPECT_EQ(code, 0) << "run " << round << ": " << run.Err();
        const Tally t = TallyOf(ReadBytes(log), {{'w', std::atoi(ReadBytes(stop).c_str())}}, 0);
        EXPECT_EQ(t.broken + t.doubled, 0) << "run " << round << ": " << t.Say();
    }
    std::printf("shell >> loop: %d runs, %d refused\n", kRuns, refused);
}

// A daemon's log on a file system that cannot collapse it (tmpfs here), or a DOS text file, is
// moved in place: the file keeps its inode and grows on. Lines a writer appends in the instant
// between the last look at the size and the cut are cut away; the run looks right after the cut
// at what tells it (the writer's position, the kernel's order of the file's changes) and says so.
// No run loses a line in silence (beyond a stated bound, for what the looks cannot see), none
// doubles, reorders or breaks one, and a line being written at the cut (4 KiB blocks) stays whole.
TEST_F(RoutesTest, AMovedLogLosesNoLineInSilence) {
    const fs::path shm = "/dev/shm";
    std::unique_ptr<TempDir> ram;
    if (fs::is_directory(shm))
        ram = std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-routes", .base = shm});
    const bool inRam = ram && !ram->Path().empty() && !KernelCollapsesIn(ram->Path());
    using K = Writer::Kind;
    struct Case {
        const char* what;
        bool dos; // a DOS text on disk; else a Unix one in RAM
        K kind;
        int pauseUs;
        int runs;
    };
    const Case cases[] = {
        {"tmpfs, 1,000 lines/s", false, K::HeldAppending, 1000, 50},
        {"tmpfs, 100 lines/s", false, K::HeldAppending, 10000, 10},
        {"tmpfs, full speed", false, K::HeldAppending, 0, 20},
        {"tmpfs, 4 KiB blocks at full speed", false, K::HeldBlocks, 0, 20},
        {"a DOS text on disk, 1,000 lines/s", true, K::HeldAppending, 1000, 20},
        {"a DOS text on disk, full speed", true, K::HeldAppending, 0, 20},
    };
    // Lines lost in a run that says nothing: what the looks after the cut can miss (a writer that
    // writes in the instant before the cut and again before the run looks, with its change
    // reported late), generous enough for a machine kept busy meanwhile.
    constexpr int kSilentBound = 20;
    constexpr size_t kLength = 24;
    for (const Case& c : cases) {
        if (!c.dos && !inRam) continue;
        const fs::path dir = c.dos ? diskDir_ : fs::path(ram->Path());
        const fs::path log = dir / "daemon.log";
        const std::string told = "podafila: «" + log.string() +
                                 "» recibió líneas mientras se recortaba que pueden haberse "
                                 "perdido\n";
        int losing = 0, toldRuns = 0, silent = 0, lostMost = 0;
        for (int round = 0; round < c.runs; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(round));
            // Lines of one length: a line cut in two shows as a line of another length.
            std::string initial = NumberedLines('w', 0, 49999, kLength);
            if (c.dos) initial = Dos(initial);
            WriteBytes(log, initial);
            struct stat before;
            ASSERT_EQ(stat(log.c_str(), &before), 0);
            Writer::Plan plan{c.kind, 'w', kLength, c.pauseUs};
            plan.dos = c.dos;
            Writer writer(log, plan, 50000);
            ASSERT_TRUE(writer.WaitForWrites(1)) << "the writer writes before the run starts";
            ChildRun run(dir, Args(log, 5000));
            // The flush at the end waits for the disk, which a busy machine can keep for long.
            const int code = run.Wait(120000);
            ASSERT_TRUE(code == 0 || code == 1) << code << run.Err();
            const int end = writer.Stop();
            writer.WriteOne(); // the writer's next line lands in the named file, at its new end
            struct stat after;
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            std::string text = ReadBytes(log);
            EXPECT_EQ(text.find('\0'), std::string::npos);
            // The writer's own lines end with LF alone: the DOS file's are told apart by the CR.
            std::string unix;
            for (char ch : text)
                if (ch != '\r') unix += ch;
            EXPECT_LE(unix.find("PODAFILA 1994"), 4u) << "the header starts the file";
            const Tally t = TallyOf(unix, {{'w', end + 1}}, kLength);
            EXPECT_EQ(t.doubled + t.disordered, 0) << t.Say();
            EXPECT_GE(t.first, 45000) << "at most the last 5000 counted lines";
            if (code == 1) {
                EXPECT_EQ(run.Err(), told);
                // The lines of one instant go, and a line being written then may be cut in two.
                EXPECT_LE(t.windows, 1) << t.Say();
                EXPECT_LE(t.broken, 1) << t.Say();
                ++toldRuns;
            } else {
                EXPECT_EQ(run.Err(), "");
                EXPECT_EQ(t.broken, 0) << t.Say();
                EXPECT_LE(t.lost, kSilentBound) << t.Say();
                silent += t.lost;
            }
            losing += t.lost > 0;
            lostMost = std::max(lostMost, t.lost);
        }
        std::printf("%s, moved under a writer: %d runs, %d lost lines (at most %d), %d said so, "
                    "%d lines lost in silence\n",
                    c.what, c.runs, losing, lostMost, toldRuns, silent);
    }
}

// A held writer on a full tmpfs: its writes fall short, and it writes the rest of each line again
// until the trim has made room. The move leaves the line it was in the middle of as it stands, and
// the rest of it lands behind it whole: no line broken in silence.
TEST_F(RoutesTest, AWriterOnAFullDiskGetsItsShortLinesEndedWhole) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
    const fs::path disk = dir_ / "full";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path log = disk / "app.log";
    constexpr size_t kLength = 100;
    const std::string told = "podafila: «" + log.string() +
                             "» recibió líneas mientras se recortaba que pueden haberse perdido\n";
    int shortWrites = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        fs::remove(log);
        // The disk filled to its last byte with the log.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        int lines = 0;
        for (;; ++lines) {
            const std::string line = NumberedLine('w', lines, kLength);
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
        // What the last write left of its line goes, so that the file ends at a line end.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(lines) * static_cast<off_t>(kLength)), 0);
        close(fd);
        Writer writer(log, {Writer::Kind::HeldRetrying, 'w', kLength, 100}, lines);
        ASSERT_TRUE(writer.WaitForCalls(1)) << "the writer meets the full disk before the run";
        ChildRun run(disk, Args(log, lines / 2));
        const int code = run.Wait(60000);
        ASSERT_TRUE(code == 0 || code == 1) << code << run.Err();
        // The room the trim made takes the rest of the line the writer was retrying.
        ASSERT_TRUE(writer.WaitForWrites(1)) << "the writer wrote again after the trim";
        const int end = writer.Stop();
        shortWrites += writer.ShortWrites();
        const Tally t = TallyOf(ReadBytes(log), {{'w', end}}, kLength);
        EXPECT_EQ(t.doubled + t.disordered, 0) << t.Say();
        EXPECT_FALSE(t.nul);
        if (code == 0) {
            EXPECT_EQ(run.Err(), "");
            EXPECT_EQ(t.broken + t.lost, 0) << t.Say();
        } else {
            EXPECT_EQ(run.Err(), told);
        }
    }
    std::printf("a writer on a full tmpfs: 5 runs, %d writes fell short\n", shortWrites);
    EXPECT_GT(shortWrites, 0) << "the disk was full while the writer wrote";
}

TEST_F(RoutesTest, AWriterWithoutAppendGetsTheTrimRefused) {
    const fs::path log = dir_ / "plain.log";
    WriteBytes(log, Lines(0, 99));
    Writer writer(log, {Writer::Kind::HeldPlain, 'w', 0, 1000}, 100);
    ASSERT_TRUE(writer.WaitForWrites(1));
    const int written = writer.Stop();
    const std::string before = ReadBytes(log);
    ChildRun run(dir_, Args(log, 10));
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(run.Err(),
              "podafila: «" + log.string() + "» está abierto por un proceso sin O_APPEND\n");
    EXPECT_EQ(ReadBytes(log), before);
    EXPECT_GT(written, 100) << "the writer wrote while it held the file";
}

// Where a new file could not keep what the target has, or could not be made at all, the file is
// rewritten in place: same inode, same owner, group and mode, the right lines.
TEST_F(RoutesTest, TrimsInPlaceWhereANewFileCouldNotKeepTheTarget) {
    SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char* what;
        uid_t runAs;
        uid_t owner;
        gid_t group;
        bool secondLink;
        bool directoryOfRoot;
    };
    const Case cases[] = {
        {"a user's own file with two hard links", kNobody, kNobody, kNobody, true, false},
        {"a directory the user may not write", kNobody, kNobody, kNobody, false, true},
        {"a group the user is not in", kNobody, kNobody, 0, false, false},
    };
    // The other user must reach the directory under test.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path place = dir_ / "place";
        fs::remove_all(place);
        fs::create_directory(place);
        ASSERT_EQ(chown(place.c_str(), c.directoryOfRoot ? 0 : c.owner, c.group), 0);
        ASSERT_EQ(chmod(place.c_str(), c.directoryOfRoot ? 0755 : 0775), 0);
        const fs::path log = place / "app.log";
        WriteBytes(log, Lines(1, 100, "\r\n"));
        ASSERT_EQ(chown(log.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(log.c_str(), 0664), 0);
        if (c.secondLink) {
            ASSERT_EQ(link(log.c_str(), (place / "other.log").c_str()), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        ChildRun run(place, Args(log, 3), As(c.runAs));
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        const std::string text = ReadBytes(log);
        ASSERT_GE(text.size(), Lines(98, 100, "\r\n").size());
        EXPECT_EQ(text.substr(text.size() - Lines(98, 100, "\r\n").size()), Lines(98, 100, "\r\n"));
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
        if (c.secondLink) {
            EXPECT_EQ(ReadBytes(place / "other.log"), text);
        }
        EXPECT_FALSE(TemporaryLeftIn(place));
    }
}

// In place (a writer holding the file chooses it): a text that drops fewer bytes than the header
// takes is left as it is; a DOS text whose lone CRs gain their LF needs the room its dropped part
// gives. The last line's end stays as it stands under a writer: the LF of a last CR may be the
// writer's next byte.
TEST_F(RoutesTest, InPlaceNeedsRoomForTheHeaderAndTheNewLineEnds) {
    struct Case {
        const char* what;
        std::string text;
        int keep;
        int exitCode;
        std::string result; // behind the header; "" when untouched
        std::string err;    // NAME for the file
    };
    const std::string longDrop(200, 'd');
    const Case cases[] = {
        {"almost nothing to drop", Lines(1, 20), 19, 0, "", ""},
        {"lone CRs that fit", longDrop + "\r" + "a\rb\rc\r", 3, 0, "a\r\nb\r\nc\r", ""},
        {"lone CRs that do not fit", longDrop + "\r" + std::string(150, '\r'), 150, 1, "",
         "podafila: No hay lugar para recortar «NAME» en su sitio\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = dir_ / "app.log";
        WriteBytes(log, c.text);
        int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ChildRun run(dir_, Args(log, c.keep));
        EXPECT_EQ(run.Wait(), c.exitCode) << run.Err();
        close(held);
        std::string err = c.err;
        if (size_t at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, log.string());
        EXPECT_EQ(run.Err(), err);
        const std::string now = ReadBytes(log);
        if (c.result.empty()) {
            EXPECT_EQ(now, c.text);
        } else {
            ASSERT_GE(now.size(), c.result.size());
            EXPECT_EQ(now.substr(now.size() - c.result.size()), c.result);
            EXPECT_EQ(std::count(now.begin(), now.end(), '\n'),
                      3 + std::count(c.result.begin(), c.result.end(), '\n'));
        }
    }
}

// How a held log on disk is trimmed in place, case by case: collapsed where the kernel can, its
// header's blank line padded with blanks so that the header ends where the first kept line
// starts, and moved otherwise, with the result the move writes.
TEST_F(RoutesTest, TheCollapseRouteAndWhereTheMoveTakesOver) {
    if (!KernelCollapsesIn(diskDir_))
        GTEST_SKIP() << "the kernel does not collapse files in " << diskDir_;
    struct Case {
        const char* what;
        std::string text;
        int keep;
        bool collapsed;     // the padded header; otherwise the move's plain one
        std::string inject; // strace's, for a collapse the kernel refuses
    };
    std::string longLines;
    for (int i = 0; i < 3000; ++i)
        longLines += NumberedLine('w', i, 8 + i % 300);
    const Case cases[] = {
        {"a Unix log", longLines, 1000, true, ""},
        {"less than a block in front of the header", NumberedLines('w', 0, 199, 0), 100, false, ""},
        {"a DOS log", Lines(0, 29999, "\r\n"), 1000, false, ""},
        {"a collapse the kernel refuses", longLines, 1000, false, "fallocate:error=EINVAL"},
        {"a collapse the file system lacks", longLines, 1000, false, "fallocate:error=EOPNOTSUPP"},
    };
    const fs::path log = diskDir_ / "app.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.inject.empty() && !StraceWorks()) continue;
        // What the rename route makes of the text, for comparison: its header and the kept lines.
        WriteBytes(log, c.text);
        ChildRun plain(diskDir_, Args(log, c.keep));
        ASSERT_EQ(plain.Wait(), 0) << plain.Err();
        const std::string viaNewFile = ReadBytes(log);
        size_t firstKept = c.text.size();
        for (int n = 0; n <= c.keep; ++n)
            firstKept = c.text.rfind('\n', firstKept - 1);
        ++firstKept;
        const std::string kept = c.text.substr(firstKept);
        ASSERT_TRUE(viaNewFile.compare(viaNewFile.size() - kept.size(), kept.size(), kept) == 0);
        const std::string plainHeader = viaNewFile.substr(0, viaNewFile.size() - kept.size());

        WriteBytes(log, c.text);
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ChildRun run(diskDir_, Args(log, c.keep), Injecting(c.inject));
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        close(held);
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        const std::string now = ReadBytes(log);
        ASSERT_GE(now.size(), kept.size());
        EXPECT_TRUE(now.compare(now.size() - kept.size(), kept.size(), kept) == 0);
        const std::string header = now.substr(0, now.size() - kept.size());
        if (c.collapsed) {
            // The third line is all blanks, and the header takes up what is left in front of the
            // first kept line behind the whole blocks removed.
            const size_t third = header.find('\n', header.find('\n') + 1) + 1;
            EXPECT_EQ(header.find_first_not_of(' ', third), header.size() - 1);
            const size_t block = static_cast<size_t>(before.st_blksize);
            size_t removed = firstKept / block * block;
            if (firstKept - removed < plainHeader.size()) removed -= block;
            EXPECT_EQ(header.size(), firstKept - removed);
        } else {
            // The same header but for its clock line: the two runs may straddle a minute.
            auto withoutClock = [](const std::string& h) {
                const size_t second = h.find('\n') + 1;
                return h.substr(0, second) + h.substr(h.find('\n', second));
            };
            EXPECT_EQ(withoutClock(header), withoutClock(plainHeader));
        }
    }
}

// A log cut short (as copytruncate or ": > log" do), or cut and written again, under an in-place
// trim: the trim gives up with "cambió" and the file as the other program left it, never a NUL
// byte added, never longer. Every write in place goes through a mapping of its range and is
// looked at once the range is mapped: a cut in the instant before a write (the first one of each
// route included) finds the pages gone or the file changed, and nothing is written.
TEST_F(RoutesTest, AFileCutShortUnderAnInPlaceTrimIsLeftAsTheCutLeftIt) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path shm = "/dev/shm";
    std::unique_ptr<TempDir> ram;
    if (fs::is_directory(shm))
        ram = std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-routes", .base = shm});
    const bool inRam = ram && !ram->Path().empty() && !KernelCollapsesIn(ram->Path());
    enum class Text { DosOnDisk, UnixOnDisk, UnixInRam };
    struct Case {
        const char* what;
        Text text; // a DOS text takes the move, and so does a Unix one in RAM
        std::string inject;
        long call;   // where the run is held when the file is cut
        bool regrow; // cut, then written again past where the trim was
    };
    const bool collapses = KernelCollapsesIn(diskDir_);
    // Held as a write's range is mapped: at the first write of each route, and later in the move,
    // once some of it is written.
    const std::string first = "mmap:delay_enter=300000:when=1";
    const std::string later = "mmap:delay_exit=200000:when=3+";
    std::vector<Case> cases = {
        {"the move, cut while it moves", Text::DosOnDisk, later, SYS_mmap, false},
        {"the move, cut and written again while it moves", Text::DosOnDisk, later, SYS_mmap, true},
        {"the move, cut right before its first write", Text::DosOnDisk, first, SYS_mmap, false},
        {"the move, cut and written again right before its first write", Text::DosOnDisk, first,
         SYS_mmap, true},
    };
    if (inRam) {
        cases.push_back({"the move in RAM, cut right before its first write", Text::UnixInRam,
                         first, SYS_mmap, false});
        cases.push_back(
            {"the move in RAM, cut while it moves", Text::UnixInRam, later, SYS_mmap, false});
    }
    if (collapses) {
        cases.push_back({"the collapse, cut before the header", Text::UnixOnDisk,
                         "fdatasync:delay_enter=300000", SYS_fdatasync, false});
        cases.push_back({"the collapse, cut and written again before the header", Text::UnixOnDisk,
                         "fdatasync:delay_enter=300000", SYS_fdatasync, true});
        cases.push_back({"the collapse, cut right before the header is written", Text::UnixOnDisk,
                         first, SYS_mmap, false});
        cases.push_back({"the collapse, cut and written again right before the header",
                         Text::UnixOnDisk, first, SYS_mmap, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool dos = c.text == Text::DosOnDisk;
        const fs::path dir = c.text == Text::UnixInRam ? fs::path(ram->Path()) : diskDir_;
        const fs::path log = dir / "app.log";
        const std::string text = dos ? Lines(0, 199999, "\r\n") : Lines(0, 199999);
        WriteBytes(log, text);
        int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // The move writes at most the dropped part's length at a time: a small one, many writes.
        const bool collapse = c.text == Text::UnixOnDisk;
        ChildRun run(dir, Args(log, collapse ? 100000 : 198000), Injecting(c.inject, log.string()));
        ASSERT_TRUE(WaitForCall(run, c.call)) << run.Err();
        ASSERT_EQ(ftruncate(held, 0), 0);
        std::string left;
        if (c.regrow) {
            left = Lines(500000, 799999); // longer than the file was
            ASSERT_EQ(write(held, left.data(), left.size()), static_cast<ssize_t>(left.size()));
        }
        EXPECT_EQ(run.Wait(60000), 1) << run.Err();
        close(held);
        EXPECT_EQ(run.Err(),
                  "podafila: El archivo «" + log.string() + "» cambió durante el proceso\n");
        const std::string now = ReadBytes(log);
        EXPECT_EQ(now.find('\0'), std::string::npos);
        EXPECT_LE(now.size(), left.size());
        EXPECT_TRUE(now == left) << "the file as the cut left it";
    }
}

// A kill at any moment of an in-place trim loses no kept line. Moved: the file holds every kept
// byte in order, with one seam where a stretch of them appears twice, and lines shorter than the
// dropped part stay whole once. Collapsed: every kept line is whole behind a header.
TEST_F(RoutesTest, AKillAtAnyMomentOfAnInPlaceTrimKeepsEveryKeptByte) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    std::mt19937 rng(3);
    const fs::path log = diskDir_ / "app.log";
    struct Case {
        const char* what;
        const char* end;
        std::string inject;
    };
    std::vector<Case> cases = {{"moved", "\r\n", "mmap:delay_exit=2000"}};
    if (KernelCollapsesIn(diskDir_))
        cases.push_back({"collapsed", "\n", "fallocate,mmap:delay_enter=20000"});
    for (const Case& c : cases) {
        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += "w " + std::to_string(i) + std::string(rng() % 300, 'x') + c.end;
        // The kept part: the last 2000 lines.
        size_t keptAt = 0;
        for (int i = 0; i < 1000; ++i)
            keptAt = text.find('\n', keptAt) + 1;
        const std::string kept = text.substr(keptAt);
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            WriteBytes(log, text);
            int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ChildRun run(diskDir_, Args(log, 2000), Injecting(c.inject, log.string()));
            // Killed after its first write, at a moment of its own.
            ASSERT_TRUE(WaitForChange(log, text, 30000)) << run.Err();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
            kill(run.ProgramPid(), SIGKILL);
            run.Wait();
            close(held);
            const std::string now = ReadBytes(log);
            ASSERT_NE(now, text);
            const size_t title = now.find("PODAFILA 1994");
            ASSERT_NE(title, std::string::npos);
            const size_t headerAt = title < 4 ? 0 : now.rfind('\n', title) + 1;
            size_t header = headerAt;
            for (int line = 0; line < 3 && header != std::string::npos; ++line)
                header = now.find('\n', header) + 1;
            ASSERT_NE(header, 0u);
            const std::string rest = now.substr(header);
            if (std::string(c.what) == "collapsed") {
                // In front of the header at most dropped lines; behind it the kept part whole.
                EXPECT_TRUE(rest == kept) << "the kept part whole behind the header";
                continue;
            }
            EXPECT_EQ(headerAt, 0u) << "the move's header starts the file";
            size_t a = 0;
            while (a < rest.size() && a < kept.size() && rest[a] == kept[a])
                ++a;
            const size_t tail = kept.size() - a;
            ASSERT_GE(rest.size(), a + tail);
            EXPECT_EQ(rest.compare(rest.size() - tail, tail, kept, a, tail), 0)
                << "moved " << a << " of " << kept.size();
            // Every line shorter than the dropped part is whole in one of the two stretches.
            const size_t room = keptAt - header;
            for (size_t at = 0; at < kept.size();) {
                size_t end = kept.find('\n', at) + 1;
                const std::string line = kept.substr(at, end - at);
                if (line.size() < room) {
                    EXPECT_NE(rest.find(line), std::string::npos) << line;
                }
                at = end;
            }
        }
    }
}

// Two runs on one file at once: the second is refused while the first trims it in place.
TEST_F(RoutesTest, ASecondRunOnAFileBeingTrimmedInPlaceIsRefused) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path log = dir_ / "app.log";
    WriteBytes(log, Lines(0, 99999));
    int held = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ChildRun first(dir_, Args(log, 10), Slowed());
    ASSERT_TRUE(WaitForChange(log, Lines(0, 99999), 30000)) << first.Err();
    ChildRun second(dir_, Args(log, 5));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Err(), "podafila: El archivo «" + log.string() +
                                "» ya está siendo recortado por otro proceso\n");
    EXPECT_EQ(first.Wait(60000), 0) << first.Err();
    close(held);
    EXPECT_EQ(BodyLines(ReadBytes(log)).size(), 10u);
}

// The name changes under a slowed trim: rotated away and replaced, or cut short and grown again.
// Either way the trim gives up with the name's file as it is.
TEST_F(RoutesTest, ANameThatChangesUnderTheTrimIsLeftAsItIs) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path log = dir_ / "app.log";
    const std::string changed =
        "podafila: El archivo «" + log.string() + "» cambió durante el proceso\n";
    for (bool rotate : {true, false}) {
        SCOPED_TRACE(rotate ? "rotated" : "truncated and grown");
        fs::remove(dir_ / "app.log.1");
        WriteBytes(log, Lines(0, 99999));
        ChildRun run(dir_, Args(log, 10), Slowed());
        ASSERT_TRUE(WaitForNewFile(run, dir_)) << run.Err();
        std::string expected;
        if (rotate) {
            fs::rename(log, dir_ / "app.log.1");
            expected = Lines(0, 1);
            WriteBytes(log, expected);
        } else {
            // As a copy-and-truncate rotation does, with a writer going on.
            expected = std::string(2000000, 'n') + "\n";
            fs::resize_file(log, 0);
            AppendBytes(log, expected);
        }
        EXPECT_EQ(run.Wait(60000), 1) << run.Err();
        EXPECT_EQ(run.Err(), changed);
        EXPECT_EQ(ReadBytes(log), expected);
        if (rotate) {
            EXPECT_TRUE(SameBytes(ReadBytes(dir_ / "app.log.1"), Lines(0, 99999)));
        }
        EXPECT_FALSE(TemporaryLeftIn(dir_));
    }
}

// A rotation by logrotate's two ways ("create": the log renamed and a new one made; "copytruncate":
// the log opened without O_APPEND, copied, then cut) at each moment of each route, on a disk
// directory, and on the rename route as a file system without RENAME_EXCHANGE does it (the
// exchange refused with EINVAL). No
// run ends with 0 over a rotation, none reports "cambió" over a trim it did without saying so, the
// new log is left as the rotation made it, and the rotated file is as it was or trimmed whole.
TEST_F(RoutesTest, ARotationAtAnyMomentOfATrimIsToldAndLeavesEveryFileWholeOrAsItWas) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const bool collapses = KernelCollapsesIn(diskDir_);
    if (!collapses)
        std::printf("no collapse in %s: the collapse rows are left out\n", diskDir_.c_str());
    const fs::path log = diskDir_ / "app.log";
    const fs::path rotated = diskDir_ / "app.log.1";
    // What the test does to the files, in order, at each moment the run is held at.
    enum class Act {
        Rotate,     // the log renamed to app.log.1 and a new one made: "create"
        CopyAndCut, // app.log copied to app.log.1, then cut to nothing: "copytruncate"
        OpenOld,    // a descriptor opened on what the name leads to (a writer, or logrotate)
        OpenToCopy, // the same without O_APPEND, as logrotate's "copytruncate" opens it
        CutOld,     // that file copied to app.log.1 through the descriptor, then cut through it
        AppendOld,  // late lines written through that descriptor
        AwaitSwap,  // until the name no longer leads to the new log the rotation made
        MoveAway,   // whatever is under the name renamed to app.log.2
    };
    struct Hold {
        long call; // where the run waits
        std::vector<Act> acts;
    };
    auto at = [](long call, std::vector<Act> acts, long then = 0, std::vector<Act> thenActs = {}) {
        std::vector<Hold> holds{{call, std::move(acts)}};
        if (then != 0) holds.push_back({then, std::move(thenActs)});
        return holds;
    };
    // The collapse: a Unix log held by a writer; the move: a DOS log held by a writer; the rename
    // route: a Unix log nobody holds.
    enum class Route { Collapse, Move, Rename };
    enum class Left { AsItWas, TrimmedWhole, NewLog, Nothing, Missing, Other };
    struct Case {
        const char* what;
        Route route;
        std::string inject;
        bool onLog; // only the calls on the log are held
        int code;
        std::string err; // NAME: the log; RUN: the run's name left in the directory
        Left underName, rotatedFile;
        std::vector<Hold> holds;
    };
    const std::string changed = "podafila: El archivo «NAME» cambió durante el proceso\n";
    const std::string trimmedRotated =
        "podafila: «NAME» cambió durante el proceso; lo leído quedó recortado\n";
    const std::string trimmedUnderName =
        "podafila: «NAME» cambió durante el proceso; el recorte quedó en su lugar\n";
    const std::string notAppending = "podafila: «NAME» está abierto por un proceso sin O_APPEND\n";
    const std::string openedWhileTrimmed =
        "podafila: «NAME» fue abierto sin O_APPEND mientras se recortaba\n";
    const std::string noExchange = "renameat2:error=EINVAL";
    const std::string inFollow = "renameat2:delay_enter=300000 unlinkat:delay_exit=300000:when=1";
    using A = Act;
    const Case cases[] = {
        {"collapse, rotated before the header", Route::Collapse,
         "fdatasync:delay_enter=300000:when=1", false, 1, changed, Left::NewLog, Left::AsItWas,
         at(SYS_fdatasync, {A::Rotate})},
        {"collapse, rotated as the header goes in", Route::Collapse,
         "mmap:delay_exit=300000:when=1", true, 1, changed, Left::NewLog, Left::AsItWas,
         at(SYS_mmap, {A::Rotate})},
        {"collapse, rotated while it collapses", Route::Collapse, "fallocate:delay_enter=300000",
         false, 1, trimmedRotated, Left::NewLog, Left::TrimmedWhole,
         at(SYS_fallocate, {A::Rotate})},
        {"collapse, opened to be copied before the header", Route::Collapse,
         "fdatasync:delay_enter=300000:when=1", false, 1, notAppending, Left::AsItWas,
         Left::Missing, at(SYS_fdatasync, {A::OpenToCopy})},
        {"move, opened to be copied while it moves", Route::Move, "mmap:delay_exit=300000:when=2",
         true, 1, openedWhileTrimmed, Left::TrimmedWhole, Left::Missing,
         at(SYS_mmap, {A::OpenToCopy})},
        {"move, rotated before it starts", Route::Move, "rt_sigprocmask:delay_exit=300000:when=1",
         false, 1, changed, Left::NewLog, Left::AsItWas, at(SYS_rt_sigprocmask, {A::Rotate})},
        {"move, rotated while it moves", Route::Move, "mmap:delay_exit=300000:when=2", true, 1,
         trimmedRotated, Left::NewLog, Left::TrimmedWhole, at(SYS_mmap, {A::Rotate})},
        {"no exchange, nothing else",
         Route::Rename,
         noExchange,
         false,
         0,
         "",
         Left::TrimmedWhole,
         Left::Missing,
         {}},
        {"no exchange, rotated meanwhile", Route::Rename, noExchange + ":delay_enter=300000", false,
         1, changed, Left::NewLog, Left::AsItWas, at(kInjectedFailure, {A::Rotate})},
        {"no exchange, copied and cut in the instant of the rename", Route::Rename,
         noExchange + " renameat:delay_enter=300000", false, 1, trimmedUnderName,
         Left::TrimmedWhole, Left::AsItWas, at(SYS_renameat, {A::CopyAndCut})},
        // The window a file system without the exchange leaves: the new log made in the instant
        // between the last look and the rename is replaced, and the run says the file changed.
        {"no exchange, rotated in the instant of the rename", Route::Rename,
         noExchange + " renameat:delay_enter=300000", false, 1, trimmedUnderName,
         Left::TrimmedWhole, Left::AsItWas, at(SYS_renameat, {A::Rotate})},
        {"exchange, rotated meanwhile, and the undo refused", Route::Rename,
         "renameat2:delay_enter=300000", false, 1,
         changed + "podafila: No se pudo devolver a «NAME» lo que tenía, que quedó en «KEPT»\n",
         Left::Missing, Left::AsItWas,
         at(SYS_renameat2, {A::Rotate, A::AwaitSwap}, SYS_renameat2, {A::MoveAway})},
        {"exchange, the old file not removed",
         Route::Rename,
         "unlinkat:error=EACCES",
         false,
         0,
         "podafila: No se pudo borrar «RUN», el archivo anterior de «NAME»: permiso denegado\n",
         Left::TrimmedWhole,
         Left::Missing,
         {}},
        {"exchange, the new log copied and cut during the follow", Route::Rename, inFollow, false,
         1, "podafila: «NAME» se acortó durante el proceso; no se le pasaron más líneas\n",
         Left::Nothing, Left::TrimmedWhole,
         at(SYS_renameat2, {A::OpenOld}, SYS_unlinkat, {A::CopyAndCut, A::AppendOld})},
        {"exchange, the old file copied and cut during the follow", Route::Rename, inFollow, false,
         1, trimmedUnderName, Left::TrimmedWhole, Left::AsItWas,
         at(SYS_renameat2, {A::OpenOld}, SYS_unlinkat, {A::CutOld, A::AppendOld})},
    };
    constexpr int kLines = 20000, kKeep = 15000;
    for (const Case& c : cases) {
        if (c.route == Route::Collapse && !collapses) continue;
        SCOPED_TRACE(c.what);
        for (const fs::path& p : {log, rotated, diskDir_ / "app.log.2"})
            fs::remove(p);
        const char* end = c.route == Route::Move ? "\r\n" : "\n";
        const std::string text = Lines(1, kLines, end);
        const std::string kept = Lines(kLines - kKeep + 1, kLines, end);
        const std::string fresh = Lines(900001, 900002, end);
        WriteBytes(log, text);
        int held =
            c.route != Route::Rename ? open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        int old = -1;
        ChildRun run(diskDir_, Args(log, kKeep), Injecting(c.inject, c.onLog ? log.string() : ""));
        struct stat made {};
        for (const Hold& h : c.holds) {
            ASSERT_TRUE(WaitForCall(run, h.call)) << run.Err();
            for (Act act : h.acts) {
                switch (act) {
                case Act::Rotate:
                    fs::rename(log, rotated);
                    WriteBytes(log, fresh);
                    ASSERT_EQ(stat(log.c_str(), &made), 0);
                    break;
                case Act::CopyAndCut:
                    WriteBytes(rotated, ReadBytes(log));
                    ASSERT_EQ(truncate(log.c_str(), 0), 0);
                    break;
                case Act::OpenOld:
                case Act::OpenToCopy:
                    old = open(log.c_str(),
                               O_RDWR | O_CLOEXEC | (act == Act::OpenOld ? O_APPEND : 0));
                    ASSERT_GE(old, 0);
                    break;
                case Act::CutOld: {
                    std::string copy(static_cast<size_t>(lseek(old, 0, SEEK_END)), '\0');
                    ASSERT_EQ(pread(old, copy.data(), copy.size(), 0),
                              static_cast<ssize_t>(copy.size()));
                    WriteBytes(rotated, copy);
                    ASSERT_EQ(ftruncate(old, 0), 0);
                    break;
                }
                case Act::AppendOld: {
                    const std::string late = Lines(800001, 800010, end);
                    ASSERT_EQ(write(old, late.data(), late.size()),
                              static_cast<ssize_t>(late.size()));
                    break;
                }
                case Act::AwaitSwap: {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    struct stat now {};
                    while (stat(log.c_str(), &now) == 0 && now.st_ino == made.st_ino &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    ASSERT_NE(now.st_ino, made.st_ino) << "the exchange took the new log";
                    break;
                }
                case Act::MoveAway:
                    fs::rename(log, diskDir_ / "app.log.2");
                    break;
                }
            }
        }
        const int code = run.Wait(60000);
        if (held >= 0) close(held);
        if (old >= 0) close(old);
        // The run's name, where a failure left a file under it.
        std::string runName;
        for (const auto& e : fs::directory_iterator(diskDir_))
            if (e.path().filename().string().rfind(".PODAFILA.", 0) == 0) runName = e.path();
        // Where an undo that could not give the name back what it had put that: beside the log.
        std::string keptName;
        for (const auto& e : fs::directory_iterator(diskDir_))
            if (e.path().extension() == ".anterior") keptName = e.path();
        std::string err = c.err;
        if (size_t at = err.find("KEPT"); at != std::string::npos) err.replace(at, 4, keptName);
        for (size_t at; (at = err.find("NAME")) != std::string::npos;)
            err.replace(at, 4, log.string());
        if (size_t at = err.find("RUN"); at != std::string::npos) err.replace(at, 3, runName);
        EXPECT_EQ(code, c.code) << run.Err();
        EXPECT_EQ(run.Err(), err);
        auto isTrimmedWhole = [&](const std::string& now) {
            size_t body = 0;
            for (int line = 0; line < 3 && body != std::string::npos; ++line)
                body = now.find('\n', body) + 1;
            // The first line starts "≡ PODAFILA" (the sign is three bytes in UTF-8, one in CP437).
            return now.find("PODAFILA 1994") <= 4 && body != 0 && now.substr(body) == kept;
        };
        // What each file is found to be, as printed in the table.
        auto found = [&](const fs::path& path) {
            if (!fs::exists(path)) return Left::Missing;
            const std::string now = ReadBytes(path);
            if (now == text) return Left::AsItWas;
            if (isTrimmedWhole(now)) return Left::TrimmedWhole;
            if (now == fresh) return Left::NewLog;
            return now.empty() ? Left::Nothing : Left::Other;
        };
        auto say = [](Left left) {
            switch (left) {
            case Left::AsItWas:
                return "as it was";
            case Left::TrimmedWhole:
                return "trimmed whole";
            case Left::NewLog:
                return "the new log untouched";
            case Left::Nothing:
                return "empty, as the cut left it";
            case Left::Missing:
                return "none";
            case Left::Other:
                break;
            }
            return "something else";
        };
        const Left name = found(log), copy = found(rotated);
        EXPECT_EQ(say(name), say(c.underName)) << log;
        EXPECT_EQ(say(copy), say(c.rotatedFile)) << rotated;
        // What a failure leaves under the run's name (the old file) or beside the log (what left
        // the name).
        if (c.err.find("RUN") != std::string::npos) {
            ASSERT_FALSE(runName.empty());
            EXPECT_TRUE(SameBytes(ReadBytes(runName), c.code == 0 ? text : fresh));
            fs::remove(runName);
        }
        if (c.err.find("KEPT") != std::string::npos) {
            ASSERT_FALSE(keptName.empty());
            EXPECT_EQ(ReadBytes(keptName), fresh);
            fs::remove(keptName);
        }
        EXPECT_FALSE(TemporaryLeftIn(diskDir_));
        std::printf("%-56s exit %d, app.log %s, app.log.1 %s\n", c.what, code, say(name),
                    say(copy));
    }
}

// A user who swaps the name for a link to root's set-user-id file while root trims it gets no
// set-user-id file of their own contents: the swap sees a name that no longer leads to the file
// read, and the new file only ever had the bits of the file read.
TEST_F(RoutesTest, SwappingTheNameDuringARootTrimGivesNoSetIdFile) {
    if (!IsRoot() || !StraceWorks()) GTEST_SKIP() << "needs root and strace";
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const fs::path victim = dir_ / "suid";
    WriteBytes(victim, "root's program\n");
    ASSERT_EQ(chmod(victim.c_str(), 04755), 0);
    const fs::path log = shared / "x.log";
    WriteBytes(log, Lines(0, 99999));
    ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
    ChildRun run(shared, Args(log, 10), Slowed());
    ASSERT_TRUE(WaitForNewFile(run, shared)) << run.Err();
    fs::remove(log);
    fs::create_symlink(victim, log);
    ASSERT_EQ(lchown(log.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(run.Wait(60000), 1) << run.Err();
    EXPECT_EQ(ReadBytes(victim), "root's program\n");
    EXPECT_TRUE(fs::is_symlink(log));
    for (const auto& entry : fs::directory_iterator(shared)) {
        struct stat st;
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && (st.st_mode & S_ISUID)) << entry.path();
    }
}

// A writer that opens, appends and closes as fast as it can reopens the log under the same
// descriptor number again and again, and on a loaded machine it may be kept from running while it
// holds the file: it never holds it for good, so the trim goes through a new file and none of its
// lines is lost.
TEST_F(RoutesTest, AnOpenAppendCloseWriterAtFullSpeedNeverSendsTheTrimInPlace) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // The program tells the writer's reopens apart by a copy of its descriptor; where it may not
    // take one (Yama lets a user trace only its own descendants, and the program is the writer's
    // child), a writer seen twice counts as held, the safe side.
    const int scope = std::atoi(ReadBytes("/proc/sys/kernel/yama/ptrace_scope").c_str());
    if ((scope >= 1 && !IsRoot()) || scope >= 3)
        GTEST_SKIP() << "the program may not copy the writer's descriptors here (Yama)";
    TempDir ram({.tag = "podafila-routes", .base = "/dev/shm"});
    ASSERT_FALSE(ram.Path().empty());
    const fs::path log = fs::path(ram.Path()) / "app.log";
    constexpr int kRuns = 100;
    int inPlace = 0;
    for (int round = 0; round < kRuns; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        WriteBytes(log, NumberedLines('w', 0, 9999, 0));
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        Writer writer(log, {Writer::Kind::OpenAppendClose}, 10000);
        ASSERT_TRUE(writer.WaitForWrites(1)) << "the writer writes before the run starts";
        ChildRun run(ram.Path(), Args(log, 5000));
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        const int end = writer.Stop();
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        inPlace += after.st_ino == before.st_ino;
        const Tally t = TallyOf(ReadBytes(log), {{'w', end}}, 0);
        EXPECT_EQ(t.lost + t.doubled + t.broken, 0) << t.Say();
        EXPECT_FALSE(t.nul);
    }
    EXPECT_EQ(inPlace, 0);
    std::printf("open-append-close at full speed on tmpfs: %d runs, %d in place\n", kRuns, inPlace);
}

// A writer that opens the log after the run's first look at the processes, with O_APPEND or
// without, is seen all the same before the new file takes the name or before the first write in
// place: one that appends takes the trim in place with nothing lost, one that does not refuses it
// with nothing written.
TEST_F(RoutesTest, AWriterThatOpensAfterTheFirstLookIsSeenBeforeTheSwapOrTheHeader) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    std::unique_ptr<TempDir> ram;
    if (fs::is_directory("/dev/shm"))
        ram =
            std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-routes", .base = "/dev/shm"});
    struct Case {
        const char* what;
        fs::path dir;
        bool heldBefore; // a writer holds the log from the start: in place
        bool appends;    // the late writer's O_APPEND
    };
    std::vector<Case> cases = {
        {"through a new file, late with O_APPEND", diskDir_, false, true},
        {"through a new file, late without O_APPEND", diskDir_, false, false},
        {"in place on disk, late with O_APPEND", diskDir_, true, true},
        {"in place on disk, late without O_APPEND", diskDir_, true, false},
    };
    if (ram && !ram->Path().empty()) {
        cases.push_back({"moved on tmpfs, late with O_APPEND", ram->Path(), true, true});
        cases.push_back({"moved on tmpfs, late without O_APPEND", ram->Path(), true, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = c.dir / "app.log";
        WriteBytes(log, NumberedLines('w', 0, 19999, 0));
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        std::unique_ptr<Writer> early;
        if (c.heldBefore)
            early = std::make_unique<Writer>(
                log, Writer::Plan{Writer::Kind::HeldAppending, 'e', 0, 0, 0, 0}, 0);
        // The reads of the log come after the first look: slowed, they leave time for the late
        // writer to open it while the trim counts and copies.
        ChildRun run(c.dir, Args(log, 10000), Injecting("pread64:delay_exit=100000", log.string()));
        ASSERT_TRUE(WaitForCall(run, SYS_pread64)) << run.Err();
        const std::string atOpen = ReadBytes(log);
        Writer::Plan plan{
            c.appends ? Writer::Kind::LateDaemon : Writer::Kind::HeldPlain, 'w', 0, 500, 0, 300};
        Writer late(log, plan, 20000);
        const int code = run.Wait(60000);
        const int end = late.Join();
        ASSERT_EQ(end, 20300) << "the late writer wrote its 300 lines";
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        const std::string text = ReadBytes(log);
        if (c.appends) {
            EXPECT_EQ(code, 0) << run.Err();
            EXPECT_EQ(after.st_ino, before.st_ino) << "the late daemon takes the trim in place";
            const Tally t = TallyOf(text, {{'w', end}}, 0);
            EXPECT_EQ(t.lost + t.doubled + t.broken, 0) << t.Say();
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(run.Err(), "podafila: «" + log.string() +
                                     "» está abierto por un proceso sin O_APPEND\n");
            EXPECT_EQ(text.find("PODAFILA"), std::string::npos) << "nothing written";
            EXPECT_EQ(text.rfind(atOpen, 0), 0u) << "the log as it was, and the writer's lines";
        }
    }
}

// Runs the program under strace and counts the reads of directory dir that gave entries
// (getdents64 on a descriptor of it).
int DirectoryReadsOf(const fs::path& dir, const std::vector<std::string>& args) {
    TempDir out({.tag = "podafila-getdents"});
    const std::string trace = out.Real("trace");
    pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> argv = {"strace",           "-f", "-y",  "-qq",       "-e",
                                         "trace=getdents64", "-o", trace, PODAFILA_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        // The leak checker of a sanitized build cannot run under a tracer.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execvp("strace", raw.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string text = ReadBytes(trace);
    const std::string on = "<" + dir.string() + ">";
    int reads = 0;
    for (size_t at = 0; (at = text.find("getdents64(", at)) != std::string::npos; ++at) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.rfind("= ");
        if (line.find(on) != std::string::npos && eq != std::string::npos &&
            std::atoi(line.c_str() + eq + 2) > 0)
            ++reads;
    }
    return reads;
}

// A run costs what its files cost, not what their directory holds: a wildcard reads its directory
// once, to list the matches, and a trim of one file reads it never.
TEST_F(RoutesTest, AWildcardReadsItsDirectoryOnceAndOneFileNever) {
    if (!StraceWorks()) GTEST_SKIP() << "no strace here";
    for (int i = 0; i < 3; ++i)
        WriteBytes(dir_ / ("app" + std::to_string(i) + ".log"), Lines(0, 999));
    EXPECT_EQ(DirectoryReadsOf(dir_, {"/A=" + (dir_ / "app*.log").string(), "/L=10"}), 1);
    EXPECT_EQ(DirectoryReadsOf(dir_, Args(dir_ / "app0.log", 5)), 0);
    EXPECT_EQ(BodyLines(ReadBytes(dir_ / "app2.log")), BodyLines("h\nh\n\n" + Lines(990, 999)));
}

TEST_F(RoutesTest, TheKernelsFilesAreRefusedBeforeAnythingIsRead) {
    if (!fs::exists("/proc/kmsg")) GTEST_SKIP() << "no /proc/kmsg";
    ChildRun run(dir_, Args("/proc/kmsg", 1));
    EXPECT_EQ(run.Wait(5000), 5) << "a read of the kernel's log would block";
    EXPECT_EQ(run.Err(), "Runtime error 005 at 0001:0124.\r\n"
                         "podafila: «/proc/kmsg»: es un archivo virtual del núcleo\n");
}

} // namespace
