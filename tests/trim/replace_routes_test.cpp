// The two ways the result takes the target's place, run as the real program against writers that
// go on while it trims: no line a writer appends is lost by the swap, a log held open is trimmed in
// place and keeps growing, a name that changes under the trim is left alone, and a kill in the
// middle of an in-place trim loses no kept byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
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

// A writer appending numbered lines "w N" to a file while a trim runs, the way daemons do.
class Writer {
public:
    enum class Kind {
        OpenAppendClose, // opens, appends one line and closes, again and again
        HeldAppending,   // keeps one descriptor opened with O_APPEND
        HeldPlain,       // keeps one descriptor opened for writing without O_APPEND
    };
    Writer(const fs::path& path, Kind kind, int first, int pauseUs = 0)
        : path_(path), kind_(kind), next_(first), pauseUs_(pauseUs) {
        if (kind_ != Kind::OpenAppendClose) {
            fd_ = open(path_.c_str(),
                       O_WRONLY | O_CLOEXEC | (kind_ == Kind::HeldAppending ? O_APPEND : 0));
            if (kind_ == Kind::HeldPlain) lseek(fd_, 0, SEEK_END);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Writer() {
        Stop();
        if (fd_ >= 0) close(fd_);
    }
    // Stops writing; returns the number of the first line not written.
    int Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return next_;
    }
    // Appends one more line through the writer's own descriptor (after Stop).
    void WriteOne() { WriteLine(); }

private:
    void WriteLine() {
        const std::string line = "w " + std::to_string(next_) + "\n";
        int fd = fd_;
        // Close-on-exec: the program started meanwhile must not inherit it as a writer of its own.
        if (kind_ == Kind::OpenAppendClose)
            fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++next_;
        if (kind_ == Kind::OpenAppendClose) close(fd);
    }
    void Run() {
        while (!stop_) {
            WriteLine();
            if (pauseUs_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_));
        }
    }
    fs::path path_;
    Kind kind_;
    std::atomic<int> next_;
    int pauseUs_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The numbers of "w N" lines; how often each occurs.
std::map<int, int> Numbers(const std::vector<std::string>& lines, bool& onlyNumbered) {
    std::map<int, int> seen;
    onlyNumbered = true;
    for (const std::string& l : lines) {
        if (l.rfind("w ", 0) != 0) {
            onlyNumbered = false;
            continue;
        }
        ++seen[std::stoi(l.substr(2))];
    }
    return seen;
}

// A descriptor opened with O_APPEND and held by another process, as a daemon holds its log: what
// sends a trim in place. (Held by the test itself, it would also be in every child the test forks
// until that child starts the program, where the waits for the program's descriptors would see it.)
class HeldAppend {
public:
    explicit HeldAppend(const fs::path& path) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 'n';
        if (read(ready[0], &c, 1) != 1) c = 'n';
        close(ready[0]);
        held_ = c == 'y';
    }
    ~HeldAppend() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HeldAppend(const HeldAppend&) = delete;
    HeldAppend& operator=(const HeldAppend&) = delete;
    bool Held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

RunOptions Slowed() {
    RunOptions o;
    o.slow = true;
    return o;
}

RunOptions Injecting(const std::string& what) {
    RunOptions o;
    o.inject = what;
    return o;
}

RunOptions As(uid_t uid) {
    RunOptions o;
    o.uid = uid;
    return o;
}

class RoutesTest : public ::testing::Test {
protected:
    std::vector<std::string> Args(const fs::path& file, int keep) const {
        return {"/A=" + file.string(), "/L=" + std::to_string(keep)};
    }
    TempDir tmp_{{.tag = "podafila-routes"}};
    fs::path dir_ = tmp_.Path();
};

// Open-append-close writers as fast as they can, with the flush and the swap slowed so that lines
// keep arriving around them: every number written is in the result exactly once.
TEST_F(RoutesTest, NoLineOfAWriterThatOpensAppendsAndClosesIsLost) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const char* delays[] = {"", "fsync:delay_enter=30000 renameat2:delay_enter=20000"};
    std::vector<fs::path> places = {dir_};
    TempDir disk({.tag = "podafila-routes", .base = "/var/tmp"});
    if (!disk.Path().empty()) places.push_back(disk.Path());
    int runs = 0;
    for (const fs::path& place : places) {
        for (const char* delay : delays) {
            for (int round = 0; round < 6; ++round, ++runs) {
                SCOPED_TRACE(place.string() + " " + delay + " round " + std::to_string(round));
                const fs::path log = place / "app.log";
                WriteBytes(log, Lines(0, 19999));
                struct stat before;
                ASSERT_EQ(stat(log.c_str(), &before), 0);
                Writer writer(log, Writer::Kind::OpenAppendClose, 20000);
                ChildRun run(place, Args(log, 1000), Injecting(delay));
                ASSERT_EQ(run.Wait(), 0) << run.Err();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int end = writer.Stop();
                bool onlyNumbered = false;
                const std::map<int, int> seen = Numbers(BodyLines(ReadBytes(log)), onlyNumbered);
                ASSERT_FALSE(seen.empty());
                EXPECT_TRUE(onlyNumbered);
                const int first = seen.begin()->first;
                // The count takes in lines appended while it runs: at least 20000 lines counted.
                EXPECT_GE(first, 19000);
                int missing = 0, twice = 0;
                for (int n = first; n < end; ++n) {
                    auto it = seen.find(n);
                    if (it == seen.end())
                        ++missing;
                    else if (it->second > 1)
                        ++twice;
                }
                struct stat after;
                ASSERT_EQ(stat(log.c_str(), &after), 0);
                EXPECT_EQ(missing, 0) << "of " << end - first << " lines from " << first
                                      << (after.st_ino == before.st_ino ? " in place" : "");
                EXPECT_EQ(twice, 0);
                EXPECT_EQ(seen.rbegin()->first, end - 1);
            }
        }
    }
    EXPECT_GE(runs, 12);
}

