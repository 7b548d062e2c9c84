// The real program run with no terminal while things go wrong around it: a disk that fills up,
// signals in the middle of a trim, a second run in the same directory, a temporary name that is a
// link or another user's file, a planted link, lines appended during the trim. Each must leave the
// target as it was (or complete, with nothing lost) and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/cp437.h"
#include "platform/system/worker_threads.h"
#include "tests/support/child_run.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string Numbered(int from, int to) {
    return NumberedText(from, to, "\r\n");
}

// The text behind the three header lines.
std::string AfterHeader(const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        at = text.find("\r\n", at);
        if (at != std::string::npos) at += 2;
    }
    return at == std::string::npos ? "" : text.substr(at);
}

// Waits until the program runs more than one thread: its count has gone to worker threads.
bool WaitForWorkers(const ChildRun& run, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::error_code ignored;
    const fs::path program = fs::canonical(PODAFILA_BIN, ignored);
    for (;;) {
        const std::string proc = "/proc/" + std::to_string(run.ProgramPid());
        // Until it runs the program, the child is a copy of the test (or of strace), whose own
        // threads (a sanitizer's) are no workers.
        if (fs::read_symlink(proc + "/exe", ignored) != program) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const fs::path tasks = proc + "/task";
        int threads = 0;
        for (fs::directory_iterator it(tasks, ignored), last; !ignored && it != last;
             it.increment(ignored))
            ++threads;
        if (threads > 1) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const std::string kCreateError = "podafila: Problemas queriendo crear «PODAFILA.TMP»\n";

class TrimFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.Path().empty());
        dir_ = tmp_.Path();
    }
    // The directory itself goes with tmp_, after this.
    void TearDown() override {
        umount2((dir_ / "disk").c_str(), MNT_DETACH); // the small disk, when a test mounted it
    }
    // The switches for a trim of a file in the directory.
    std::vector<std::string> Args(const std::string& name, int keep) const {
        return {"/A=" + (dir_ / name).string(), "/L=" + std::to_string(keep)};
    }
    // A temporary file of the program's left in the directory: the DOS program's name, or a
    // run's.
    bool TempLeft() const { return TemporaryLeftIn(dir_); }
    TempDir tmp_{{.tag = "podafila-faults"}};
    fs::path dir_;
};

TEST_F(TrimFaults, AWriteThatFailsPartWayStopsWithError101AndKeepsTheTarget) {
    const std::string content = Numbered(1, 20000); // about 250 KB
    WriteBytes(dir_ / "app.log", content);
    RunOptions options;
    options.fileSizeLimit = 64 * 1024;
    ChildRun run(dir_, Args("app.log", 19000), options);
    EXPECT_EQ(run.Wait(), 101) << run.Out() << run.Err();
    const std::string err = run.Err();
    EXPECT_EQ(err.rfind("Runtime error 101 at ", 0), 0u) << err;
    EXPECT_EQ(err.substr(std::string("Runtime error 101 at 0001:0000.\r\n").size()),
              "podafila: «" + (dir_ / "app.log").string() + "»: archivo demasiado grande\n");
    EXPECT_EQ(run.Out(), "");
    EXPECT_TRUE(SameBytes(ReadBytes(dir_ / "app.log"), content));
    EXPECT_FALSE(TempLeft());
}

TEST_F(TrimFaults, AFailedFlushOrReplaceStopsWithItsErrorAndKeepsTheTarget) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot inject failures here";
    struct Case {
        const char* inject;
        int code;
        std::string out;
        std::string err;
        const char* what;
    };
    const Case cases[] = {
        {"fsync:error=EIO:when=1", 154, "",
         "Runtime error 154 at 0001:04A6.\r\npodafila: «NAME»: error de entrada/salida\n",
         "the flush of the temporary file fails: never taken as done"},
        {"fchmod:error=EPERM:when=2", 5, "",
         "Runtime error 005 at 0001:04CA.\r\npodafila: «NAME»: operación no permitida\n",
         "the target's mode cannot be given to the temporary file"},
        {"rename,renameat,renameat2:error=EACCES", 5, "",
         "Runtime error 005 at 0001:04DC.\r\npodafila: «NAME»: permiso denegado\n",
         "the exchange with the target fails"},
        {"fchmod:error=EPERM:when=1", 1, "", kCreateError,
         "the new temporary file cannot be made private: the create error box, and it is removed"},
    };
    const std::string before = Numbered(1, 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir_ / "app.log", before);
        ChildRun run(dir_, Args("app.log", 10), {.inject = c.inject});
        EXPECT_EQ(run.Wait(), c.code) << run.Out() << run.Err();
        EXPECT_EQ(run.Out(), c.out);
        std::string err = c.err;
        if (size_t at = err.find("NAME"); at != std::string::npos)
            err.replace(at, 4, (dir_ / "app.log").string());
        EXPECT_EQ(run.Err(), err);
        EXPECT_EQ(ReadBytes(dir_ / "app.log"), before);
        EXPECT_FALSE(TempLeft());
    }
}

