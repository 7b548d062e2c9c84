// The target's walk: names found as typed or regardless of case, links followed only when they
// belong to this user or to root (on every component), the real spelling shown, and everything
// that is not a regular file this run may rewrite refused before a byte is read.
#include "platform/files/file_io.h"
#include "platform/files/target_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files/file_identity.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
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
    case TargetStatus::HardLinked:
        return "HardLinked";
    case TargetStatus::NotPermitted:
        return "NotPermitted";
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
        // Typed as bare bytes; shown with its control characters carried as a name's bytes.
        {"Logs/tab\tand\nlf.log", TargetStatus::Found, Cp437FromSystemName("Logs/tab\tand\nlf.log"),
         "control\n"},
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

// As root a second name of a file is a way in that someone else may have made; a link with a second
// name, in a directory others may write, would lead root wherever root once pointed it.
TEST(OpenTarget, RefusesSecondNamesOfFilesAndOfLinksAsRoot) {
    if (!IsRoot()) GTEST_SKIP() << "a user's own file with two names is trimmed as before";
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.Dir("shared");
    ASSERT_EQ(chmod(dir.Real("shared").c_str(), 01777), 0);
    dir.File("app.log", "a\n");
    dir.File("victim", "secret\n");
    ASSERT_EQ(symlink(dir.Real("victim").c_str(), dir.Real("root-link").c_str()), 0);
    ASSERT_EQ(symlink(dir.Real("app.log").c_str(), dir.Real("shared/one.log").c_str()), 0);
    ASSERT_EQ(linkat(AT_FDCWD, dir.Real("root-link").c_str(), AT_FDCWD,
                     dir.Real("shared/two.log").c_str(), 0),
              0);
    ASSERT_EQ(link(dir.Real("victim").c_str(), dir.Real("shared/victim.log").c_str()), 0);
    struct Case {
        const char* rel;
        TargetStatus status;
    };
    const Case cases[] = {
        {"app.log", TargetStatus::Found},
        {"shared/one.log", TargetStatus::Found},         // root's link, one name
        {"shared/two.log", TargetStatus::Refused},       // root's link with a second name there
        {"shared/victim.log", TargetStatus::HardLinked}, // a file with a second name
        {"victim", TargetStatus::HardLinked},            // under either name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        TargetFile t;
        EXPECT_STREQ(StatusName(OpenTarget(Cp437(dir.Real(c.rel)), t)), StatusName(c.status));
        EXPECT_EQ(t.fd >= 0, c.status == TargetStatus::Found);
    }
    EXPECT_EQ(dir.Read("victim"), "secret\n");
}

// As root, from the first directory on the way that another user may write, the walk has that
// user's rights: the directory's owner, or in a directory of root that others may write, the
// entry's owner with the directory's group.
TEST(OpenTarget, TakesTheIdentityOfWhoeverMayWriteTheDirectory) {
    if (!IsRoot()) GTEST_SKIP() << "only root takes a lesser identity";
    constexpr uid_t kNobody = 65534;
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    dir.Dir("att");
    dir.Dir("att/sub");
    dir.Dir("spool");
    ASSERT_EQ(chown(dir.Real("att").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(dir.Real("spool").c_str(), 0, 4), 0);
    ASSERT_EQ(chmod(dir.Real("spool").c_str(), 0775), 0);
    for (const char* rel : {"att/app.log", "att/sub/app.log", "spool/app.log"}) {
        dir.File(rel, "a\n");
        ASSERT_EQ(chown(dir.Real(rel).c_str(), kNobody, kNobody), 0);
    }
    for (const char* rel : {"att/root.log", "att/sub/root.log", "spool/root.log"}) {
        dir.File(rel, "r\n");
        ASSERT_EQ(chmod(dir.Real(rel).c_str(), 0644), 0);
    }
    struct Case {
        const char* rel;
        TargetStatus status;
        bool lesser;
        gid_t gid;
    };
    const Case cases[] = {
        {"att/app.log", TargetStatus::Found, true, kNobody},
        {"att/sub/app.log", TargetStatus::Found, true, kNobody}, // kept below: root's sub too
        {"att/root.log", TargetStatus::NotPermitted, true, 0},   // nobody may not write it
        {"att/sub/root.log", TargetStatus::NotPermitted, true, 0},
        {"spool/app.log", TargetStatus::Found, true, 4}, // the entry's owner, the directory's group
        {"spool/root.log", TargetStatus::Found, false, 0}, // root's entry: root's identity
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        TargetFile t;
        EXPECT_STREQ(StatusName(OpenTarget(Cp437(dir.Real(c.rel)), t)), StatusName(c.status));
        EXPECT_FALSE(CurrentFileIdentity().lesser); // the walk gives root's back
        if (c.status != TargetStatus::Found) continue;
        EXPECT_EQ(t.identity.lesser, c.lesser);
        if (c.lesser) {
            EXPECT_EQ(t.identity.uid, kNobody);
            EXPECT_EQ(t.identity.gid, c.gid);
        }
    }
}

// A directory walked once and held: listed through its descriptor, with the same link rule and the
// same real ".." as the trim, and each listed entry opened from it exactly as listed.
TEST(WalkedDirectory, ListsAndOpensWhatTheWalkReached) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.Dir("a/b");
    dir.File("x.log", "text parent\n"); // what "l/.." would be if ".." were read as text
    dir.File("a/y.log", "real parent\n");
    dir.File("a/b/z.log", "z\n");
    ASSERT_EQ(symlink("a/b", dir.Real("l").c_str()), 0);
    ASSERT_EQ(symlink("y.log", dir.Real("a/mine.log").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.Real("a/dangling.log").c_str()), 0);
    dir.Enter();

    WalkedDirectory d;
    ASSERT_EQ(OpenDirectory("L/../", d), TargetStatus::Found);
    EXPECT_EQ(d.realPath, dir.Real("a"));
    EXPECT_EQ(d.shown, "l/..");
    std::vector<std::string> names;
    ASSERT_EQ(ListNames(d, names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "dangling.log", "mine.log", "y.log"}));
    ListedEntry e;
    EXPECT_EQ(LookAt(d, "mine.log", e), TargetStatus::Found);
    EXPECT_TRUE(S_ISREG(e.st.st_mode));
    EXPECT_EQ(LookAt(d, "b", e), TargetStatus::Found);
    EXPECT_TRUE(S_ISDIR(e.st.st_mode));
    EXPECT_EQ(LookAt(d, "dangling.log", e), TargetStatus::Missing);

    TargetFile t;
    ASSERT_EQ(OpenTargetIn(d, "y.log", t), TargetStatus::Found);
    EXPECT_EQ(t.shown, "l/../y.log");
    EXPECT_EQ(t.realPath, dir.Real("a/y.log"));
    EXPECT_TRUE(t.dirReadable);
    EXPECT_EQ(SyncDirectoryOf(t), 0);
    // The entry listed and nothing else: not another spelling of it, not a path.
    ASSERT_EQ(rename(dir.Real("a/y.log").c_str(), dir.Real("a/Y.LOG").c_str()), 0);
    EXPECT_EQ(OpenTargetIn(d, "y.log", t), TargetStatus::Missing);
    EXPECT_EQ(OpenTargetIn(d, "b/z.log", t), TargetStatus::Missing);
    EXPECT_EQ(OpenTargetIn(d, "..", t), TargetStatus::Missing);

    WalkedDirectory file;
    EXPECT_EQ(OpenDirectory("x.log", file), TargetStatus::Missing);
    EXPECT_EQ(OpenDirectory("x.log/", file), TargetStatus::Missing);
    WalkedDirectory here;
    ASSERT_EQ(OpenDirectory("", here), TargetStatus::Found);
    EXPECT_EQ(here.realPath, dir.Path());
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