// A daemon's log: one descriptor opened with O_APPEND for good. The trim works in place, the file
// keeps its inode, and the writer's later lines keep arriving in it.
TEST_F(RoutesTest, ALogHeldOpenForAppendingIsTrimmedInPlaceAndKeepsGrowing) {
    const fs::path log = dir_ / "daemon.log";
    int lostMost = 0, lostRuns = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        WriteBytes(log, Lines(0, 49999));
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        Writer writer(log, Writer::Kind::HeldAppending, 50000, round % 2 ? 0 : 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ChildRun run(dir_, Args(log, 5000));
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int end = writer.Stop();
        writer.WriteOne(); // the writer's next line lands in the named file, at its new end
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        const std::string text = ReadBytes(log);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_EQ(text.rfind("≡ PODAFILA 1994 Versión 1.0 [Morva-2]\n", 0), 0u);
        bool onlyNumbered = false;
        const std::map<int, int> seen = Numbers(BodyLines(text), onlyNumbered);
        EXPECT_TRUE(onlyNumbered);
        ASSERT_FALSE(seen.empty());
        EXPECT_GE(seen.begin()->first, 45000) << "at most the last 5000 counted lines";
        EXPECT_EQ(seen.rbegin()->first, end) << "the line written after the trim";
        // Only lines a writer appends in the last instant before the file is cut may go; count
        // them.
        int missing = 0;
        for (int n = seen.begin()->first; n <= end; ++n)
            if (!seen.count(n)) ++missing;
        for (const auto& [n, times] : seen)
            EXPECT_EQ(times, 1) << n;
        lostMost = std::max(lostMost, missing);
        lostRuns += missing > 0;
    }
    std::printf("in place under a writer: at most %d lines lost in a run, %d of 8 runs lost any\n",
                lostMost, lostRuns);
}

TEST_F(RoutesTest, AWriterWithoutAppendGetsTheTrimRefused) {
    const fs::path log = dir_ / "plain.log";
    WriteBytes(log, Lines(0, 99));
    Writer writer(log, Writer::Kind::HeldPlain, 100, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int written = writer.Stop();
    const std::string before = ReadBytes(log);
    ChildRun run(dir_, Args(log, 10));
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(run.Err(),
              "podafila: «" + log.string() + "» está abierto por un proceso sin O_APPEND\n");
    EXPECT_EQ(ReadBytes(log), before);
    EXPECT_GE(written, 100);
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
        // (as root, or for another user's file, a second name is refused instead)
        {"two hard links of the user's own file", kNobody, kNobody, kNobody, true, false},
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
        EXPECT_FALSE(fs::exists(place / "PODAFILA.TMP"));
    }
}