TEST_F(TrimFaults, ASmallDiskIsReportedBeforeOrStopsTheTrimWhenItFills) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a filesystem here";
    struct Case {
        const char* what;
        std::string content;
        int keep;
        int exitCode;
        std::string errStart; // standard error starts so
        size_t lines;         // and holds so many lines
    };
    const Case cases[] = {
        // 43 KB on a disk of 64 KB: less room left than the file takes, and than its kept part.
        {"too little room", Numbered(1, 4000), 3999, 1,
         "podafila: No hay espacio suficiente en el disco para realizar el proceso\n", 1},
        // The same file, a kept part of 11 KB: the room counted is what the new file takes.
        {"room for the kept part", Numbered(1, 4000), 1000, 0, "", 0},
        // 30000 lone CRs pass the test but grow to 60000 bytes as CR LF line ends; the second line
        // says why.
        {"the disk fills while copying", std::string(30000, '\r'), 29999, 101,
         "Runtime error 101 at ", 2},
    };
    for (const Case& c : cases) {
        WriteBytes(disk / "app.log", c.content);
        ChildRun run(disk, {"/A=" + (disk / "app.log").string(), "/L=" + std::to_string(c.keep)});
        EXPECT_EQ(run.Wait(), c.exitCode) << c.what << run.Out() << run.Err();
        const std::string err = run.Err();
        EXPECT_EQ(run.Out(), "") << c.what;
        EXPECT_EQ(err.substr(0, c.errStart.size()), c.errStart) << c.what;
        EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), c.lines)
            << c.what << ": " << err;
        if (c.lines == 2) {
            EXPECT_EQ(err.substr(err.find('\n') + 1), "podafila: «" + (disk / "app.log").string() +
                                                          "»: no hay espacio en el dispositivo\n");
        }
        if (c.exitCode == 0)
            EXPECT_EQ(AfterHeader(ReadBytes(disk / "app.log")), Numbered(3001, 4000)) << c.what;
        else
            EXPECT_EQ(ReadBytes(disk / "app.log"), c.content) << c.what;
        EXPECT_FALSE(TemporaryLeftIn(disk)) << c.what;
        fs::remove(disk / "app.log");
    }

    // A 5 GiB file against 64 KB free, sparse but for its last lines: its kept part, hole and all,
    // takes a block or two, and the new file keeps the hole. Sizes stay 64-bit numbers all through
    // (cut to 32 bits, 5 GiB + 1 KiB would read as 1 KiB).
    const int64_t hugeSize = (5LL << 30) + 1024;
    WriteBytes(disk / "huge.log", "");
    fs::resize_file(disk / "huge.log", static_cast<uintmax_t>(hugeSize));
    AppendBytes(disk / "huge.log", "last\r\nlines\r\n");
    ChildRun run(disk, {"/A=" + (disk / "huge.log").string(), "/L=2"});
    EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
    EXPECT_EQ(run.Err(), "");
    struct stat st;
    ASSERT_EQ(stat((disk / "huge.log").c_str(), &st), 0);
    std::string head(256, '\0');
    const int fd = open((disk / "huge.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    std::string tail(13, '\0');
    ASSERT_EQ(pread(fd, tail.data(), tail.size(), st.st_size - 13), 13);
    close(fd);
    const size_t header = head.find("\r\n\r\n") + 4;
    EXPECT_EQ(head.rfind(Cp437("≡ PODAFILA"), 0), 0u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(header) + hugeSize + 13);
    EXPECT_EQ(tail, "last\r\nlines\r\n");
    EXPECT_LT(st.st_blocks * 512, 64 * 1024) << "the hole stays a hole";
    EXPECT_FALSE(TemporaryLeftIn(disk));
}

// A small ext4 disk made as root from an image in the test's directory, mounted at dir/disk:
// false (with the reason) where mkfs.ext4 or loop devices are missing.
bool MountExt4(const fs::path& dir, const std::string& options, int sizeMb, std::string& why) {
    if (geteuid() != 0) {
        why = "needs root to mount a file system";
        return false;
    }
    const fs::path image = dir / "disk.img";
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const std::string make = "truncate -s " + std::to_string(sizeMb) + "M " + image.string() +
                             " && mkfs.ext4 -q -F " + options + " " + image.string() +
                             " >/dev/null 2>&1 && mount -o loop " + image.string() + " " +
                             disk.string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        why = "no ext4 image could be made and mounted here (mkfs.ext4, loop devices)";
        return false;
    }
    return true;
}

// Fills the disk but for about keep bytes.
void FillAllBut(const fs::path& disk, int64_t keep) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs(disk.c_str(), &vfs), 0);
    const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, free - keep), 0);
    close(fd);
}