TEST(TargetRecord, TellsWhenItsNameMovesAndReopensTheFileRead) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    dir.File("app.log", "a\n");
    TargetFile first;
    ASSERT_EQ(OpenTarget(Cp437(dir.Real("app.log")), first), TargetStatus::Found);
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

// A write in place lands only inside the file's size as the kernel sees it when the bytes go in:
// a file shorter than the range, or one cut while the write waits (here, during its look), gets
// nothing past its end and is never made longer; a hole that finds no room on a full disk is that
// failure, not a file that changed.
TEST(WriteInsideFile, NeverMakesTheFileLonger) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-target"});
    const std::string text(10000, 'o');
    const std::string bytes(3000, 'n');
    struct Case {
        const char* what;
        int64_t off;
        int cutInLook; // the look cuts the file to this size (-1: it does not)
        int lookSays;  // and answers this
        int expected;
        std::string left;
    };
    const Case cases[] = {
        {"inside the file", 100, -1, kOk, kOk, text.substr(0, 100) + bytes + text.substr(3100)},
        {"reaching past its end", 8000, -1, kOk, kBeyondTheEnd, text},
        {"reaching a page wholly past its end", 9500, -1, kOk, kBeyondTheEnd, text},
        {"a look that refuses", 100, -1, kAccessDenied, kAccessDenied, text},
        {"cut to nothing right before the bytes go in", 100, 0, kOk, kBeyondTheEnd, ""},
        {"cut inside the range right before", 5000, 6000, kOk, kBeyondTheEnd, text.substr(0, 6000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.File("app.log", text);
        int fd = open(dir.Real("app.log").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int got = WriteInsideFile(fd, c.off, bytes.data(), bytes.size(), [&] {
            if (c.cutInLook >= 0) {
                EXPECT_EQ(ftruncate(fd, c.cutInLook), 0);
            }
            return c.lookSays;
        });
        close(fd);
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(dir.Read("app.log") == c.left);
    }

    if (!IsRoot()) return;
    const std::string small = dir.Real("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) return;
    const std::string sparse = small + "/sparse.log";
    WriteBytes(sparse, "a\n");
    ASSERT_EQ(truncate(sparse.c_str(), 200000), 0);
    AppendBytes(small + "/filler", std::string(1 << 20, 'f')); // whatever fits
    int fd = open(sparse.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(WriteInsideFile(fd, 100000, bytes.data(), bytes.size()), kWriteFault)
        << "no room for a page of the hole";
    close(fd);
    struct stat st;
    EXPECT_EQ(stat(sparse.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 200000);
    umount2(small.c_str(), MNT_DETACH);
}

} // namespace
