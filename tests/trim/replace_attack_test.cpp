// The real program run by root on logs in a directory that another user may write, as a cron job
// runs it: a directory of root's that the attacker's group may write (as /var/log is root:syslog
// 0775 on some systems), where root's logs are trimmed with root's rights, and one the attacker
// owns, where the trim takes the attacker's rights. What that user plants or holds there (a
// default ACL, a lock on the log, a file, link or FIFO under a temporary name) gains nothing and
// blocks nothing, a run killed at the swap leaves nothing the next run does not clear and no log
// is ever removed, what the user swaps in while a swap is undone never takes the log away unsaid,
// and the new file has exactly the rights of the old one as a rewrite leaves them, from the first
// instant it has a name.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/other_user.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

// The text behind the three header lines.
std::string AfterHeader(const std::string& text) {
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? "" : text.substr(at);
}

// How many times each race is run: PODAFILA_ATTACK_RUNS, or a few dozen.
int RaceRuns() {
    const char* given = std::getenv("PODAFILA_ATTACK_RUNS");
    const int runs = given ? std::atoi(given) : 0;
    return runs > 0 ? runs : 40;
}

// Runs body as the attacker in a child process; its result, or -1 when the switch failed.
int AsAttacker(uid_t uid, const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return -1;
    return WEXITSTATUS(status);
}

// A program's temporary names left in dir.
std::vector<std::string> TemporariesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.rfind(".PODAFILA.", 0) == 0) names.push_back(name);
    }
    return names;
}

class ReplaceAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the attacks need root as the victim's user";
        const passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody to attack with";
        nobody_ = pw->pw_uid;
        ASSERT_FALSE(tmp_.Path().empty());
        root_ = tmp_.Path();
        // The attacker must reach its directory inside the test's.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        // Root's, writable by the attacker's group.
        att_ = root_ / "att";
        fs::create_directory(att_);
        ASSERT_EQ(chown(att_.c_str(), 0, pw->pw_gid), 0);
        ASSERT_EQ(chmod(att_.c_str(), 0775), 0);
        // The attacker's own.
        own_ = root_ / "own";
        fs::create_directory(own_);
        ASSERT_EQ(chown(own_.c_str(), nobody_, pw->pw_gid), 0);
        ASSERT_EQ(chmod(own_.c_str(), 0755), 0);
        // A file of root's outside the attacker's reach, standing for a system file.
        victim_ = root_ / "victim";
        WriteBytes(victim_, "precious\n");
        ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    }

    // Root's log in root's directory that the attacker's group may write.
    fs::path RootLog(const std::string& name, mode_t mode, const std::string& text) const {
        const fs::path log = att_ / name;
        WriteBytes(log, text);
        EXPECT_EQ(chmod(log.c_str(), mode), 0);
        return log;
    }
    std::vector<std::string> Args(const fs::path& log, int keep) const {
        return {"/A=" + log.string(), "/L=" + std::to_string(keep)};
    }
    // The attacker's directory emptied, then root's log app.log holding text in it, and the
    // attacker's link alt to root's file beside it. The log's inode in ino.
    fs::path LogBesideALink(const std::string& text, ino_t& ino) const {
        for (const auto& e : fs::directory_iterator(att_))
            fs::remove(e.path());
        const fs::path log = RootLog("app.log", 0640, text);
        const fs::path alt = att_ / "alt";
        EXPECT_EQ(AsAttacker(nobody_, [&] { return symlink(victim_.c_str(), alt.c_str()) == 0; }),
                  0);
        struct stat st {};
        EXPECT_EQ(stat(log.c_str(), &st), 0);
        ino = st.st_ino;
        return log;
    }
    // The name in the attacker's directory that leads to inode ino; "" where none does.
    fs::path NameOf(ino_t ino) const {
        for (const auto& e : fs::directory_iterator(att_)) {
            struct stat st;
            if (lstat(e.path().c_str(), &st) == 0 && st.st_ino == ino) return e.path();
        }
        return "";
    }
    void ExpectVictimUnchanged() const {
        EXPECT_EQ(ReadBytes(victim_), "precious\n");
        struct stat st;
        ASSERT_EQ(stat(victim_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }

    uid_t nobody_ = 0;
    TempDir tmp_{{.tag = "podafila-attack"}};
    fs::path root_, att_, own_, victim_;
};

// The attacker's own directory gives new files a default ACL. Root's log there is not trimmed at
// all, since the attacker's rights cannot read it; the attacker's own log is trimmed with the
// attacker's rights, and it keeps exactly its own ACL, never the one the directory hands out.
TEST_F(ReplaceAttack, ADefaultAclOfTheDirectoryNeverReachesTheLog) {
    constexpr uid_t kThirdUser = 2; // bin: whom the directory's default ACL lets read new files
    const std::string leak = AclOf(7, 5, 5, kThirdUser, 4);
    ASSERT_EQ(AsAttacker(nobody_,
                         [&] {
                             return setxattr(own_.c_str(), "system.posix_acl_default", leak.data(),
                                             leak.size(), 0) == 0;
                         }),
              0)
        << "no ACLs on " << own_;
    {
        SCOPED_TRACE("root's log in the attacker's directory");
        const fs::path log = own_ / "root.log";
        WriteBytes(log, NumberedText(1, 20));
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        // Made by root here, it took the directory's ACL too: root's log has none of its own.
        ASSERT_EQ(removexattr(log.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        ChildRun run(own_, Args(log, 5));
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_NE(run.Err().find("con los permisos de su due"), std::string::npos) << run.Err();
        EXPECT_EQ(ReadBytes(log), NumberedText(1, 20));
        EXPECT_EQ(AttributeOf(log, "system.posix_acl_access"), "");
        EXPECT_EQ(AsAttacker(nobody_, [&] { return open(log.c_str(), O_RDONLY) >= 0; }), 1)
            << "the attacker reads the log";
        fs::remove(log);
    }
    struct Case {
        const char* what;
        bool ownAcl; // the log has an ACL of its own, for user daemon (1)
    };
    const Case cases[] = {{"a log without an ACL", false}, {"a log with an ACL of its own", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = own_ / "app.log";
        WriteBytes(log, NumberedText(1, 20));
        ASSERT_EQ(chown(log.c_str(), nobody_, nobody_), 0);
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        const std::string own = AclOf(6, 4, 0, 1, 4);
        ASSERT_EQ(removexattr(log.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
        if (c.ownAcl) {
            ASSERT_EQ(setxattr(log.c_str(), "system.posix_acl_access", own.data(), own.size(), 0),
                      0);
        }
        ChildRun run(own_, Args(log, 5));
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(16, 20));
        EXPECT_EQ(AttributeOf(log, "system.posix_acl_access"), c.ownAcl ? own : "");
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, nobody_);
        EXPECT_TRUE(TemporariesIn(own_).empty());
        fs::remove(log);
    }
    ExpectVictimUnchanged();
}

// The directory's default ACL lets the attacker read what is made in it. The new file gets a name
// only with every right of the log on it: at that instant (the link held by strace) the name has
// exactly the log's ACL, mode and owner, and the attacker cannot open it.
TEST_F(ReplaceAttack, TheRunsNameHasTheLogsRightsFromItsFirstInstant) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot hold the link here";
    constexpr uid_t kThirdUser = 2; // bin
    struct Case {
        const char* what;
        bool attackersDirectory; // its own, where its default ACL names a third user
        bool ownAcl;             // the log has an ACL of its own, for user daemon (1)
    };
    const Case cases[] = {
        {"root's log, the directory's default ACL naming the attacker", false, false},
        {"root's log with an ACL of its own, the same directory", false, true},
        {"the attacker's log in its own directory, a third user named", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.attackersDirectory ? own_ : att_;
        if (c.attackersDirectory) {
            const std::string leak = AclOf(7, 5, 5, kThirdUser, 6);
            ASSERT_EQ(AsAttacker(nobody_,
                                 [&] {
                                     return setxattr(dir.c_str(), "system.posix_acl_default",
                                                     leak.data(), leak.size(), 0) == 0;
                                 }),
                      0);
        } else {
            const std::string leak = AclOf(7, 5, 5, nobody_, 6);
            ASSERT_EQ(
                setxattr(dir.c_str(), "system.posix_acl_default", leak.data(), leak.size(), 0), 0)
                << "no ACLs on " << dir;
        }
        const fs::path log = dir / "app.log";
        WriteBytes(log, NumberedText(1, 20));
        ASSERT_EQ(removexattr(log.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
        if (c.attackersDirectory) {
            ASSERT_EQ(chown(log.c_str(), nobody_, nobody_), 0);
        }
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        const std::string acl = AclOf(6, 4, 0, 1, 4);
        if (c.ownAcl) {
            ASSERT_EQ(setxattr(log.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                      0);
        }
        struct stat was;
        ASSERT_EQ(stat(log.c_str(), &was), 0);
        ChildRun run(dir, Args(log, 5), {.inject = "linkat:delay_exit=1500000"});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (TemporariesIn(dir).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(TemporariesIn(dir).size(), 1u) << run.Err();
        const fs::path named = dir / TemporariesIn(dir)[0];
        EXPECT_EQ(AttributeOf(named, "system.posix_acl_access"), c.ownAcl ? acl : "");
        struct stat st;
        ASSERT_EQ(lstat(named.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, was.st_uid);
        EXPECT_EQ(st.st_gid, was.st_gid);
        if (!c.attackersDirectory) {
            EXPECT_EQ(AsAttacker(nobody_, [&] { return open(named.c_str(), O_RDONLY) >= 0; }), 1)
                << "the attacker opens the run's name";
        }
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(16, 20));
        EXPECT_EQ(AttributeOf(log, "system.posix_acl_access"), c.ownAcl ? acl : "");
        ASSERT_EQ(removexattr(dir.c_str(), "system.posix_acl_default"), 0);
        fs::remove(log);
    }
    ExpectVictimUnchanged();
}

// The name that ends the watcher below.
constexpr char kWatcherDone[] = "watcher.done";

// The same directory, watched by the attacker with inotify: every name that appears in it is
// opened at once, again and again until it is gone, while root trims its log run after run.
// Nothing of the kept lines ever reaches the attacker.
TEST_F(ReplaceAttack, AWatcherOfTheDirectoryNeverReadsTheRunsName) {
    const std::string leak = AclOf(7, 5, 5, nobody_, 6);
    ASSERT_EQ(setxattr(att_.c_str(), "system.posix_acl_default", leak.data(), leak.size(), 0), 0)
        << "no ACLs on " << att_;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t watcher = fork();
    if (watcher == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody_, nobody_, nobody_) != 0 ||
            setresuid(nobody_, nobody_, nobody_) != 0)
            _exit(2);
        const int in = inotify_init1(IN_CLOEXEC);
        if (in < 0 || inotify_add_watch(in, att_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(3);
        if (write(ready[1], "y", 1) != 1) _exit(3);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = read(in, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // The test's last name: every name before it has been dealt with.
                if (e->len > 0 && std::strcmp(e->name, kWatcherDone) == 0) _exit(0);
                if (e->len == 0 || std::strncmp(e->name, ".PODAFILA.", 10) != 0) continue;
                const std::string path = att_ / e->name;
                (void)!write(report[1], "s", 1);
                for (int tries = 0; tries < 100000; ++tries) {
                    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        char byte;
                        (void)!write(report[1], read(fd, &byte, 1) >= 0 ? "o" : "t", 1);
                        close(fd);
                        break;
                    }
                    if (errno == ENOENT) break;
                }
            }
        }
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the watcher could not start";
    const int runs = RaceRuns();
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        const fs::path log = RootLog("app.log", 0640, NumberedText(1, 20));
        // The log itself keeps none of the directory's ACL.
        ASSERT_EQ(removexattr(log.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
                  true);
        ChildRun run(att_, Args(log, 5));
        failed += run.Wait() != 0 || AfterHeader(ReadBytes(log)) != NumberedText(16, 20);
    }
    // The last runs' names reach the watcher a moment after their runs: a name made after them
    // comes behind them, and ends the watcher once they are dealt with.
    WriteBytes(att_ / kWatcherDone, "");
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(watcher, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (status == -1) {
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the watcher dealt with every name in time (status " << status << ")";
    int seen = 0, opened = 0;
    for (ssize_t n; (n = read(report[0], &byte, 1)) == 1;) {
        seen += byte == 's';
        opened += byte == 'o' || byte == 't';
    }
    for (int fd : {report[0], report[1], ready[0], ready[1]})
        close(fd);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(opened, 0) << "the attacker opened the run's name";
    EXPECT_GT(seen, 0) << "the watcher saw no name: it raced nothing";
    std::printf("[ attack   ] inotify watcher, default ACL naming it: %d runs, %d names seen, %d "
                "opened\n",
                runs, seen, opened);
    std::fflush(stdout);
    ExpectVictimUnchanged();
}

// Any user who may read the log may lock it: the trim goes on all the same.
TEST_F(ReplaceAttack, AReadersLockOnTheLogBlocksNoTrim) {
    struct Case {
        const char* what;
        bool fcntlLock; // else flock
    };
    const Case cases[] = {{"flock(LOCK_EX)", false}, {"an fcntl read lock", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = RootLog("app.log", 0644, NumberedText(1, 20));
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        if (holder == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(nobody_, nobody_, nobody_) != 0 ||
                setresuid(nobody_, nobody_, nobody_) != 0)
                _exit(2);
            int fd = open(log.c_str(), O_RDONLY);
            struct flock range {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            bool held = fd >= 0 && (c.fcntlLock ? fcntl(fd, F_SETLK, &range) == 0
                                                : flock(fd, LOCK_EX | LOCK_NB) == 0);
            char byte = held ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            if (read(release[0], &byte, 1) < 0) _exit(3);
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'y') << "the attacker could not lock the log";
        ChildRun run(att_, Args(log, 5));
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(run.Err(), "");
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(16, 20));
        ASSERT_EQ(write(release[1], "x", 1), 1);
        waitpid(holder, nullptr, 0);
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            close(fd);
    }
    ExpectVictimUnchanged();
}

// Whatever the attacker puts under a temporary name stays as it is, and the trim goes on.
TEST_F(ReplaceAttack, APlantedTemporaryNameBlocksNothingAndIsLeftAsItIs) {
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> plant;
        std::function<bool(const fs::path&)> intact;
    };
    const Case cases[] = {
        {"a file",
         [](const fs::path& p) {
             WriteBytes(p, "mine");
             return true;
         },
         [](const fs::path& p) { return ReadBytes(p) == "mine"; }},
        {"a link to root's file",
         [&](const fs::path& p) { return symlink(victim_.c_str(), p.c_str()) == 0; },
         [&](const fs::path& p) { return fs::read_symlink(p) == victim_; }},
        {"a FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0666) == 0; },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"a directory", [](const fs::path& p) { return mkdir(p.c_str(), 0755) == 0; },
         [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path planted = att_ / "PODAFILA.TMP";
        std::error_code ignored;
        fs::remove_all(planted, ignored);
        ASSERT_EQ(AsAttacker(nobody_, [&] { return c.plant(planted); }), 0);
        const fs::path log = RootLog("app.log", 0640, NumberedText(1, 20));
        ChildRun run(att_, Args(log, 5));
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(run.Err(), "");
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(16, 20));
        EXPECT_TRUE(c.intact(planted));
        EXPECT_TRUE(TemporariesIn(att_).empty());
    }
    ExpectVictimUnchanged();
}

// SIGKILL, which no handler sees, while the new file has its run's name: killed before the
// exchange, the name holds the new file, which the next run of that log's lock removes, unless a
// file of another's has been put under the name since (here a log of root's, which the attacker's
// group may rename); killed after the exchange, it holds the old log, which no run ever removes.
TEST_F(ReplaceAttack, ARunKilledWithItsNameLeavesNothingTheNextRunDoesNotClearAndNoLog) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot delay the swap here";
    struct Case {
        const char* what;
        const char* inject;
        bool logOnTheName; // a log of root's renamed onto the name before the next run
        bool exchanged;    // killed once the exchange is done
    };
    const Case cases[] = {
        {"killed before the exchange", "renameat2:delay_enter=3000000", false, false},
        {"killed before the exchange, a log renamed onto its name", "renameat2:delay_enter=3000000",
         true, false},
        {"killed after the exchange", "renameat2:delay_exit=3000000", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = NumberedText(1, 20);
        const fs::path log = RootLog("app.log", 0640, text);
        const fs::path other = RootLog("other.log", 0600, "another log\n");
        struct stat was;
        ASSERT_EQ(stat(log.c_str(), &was), 0);
        fs::path left;
        {
            ChildRun run(att_, Args(log, 5), {.inject = c.inject});
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (TemporariesIn(att_).empty() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(TemporariesIn(att_).size(), 1u) << run.Err();
            left = att_ / TemporariesIn(att_)[0];
            // The name has the log's rights from its first instant.
            struct stat st {};
            ASSERT_EQ(lstat(left.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (c.exchanged) {
                while (std::chrono::steady_clock::now() < end &&
                       (lstat(left.c_str(), &st) != 0 || st.st_ino != was.st_ino))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_EQ(st.st_ino, was.st_ino) << "no exchange";
            }
            kill(run.ProgramPid(), SIGKILL);
            EXPECT_EQ(run.Wait(), 128 + SIGKILL);
        }
        EXPECT_EQ(ReadBytes(c.exchanged ? left : log), text);
        if (c.logOnTheName) {
            ASSERT_EQ(AsAttacker(nobody_, [&] { return rename(other.c_str(), left.c_str()) == 0; }),
                      0);
        }
        ChildRun again(att_, Args(log, 5));
        EXPECT_EQ(again.Wait(), 0) << again.Err();
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(16, 20));
        if (c.logOnTheName) {
            EXPECT_EQ(ReadBytes(left), "another log\n");
        } else if (c.exchanged) {
            EXPECT_EQ(ReadBytes(left), text) << "the old log was removed";
        } else {
            EXPECT_TRUE(TemporariesIn(att_).empty());
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(att_ / "PODAFILA.TMP")));
        for (const std::string& name : TemporariesIn(att_))
            fs::remove(att_ / name);
        fs::remove(other);
    }
    ExpectVictimUnchanged();
}

// Where the undo's exchange back meets a name the attacker has just changed: the run's name
// never keeps what it holds then unsaid. The attacker first swaps its link to root's file in for
// the log, so that the exchange takes the link and is undone; in the instant between the undo's
// look at the name and its exchange back (both held by strace), it does one more thing. The
// original log is never removed, and when anything but the new file is under the run's name
// after the undo, it is beside the log under the name the run gives, and the run says so.
TEST_F(ReplaceAttack, TheUndoSaysWhereTheOldFileIsAndNeverLosesTheLog) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot hold the exchange here";
    struct Case {
        const char* what;
        std::function<bool(const fs::path& log, const fs::path& alt)> act;
        const char* kept; // what the name beside the log holds: "link", "log", "mine" or "" (none)
    };
    const Case cases[] = {
        {"nothing more", [](const fs::path&, const fs::path&) { return true; }, ""},
        {"the log and the link exchanged again",
         [](const fs::path& log, const fs::path& alt) {
             return renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0;
         },
         "log"},
        {"the name renamed away",
         [](const fs::path& log, const fs::path&) {
             return rename(log.c_str(), (log.string() + ".gone").c_str()) == 0;
         },
         "link"},
        {"a file of the attacker's renamed onto the name",
         [](const fs::path& log, const fs::path&) {
             const std::string mine = log.string() + ".mine";
             WriteBytes(mine, "mine\n");
             return rename(mine.c_str(), log.c_str()) == 0;
         },
         "mine"},
    };
    const std::string text = NumberedText(1, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ino_t original = 0;
        const fs::path log = LogBesideALink(text, original);
        const fs::path alt = att_ / "alt";
        ChildRun run(att_, Args(log, 5), {.inject = "renameat2:delay_enter=400000"});
        // Held before the exchange: the link is swapped in for the log.
        ASSERT_TRUE(WaitForCall(run, SYS_renameat2)) << run.Err();
        ASSERT_EQ(AsAttacker(nobody_,
                             [&] {
                                 return renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, alt.c_str(),
                                                  RENAME_EXCHANGE) == 0;
                             }),
                  0);
        // The exchange took the link; held again once the undo has looked at the name.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto runNameHoldsTheLink = [&] {
            const std::vector<std::string> names = TemporariesIn(att_);
            return names.size() == 1 && fs::is_symlink(fs::symlink_status(att_ / names[0]));
        };
        while (!runNameHoldsTheLink() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(runNameHoldsTheLink()) << run.Err();
        ASSERT_TRUE(WaitForCall(run, SYS_renameat2)) << run.Err();
        ASSERT_EQ(AsAttacker(nobody_, [&] { return c.act(log, alt); }), 0);
        EXPECT_EQ(run.Wait(), 1);
        // The name beside the log: "<log>.<pid>.anterior", the pid the program's own.
        const std::string said = run.Err();
        const std::string before = "que quedó en «" + log.string() + ".";
        const size_t at = said.find(before);
        const size_t from = at + before.size();
        const std::string kept =
            at == std::string::npos
                ? ""
                : log.string() + "." + said.substr(from, said.find("»", from) - from);
        std::string err = "podafila: El archivo «" + log.string() + "» cambió durante el proceso\n";
        if (*c.kept) {
            EXPECT_NE(kept.find(".anterior"), std::string::npos) << said;
            err += "podafila: No se pudo devolver a «" + log.string() +
                   "» lo que tenía, que quedó en «" + kept + "»\n";
        }
        EXPECT_EQ(said, err);
        const std::string k = c.kept;
        if (k == "log") {
            EXPECT_EQ(ReadBytes(kept), text);
        } else if (k == "mine") {
            EXPECT_EQ(ReadBytes(kept), "mine\n");
        } else if (k == "link") {
            EXPECT_EQ(fs::read_symlink(kept), victim_);
        }
        EXPECT_EQ(!kept.empty() && fs::exists(fs::symlink_status(kept)), !k.empty());
        // Nothing stays under a run's name, and the original log is somewhere in the directory,
        // whole, also after the next run of root's there.
        EXPECT_TRUE(TemporariesIn(att_).empty());
        const fs::path next = RootLog("next.log", 0640, NumberedText(101, 120));
        ChildRun again(att_, Args(next, 5));
        EXPECT_EQ(again.Wait(), 0) << again.Err();
        const fs::path found = NameOf(original);
        ASSERT_FALSE(found.empty()) << "the original log is gone";
        EXPECT_EQ(ReadBytes(found), text) << found;
    }
    ExpectVictimUnchanged();
}

// The same race left to chance, run after run: the attacker exchanges the log with its link
// without pause while root trims it. Each run either trims, or says that the log changed (and,
// where the run's name held anything but the new file after the undo, where that is now); the
// original log is never left under a run's name and never removed by a run that did not trim
// it, not even by the next run of root's in that directory.
TEST_F(ReplaceAttack, ALogExchangedWithALinkDuringTheUndoIsNeverLost) {
    const std::string text = NumberedText(1, 20);
    const int runs = RaceRuns();
    std::map<std::string, int> outcomes; // how a run ended, and where the original log was then
    int lost = 0, underRunName = 0, unsaid = 0;
    for (int i = 0; i < runs; ++i) {
        ino_t original = 0;
        const fs::path log = LogBesideALink(text, original);
        const fs::path alt = att_ / "alt";
        int code = 0;
        std::string err;
        {
            SwapLoop attacker(nobody_, nobody_, log, alt);
            ASSERT_TRUE(attacker.Running());
            ChildRun run(att_, Args(log, 5));
            code = run.Wait();
            err = run.Err();
        }
        // The next run of root's in the directory, as a cron job's next log.
        ChildRun next(att_, Args(RootLog("next.log", 0640, NumberedText(101, 120)), 5));
        EXPECT_EQ(next.Wait(), 0) << next.Err();
        // The original is its inode with its text: a removed one's inode may come back as the
        // next log's.
        std::string where = "gone";
        if (const fs::path found = NameOf(original); !found.empty() && ReadBytes(found) == text) {
            const std::string name = found.filename();
            where = name == "app.log" || name == "alt" ? name
                    : name.rfind(".PODAFILA.", 0) == 0 ? "a run's name"
                                                       : "beside the log";
        }
        const size_t said = err.find("que quedó en «");
        if (where == "beside the log" && said == std::string::npos) ++unsaid;
        if (said != std::string::npos) {
            const size_t from = said + std::string("que quedó en «").size();
            const std::string kept = err.substr(from, err.find("»", from) - from);
            EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << err;
        }
        underRunName += where == "a run's name";
        lost += code != 0 && where.rfind("gone", 0) == 0;
        EXPECT_TRUE(code == 0 || code == 1) << err;
        // The run's lines, without the names.
        std::string how = "exit " + std::to_string(code);
        for (size_t from = 0; from < err.size();) {
            const size_t end = err.find('\n', from);
            std::string line = err.substr(from, end - from);
            for (size_t open; (open = line.find("«")) != std::string::npos;)
                line.replace(open, line.find("»", open) + std::string("»").size() - open, "N");
            how += " \"" + line.substr(line.rfind("podafila: ", 0) == 0 ? 10 : 0) + "\"";
            from = end == std::string::npos ? err.size() : end + 1;
        }
        ++outcomes[how + "; the original: " + where];
    }
    EXPECT_EQ(lost, 0) << "an original log lost by a run that did not trim it";
    EXPECT_EQ(underRunName, 0) << "an original log left under a run's name";
    EXPECT_EQ(unsaid, 0) << "an original log moved beside the log without a word";
    std::printf("[ attack   ] log exchanged with a link during the swap: %d runs\n", runs);
    for (const auto& [outcome, count] : outcomes)
        std::printf("[ attack   ]   %4d x %s\n", count, outcome.c_str());
    std::fflush(stdout);
    ExpectVictimUnchanged();
}

// The rewritten content keeps no set-id bit and no file capability, on both routes (in place
// because a writer holds the log open for appending); the inode flags chattr sets stay.
TEST_F(ReplaceAttack, TheRewrittenLogKeepsNoSetIdBitOrCapabilityButKeepsItsFlags) {
    // cap_net_raw+ep, in the kernel's second form.
    const uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
    struct Case {
        const char* what;
        bool inPlace;
    };
    const Case cases[] = {{"through a new file", false}, {"in place", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path log = RootLog("tool.log", 0755, NumberedText(1, 40));
        ASSERT_EQ(chown(log.c_str(), 0, nobody_), 0);
        ASSERT_EQ(chmod(log.c_str(), 06755), 0);
        ASSERT_EQ(setxattr(log.c_str(), "security.capability", capability, sizeof capability, 0),
                  0);
        int flags = 0;
        int fd = open(log.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const bool flagsKept =
            ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags |= FS_NOATIME_FL | FS_NODUMP_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        close(fd);
        int writer = c.inPlace ? open(log.c_str(), O_WRONLY | O_APPEND) : -1;
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);

        ChildRun run(att_, Args(log, 5));
        ASSERT_EQ(run.Wait(), 0) << run.Err();
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
        EXPECT_EQ(after.st_mode & 07777, 0755u);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_gid, nobody_);
        EXPECT_EQ(AttributeOf(log, "security.capability"), "");
        EXPECT_EQ(AfterHeader(ReadBytes(log)), NumberedText(36, 40));
        if (flagsKept) {
            fd = open(log.c_str(), O_RDONLY);
            ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
            close(fd);
            EXPECT_EQ(flags & (FS_NOATIME_FL | FS_NODUMP_FL), FS_NOATIME_FL | FS_NODUMP_FL);
        }
        if (writer >= 0) close(writer);
        fs::remove(log);
    }
    ExpectVictimUnchanged();
}

} // namespace