// A nearly full disk is when a log most needs trimming: where the new file would not fit, a Unix
// log that the kernel can collapse is trimmed in place. With ext4's clusters larger than its
// blocks the collapse is refused and the kept part is moved instead. A DOS log still gets the box;
// a file system that reports no size (ramfs) is never short of room. What counts is the new file:
// a kept part that fits where the whole log would not goes through a new file all the same.
TEST_F(TrimFaults, WithoutRoomForANewFileALogThatCanBeCollapsedIsTrimmedInPlace) {
    struct Case {
        const char* what;
        std::string mkfs;
        bool dos;
        int keep;
        int exitCode;
        bool inPlace;
    };
    const Case cases[] = {
        {"ext4", "-b 4096", false, 400000, 0, true},
        {"ext4 with 64 KiB clusters", "-b 4096 -O bigalloc -C 65536", false, 400000, 0, true},
        {"a DOS log on ext4", "-b 4096", true, 400000, 1, false},
        {"a DOS log on ext4, a kept part that fits", "-b 4096", true, 1000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        if (!MountExt4(dir_, c.mkfs, 64, why)) GTEST_SKIP() << why;
        const fs::path disk = dir_ / "disk";
        std::string text;
        for (int i = 1; i <= 800000 && text.size() < (20 << 20); ++i)
            text += "line " + std::to_string(i) + (c.dos ? "\r\n" : "\n");
        WriteBytes(disk / "app.log", text);
        FillAllBut(disk, 4 << 20);
        struct stat before;
        ASSERT_EQ(stat((disk / "app.log").c_str(), &before), 0);
        ChildRun run(disk, {"/A=" + (disk / "app.log").string(), "/L=" + std::to_string(c.keep)});
        EXPECT_EQ(run.Wait(), c.exitCode) << run.Err();
        const std::string now = ReadBytes(disk / "app.log");
        if (c.exitCode == 0) {
            EXPECT_EQ(run.Err(), "");
            struct stat after;
            ASSERT_EQ(stat((disk / "app.log").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
            size_t kept = text.size();
            for (int n = 0; n <= c.keep; ++n)
                kept = text.rfind('\n', kept - 1);
            const std::string keptLines = text.substr(kept + 1);
            ASSERT_GT(now.size(), keptLines.size());
            EXPECT_TRUE(now.compare(now.size() - keptLines.size(), keptLines.size(), keptLines) ==
                        0);
            EXPECT_LT(now.size(), keptLines.size() + 4200);
        } else {
            EXPECT_EQ(run.Err(),
                      "podafila: No hay espacio suficiente en el disco para realizar el proceso\n");
            EXPECT_TRUE(now == text);
        }
        umount2(disk.c_str(), MNT_DETACH);
        fs::remove(dir_ / "disk.img");
    }

    // ramfs reports no size at all: room is no question there.
    const fs::path ram = dir_ / "disk";
    fs::create_directories(ram);
    if (mount("ramfs", ram.c_str(), "ramfs", 0, nullptr) == 0) {
        WriteBytes(ram / "app.log", Numbered(1, 50));
        ChildRun run(ram, {"/A=" + (ram / "app.log").string(), "/L=10"});
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(AfterHeader(ReadBytes(ram / "app.log")), Numbered(41, 50));
        umount2(ram.c_str(), MNT_DETACH);
    }
}

// A log grown sparse during the trim (truncate -s +64M, by its owner or by someone out to fill the
// disk through a root run): the hole is carried as a hole, not as blocks of zeros; and growth that
// the disk could not hold abandons the trim instead of filling the disk.
TEST_F(TrimFaults, GrowthKeepsItsHolesAndGrowthTheDiskCannotHoldAbandonsTheTrim) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const std::string content = Numbered(1, 100000);
    const std::string after = "after the hole\r\n";
    WriteBytes(dir_ / "app.log", content);
    RunOptions slowed;
    slowed.slow = true;
    {
        ChildRun run(dir_, Args("app.log", 10), slowed);
        ASSERT_TRUE(WaitForNewFile(run, dir_)) << run.Err();
        fs::resize_file(dir_ / "app.log", content.size() + (64 << 20));
        AppendBytes(dir_ / "app.log", after);
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        const std::string now = AfterHeader(ReadBytes(dir_ / "app.log"));
        EXPECT_TRUE(now == Numbered(99991, 100000) + std::string(64 << 20, '\0') + after);
        struct stat st;
        ASSERT_EQ(stat((dir_ / "app.log").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the hole takes no room";
    }

    std::string why;
    if (!MountExt4(dir_, "-b 4096", 64, why)) GTEST_SKIP() << why;
    const fs::path disk = dir_ / "disk";
    WriteBytes(disk / "app.log", content);
    FillAllBut(disk, 8 << 20);
    // 6 MiB of lines, more than the kept part, and more than the room left beside the copy: made
    // beforehand, so that they are appended while the copy is still going on.
    std::string grown;
    for (int i = 0; grown.size() < (6 << 20); ++i)
        grown += "grown " + std::to_string(i) + "\r\n";
    ChildRun run(disk, {"/A=" + (disk / "app.log").string(), "/L=10"}, slowed);
    ASSERT_TRUE(WaitForNewFile(run, disk)) << run.Err();
    AppendBytes(disk / "app.log", grown);
    EXPECT_EQ(run.Wait(60000), 1) << run.Err();
    EXPECT_EQ(run.Err(), "podafila: El archivo «" + (disk / "app.log").string() +
                             "» cambió durante el proceso\n");
    EXPECT_TRUE(ReadBytes(disk / "app.log") == content + grown);
    EXPECT_FALSE(TemporaryLeftIn(disk));
}

TEST_F(TrimFaults, EverySignalThatEndsTheRunKeepsTheTargetAndLeavesNoTemporaryFile) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    struct Case {
        int signal;
        const char* name;
        bool stop; // a stop: its line on standard error and 255; otherwise the run ends as the
                   // signal's own
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", true},
        {SIGINT, "SIGINT", true},
        {SIGHUP, "SIGHUP", true},
        {SIGQUIT, "SIGQUIT", false},
        {SIGUSR1, "SIGUSR1", false},
        {SIGUSR2, "SIGUSR2", false},
        {SIGALRM, "SIGALRM", false},
        {SIGXCPU, "SIGXCPU", false}, // a CPU time limit
        {SIGVTALRM, "SIGVTALRM", false},
        {SIGPROF, "SIGPROF", false},
        {SIGRTMIN + 1, "SIGRTMIN+1", false},
    };
    const std::string content = Numbered(1, 200000); // several blocks to read and write
    RunOptions options;
    options.slow = true;
    // A slowed run mostly waits: the runs go side by side, each in a directory of its own.
    std::vector<std::unique_ptr<ChildRun>> runs;
    for (const Case& c : cases) {
        const fs::path dir = dir_ / c.name;
        fs::create_directory(dir);
        WriteBytes(dir / "app.log", content);
        const std::vector<std::string> args = {"/A=" + (dir / "app.log").string(), "/L=100000"};
        runs.push_back(std::make_unique<ChildRun>(dir, args, options));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        ChildRun& run = *runs[i];
        // Its first bytes written: the run has taken the new file as its own and is copying.
        ASSERT_TRUE(WaitForNewFile(run, dir_ / c.name, 1)) << c.name << run.Err();
        kill(run.ProgramPid(), c.signal);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        ChildRun& run = *runs[i];
        EXPECT_EQ(run.Wait(), c.stop ? 255 : 128 + c.signal) << c.name << run.Out() << run.Err();
        EXPECT_EQ(run.Out(), "") << c.name;
        if (c.stop) {
            EXPECT_EQ(run.Err(), std::string("podafila: detenido por la señal ") + c.name + "; «" +
                                     (dir_ / c.name / "app.log").string() +
                                     "» quedó como estaba\n");
        }
        EXPECT_TRUE(SameBytes(ReadBytes(dir_ / c.name / "app.log"), content)) << c.name;
        EXPECT_FALSE(TemporaryLeftIn(dir_ / c.name)) << c.name;
    }
}

// A stop signal at each moment around the steps that must not stop half-way, on each route: one
// that comes before them ends the run with the file as it was; one that comes inside them, or as
// they end, waits until the file is whole, and the run then ends as a stop. Either way 255.
TEST_F(TrimFaults, AStopSignalAroundTheSwapOrTheRewriteLeavesTheFileAsItWasOrWhole) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const fs::path disk = fs::path(PODAFILA_BIN).parent_path().parent_path();
    TempDir onDisk({.tag = "podafila-faults", .base = disk.string()});
    ASSERT_FALSE(onDisk.Path().empty());
    const fs::path log = fs::path(onDisk.Path()) / "app.log";
    enum class Moment { BeforeTheHold, Inside, AtTheRelease };
    struct Case {
        const char* what;
        bool dos;  // a DOS text is moved in place, a Unix one collapsed
        bool held; // a writer holds the log: the trim goes in place
        Moment moment;
        std::string inject, only;
        long call; // where the run waits when the signal comes
    };
    const std::string kRelease = "rt_sigpending:delay_enter=300000";
    std::vector<Case> cases = {
        {"rename, before", false, false, Moment::BeforeTheHold, "fsync:delay_enter=300000:when=1",
         "", SYS_fsync},
        {"rename, inside", false, false, Moment::Inside, "renameat2:delay_enter=300000", "",
         SYS_renameat2},
        {"rename, at the release", false, false, Moment::AtTheRelease, kRelease, "",
         SYS_rt_sigpending},
        // A Unix log whose collapse the kernel refuses: flushed as for the collapse, then moved.
        {"move, before", false, true, Moment::BeforeTheHold,
         "fdatasync:delay_enter=300000:when=1 fallocate:error=EINVAL", "", SYS_fdatasync},
        {"move, inside", true, true, Moment::Inside, "ftruncate:delay_enter=300000", "",
         SYS_ftruncate},
        {"move, at the release", true, true, Moment::AtTheRelease, kRelease, "", SYS_rt_sigpending},
        {"collapse, before", false, true, Moment::BeforeTheHold,
         "fdatasync:delay_enter=300000:when=1", "", SYS_fdatasync},
        {"collapse, inside", false, true, Moment::Inside, "fallocate:delay_enter=300000", "",
         SYS_fallocate},
        {"collapse, at the release", false, true, Moment::AtTheRelease, kRelease, "",
         SYS_rt_sigpending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* end = c.dos ? "\r\n" : "\n";
        std::string text;
        for (int i = 1; i <= 20000; ++i)
            text += "line " + std::to_string(i) + end;
        WriteBytes(log, text);
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        int held = c.held ? open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        RunOptions options;
        options.inject = c.inject;
        options.injectOn = c.only;
        // More kept than dropped: the move writes over the file from its first block copied.
        ChildRun run(onDisk.Path(), {"/A=" + log.string(), "/L=15000"}, options);
        ASSERT_TRUE(WaitForCall(run, c.call)) << run.Err();
        kill(run.ProgramPid(), SIGTERM);
        EXPECT_EQ(run.Wait(), 255) << run.Err();
        EXPECT_EQ(run.Out(), "");
        EXPECT_EQ(run.Err(), "podafila: detenido por la señal SIGTERM; «" + log.string() +
                                 (c.moment == Moment::BeforeTheHold ? "» quedó como estaba\n"
                                                                    : "» quedó recortado\n"));
        if (held >= 0) close(held);
        const std::string now = ReadBytes(log);
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        if (c.moment == Moment::BeforeTheHold) {
            EXPECT_TRUE(now == text) << "the file as it was";
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else {
            // Trimmed and whole: the kept lines behind a header.
            const std::string kept = text.substr(text.find("line 5001" + std::string(end)));
            ASSERT_GT(now.size(), kept.size());
            EXPECT_TRUE(now.compare(now.size() - kept.size(), kept.size(), kept) == 0);
            EXPECT_NE(now.find("PODAFILA 1994"), std::string::npos);
            EXPECT_LT(now.size(), kept.size() + 4200) << "the header, and nothing else, in front";
        }
        EXPECT_FALSE(TemporaryLeftIn(onDisk.Path()));
    }
}

// A failure in the middle of a rewrite in place, at each step of each route (the move on disk and
// in RAM): the file is as it was, trimmed whole, or in the state the line after the runtime error
// names. The collapse puts
// back the bytes under its header when the header or the first slice fails; after some slices the
// header and every kept line stand whole with dropped lines in front. The move is never cut short
// after a failed write or read (the cut would lose kept lines not moved yet), a failed cut is
// tried again once every byte is in its place, and what it cannot finish is named from the line
// on which the file goes on as it was. A failed flush of the rewritten file is a failure.
TEST_F(TrimFaults, AFaultInTheMiddleOfARewriteInPlaceLeavesTheFileAsItWasWholeOrAsTheLineSays) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot fail the calls here";
    const fs::path disk = fs::path(PODAFILA_BIN).parent_path().parent_path();
    TempDir onDisk({.tag = "podafila-faults", .base = disk.string()});
    ASSERT_FALSE(onDisk.Path().empty());
    // The move of a DOS text on disk, and of a Unix one in RAM (where no file is collapsed).
    struct Place {
        const char* what;
        fs::path dir;
        bool dos;
    };
    std::vector<Place> moves = {{"on disk", onDisk.Path(), true}};
    std::unique_ptr<TempDir> ram;
    if (fs::is_directory("/dev/shm")) {
        ram =
            std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-faults", .base = "/dev/shm"});
        if (!ram->Path().empty()) moves.push_back({"in RAM", ram->Path(), false});
    }
    // What the file holds afterwards.
    enum class Left {
        AsItWas,
        Trimmed,       // the header and the kept lines
        OldLinesFirst, // the header and the kept lines, dropped lines in front (the collapse)
        FromLine,      // from the named line on, the file as it was there (the move)
    };
    enum class Route { Collapse, Move, Rename };
    struct Case {
        const char* what;
        Route route;
        std::string inject;
        int code;
        std::string site; // of the runtime error; "" for none
        Left left;
    };
    const Case cases[] = {
        {"collapse, the header's write fails", Route::Collapse, "mmap:error=EIO:when=1", 154,
         "0001:0302", Left::AsItWas},
        {"collapse, the first slice fails", Route::Collapse, "fallocate:error=EIO:when=1", 154,
         "0001:0540", Left::AsItWas},
        {"collapse, a later slice fails", Route::Collapse, "fallocate:error=EIO:when=2", 154,
         "0001:0540", Left::OldLinesFirst},
        {"collapse, the flush of the whole file fails", Route::Collapse,
         "fdatasync:error=EIO:when=2", 154, "0001:0580", Left::Trimmed},
        {"move, its first write fails", Route::Move, "mmap:error=EIO:when=1", 154, "0001:03D4",
         Left::AsItWas},
        {"move, its second write fails", Route::Move, "mmap:error=EIO:when=2", 154, "0001:03D4",
         Left::FromLine},
        {"move, its last write fails", Route::Move, "mmap:error=EIO:when=4", 154, "0001:0540",
         Left::FromLine},
        {"move, a read after its first write fails", Route::Move, "pread64:error=EIO:when=12", 154,
         "0001:03D4", Left::FromLine},
        {"move, the cut fails once", Route::Move, "ftruncate:error=EIO:when=1", 0, "",
         Left::Trimmed},
        {"move, the cut keeps failing", Route::Move, "ftruncate:error=EIO", 154, "0001:0560",
         Left::FromLine},
        {"move, the flush of the whole file fails", Route::Move, "fdatasync:error=EIO:when=1", 154,
         "0001:0580", Left::Trimmed},
        {"rename, the flush after the swap fails", Route::Rename, "fsync:error=EIO:when=2", 0, "",
         Left::Trimmed},
    };
    std::vector<std::pair<const Case*, Place>> runs;
    for (const Case& c : cases) {
        if (c.route == Route::Move)
            for (const Place& place : moves)
                runs.push_back({&c, place});
        else
            runs.push_back({&c, moves[0]});
    }
    for (const auto& [row, place] : runs) {
        const Case& c = *row;
        SCOPED_TRACE(std::string(c.what) + ", " + place.what);
        const fs::path log = place.dir / "app.log";
        const std::string name = log.string();
        // The collapse of a later slice needs more than one slice in front: a hole of 129 MiB
        // among the dropped lines, which takes no room.
        const bool sparse = c.left == Left::OldLinesFirst;
        const char* end = c.route == Route::Move && place.dos ? "\r\n" : "\n";
        std::string head, text;
        for (int i = 1; i <= 20000; ++i)
            (i <= 5000 ? head : text) += "line " + std::to_string(i) + end;
        const std::string kept = text.substr(text.find("line 5001" + std::string(end)));
        std::string original = head + text;
        fs::remove(log);
        if (sparse) {
            WriteBytes(log, head);
            fs::resize_file(log, head.size() + (129 << 20));
            AppendBytes(log, std::string(end) + text);
            original = head + std::string(129 << 20, '\0') + end + text;
        } else {
            WriteBytes(log, original);
        }
        int held =
            c.route != Route::Rename ? open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        RunOptions options;
        options.inject = c.inject;
        options.injectOn = c.route == Route::Rename ? "" : name;
        ChildRun run(place.dir, {"/A=" + name, "/L=15000"}, options);
        EXPECT_EQ(run.Wait(60000), c.code) << run.Err();
        if (held >= 0) close(held);
        const std::string now = ReadBytes(log);
        const std::string err = run.Err();
        std::string expected;
        if (!c.site.empty())
            expected = "Runtime error 154 at " + c.site + ".\r\npodafila: «" + name +
                       "»: error de entrada/salida\n";
        if (c.route == Route::Rename && c.code == 0)
            expected = "podafila: «" + name +
                       "» quedó recortado, pero falló un paso posterior (error 154)\n";
        const size_t title = now.find("PODAFILA 1994");
        switch (c.left) {
        case Left::AsItWas:
            EXPECT_EQ(err, expected);
            EXPECT_TRUE(now == original) << "the file as it was";
            break;
        case Left::Trimmed:
            EXPECT_EQ(err, expected);
            ASSERT_NE(title, std::string::npos);
            EXPECT_LE(title, 4u);
            ASSERT_GT(now.size(), kept.size());
            EXPECT_TRUE(now.compare(now.size() - kept.size(), kept.size(), kept) == 0);
            EXPECT_LT(now.size(), kept.size() + 4200) << "the header, and nothing else, in front";
            break;
        case Left::OldLinesFirst: {
            EXPECT_EQ(err, expected + "podafila: «" + name +
                               "» quedó con líneas viejas delante de la cabecera\n");
            // The first slice removed 64 MiB; what follows of the dropped part ends at a line
            // end, and the header starts a line of its own.
            ASSERT_NE(title, std::string::npos);
            const size_t header = now.rfind('\n', title) + 1;
            ASSERT_GT(header, 0u);
            EXPECT_TRUE(now.compare(0, header - 1, original, 64 << 20, header - 1) == 0 &&
                        now[header - 1] == '\n')
                << "dropped lines in front, ended by a line end";
            EXPECT_TRUE(now.compare(now.size() - kept.size(), kept.size(), kept) == 0);
            EXPECT_LT(now.size() - header, kept.size() + 4200);
            break;
        }
        case Left::FromLine: {
            const std::string say =
                "podafila: «" + name + "» quedó con un tramo de líneas dos veces: desde la línea ";
            ASSERT_EQ(err.rfind(expected + say, 0), 0u) << err;
            const std::string number = err.substr(expected.size() + say.size());
            std::string digits;
            for (char ch : number.substr(0, number.find(' ')))
                if (ch != '.') digits += ch;
            EXPECT_EQ(number.substr(number.find(' ')), " sigue como estaba antes\n");
            const long line = std::atol(digits.c_str());
            ASSERT_GT(line, 3);
            // Every kept byte, in order: the trimmed text up to somewhere in the named line, and
            // from there on the file as it was at those offsets.
            ASSERT_LE(title, 4u) << "the header starts the file";
            size_t lineStart = 0;
            for (long n = 1; n < line; ++n)
                lineStart = now.find('\n', lineStart) + 1;
            ASSERT_NE(lineStart, 0u);
            const size_t lineEnd = now.find('\n', lineStart) + 1;
            const std::string header = now.substr(0, now.find("line "));
            const std::string trimmed = header + kept;
            bool found = false;
            for (size_t seam = lineStart; seam <= lineEnd && !found; ++seam)
                found = now.compare(0, seam, trimmed, 0, seam) == 0 &&
                        now.compare(seam, std::string::npos, original, seam) == 0;
            EXPECT_TRUE(found) << "the seam lies in line " << line;
            break;
        }
        }
        EXPECT_FALSE(TemporaryLeftIn(place.dir));
        const char* said[] = {"as it was", "trimmed whole", "dropped lines before the header",
                              "from the named line on as it was"};
        std::printf("%-48s %-8s exit %3d, %s\n", c.what, place.what, run.Wait(),
                    said[static_cast<int>(c.left)]);
    }
}

TEST_F(TrimFaults, ARunStartedWithHangUpIgnoredSurvivesAHangUpAndCompletes) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    WriteBytes(dir_ / "app.log", Numbered(1, 100000));
    RunOptions options;
    options.slow = true;
    options.hangUpIgnored = true;
    ChildRun run(dir_, Args("app.log", 10), options);
    ASSERT_TRUE(WaitForNewFile(run, dir_)) << run.Out() << run.Err();
    kill(run.ProgramPid(), SIGHUP);
    EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "app.log")), Numbered(99991, 100000));
    EXPECT_FALSE(TempLeft());
}

