// The new file beside the target: nothing of it is left behind whatever ends the run, it takes the
// owner, mode and attributes of the file that was read, and it takes that file's place only while
// the name still leads there.
#include "platform/files/file_io.h"
#include "platform/files/replacement_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/replacement_file_for_tests.h"
#include "platform/files/run_lock.h"
#include "platform/files/run_lock_for_tests.h"
#include "platform/files/target_file.h"
#include "platform/process/program_exit.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

constexpr const char* kTemp = "PODAFILA.TMP";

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

class ReplaceTest : public ::testing::Test {
protected:
    void SetUp() override { StartTestPlatform(); }

    // Opens the target as a trim does.
    void Open(TargetFile& t, const std::string& rel = "app.log") {
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real(rel)), t), TargetStatus::Found);
    }

    // Writes text into a new file for t and puts it in t's place.
    int Replace(const TargetFile& t, const std::string& text) {
        ReplacementFile out;
        if (int err = out.Create(t)) return err;
        if (int err = out.Write(text.data(), text.size())) return err;
        CommitStep step;
        if (int err = out.TakeMetadataOf(t, step)) return err;
        if (int err = out.Sync()) return err;
        bool same = false;
        if (int err = out.Exchange(t, same, step)) return err;
        if (!same) {
            (void)out.UndoExchange();
            return -1;
        }
        (void)out.KeepExchange();
        return 0;
    }

    // app.log holding "old\n" replaced by a new file holding "kept\n", the exchange kept.
    void SwappedIn(TargetFile& t, ReplacementFile& out) {
        dir_.File("app.log", "old\n");
        Open(t);
        ASSERT_EQ(out.Create(t), 0);
        ASSERT_EQ(out.Write("kept\n", 5), 0);
        bool same = false;
        CommitStep step;
        ASSERT_EQ(out.Exchange(t, same, step), 0);
        ASSERT_TRUE(same);
        ASSERT_EQ(out.KeepExchange(), 0);
    }

    TempDir dir_{{.tag = "pf-replace"}};
};

TEST_F(ReplaceTest, TakesTheTargetsPlaceWhileTheOldFileStaysReadable) {
    dir_.File("app.log", "old\n");
    TargetFile t;
    Open(t);
    ASSERT_EQ(Replace(t, "new\n"), 0);
    EXPECT_EQ(dir_.Read("app.log"), "new\n");
    EXPECT_FALSE(dir_.Exists(kTemp));
    char buf[8] = {};
    size_t got = 0;
    ASSERT_EQ(ReadFileAt(t.fd, 0, buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), "old\n");
}

