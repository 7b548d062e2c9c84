// The target's walk: names found as typed or regardless of case, links followed only when they
// belong to this user or to root (on every component), the real spelling shown, and everything
// that is not a regular file this run may rewrite refused before a byte is read.
#include "platform/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/cp437.h"
#include "platform/system_services.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

bool IsRoot() {
    return geteuid() == 0;
}

const char* StatusName(TargetStatus s) {
    switch (s) {
    case TargetStatus::Found:
        return "Found";
    case TargetStatus::Missing:
        return "Missing";
    case TargetStatus::Refused:
        return "Refused";
    case TargetStatus::TooManyFiles:
        return "TooManyFiles";
    case TargetStatus::ReadError:
        return "ReadError";
    case TargetStatus::TooLong:
        return "TooLong";
    case TargetStatus::NotOpenable:
        return "NotOpenable";
    }
    return "?";
}

TEST(OpenTarget, WalksEveryComponentAsTypedThenRegardlessOfCase) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.Dir("Logs/real");
    dir.File("Logs/real/App.log", "a\n");
    dir.File("Logs/both.log", "lower\n");
    dir.File("Logs/BOTH.LOG", "upper\n");
    dir.File("Logs/amb.log", "1\n");
    dir.File("Logs/Amb.log", "2\n");
    dir.File("Logs/tab\tand\nlf.log", "control\n");
    dir.File(Utf8FromCp437(Cp437("Logs/año.log")), "n\n");
    ASSERT_EQ(symlink("real/App.log", dir.Real("Logs/mine.log").c_str()), 0);
    ASSERT_EQ(symlink("mine.log", dir.Real("Logs/chain.log").c_str()), 0);
    ASSERT_EQ(symlink("real", dir.Real("Logs/current").c_str()), 0);
    ASSERT_EQ(symlink(dir.Real("nowhere").c_str(), dir.Real("Logs/dangling.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Real("Logs/pipe").c_str(), 0600), 0);

    struct Case {
        std::string typed; // relative to the directory, CP437
        TargetStatus status;
        std::string shown;   // relative, when found
        std::string content; // of the file found
    };
    const Case cases[] = {
        {"Logs/real/App.log", TargetStatus::Found, "Logs/real/App.log", "a\n"},
        {"LOGS/REAL/APP.LOG", TargetStatus::Found, "Logs/real/App.log", "a\n"}, // real spelling
        {"logs/./real/../real/app.log", TargetStatus::Found, "Logs/./real/../real/App.log", "a\n"},
        {"Logs/both.log", TargetStatus::Found, "Logs/both.log", "lower\n"}, // as typed first
        {"Logs/BOTH.LOG", TargetStatus::Found, "Logs/BOTH.LOG", "upper\n"},
        {"Logs/Both.log", TargetStatus::Missing, "", ""}, // two equal ignoring case, none exact
        {"Logs/AMB.log", TargetStatus::Missing, "", ""},  // likewise
        {"Logs/mine.log", TargetStatus::Found, "Logs/mine.log", "a\n"},   // this user's link
        {"Logs/chain.log", TargetStatus::Found, "Logs/chain.log", "a\n"}, // a chain of them
        {"Logs/CURRENT/app.log", TargetStatus::Found, "Logs/current/App.log", "a\n"},
        {"Logs/current/../real/App.log", TargetStatus::Found, "Logs/current/../real/App.log",
         "a\n"}, // ".." is the real parent, that of the link's directory
        {"Logs/tab\tand\nlf.log", TargetStatus::Found, "Logs/tab\tand\nlf.log", "control\n"},
        {Cp437("LOGS/AñO.LOG"), TargetStatus::Found, Cp437("Logs/año.log"), "n\n"},
        {"Logs/dangling.log", TargetStatus::Missing, "", ""},
        {"Logs/missing.log", TargetStatus::Missing, "", ""},
        {"Logs/missing/app.log", TargetStatus::Missing, "", ""},
        {"Logs/real/App.log/x", TargetStatus::Missing, "", ""}, // a file used as a directory
        {"Logs/real", TargetStatus::NotOpenable, "", ""},       // a directory
        {"Logs/pipe", TargetStatus::NotOpenable, "", ""},       // opening it must not hang
        {"Logs/" + std::string(300, 'x'), TargetStatus::TooLong, "", ""},
    };
    dir.Enter();
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8FromCp437(c.typed));
        TargetFile t;
        TargetStatus got = OpenTarget(c.typed, t);
        EXPECT_STREQ(StatusName(got), StatusName(c.status));
        if (got != TargetStatus::Found) continue;
        EXPECT_EQ(t.shown, c.shown);
        std::string bytes(64, '\0');
        size_t n = 0;
        ASSERT_EQ(ReadFileAt(t.fd, 0, bytes.data(), bytes.size(), n), 0);
        EXPECT_EQ(bytes.substr(0, n), c.content);
        EXPECT_TRUE(StillNamed(t));
    }
    // A name that cannot be found is shown as typed.
    TargetFile missing;
    EXPECT_EQ(OpenTarget("Logs/NOPE.log", missing), TargetStatus::Missing);
    EXPECT_EQ(missing.shown, "Logs/NOPE.log");
    // An absolute path resolves to the real directory.
    TargetFile absolute;
    ASSERT_EQ(OpenTarget(Cp437(dir.Real("Logs/current/app.log")), absolute), TargetStatus::Found);
    EXPECT_EQ(absolute.realPath, dir.Real("Logs/real/App.log"));
}

