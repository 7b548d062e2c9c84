// The replacement file beside the target: who may create it, what a commit carries over, and that
// every failure and every way out leaves the target as it was and no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/line_engine.h"
#include "platform/system_services.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

constexpr const char* kTemp = "PODAFILA.TMP";

// A fresh directory for one test, removed with everything in it at the end.
class ReplaceDir : public TempDir {
public:
    ReplaceDir() : TempDir({.tag = "pf-replace"}) {}
};

bool IsRoot() {
    return geteuid() == 0;
}

// Runs body in a child process and returns its exit code (or 128 + the signal that ended it).
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Counts target and copies its lines from line `from` on into out.
int CopyLines(const std::string& target, int64_t from, ReplacementFile& out) {
    LineReader reader;
    if (int err = reader.Open(target)) return err;
    int err = 0;
    while (reader.CountStep(err)) {
    }
    if (err) return err;
    if ((err = reader.SeekToLine(from))) return err;
    while (reader.CopyStep(out, err)) {
    }
    if (err) return err;
    return reader.FinishCopy(out);
}

TEST(ReplacementFile, IsLockedSoThatASecondRunInTheSameDirectoryIsRefused) {
    ReplaceDir dir;
    dir.File("app.log", "a\r\n");
    ReplacementFile first;
    ASSERT_EQ(first.Create(dir.Real("app.log")), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.Real(kTemp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ReplacementFile second;
    EXPECT_EQ(second.Create(dir.Real("app.log")), 5);
    ASSERT_EQ(first.Write("kept", 4), 0);
    // The refused run must not have emptied or removed the file of the one holding the lock.
    EXPECT_TRUE(dir.Exists(kTemp));
    second.Discard();
    EXPECT_TRUE(dir.Exists(kTemp));
    CommitStep step;
    ASSERT_EQ(first.Commit(step), 0);
    EXPECT_EQ(dir.Read("app.log"), "kept");
    EXPECT_FALSE(dir.Exists(kTemp));
}

TEST(ReplacementFile, RefusesAnExistingNameItMustNotEmpty) {
    struct Case {
        const char* what;
        std::function<void(const ReplaceDir&)> plant; // puts something at PODAFILA.TMP
        bool rootOnly;
    };
    const Case cases[] = {
        {"a symbolic link to a precious file",
         [](const ReplaceDir& d) {
             ASSERT_EQ(symlink(d.Real("precious").c_str(), d.Real(kTemp).c_str()), 0);
         },
         false},
        {"a dangling symbolic link (creating through it would make a file elsewhere)",
         [](const ReplaceDir& d) {
             ASSERT_EQ(symlink(d.Real("elsewhere").c_str(), d.Real(kTemp).c_str()), 0);
         },
         false},
        {"a hard link of a precious file",
         [](const ReplaceDir& d) {
             ASSERT_EQ(link(d.Real("precious").c_str(), d.Real(kTemp).c_str()), 0);
         },
         false},
        {"a directory",
         [](const ReplaceDir& d) { ASSERT_EQ(mkdir(d.Real(kTemp).c_str(), 0700), 0); }, false},
        {"a pipe (opening it must not hang)",
         [](const ReplaceDir& d) { ASSERT_EQ(mkfifo(d.Real(kTemp).c_str(), 0600), 0); }, false},
        {"another user's file",
         [](const ReplaceDir& d) {
             d.File(kTemp, "theirs");
             ASSERT_EQ(chown(d.Real(kTemp).c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && !IsRoot()) continue;
        ReplaceDir dir;
        dir.File("app.log", "a\r\n");
        dir.File("precious", "precious bytes");
        c.plant(dir);
        ReplacementFile out;
        EXPECT_EQ(out.Create(dir.Real("app.log")), 5);
        out.Discard();
        EXPECT_EQ(dir.Read("precious"), "precious bytes");
        EXPECT_FALSE(dir.Exists("elsewhere"));
        EXPECT_TRUE(dir.Exists(kTemp));
        EXPECT_EQ(dir.Read("app.log"), "a\r\n");
    }
}

TEST(ReplacementFile, EmptiesAStaleFileOfItsOwnAndMakesItPrivate) {
    ReplaceDir dir;
    dir.File("app.log", "a\r\n");
    dir.File(kTemp, "left over from a killed run");
    chmod(dir.Real(kTemp).c_str(), 0644);
    ReplacementFile out;
    ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.Real(kTemp).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReplacementFile, CommitCarriesTheTargetsModeAndOwner) {
    struct Case {
        mode_t mode;
        bool giveAway; // target owned by another user (root only)
    };
    const Case cases[] = {
        {0644, false}, // the usual log
        {0640, false}, // group-readable only
        {0604, false}, // mode bits not ordered by rank
        {04755, true}, // set-id bits survive the change of owner
        {02640, true}, // set-group-id on a file given to another user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " giveAway " << c.giveAway);
        if (c.giveAway && !IsRoot()) continue;
        ReplaceDir dir;
        dir.File("app.log", "old\r\n");
        uid_t uid = c.giveAway ? 65534 : geteuid();
        gid_t gid = c.giveAway ? 65534 : getegid();
        if (c.giveAway) {
            ASSERT_EQ(chown(dir.Real("app.log").c_str(), uid, gid), 0);
        }
        ASSERT_EQ(chmod(dir.Real("app.log").c_str(), c.mode), 0);

        ReplacementFile out;
        ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
        ASSERT_EQ(out.WriteLine("new"), 0);
        CommitStep step = CommitStep::Flush;
        ASSERT_EQ(out.Commit(step), 0);
        EXPECT_EQ(step, CommitStep::None);
        struct stat st;
        ASSERT_EQ(stat(dir.Real("app.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(dir.Read("app.log"), "new\r\n");
        EXPECT_FALSE(dir.Exists(kTemp));
    }
}

TEST(ReplacementFile, LeavesNoFileWhenDiscardedDestroyedOrWhenTheProgramEnds) {
    ReplaceDir dir;
    dir.File("app.log", "a\r\n");
    {
        ReplacementFile out;
        ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
        ASSERT_EQ(out.WriteLine("partial"), 0);
        out.Discard();
        EXPECT_FALSE(dir.Exists(kTemp));
    }
    {
        ReplacementFile out;
        ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
        ASSERT_EQ(out.WriteLine("partial"), 0);
    }
    EXPECT_FALSE(dir.Exists(kTemp));

    // Every way out runs the exit cleanups: here a runtime stop in the middle of writing.
    StartTestPlatform();
    ReplacementFile out;
    ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
    ASSERT_EQ(out.WriteLine("partial"), 0);
    try {
        RuntimeStop(101, 0x00010002);
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 101);
    }
    EXPECT_FALSE(dir.Exists(kTemp));
    EXPECT_EQ(dir.Read("app.log"), "a\r\n");

    // And a crash, where no exit code of the program runs.
    int how = InChild([&] {
        ReplacementFile crashing;
        if (crashing.Create(dir.Real("app.log")) != 0) return 90;
        crashing.WriteLine("partial");
        raise(SIGSEGV);
        return 91;
    });
    // The default action kills the child; a sanitizer's own handler ends it with its exit code.
    EXPECT_NE(how, 0);
    EXPECT_NE(how, 90);
    EXPECT_NE(how, 91);
    EXPECT_FALSE(dir.Exists(kTemp));
    EXPECT_EQ(dir.Read("app.log"), "a\r\n");
}

TEST(ReplacementFile, AWriteBeyondTheFileSizeLimitFailsWith101AndLeavesTheTarget) {
    ReplaceDir dir;
    const std::string original = "line one\r\nline two\r\n";
    dir.File("app.log", original);
    int code = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        ReplacementFile out;
        if (out.Create(dir.Real("app.log")) != 0) return 1;
        std::string chunk(10000, 'x');
        int err = 0;
        for (int i = 0; i < 300 && err == 0; ++i)
            err = out.WriteLine(chunk);
        if (err == 0) {
            CommitStep step;
            err = out.Commit(step);
        }
        return err;
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(dir.Read("app.log"), original);
    EXPECT_FALSE(dir.Exists(kTemp));
}

TEST(ReplacementFile, AFailedRenameRemovesTheTemporaryFile) {
    ReplaceDir dir;
    dir.File("app.log", "a\r\n");
    ReplacementFile out;
    ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
    ASSERT_EQ(out.WriteLine("new"), 0);
    // The target turned into a directory with something in it: the rename cannot replace it.
    ASSERT_EQ(unlink(dir.Real("app.log").c_str()), 0);
    ASSERT_EQ(mkdir(dir.Real("app.log").c_str(), 0755), 0);
    dir.File("app.log/inside", "x");
    CommitStep step = CommitStep::None;
    EXPECT_NE(out.Commit(step), 0);
    EXPECT_EQ(step, CommitStep::Rename);
    EXPECT_FALSE(dir.Exists(kTemp));
    EXPECT_EQ(dir.Read("app.log/inside"), "x");
}

TEST(ReplacementFile, LinesAppendedSinceTheCountAreKept) {
    ReplaceDir dir;
    dir.File("app.log", "1\r\n2\r\n3\r\n4");
    ReplacementFile out;
    ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
    LineReader reader;
    ASSERT_EQ(reader.Open(dir.Real("app.log")), 0);
    int err = 0;
    while (reader.CountStep(err)) {
    }
    ASSERT_EQ(reader.LinesCounted(), 4);
    // Another program finishes line 4 and adds two lines while the trim runs.
    dir.Append("app.log", "4\r\n5\r\n6");
    ASSERT_EQ(reader.SeekToLine(3), 0);
    while (reader.CopyStep(out, err)) {
    }
    ASSERT_EQ(err, 0);
    ASSERT_EQ(reader.FinishCopy(out), 0);
    EXPECT_EQ(reader.LinesCopied(), 4);
    CommitStep step;
    ASSERT_EQ(out.Commit(step), 0);
    EXPECT_EQ(dir.Read("app.log"), "3\r\n44\r\n5\r\n6\r\n");
}

TEST(ReplacementFile, ATextEndedByCharacter26IgnoresWhatWasAppended) {
    ReplaceDir dir;
    dir.File("app.log", "1\r\n2\x1a old tail");
    ReplacementFile out;
    ASSERT_EQ(out.Create(dir.Real("app.log")), 0);
    dir.Append("app.log", "\r\nnew\r\n");
    ASSERT_EQ(CopyLines(dir.Real("app.log"), 1, out), 0);
    CommitStep step;
    ASSERT_EQ(out.Commit(step), 0);
    EXPECT_EQ(dir.Read("app.log"), "1\r\n2\r\n");
}

TEST(ResolveTarget, FollowsOnlyLinksOfThisUserOrRootIntoTheRealDirectory) {
    ReplaceDir dir;
    ASSERT_EQ(mkdir(dir.Real("real").c_str(), 0755), 0);
    dir.File("real/app.log", "a\r\n");
    ASSERT_EQ(symlink("real/app.log", dir.Real("mine.log").c_str()), 0);
    ASSERT_EQ(symlink("mine.log", dir.Real("chain.log").c_str()), 0);
    ASSERT_EQ(symlink(dir.Real("nowhere").c_str(), dir.Real("dangling.log").c_str()), 0);
    ASSERT_EQ(symlink("real/app.log", dir.Real("theirs.log").c_str()), 0);
    ASSERT_EQ(symlink("theirs.log", dir.Real("via-theirs.log").c_str()), 0);
    bool planted = IsRoot() && lchown(dir.Real("theirs.log").c_str(), 65534, 65534) == 0;

    struct Case {
        std::string name; // as the user typed it (ASCII, so CP437 and UTF-8 agree)
        int expected;
        std::string real; // expected real path when 0
        bool needsPlanted;
    };
    const std::string realLog = dir.Real("real/app.log");
    const Case cases[] = {
        {dir.Real("real/app.log"), 0, realLog, false}, // a plain file
        {dir.Real("REAL/APP.LOG"), 0, realLog, false}, // letter case resolved
        {dir.Real("mine.log"), 0, realLog, false},     // this user's link
        {dir.Real("chain.log"), 0, realLog, false},    // a chain of this user's links
        {dir.Real("dangling.log"), 2, "", false},      // a link that leads nowhere
        {dir.Real("missing.log"), 2, "", false},       // nothing there
        {dir.Real("theirs.log"), 5, "", true},         // another user's link
        {dir.Real("via-theirs.log"), 5, "", true},     // another user's link further on
    };
    for (const Case& c : cases) {
        if (c.needsPlanted && !planted) continue;
        std::string real = "unset";
        EXPECT_EQ(ResolveTarget(c.name, real), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(real, c.real) << c.name;
        }
    }
}

} // namespace