// A stop signal while the count runs on worker threads reaches the main thread all the same, and
// the workers are stopped on the way out.
TEST_F(TrimFaults, AStopSignalWhileWorkerThreadsCountEndsWith255AndKeepsTheTarget) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    if (UsableCpus() < 2) GTEST_SKIP() << "one CPU: the count runs on the main thread alone";
    const std::string content = Numbered(1, 800000); // 10 MB: large enough for worker threads
    WriteBytes(dir_ / "app.log", content);
    RunOptions options;
    options.slow = true;
    ChildRun run(dir_, Args("app.log", 10), options);
    ASSERT_TRUE(WaitForWorkers(run)) << run.Out() << run.Err();
    kill(run.ProgramPid(), SIGINT);
    EXPECT_EQ(run.Wait(), 255) << run.Out() << run.Err();
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(run.Err(), "podafila: detenido por la señal SIGINT; «" + (dir_ / "app.log").string() +
                             "» quedó como estaba\n");
    EXPECT_TRUE(SameBytes(ReadBytes(dir_ / "app.log"), content));
    EXPECT_FALSE(TempLeft());
}

// Two runs meet only on the same file: trims of two files in one directory both go through, and
// a second run on a file being trimmed is refused without touching it.
TEST_F(TrimFaults, RunsOnTwoFilesOfADirectoryBothTrimAndASecondOnOneFileIsRefused) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    WriteBytes(dir_ / "first.log", Numbered(1, 100000));
    WriteBytes(dir_ / "second.log", Numbered(1, 50));
    RunOptions options;
    options.slow = true;
    ChildRun first(dir_, Args("first.log", 10), options);
    ASSERT_TRUE(WaitForNewFile(first, dir_)) << first.Out() << first.Err();
    ChildRun second(dir_, Args("second.log", 10));
    EXPECT_EQ(second.Wait(), 0) << second.Out() << second.Err();
    EXPECT_EQ(second.Err(), "");
    EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "second.log")), Numbered(41, 50));
    ChildRun again(dir_, Args("first.log", 3));
    EXPECT_EQ(again.Wait(), 1) << again.Out() << again.Err();
    EXPECT_EQ(again.Err(), "podafila: El archivo «" + (dir_ / "first.log").string() +
                               "» ya está siendo recortado por otro proceso\n");
    EXPECT_EQ(first.Wait(), 0) << first.Out() << first.Err();
    EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "first.log")), Numbered(99991, 100000));
    EXPECT_FALSE(TempLeft());
}