// Under the target's name the new file is shared with writers, so it only ever grows: a cut (a
// copy-and-truncate rotation) is told, even once writers have grown it past its old size again,
// and from then on it gets nothing more of this run's. Writers' own appends are no cut.
TEST_F(ReplaceTest, OnceSwappedInACutIsToldAndTheFileGetsNothingMore) {
    struct Case {
        const char* what;
        std::string after; // what the file holds once this run has written "w 1" (CUT: cut first)
        bool cut;
    };
    const Case cases[] = {
        {"writers append", "writer 1\nwriter 2\n", false},
        {"cut to nothing", "CUT", true},
        {"cut, then grown past its old size", "CUT" + std::string(4000, 'n') + "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetFile t;
        ReplacementFile out;
        SwappedIn(t, out);
        ASSERT_EQ(out.Write("w 1\n", 4), 0);
        ASSERT_EQ(out.Flush(), 0);
        ASSERT_FALSE(out.CutUnderName());
        std::string after = c.after;
        if (after.rfind("CUT", 0) == 0) {
            std::filesystem::resize_file(dir_.Real("app.log"), 0);
            after.erase(0, 3);
        }
        AppendBytes(dir_.Real("app.log"), after);
        const std::string before = dir_.Read("app.log");
        EXPECT_EQ(out.CutUnderName(), c.cut);
        ASSERT_EQ(out.Write("w 2\n", 4), 0);
        ASSERT_EQ(out.Sync(), 0);
        EXPECT_EQ(dir_.Read("app.log"), c.cut ? before : before + "w 2\n");
    }
}

TEST_F(ReplaceTest, LeavesNoFileBehindWhateverEndsTheRun) {
    dir_.File("app.log", "a\n");
    TargetFile t;
    Open(t);
    {
        ReplacementFile out;
        ASSERT_EQ(out.Create(t), 0);
        ASSERT_EQ(out.Write("partial", 7), 0);
        ASSERT_EQ(out.Flush(), 0);
        // Unnamed while it is written: another run's trim in this directory never meets it.
        EXPECT_FALSE(dir_.Exists(kTemp));
    }
    EXPECT_FALSE(dir_.Exists(kTemp));

    // A runtime stop in the middle of writing, a crash, and SIGKILL, which no handler sees.
    for (int how : {0, SIGSEGV, SIGKILL}) {
        SCOPED_TRACE(how);
        int code = InChild([&] {
            ReplacementFile out;
            if (out.Create(t) != 0) return 90;
            (void)out.Write("partial", 7);
            (void)out.Flush();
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
        EXPECT_FALSE(dir_.Exists(kTemp));
        EXPECT_EQ(dir_.Read("app.log"), "a\n");
    }
}

TEST_F(ReplaceTest, LeavesANameThatNowLeadsElsewhereAsItIs) {
    dir_.File("app.log", "counted\n");
    TargetFile t;
    Open(t);
    // Rotated while the trim ran: the name holds a new file with its own lines.
    ASSERT_EQ(rename(dir_.Real("app.log").c_str(), dir_.Real("app.log.1").c_str()), 0);
    dir_.File("app.log", "fresh 1\nfresh 2\n");
    EXPECT_EQ(Replace(t, "trimmed\n"), -1);
    EXPECT_EQ(dir_.Read("app.log"), "fresh 1\nfresh 2\n");
    EXPECT_EQ(dir_.Read("app.log.1"), "counted\n");
    EXPECT_FALSE(dir_.Exists(kTemp));

    // Told that the name leads elsewhere, the caller undoes the swap: nothing of the new file
    // stays.
    TargetFile t2;
    Open(t2);
    ReplacementFile out;
    ASSERT_EQ(out.Create(t2), 0);
    ASSERT_EQ(out.Write("x\n", 2), 0);
    ASSERT_EQ(rename(dir_.Real("app.log.1").c_str(), dir_.Real("app.log").c_str()), 0);
    bool same = true;
    CommitStep step;
    ASSERT_EQ(out.Exchange(t2, same, step), 0);
    EXPECT_FALSE(same);
    (void)out.UndoExchange();
    EXPECT_EQ(dir_.Read("app.log"), "counted\n");
    EXPECT_FALSE(dir_.Exists(kTemp));
}

TEST_F(ReplaceTest, TakesOwnerAndModeFromTheFileThatWasReadNotFromItsName) {
    struct Case {
        mode_t mode;
        bool giveAway; // target owned by another user (root only)
        mode_t expected;
    };
    const Case cases[] = {
        {0644, false, 0644},   // the usual log
        {0640, false, 0640},   // group-readable only
        {0604, false, 0604},   // mode bits not ordered by rank
        {01644, false, 01644}, // the sticky bit is no right
        {06755, true, 0755},   // set-id bits go with the rewritten content, as the kernel's do
        {02640, true, 02640},  // set-group-id without group execution grants nothing: kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " giveAway " << c.giveAway);
        if (c.giveAway && !IsRoot()) continue;
        dir_.File("app.log", "old\n");
        uid_t uid = c.giveAway ? 65534 : geteuid();
        gid_t gid = c.giveAway ? 65534 : getegid();
        if (c.giveAway) {
            ASSERT_EQ(chown(dir_.Real("app.log").c_str(), uid, gid), 0);
        }
        ASSERT_EQ(chmod(dir_.Real("app.log").c_str(), c.mode), 0);
        TargetFile t;
        Open(t);
        ASSERT_EQ(Replace(t, "new\n"), 0);
        struct stat st;
        ASSERT_EQ(stat(dir_.Real("app.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(dir_.Read("app.log"), "new\n");
    }

    // The name swapped for another file (set-id, someone else's) after the open: the new file
    // still takes the bits of the file that was read.
    dir_.File("app.log", "old\n");
    ASSERT_EQ(chmod(dir_.Real("app.log").c_str(), 0640), 0);
    TargetFile t;
    Open(t);
    dir_.File("other", "x");
    ASSERT_EQ(chmod(dir_.Real("other").c_str(), 04755), 0);
    ReplacementFile out;
    ASSERT_EQ(out.Create(t), 0);
    ASSERT_EQ(rename(dir_.Real("other").c_str(), dir_.Real("app.log").c_str()), 0);
    CommitStep step;
    ASSERT_EQ(out.TakeMetadataOf(t, step), 0);
    bool same = true;
    ASSERT_EQ(out.Exchange(t, same, step), 0);
    EXPECT_FALSE(same);
    (void)out.UndoExchange();
    struct stat st;
    ASSERT_EQ(stat(dir_.Real("app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u); // the other file, left as it was
}

// Where the file system has no unnamed files, the new file has its run's name from the start: in
// a directory whose default ACL lets another user read what is made there, that name holds a file
// of mode 0600 with no ACL while it is written, and exactly the target's rights once they are
// taken, never more.
TEST_F(ReplaceTest, ANewFileNamedFromTheStartIsTheOwnersAloneUntilItHasTheTargetsRights) {
    const std::string leak = AclOf(7, 5, 5, 65534, 6);
    if (setxattr(dir_.Path().c_str(), "system.posix_acl_default", leak.data(), leak.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs on " << dir_.Path();
    SetNamedFromTheStartForTests(true);
    const std::string own = AclOf(6, 4, 0, 1, 4);
    for (bool withAcl : {false, true}) {
        SCOPED_TRACE(withAcl ? "a target with an ACL of its own" : "a target without an ACL");
        dir_.File("app.log", "old\n");
        const std::string log = dir_.Real("app.log");
        ASSERT_EQ(removexattr(log.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        if (withAcl) {
            ASSERT_EQ(setxattr(log.c_str(), "system.posix_acl_access", own.data(), own.size(), 0),
                      0);
        }
        TargetFile t;
        Open(t);
        ReplacementFile out;
        ASSERT_EQ(out.Create(t), 0);
        const std::string named = dir_.Real(out.RunName());
        auto rights = [&] {
            struct stat st {};
            lstat(named.c_str(), &st);
            return std::make_pair(st.st_mode & 07777,
                                  AttributeOf(named, "system.posix_acl_access"));
        };
        EXPECT_EQ(rights(), std::make_pair(mode_t{0600}, std::string()));
        ASSERT_EQ(out.Write("new\n", 4), 0);
        ASSERT_EQ(out.Flush(), 0);
        EXPECT_EQ(rights(), std::make_pair(mode_t{0600}, std::string()));
        CommitStep step;
        ASSERT_EQ(out.TakeMetadataOf(t, step), 0);
        EXPECT_EQ(rights(), std::make_pair(mode_t{0640}, withAcl ? own : std::string()));
        bool same = false;
        ASSERT_EQ(out.Exchange(t, same, step), 0);
        ASSERT_TRUE(same);
        ASSERT_EQ(out.KeepExchange(), 0);
        EXPECT_EQ(dir_.Read("app.log"), "new\n");
        EXPECT_EQ(AttributeOf(log, "system.posix_acl_access"), withAcl ? own : "");
    }
    SetNamedFromTheStartForTests(false);
}

TEST_F(ReplaceTest, CarriesTheExtendedAttributes) {
    dir_.File("app.log", "old\n");
    if (setxattr(dir_.Real("app.log").c_str(), "user.origin", "daemon", 6, 0) != 0)
        GTEST_SKIP() << "no user attributes on " << dir_.Path();
    TargetFile t;
    Open(t);
    ASSERT_EQ(Replace(t, "new\n"), 0);
    char value[16] = {};
    ASSERT_EQ(getxattr(dir_.Real("app.log").c_str(), "user.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "daemon");
}

// The inode flags of the target (chattr +A +d) come along; ones the new file received from its
// directory and the target lacks do not.
TEST_F(ReplaceTest, CarriesTheTargetsInodeFlagsAndNotTheDirectorysOwn) {
    auto flagsOf = [](const std::string& path, int& flags) {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    auto setFlags = [&](const std::string& path, int add) {
        int flags = 0;
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= add;
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    dir_.Dir("target");
    dir_.File("target/app.log", "old\n");
    dir_.Dir("inherit");
    dir_.File("inherit/app.log", "old\n");
    if (!setFlags(dir_.Real("target/app.log"), FS_NOATIME_FL | FS_NODUMP_FL) ||
        !setFlags(dir_.Real("inherit"), FS_NOATIME_FL))
        GTEST_SKIP() << "the file system of " << dir_.Path() << " keeps no such flags";
    struct Case {
        const char* what;
        const char* rel;
        int want; // of the two flags
    };
    const Case cases[] = {
        {"the target's no-atime and no-dump", "target/app.log", FS_NOATIME_FL | FS_NODUMP_FL},
        {"no no-atime from the directory", "inherit/app.log", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetFile t;
        Open(t, c.rel);
        ASSERT_EQ(Replace(t, "new\n"), 0);
        ASSERT_EQ(dir_.Read(c.rel), "new\n");
        int flags = 0;
        ASSERT_TRUE(flagsOf(dir_.Real(c.rel), flags));
        EXPECT_EQ(flags & (FS_NOATIME_FL | FS_NODUMP_FL), c.want);
    }
}

TEST_F(ReplaceTest, AWriteBeyondTheFileSizeLimitFailsWith101AndLeavesTheTarget) {
    const std::string original = "line one\nline two\n";
    dir_.File("app.log", original);
    TargetFile t;
    Open(t);
    int code = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        ReplacementFile out;
        if (out.Create(t) != 0) return 1;
        std::string chunk(10000, 'x');
        int err = 0;
        for (int i = 0; i < 300 && err == 0; ++i)
            err = out.Write(chunk.data(), chunk.size());
        return err == 0 ? out.Sync() : err;
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(dir_.Read("app.log"), original);
    EXPECT_FALSE(dir_.Exists(kTemp));
}

// A run killed while its new file has its run's name leaves that name noted in its lock; the next
// run of the lock removes that one name when it still holds the killed run's own file, of this
// identity, open nowhere, in the directory noted, and leaves anything else under it (a log above
// all) as it is. Nothing else in the directory is looked at: names like a run's that no note names
// stay.
TEST_F(ReplaceTest, ClearsTheNameAKilledRunNotedAndNothingElse) {
    dir_.File("victim", "precious");
    dir_.Dir("locks");
    dir_.Dir("moved");
    SetLockRootsForTests({dir_.Real("locks"), "", ""});
    SetNamedFromTheStartForTests(true);
    int held = -1;
    struct Case {
        const char* what;
        // What becomes of the name the killed run noted (at path) before the next run comes;
        // false when it cannot be done here.
        std::function<bool(const std::string& path)> then;
        bool removed;
    };
    const Case cases[] = {
        {"left as the killed run left it", [](const std::string&) { return true; }, true},
        {"still open somewhere",
         [&](const std::string& path) { return (held = open(path.c_str(), O_RDONLY)) >= 0; },
         false},
        {"a log renamed onto it",
         [&](const std::string& path) {
             WriteBytes(dir_.Real("other.log"), "a log\n");
             return rename(dir_.Real("other.log").c_str(), path.c_str()) == 0;
         },
         false},
        {"a link put in its place",
         [&](const std::string& path) {
             return unlink(path.c_str()) == 0 &&
                    symlink(dir_.Real("victim").c_str(), path.c_str()) == 0;
         },
         false},
        {"a FIFO put in its place",
         [](const std::string& path) {
             return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0;
         },
         false},
        {"given a second name",
         [&](const std::string& path) {
             return link(path.c_str(), dir_.Real("second").c_str()) == 0;
         },
         false},
        {"given to another user",
         [](const std::string& path) { return IsRoot() && chown(path.c_str(), 65534, 65534) == 0; },
         false},
        {"the log moved to another directory since", [](const std::string&) { return true; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* rel : {"app.log", "second", "moved/app.log"}) {
            std::error_code ignored;
            std::filesystem::remove(dir_.Real(rel), ignored);
        }
        dir_.File("app.log", "old\n");
        dir_.File(".PODAFILA.1234.0badcafe.TMP", "like a run's"); // no note names it
        TargetFile t;
        Open(t);
        ASSERT_EQ(InChild([&] {
                      RunLock lock;
                      if (LockRun(t, lock) != LockStatus::Taken) return 90;
                      ReplacementFile out;
                      if (out.Create(t, &lock) != 0 || out.Write("new\n", 4) != 0 ||
                          out.Flush() != 0)
                          return 91;
                      raise(SIGKILL);
                      return 92;
                  }),
                  128 + SIGKILL);
        std::string left;
        for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
            const std::string name = e.path().filename();
            if (IsRunTemporaryName(name) && name != ".PODAFILA.1234.0badcafe.TMP") left = name;
        }
        ASSERT_FALSE(left.empty()) << "the killed run left no name";
        if (!c.then(dir_.Real(left))) continue;
        TargetFile next;
        if (std::string(c.what).find("another directory") != std::string::npos) {
            ASSERT_EQ(rename(dir_.Real("app.log").c_str(), dir_.Real("moved/app.log").c_str()), 0);
            Open(next, "moved/app.log");
        } else {
            Open(next);
        }
        RunLock lock;
        ASSERT_EQ(LockRun(next, lock), LockStatus::Taken);
        ASSERT_FALSE(lock.found.empty()) << "no note";
        RemoveWhatAKilledRunLeft(next, lock);
        EXPECT_EQ(dir_.Exists(left), !c.removed);
        EXPECT_TRUE(lock.found.empty());
        EXPECT_EQ(dir_.Read(".PODAFILA.1234.0badcafe.TMP"), "like a run's");
        EXPECT_EQ(dir_.Read("victim"), "precious");
        if (std::string(c.what) == "a log renamed onto it") {
            EXPECT_EQ(dir_.Read(left), "a log\n");
        }
        if (held >= 0) close(held);
        held = -1;
        std::error_code ignored;
        std::filesystem::remove(dir_.Real(left), ignored);
        UnlockRun(lock);
        // The note is gone with the lock: a later run finds nothing to do.
        ASSERT_EQ(LockRun(next, lock), LockStatus::Taken);
        EXPECT_TRUE(lock.found.empty());
    }
    SetNamedFromTheStartForTests(false);
    SetLockRootsForTests({});
}

TEST(RunTemporaryName, IsExactlyTheFormARunGivesItsFile) {
    struct Case {
        const char* name;
        bool is;
    };
    const Case cases[] = {
        {".PODAFILA.1234.0badcafe.TMP", true},
        {".PODAFILA.1.00000000.TMP", true},
        {"PODAFILA.TMP", false}, // the DOS program's: refused as a target, still listed
        {".PODAFILA.1234.0BADCAFE.TMP", false}, // a run writes lower-case digits only
        {".PODAFILA.1234.0badcaf.TMP", false},  // seven digits
        {".PODAFILA..0badcafe.TMP", false},     // no process number
        {".PODAFILA.12a4.0badcafe.TMP", false},
        {".PODAFILA.1234.0badcafe.TMP.gz", false},
        {".podafila.1234.0badcafe.tmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsRunTemporaryName(c.name), c.is) << c.name;
    EXPECT_TRUE(IsTemporaryName("podafila.tmp"));
    EXPECT_TRUE(IsTemporaryName(".PODAFILA.1234.0badcafe.TMP"));
    EXPECT_FALSE(IsTemporaryName("PODAFILA.TMP.1"));
}

} // namespace