// A link planted by another user, as the last component or as a directory on the way, would lead
// a root run to a file of root's choosing in the attacker's place.
TEST(OpenTarget, RefusesLinksOfOtherUsersAnywhereOnTheWay) {
    if (!IsRoot()) GTEST_SKIP() << "planting another user's link needs root";
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.Dir("shared");
    dir.Dir("private");
    dir.File("private/auth.log", "secret\n");
    ASSERT_EQ(chmod(dir.Real("shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink(dir.Real("private").c_str(), dir.Real("shared/current").c_str()), 0);
    ASSERT_EQ(symlink(dir.Real("private/auth.log").c_str(), dir.Real("shared/x.log").c_str()), 0);
    ASSERT_EQ(lchown(dir.Real("shared/current").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(dir.Real("shared/x.log").c_str(), 65534, 65534), 0);
    for (const char* rel : {"shared/current/auth.log", "shared/x.log"}) {
        SCOPED_TRACE(rel);
        TargetFile t;
        EXPECT_EQ(OpenTarget(Cp437(dir.Real(rel)), t), TargetStatus::Refused);
        EXPECT_LT(t.fd, 0);
    }
    EXPECT_EQ(dir.Read("private/auth.log"), "secret\n");
}

TEST(OpenTarget, RefusesTheKernelsPseudoFilesBeforeReadingThem) {
    StartTestPlatform();
    for (const char* path :
         {"/proc/self/status", "/proc/kmsg", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        SCOPED_TRACE(path);
        TargetFile t;
        TargetStatus got = OpenTarget(path, t);
        // Where this run may not even open it, that refusal comes first.
        EXPECT_TRUE(got == TargetStatus::NotOpenable || got == TargetStatus::Refused)
            << StatusName(got);
        if (got == TargetStatus::NotOpenable) {
            EXPECT_EQ(t.error, 5);
        }
        EXPECT_LT(t.fd, 0);
    }
}

TEST(OpenTarget, NeedsAFileThisRunMayWrite) {
    if (IsRoot()) GTEST_SKIP() << "permission bits stop nothing for root";
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.File("ro.log", "a\n");
    ASSERT_EQ(chmod(dir.Real("ro.log").c_str(), 0444), 0);
    TargetFile t;
    EXPECT_EQ(OpenTarget(Cp437(dir.Real("ro.log")), t), TargetStatus::NotOpenable);
    EXPECT_EQ(t.error, 5);
}

TEST(TargetRecord, LocksTheFileForOneRunAndTellsWhenItsNameMoves) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.File("app.log", "a\n");
    TargetFile first, second;
    ASSERT_EQ(OpenTarget(Cp437(dir.Real("app.log")), first), TargetStatus::Found);
    ASSERT_EQ(OpenTarget(Cp437(dir.Real("app.log")), second), TargetStatus::Found);
    EXPECT_TRUE(LockTarget(first));
    EXPECT_FALSE(LockTarget(second));
    EXPECT_GT(FreeBytesBeside(first), 0);
    EXPECT_TRUE(DirectoryWritable(first));
    // Rotated away: the name now leads to another file.
    ASSERT_EQ(rename(dir.Real("app.log").c_str(), dir.Real("app.log.1").c_str()), 0);
    dir.File("app.log", "new\n");
    EXPECT_FALSE(StillNamed(first));
    int rw = -1;
    ASSERT_EQ(OpenTargetForWriting(first, rw), 0);
    struct stat a, b;
    ASSERT_EQ(fstat(rw, &a), 0);
    ASSERT_EQ(fstat(first.fd, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino); // the file read, not the one now under the name
    close(rw);
}

} // namespace