// The new file takes a name of its own run: whatever sits under the DOS program's name is left as
// it is and stands in no trim's way.
TEST_F(TrimFaults, ATemporaryNameThatIsLockedALinkOrAnotherUsersFileBlocksNothing) {
    enum class Trap { Locked, Link, ForeignOwner };
    struct Case {
        const char* what;
        Trap trap;
    };
    const Case cases[] = {
        {"locked by another process", Trap::Locked},
        {"a symbolic link to another file", Trap::Link},
        {"another user's file", Trap::ForeignOwner}, // root only
    };
    const std::string content = Numbered(1, 40);
    for (const Case& c : cases) {
        if (c.trap == Trap::ForeignOwner && geteuid() != 0) continue;
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        WriteBytes(dir_ / "app.log", content);
        const fs::path temp = dir_ / "PODAFILA.TMP";
        int lockFd = -1;
        if (c.trap == Trap::Locked) {
            lockFd = open(temp.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(lockFd, 0);
            ASSERT_EQ(flock(lockFd, LOCK_EX | LOCK_NB), 0);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(lockFd, F_SETLK, &range), 0);
            ASSERT_EQ(write(lockFd, "held", 4), 4);
        } else if (c.trap == Trap::Link) {
            WriteBytes(dir_ / "victim", "precious\r\n");
            fs::create_symlink("victim", temp);
        } else {
            WriteBytes(temp, "held");
            ASSERT_EQ(chown(temp.c_str(), 65534, 65534), 0);
        }

        ChildRun run(dir_, Args("app.log", 10));
        EXPECT_EQ(run.Wait(), 0) << c.what << run.Out() << run.Err();
        EXPECT_EQ(run.Err(), "") << c.what;
        EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "app.log")), Numbered(31, 40)) << c.what;
        if (c.trap == Trap::Link) {
            EXPECT_TRUE(fs::is_symlink(temp)) << c.what;
            EXPECT_EQ(ReadBytes(dir_ / "victim"), "precious\r\n") << c.what;
        } else {
            EXPECT_EQ(ReadBytes(temp), "held") << c.what << ": the other's file is left alone";
        }
        if (lockFd >= 0) close(lockFd);
    }
}

