// The run's lock: two runs on one file keep apart, no reader of the file can hold it, it lives only
// in directories of the run's own user, and no way out of the program but SIGKILL leaves its files.
#include "platform/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/program_exit.h"
#include "platform/target_file.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

class RunLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestPlatform();
        dir_.File("app.log", "a\n");
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real("app.log")), first_), TargetStatus::Found);
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real("app.log")), second_), TargetStatus::Found);
    }
    void TearDown() override { SetLockPlacesForTests({}); }

    // The entries of a directory of the test's.
    std::vector<std::string> Entries(const std::string& rel) const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir_.Real(rel), ignored))
            names.push_back(e.path().filename());
        return names;
    }

    TempDir dir_{{.tag = "pf-lock"}};
    TargetFile first_, second_;
};

TEST_F(RunLockTest, KeepsASecondRunAwayButNoReaderOfTheFile) {
    SetLockPlacesForTests({dir_.Real("runtime"), dir_.Real("shared")});
    // A reader's exclusive flock and fcntl read lock on the file itself.
    int reader = open(dir_.Real("app.log").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader, F_SETLK, &range), 0);

    RunLock one, two;
    ASSERT_EQ(LockRun(first_, one), LockStatus::Taken);
    EXPECT_EQ(LockRun(second_, two), LockStatus::Busy);
    for (const char* place : {"runtime", "shared"}) {
        SCOPED_TRACE(place);
        struct stat st;
        ASSERT_EQ(stat(dir_.Real(place).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(Entries(place).size(), 1u);
    }
    UnlockRun(one);
    EXPECT_TRUE(Entries("runtime").empty());
    EXPECT_TRUE(Entries("shared").empty());

    // A run that finds only one of the places still meets one that holds both.
    ASSERT_EQ(LockRun(first_, one), LockStatus::Taken);
    SetLockPlacesForTests({dir_.Real("shared")});
    EXPECT_EQ(LockRun(second_, two), LockStatus::Busy);
    UnlockRun(one);
    EXPECT_EQ(LockRun(second_, two), LockStatus::Taken);
    close(reader);
}

// A place that is a link, another user's directory or one others may write is passed over and
// left as it is; with none left the lock cannot be taken.
TEST_F(RunLockTest, NeverUsesAPlaceThatIsALinkOrThatOthersMayWrite) {
    dir_.Dir("elsewhere");
    ASSERT_EQ(symlink(dir_.Real("elsewhere").c_str(), dir_.Real("link").c_str()), 0);
    dir_.Dir("open");
    ASSERT_EQ(chmod(dir_.Real("open").c_str(), 0777), 0);
    std::vector<std::string> bad = {dir_.Real("link"), dir_.Real("open")};
    if (geteuid() == 0) {
        dir_.Dir("theirs");
        ASSERT_EQ(chown(dir_.Real("theirs").c_str(), kNobody, kNobody), 0);
        bad.push_back(dir_.Real("theirs"));
    }
    SetLockPlacesForTests(bad);
    RunLock lock;
    EXPECT_EQ(LockRun(first_, lock), LockStatus::NoPlace);

    bad.push_back(dir_.Real("good"));
    SetLockPlacesForTests(bad);
    EXPECT_EQ(LockRun(first_, lock), LockStatus::Taken);
    EXPECT_EQ(Entries("good").size(), 1u);
    for (const char* rel : {"elsewhere", "open", "theirs"})
        EXPECT_TRUE(Entries(rel).empty()) << rel;
    EXPECT_TRUE(fs::is_symlink(dir_.Real("link")));
}

TEST_F(RunLockTest, EveryWayOutButSigkillRemovesItsFiles) {
    SetLockPlacesForTests({dir_.Real("runtime")});
    for (int how : {0, SIGSEGV, SIGQUIT}) {
        SCOPED_TRACE(how);
        int code = InChild([&] {
            RunLock lock;
            if (LockRun(first_, lock) != LockStatus::Taken) return 90;
            if (how == 0) {
                try {
                    RuntimeStop(101, 0x00010002);
                } catch (const ProgramExit&) {
                    return 101;
                }
            }
            raise(how);
            return 91;
        });
        EXPECT_NE(code, 90);
        EXPECT_NE(code, 91);
        EXPECT_TRUE(Entries("runtime").empty());
    }
    // What SIGKILL leaves holds nothing: the next run takes it.
    EXPECT_EQ(InChild([&] {
                  RunLock lock;
                  if (LockRun(first_, lock) != LockStatus::Taken) return 90;
                  raise(SIGKILL);
                  return 91;
              }),
              128 + SIGKILL);
    EXPECT_EQ(Entries("runtime").size(), 1u);
    RunLock lock;
    EXPECT_EQ(LockRun(first_, lock), LockStatus::Taken);
    UnlockRun(lock);
    EXPECT_TRUE(Entries("runtime").empty());
}

} // namespace
