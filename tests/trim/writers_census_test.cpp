// The writers' census of a trim, run in-process against holders in processes of their own: how many
// looks over every process each route takes (one for a run, whatever the number of its files and
// of its censuses), a look that cannot finish in time refusing the trim with the file untouched,
// and a stop signal acting during a look.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_writers.h"
#include "platform/files/file_writers_for_tests.h"
#include "platform/system/clock.h"
#include "platform/system/clock_for_tests.h"
#include "platform/system/cp437.h"
#include "platform/system/worker_threads.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/program_variables.h"
#include "trim/trim_operation.h"

namespace fs = std::filesystem;

namespace {

// A process of its own that holds files open for writing, with O_APPEND or without, as a daemon
// holds its log, until the test ends.
class HolderProcess {
public:
    HolderProcess(const std::vector<fs::path>& files, bool append = true) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            for (const fs::path& f : files)
                if (open(f.c_str(), O_WRONLY | (append ? O_APPEND : 0)) < 0) _exit(1);
            if (write(ready[1], "r", 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~HolderProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class CensusTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetFullLookForTests(0, {});
        SetClockForTests(0);
    }
    // Runs one trim of target (a name or a pattern) without a terminal: the exit code, or -1 when
    // the trim returned normally (errorBox_ then says whether it showed an error box).
    int Trim(const std::string& target, int32_t keep) {
        MemoryTerminal::Options options;
        options.interactive = false;
        StartTestPlatform(options);
        TargetName = Cp437(target);
        KeepLines = keep;
        errorBox_ = false;
        try {
            errorBox_ = !TrimFile();
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return -1;
    }
    bool errorBox_ = false;
};

// Each route with the looks over every process it takes. A file no one holds takes none (the lease
// tells); a held one takes one, read again by every later census of the trim (the holders' fdinfo
// alone); a wildcard's three held files take one between them.
TEST_F(CensusTest, ARunLooksOverTheProcessesOnceWhateverItsCensusesAndFiles) {
    struct Case {
        const char* what;
        std::string base;
        int files;
        bool held;
        int looks;
    };
    std::vector<Case> cases = {
        {"through a new file, no writer", "/tmp", 1, false, 0},
        {"collapsed in place, a held writer", OnDiskBase(), 1, true, 1},
        {"a wildcard of three held files", "/tmp", 3, true, 1},
    };
    if (fs::is_directory("/dev/shm"))
        cases.push_back({"moved in place on tmpfs, a held writer", "/dev/shm", 1, true, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp({.tag = "podafila-census", .base = c.base});
        ASSERT_FALSE(tmp.Path().empty());
        std::vector<fs::path> logs;
        for (int i = 0; i < c.files; ++i) {
            logs.push_back(fs::path(tmp.Path()) / ("app" + std::to_string(i) + ".log"));
            WriteBytes(logs.back(), NumberedText(1, 20000));
        }
        std::vector<struct stat> before(logs.size());
        for (size_t i = 0; i < logs.size(); ++i)
            ASSERT_EQ(stat(logs[i].c_str(), &before[i]), 0);
        std::unique_ptr<HolderProcess> holder;
        if (c.held) {
            holder = std::make_unique<HolderProcess>(logs);
            ASSERT_TRUE(holder->Ready());
        }
        const int looksBefore = FullLooksForTests();
        const std::string target = c.files == 1 ? logs[0].string() : tmp.Path() + "/app*.log";
        EXPECT_EQ(Trim(target, 100), -1);
        EXPECT_FALSE(errorBox_);
        EXPECT_EQ(FullLooksForTests() - looksBefore, c.looks);
        for (size_t i = 0; i < logs.size(); ++i) {
            const std::string text = ReadBytes(logs[i]);
            EXPECT_EQ(text.rfind("≡ PODAFILA", 0), 0u) << logs[i];
            EXPECT_NE(text.find("\nline 19901\n"), std::string::npos) << logs[i];
            EXPECT_EQ(text.find("\nline 19900\n"), std::string::npos) << logs[i];
            struct stat after;
            ASSERT_EQ(stat(logs[i].c_str(), &after), 0);
            EXPECT_EQ(after.st_ino == before[i].st_ino, c.held) << "in place when held";
        }
    }
}

// A look slowed past its time leaves the writers unknown: one of them may write without O_APPEND,
// so the trim is refused and the file left as it was.
TEST_F(CensusTest, ALookThatRunsOutOfTimeRefusesTheTrimWithTheFileUntouched) {
    TempDir tmp({.tag = "podafila-census"});
    const fs::path log = fs::path(tmp.Path()) / "app.log";
    const std::string text = NumberedText(1, 1000);
    WriteBytes(log, text);
    HolderProcess holder({log});
    ASSERT_TRUE(holder.Ready());
    SetFullLookForTests(50, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(Trim(log.string(), 10), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "podafila: no se pudo averiguar a tiempo qué procesos escriben en «" + log.string() +
                  "»: no se recorta\n");
    EXPECT_TRUE(errorBox_);
    EXPECT_EQ(ReadBytes(log), text);
    EXPECT_FALSE(TemporaryLeftIn(tmp.Path()));
}

// A stop signal during a look ends the run as a stop (255) at once: the looking threads leave the
// processes they have not reached, and the file is left as it was.
TEST_F(CensusTest, AStopSignalDuringALookEndsTheRunAtOnce) {
    TempDir tmp({.tag = "podafila-census"});
    const fs::path log = fs::path(tmp.Path()) / "app.log";
    const std::string text = NumberedText(1, 1000);
    WriteBytes(log, text);
    HolderProcess holder({log});
    ASSERT_TRUE(holder.Ready());
    std::atomic<int> looked{0}, afterStop{0};
    std::atomic<bool> stopped{false};
    SetFullLookForTests(0, [&] {
        if (stopped) ++afterStop;
        if (++looked == 3) {
            stopped = true;
            kill(getpid(), SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(Trim(log.string(), 10), 255);
    EXPECT_TRUE(stopped);
    // Each looking thread finishes the process it is at, and may take one more.
    EXPECT_LE(afterStop.load(), 2 * UsableCpus());
    EXPECT_EQ(ReadBytes(log), text);
}

} // namespace