TEST_F(TrimFaults, ALinkPlantedByAnotherUserIsRefusedWithTheReadingError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link another owner";
    struct Case {
        const char* what;
        bool toDirectory;
    };
    const Case cases[] = {
        {"a link to a file", false},
        {"a link to a directory is not even opened", true},
    };
    const std::string name = (dir_ / "app.log").string();
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "secret");
        fs::remove(dir_ / "app.log");
        if (c.toDirectory) {
            fs::create_directory(dir_ / "secret");
        } else {
            WriteBytes(dir_ / "secret", Numbered(1, 30));
        }
        fs::create_symlink(dir_ / "secret", dir_ / "app.log");
        ASSERT_EQ(lchown((dir_ / "app.log").c_str(), 65534, 65534), 0);
        ChildRun run(dir_, Args("app.log", 5));
        EXPECT_EQ(run.Wait(), 1) << c.what << run.Out() << run.Err();
        EXPECT_EQ(run.Err(),
                  "podafila: Problemas queriendo abrir el archivo «" + name + "» para lectura\n")
            << c.what;
        if (c.toDirectory) {
            EXPECT_TRUE(fs::is_directory(dir_ / "secret")) << c.what;
        } else {
            EXPECT_EQ(ReadBytes(dir_ / "secret"), Numbered(1, 30)) << c.what;
        }
        EXPECT_TRUE(fs::is_symlink(dir_ / "app.log")) << c.what;
        EXPECT_FALSE(TempLeft()) << c.what;
    }
}