// In place (a held O_APPEND descriptor chooses it): a text that drops fewer bytes than the header
// takes is left as it is; a DOS text whose lone CRs gain their LF needs the room its dropped part
// gives.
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
        {"lone CRs that fit", longDrop + "\r" + "a\rb\rc\r", 3, 0, "a\r\nb\r\nc\r\n", ""},
        {"lone CRs that do not fit", longDrop + "\r" + std::string(150, '\r'), 150, 1, "",
         "podafila: No hay lugar para recortar «NAME» en su sitio\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = dir_ / "app.log";
        WriteBytes(log, c.text);
        const HeldAppend daemon(log);
        ASSERT_TRUE(daemon.Held());
        ChildRun run(dir_, Args(log, c.keep));
        EXPECT_EQ(run.Wait(), c.exitCode) << run.Err();
        std::string err = c.err;
        if (size_t at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, log.string());
        EXPECT_EQ(run.Err(), err);
        const std::string now = ReadBytes(log);
        if (c.result.empty()) {
            EXPECT_EQ(now, c.text);
        } else {
            ASSERT_GE(now.size(), c.result.size());
            EXPECT_EQ(now.substr(now.size() - c.result.size()), c.result);
            EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 3 + c.keep);
        }
    }
}

// A kill at any moment of an in-place trim: the file holds every kept byte in order, with one seam
// where a stretch of them appears twice; lines shorter than the dropped part stay whole once.
TEST_F(RoutesTest, AKillAtAnyMomentOfAnInPlaceTrimKeepsEveryKeptByte) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    std::mt19937 rng(3);
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "w " + std::to_string(i) + std::string(rng() % 300, 'x') + "\n";
    const fs::path log = dir_ / "app.log";
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        WriteBytes(log, text);
        const HeldAppend daemon(log);
        ASSERT_TRUE(daemon.Held());
        ChildRun run(dir_, Args(log, 2000), Injecting("pwrite64:delay_exit=2000"));
        ASSERT_TRUE(WaitForWriteOpen(run, log)) << run.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        kill(run.ProgramPid(), SIGKILL);
        run.Wait();
        const std::string now = ReadBytes(log);
        if (now == text) continue; // killed before the first write
        // The kept part: the last 2000 lines.
        size_t keptAt = 0;
        for (int i = 0; i < 1000; ++i)
            keptAt = text.find('\n', keptAt) + 1;
        const std::string kept = text.substr(keptAt);
        const size_t header = now.find("\n\n") + 2; // the header ends with its empty line
        ASSERT_NE(header, std::string::npos + 2);
        const std::string rest = now.substr(header);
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

// Two runs on one file at once: the second is refused while the first rewrites it in place.
TEST_F(RoutesTest, ASecondRunOnAFileBeingTrimmedInPlaceIsRefused) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path log = dir_ / "app.log";
    WriteBytes(log, Lines(0, 99999));
    const HeldAppend daemon(log);
    ASSERT_TRUE(daemon.Held());
    ChildRun first(dir_, Args(log, 10), Slowed());
    ASSERT_TRUE(WaitForWriteOpen(first, log, 30000)) << first.Err();
    ChildRun second(dir_, Args(log, 5));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Err(), "podafila: El archivo «" + log.string() +
                                "» ya está siendo recortado por otro proceso\n");
    EXPECT_EQ(first.Wait(60000), 0) << first.Err();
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
            EXPECT_EQ(ReadBytes(dir_ / "app.log.1"), Lines(0, 99999));
        }
        EXPECT_FALSE(fs::exists(dir_ / "PODAFILA.TMP"));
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

TEST_F(RoutesTest, TheKernelsFilesAreRefusedBeforeAnythingIsRead) {
    if (!fs::exists("/proc/kmsg")) GTEST_SKIP() << "no /proc/kmsg";
    ChildRun run(dir_, Args("/proc/kmsg", 1));
    EXPECT_EQ(run.Wait(5000), 5) << "a read of the kernel's log would block";
    EXPECT_EQ(run.Err(), "Runtime error 005 at 0001:0124.\r\n"
                         "podafila: «/proc/kmsg»: es un archivo virtual del núcleo\n");
}

} // namespace