TEST_F(TrimFaults, LinesAppendedDuringTheTrimAreKept) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    WriteBytes(dir_ / "app.log", Numbered(1, 100000));
    RunOptions options;
    options.slow = true;
    ChildRun run(dir_, Args("app.log", 5), options);
    ASSERT_TRUE(WaitForNewFile(run, dir_)) << run.Out() << run.Err();
    AppendBytes(dir_ / "app.log", "late 1\r\nlate 2\r\n");
    EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
    EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "app.log")),
              Numbered(99996, 100000) + "late 1\r\nlate 2\r\n");
    EXPECT_FALSE(TempLeft());
}

TEST_F(TrimFaults, AHelpThatCannotBeWrittenEndsWith1AndSaysSoOnOneLine) {
    RunOptions options;
    options.stdoutTo = "/dev/full";
    ChildRun run(dir_, {}, options);
    EXPECT_EQ(run.Wait(), 1) << run.Err();
    const std::string err = run.Err();
    EXPECT_EQ(err.rfind("podafila: Error de escritura en la salida estándar", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// The lines of a dry run that cannot reach standard output make it a failure, said once for all
// the files; none of them is changed.
TEST_F(TrimFaults, ADryRunWhoseLinesCannotBeWrittenEndsWith1AndSaysSoOnce) {
    for (const char* name : {"a.log", "b.log"})
        WriteBytes(dir_ / name, Numbered(1, 20));
    RunOptions options;
    options.stdoutTo = "/dev/full";
    ChildRun run(dir_, {"/A=" + (dir_ / "*.log").string(), "/L=5", "/P"}, options);
    EXPECT_EQ(run.Wait(), 1) << run.Err();
    const std::string err = run.Err();
    EXPECT_EQ(err.rfind("podafila: Error de escritura en la salida estándar", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    for (const char* name : {"a.log", "b.log"})
        EXPECT_EQ(ReadBytes(dir_ / name), Numbered(1, 20)) << name;
}

// A search that fails says why: too many open files, a directory that cannot be read, a name longer
// than the system allows. Each is an error box, exit 1.
TEST_F(TrimFaults, ASearchThatFailsSaysWhy) {
    fs::create_directories(dir_ / "a" / "b" / "c");
    WriteBytes(dir_ / "a" / "b" / "c" / "app.log", Numbered(1, 5));
    const std::string longName = (dir_ / std::string(300, 'x')).string();
    struct Case {
        const char* what;
        std::string target;
        RunOptions options;
        std::string err;
    };
    RunOptions fewFiles;
    fewFiles.freeFiles = 1;
    RunOptions unreadable;
    unreadable.inject = "getdents64:error=EIO";
    const std::string deep = (dir_ / "a" / "b" / "c" / "app.log").string();
    const std::string deepOtherCase = (dir_ / "a" / "b" / "c" / "APP.LOG").string();
    const Case cases[] = {
        {"too many open files", deep, fewFiles,
         "podafila: Demasiados archivos abiertos para buscar «" + deep + "»\n"},
        {"a name too long",
         longName,
         {},
         "podafila: La ruta «" + longName + "» es demasiado larga\n"},
        {"a pattern too long",
         longName + "/*.log",
         {},
         "podafila: La ruta «" + longName + "/*.log» es demasiado larga\n"},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own runtime needs descriptors of its own to start.
        if (c.options.freeFiles > 0) continue;
#endif
        ChildRun run(dir_, {"/A=" + c.target, "/L=2"}, c.options);
        EXPECT_EQ(run.Wait(), 1) << c.what << run.Err();
        EXPECT_EQ(run.Err(), c.err) << c.what;
    }
    if (StraceWorks()) {
        // Found regardless of case only by reading the directory, which fails.
        ChildRun run(dir_, {"/A=" + deepOtherCase, "/L=2"}, unreadable);
        EXPECT_EQ(run.Wait(), 1) << run.Err();
        EXPECT_EQ(run.Err(), "podafila: Error de lectura buscando «" + deepOtherCase + "»\n");
    }
    EXPECT_EQ(ReadBytes(dir_ / "a" / "b" / "c" / "app.log"), Numbered(1, 5));
}

TEST_F(TrimFaults, ABatchRunReportsOnItsOutputsAndExitCode) {
    struct Case {
        const char* what;
        const char* target;
        int keep;
        int exitCode;
        std::string out, err; // NAME stands for the target's full name as typed
    };
    WriteBytes(dir_ / "App.Log", Numbered(1, 12));
    WriteBytes(dir_ / "short.log", Numbered(1, 2));
    fs::create_directory(dir_ / "logs");
    const Case cases[] = {
        {"a success prints nothing", "App.Log", 2, 0, "", ""},
        {"a missing file", "gone.log", 2, 1, "", "podafila: ¡El archivo ═══► «NAME» no existe!\n"},
        {"a refusal", "short.log", 3, 0, "", ""},
        {"a directory", "logs", 3, 5, "",
         "Runtime error 005 at 0001:0124.\r\npodafila: «NAME»: es un directorio\n"},
    };
    for (const Case& c : cases) {
        const std::string name = (dir_ / c.target).string();
        std::string err = c.err;
        if (size_t at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, name);
        ChildRun run(dir_, Args(c.target, c.keep));
        EXPECT_EQ(run.Wait(), c.exitCode) << c.what;
        EXPECT_EQ(run.Out(), c.out) << c.what;
        EXPECT_EQ(run.Err(), err) << c.what;
        EXPECT_FALSE(TempLeft()) << c.what;
    }
    EXPECT_EQ(AfterHeader(ReadBytes(dir_ / "App.Log")), Numbered(11, 12));
    EXPECT_EQ(ReadBytes(dir_ / "short.log"), Numbered(1, 2));
}

} // namespace
