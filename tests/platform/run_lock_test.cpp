// The run's lock: two runs on one file keep apart, no reader of the file can hold it, it lives only
// in directories of the run's own user that nobody else can plant, runs with and without a session
// meet, no way out of the program but SIGKILL leaves its files, and what SIGKILL leaves carries
// the run's note to the next run.
#include "platform/files/run_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/run_lock_for_tests.h"
#include "platform/files/target_file.h"
#include "platform/process/program_exit.h"
#include "platform/system/cp437.h"
#include "tests/support/child_run.h"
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

// The entries of a directory.
std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(dir, ignored))
        names.push_back(e.path().filename());
    return names;
}

class RunLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestPlatform();
        dir_.File("app.log", "a\n");
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real("app.log")), first_), TargetStatus::Found);
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real("app.log")), second_), TargetStatus::Found);
        for (const char* root : {"shared", "runtime", "home"}) {
            dir_.Dir(root);
            ASSERT_EQ(chmod(dir_.Real(root).c_str(), 0700), 0);
        }
        ASSERT_EQ(chmod(dir_.Real("shared").c_str(), 01777), 0);
    }
    void TearDown() override { SetLockRootsForTests({}); }

    // The lock directories of the three places.
    std::string Shared() const { return dir_.Real("shared/podafila-" + std::to_string(geteuid())); }
    std::string Runtime() const { return dir_.Real("runtime/podafila"); }
    std::string Home() const { return dir_.Real("home/.cache/podafila"); }
    LockRootsForTests Roots(bool runtime = true) const {
        return {dir_.Real("shared"), runtime ? dir_.Real("runtime") : "", dir_.Real("home")};
    }

    TempDir dir_{{.tag = "pf-lock"}};
    TargetFile first_, second_;
};

// The shared place every run finds is enough: the others are not even made.
TEST_F(RunLockTest, KeepsASecondRunAwayButNoReaderOfTheFile) {
    SetLockRootsForTests(Roots());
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
    struct stat st;
    ASSERT_EQ(stat(Shared().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(EntriesOf(Shared()).size(), 1u);
    EXPECT_TRUE(EntriesOf(dir_.Real("runtime")).empty());
    EXPECT_TRUE(EntriesOf(dir_.Real("home")).empty());
    UnlockRun(one);
    EXPECT_TRUE(EntriesOf(Shared()).empty());
    EXPECT_EQ(LockRun(second_, two), LockStatus::Taken);
    close(reader);
}

// Where the shared place is planted, a run with a session's runtime directory and one without
// (a cron job) still meet, in the home; with no home either, only runs with the same runtime
// directory meet, and one without any place gets none.
TEST_F(RunLockTest, RunsWithAndWithoutASessionMeetWhereverTheLockLives) {
    ASSERT_EQ(mkfifo(Shared().c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool firstRuntime, secondRuntime, home;
        LockStatus second;
    };
    const Case cases[] = {
        {"a session, then a cron job", true, false, true, LockStatus::Busy},
        {"a cron job, then a session", false, true, true, LockStatus::Busy},
        {"two sessions, no home", true, true, false, LockStatus::Busy},
        {"a session, then a cron job, no home", true, false, false, LockStatus::NoPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto roots = [&](bool runtime) {
            LockRootsForTests r = Roots(runtime);
            if (!c.home) r.home = "";
            return r;
        };
        RunLock one, two;
        SetLockRootsForTests(roots(c.firstRuntime));
        ASSERT_EQ(LockRun(first_, one), LockStatus::Taken);
        SetLockRootsForTests(roots(c.secondRuntime));
        EXPECT_EQ(LockRun(second_, two), c.second);
        UnlockRun(one);
        UnlockRun(two);
        EXPECT_TRUE(EntriesOf(Runtime()).empty());
        EXPECT_TRUE(EntriesOf(Home()).empty());
    }
    EXPECT_TRUE(fs::is_fifo(Shared()));
}

// What another user plants where the lock would live is passed over and left as it is (nothing
// followed, nothing made in it), and the lock goes on in the next place; the runtime directory
// and the home count only when they are the user's own, as a sudo that keeps the caller's
// environment shows.
TEST_F(RunLockTest, APlantedPlaceIsPassedOverAndLeftAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's directory needs root";
    dir_.Dir("victim");
    ASSERT_EQ(chown(dir_.Real("victim").c_str(), kNobody, kNobody), 0);
    const std::string lockName = [&] {
        char name[64];
        std::snprintf(name, sizeof name, "%llx-%llu.lock",
                      static_cast<unsigned long long>(first_.st.st_dev),
                      static_cast<unsigned long long>(first_.st.st_ino));
        return std::string(name);
    }();
    auto theirs = [](const std::string& path, mode_t mode) {
        return mkdir(path.c_str(), mode) == 0 && chown(path.c_str(), kNobody, kNobody) == 0 &&
               chmod(path.c_str(), mode) == 0;
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> plant; // at the shared place's directory
        const char* runtime;                           // "" for none, "mine" or "theirs"
        const char* lockedIn;                          // "runtime", "home" or "" for none
    };
    const Case cases[] = {
        {"a link to a directory of theirs",
         [&](const std::string& p) { return symlink(dir_.Real("victim").c_str(), p.c_str()) == 0; },
         "", "home"},
        {"a directory of theirs, 0777, with a link inside",
         [&](const std::string& p) {
             return theirs(p, 0777) &&
                    symlink(dir_.Real("victim").c_str(), (p + "/" + lockName).c_str()) == 0;
         },
         "", "home"},
        {"a directory of theirs, 0700", [&](const std::string& p) { return theirs(p, 0700); }, "",
         "home"},
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "", "home"},
        {"a file",
         [](const std::string& p) {
             WriteBytes(p, "x");
             return true;
         },
         "", "home"},
        {"a FIFO, with a runtime directory",
         [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "mine", "runtime"},
        {"a FIFO, another user's runtime directory",
         [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "theirs", "home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(Shared(), ignored);
        fs::remove_all(dir_.Real("runtime"), ignored);
        fs::remove_all(dir_.Real("home/.cache"), ignored);
        dir_.Dir("runtime");
        ASSERT_EQ(chmod(dir_.Real("runtime").c_str(), 0700), 0);
        if (std::string(c.runtime) == "theirs") {
            ASSERT_EQ(chown(dir_.Real("runtime").c_str(), kNobody, kNobody), 0);
        }
        ASSERT_TRUE(c.plant(Shared()));
        const auto before = fs::symlink_status(Shared()).type();
        SetLockRootsForTests(Roots(std::string(c.runtime) != ""));
        RunLock lock;
        ASSERT_EQ(LockRun(first_, lock), LockStatus::Taken);
        const std::string in = c.lockedIn;
        EXPECT_EQ(EntriesOf(Runtime()).size(), in == "runtime" ? 1u : 0u);
        // Every run finds the home: the lock is taken there too behind a runtime directory.
        EXPECT_EQ(EntriesOf(Home()).size(), 1u);
        UnlockRun(lock);
        EXPECT_EQ(fs::symlink_status(Shared()).type(), before);
        EXPECT_TRUE(EntriesOf(dir_.Real("victim")).empty());
        if (fs::is_directory(fs::symlink_status(Shared()))) {
            EXPECT_LE(EntriesOf(Shared()).size(), 1u); // its own link, if any, and nothing else
        }
    }

    // A home that is not the user's own, or that others may write, holds no lock: nowhere to go.
    struct Home {
        const char* what;
        uid_t owner;
        mode_t mode;
    };
    for (const Home& h :
         {Home{"another user's home", kNobody, 0755}, Home{"a home others may write", 0, 0777}}) {
        SCOPED_TRACE(h.what);
        std::error_code ignored;
        fs::remove_all(dir_.Real("home/.cache"), ignored);
        ASSERT_EQ(chown(dir_.Real("home").c_str(), h.owner, h.owner), 0);
        ASSERT_EQ(chmod(dir_.Real("home").c_str(), h.mode), 0);
        SetLockRootsForTests(Roots(false));
        RunLock lock;
        EXPECT_EQ(LockRun(first_, lock), LockStatus::NoPlace);
        EXPECT_TRUE(EntriesOf(dir_.Real("home")).empty());
    }
}

TEST_F(RunLockTest, EveryWayOutButSigkillRemovesItsFilesAndSigkillLeavesTheNote) {
    SetLockRootsForTests(Roots());
    for (int how : {0, SIGSEGV, SIGQUIT}) {
        SCOPED_TRACE(how);
        int code = InChild([&] {
            RunLock lock;
            if (LockRun(first_, lock) != LockStatus::Taken) return 90;
            if (NoteInLock(lock, "left behind") != 0) return 92;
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
        EXPECT_NE(code, 92);
        EXPECT_TRUE(EntriesOf(Shared()).empty());
    }
    // What SIGKILL leaves holds the last note and nothing else: the next run takes the lock and
    // finds the note; a note cleared before is no note.
    for (const char* note : {"the run's name", ""}) {
        SCOPED_TRACE(note);
        EXPECT_EQ(InChild([&] {
                      RunLock lock;
                      if (LockRun(first_, lock) != LockStatus::Taken) return 90;
                      if (NoteInLock(lock, "a longer note that comes first") != 0) return 92;
                      if (NoteInLock(lock, note) != 0) return 92;
                      raise(SIGKILL);
                      return 91;
                  }),
                  128 + SIGKILL);
        EXPECT_EQ(EntriesOf(Shared()).size(), 1u);
        RunLock lock;
        EXPECT_EQ(LockRun(first_, lock), LockStatus::Taken);
        EXPECT_EQ(lock.found, note);
        UnlockRun(lock);
        EXPECT_TRUE(EntriesOf(Shared()).empty());
    }
}

// ---- The real program where another user planted /tmp/podafila-UID
// -------------------------------

// Runs body in a child process with a mount namespace of its own, where /tmp (and the directories
// given) are fresh, empty tmpfs mounts, so that nothing planted there reaches the machine's; its
// exit code, or -1 with why when no such namespace can be made here.
int InPrivateMounts(const std::vector<std::string>& fresh, const std::function<int()>& body,
                    std::string& why) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const char* failed = nullptr;
        if (unshare(CLONE_NEWNS) != 0)
            failed = "unshare(CLONE_NEWNS)";
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failed = "a private /";
        for (const std::string& dir : fresh)
            if (!failed && mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
                failed = "a tmpfs mount";
        if (failed) {
            (void)!write(report[1], failed, std::strlen(failed));
            _exit(125);
        }
        close(report[1]);
        _exit(body());
    }
    close(report[1]);
    char text[128] = {};
    const ssize_t n = read(report[0], text, sizeof text - 1);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n > 0) {
        why = std::string("no private mounts here: ") + text;
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A user's cron job (no runtime directory in its environment), a session, and root find
// /tmp/podafila-UID (and root /run/podafila) planted by another user, in each form: the trim goes
// on with the lock in the user's home or runtime directory, and what was planted is left as it
// is. A user with neither gets the box, as does one whose environment names another user's
// runtime directory.
TEST(LockPlaces, APlantedTmpPlaceBlocksNoTrimOfTheRealProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "the plants and the private mounts need root";
    const passwd* pw = getpwnam("cloudsdk");
    if (!pw) pw = getpwuid(1000);
    if (!pw || !getpwuid(kNobody)) GTEST_SKIP() << "needs user nobody and a user with a home";
    const uid_t user = pw->pw_uid;
    const std::string home = pw->pw_dir;
    if (!fs::is_directory(home)) GTEST_SKIP() << "the home of " << pw->pw_name << " is missing";
    // The program, wherever the build tree is (a tree under /tmp is hidden in the namespace).
    const int program = open(PODAFILA_BIN, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    const std::string programPath = "/proc/self/fd/" + std::to_string(program);
    // Outside /tmp, which the namespace replaces.
    TempDir logs({.tag = "pf-lockplaces", .base = "/dev/shm"});
    ASSERT_FALSE(logs.Path().empty());
    ASSERT_EQ(chmod(logs.Path().c_str(), 0755), 0);

    struct Plant {
        const char* what;
        std::function<bool(const std::string& at, const std::string& victim)> make;
    };
    auto byNobody = [](const std::string& p, mode_t mode) {
        return chown(p.c_str(), kNobody, kNobody) == 0 && chmod(p.c_str(), mode) == 0;
    };
    const Plant plants[] = {
        {"a link",
         [](const std::string& at, const std::string& victim) {
             return symlink(victim.c_str(), at.c_str()) == 0;
         }},
        {"a 0777 directory with a link inside",
         [&](const std::string& at, const std::string& victim) {
             return mkdir(at.c_str(), 0777) == 0 && byNobody(at, 0777) &&
                    symlink(victim.c_str(), (at + "/x.lock").c_str()) == 0;
         }},
        {"a FIFO",
         [&](const std::string& at, const std::string&) {
             return mkfifo(at.c_str(), 0666) == 0 && byNobody(at, 0666);
         }},
        {"a file",
         [&](const std::string& at, const std::string&) {
             WriteBytes(at, "x");
             return byNobody(at, 0644);
         }},
    };
    struct Who {
        const char* what;
        uid_t uid;
        const char* runtime; // "" none, "mine", "theirs"
        int code;            // the trim's exit code
    };
    const Who whos[] = {
        {"a user's cron job: the home", user, "", 0},
        {"a user's session: the runtime directory", kNobody, "mine", 0},
        {"root: its home", 0, "", 0},
        {"a user with neither", kNobody, "", 1},
        {"another user's runtime directory (sudo -E)", kNobody, "theirs", 1},
    };
    for (const Who& who : whos) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(who.what) + ", " + plant.what);
            const std::string dir = logs.Real(std::to_string(who.uid));
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            logs.Dir(std::to_string(who.uid));
            ASSERT_EQ(chown(dir.c_str(), who.uid, who.uid), 0);
            const std::string log = dir + "/app.log";
            WriteBytes(log, "1\n2\n3\n4\n5\n6\n");
            ASSERT_EQ(chown(log.c_str(), who.uid, who.uid), 0);
            std::vector<std::string> fresh = {"/tmp"};
            if (who.uid == 0) fresh.insert(fresh.end(), {"/run", "/root"});
            if (who.uid == user) fresh.push_back(home);
            std::string why;
            const int got = InPrivateMounts(
                fresh,
                [&] {
                    // What the planter owns, and where a link would lead.
                    if (chmod("/tmp", 01777) != 0) return 100;
                    if (who.uid == user && (chown(home.c_str(), user, pw->pw_gid) != 0)) return 100;
                    const std::string victim = "/tmp/victim";
                    if (mkdir(victim.c_str(), 0755) != 0 || !byNobody(victim, 0755)) return 100;
                    const std::string at = "/tmp/podafila-" + std::to_string(who.uid);
                    if (!plant.make(at, victim)) return 101;
                    if (who.uid == 0 && !plant.make("/run/podafila", victim)) return 101;
                    unsetenv("XDG_RUNTIME_DIR");
                    if (std::string(who.runtime) != "") {
                        const std::string runtime = "/tmp/runtime";
                        if (mkdir(runtime.c_str(), 0700) != 0) return 100;
                        const uid_t owner = std::string(who.runtime) == "mine" ? who.uid : 0;
                        if (chown(runtime.c_str(), owner, owner) != 0) return 100;
                        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                    }
                    const struct stat planted = [&] {
                        struct stat st {};
                        lstat(at.c_str(), &st);
                        return st;
                    }();
                    int code;
                    {
                        ChildRun run(dir, {"/A=app.log", "/L=2"},
                                     {.uid = who.uid, .program = programPath});
                        code = run.Wait();
                        if (code == 1 &&
                            run.Err().find("No se puede tomar el cerrojo") == std::string::npos)
                            code = 102;
                    }
                    // Nothing planted was followed or changed.
                    struct stat now {};
                    if (lstat(at.c_str(), &now) != 0 || now.st_ino != planted.st_ino ||
                        now.st_mode != planted.st_mode)
                        return 103;
                    if (!EntriesOf(victim).empty()) return 104;
                    return code;
                },
                why);
            if (got == -1) GTEST_SKIP() << why;
            EXPECT_EQ(got, who.code);
            const std::string text = ReadBytes(log);
            if (who.code == 0) {
                EXPECT_TRUE(text.size() > 4 && text.substr(text.size() - 4) == "5\n6\n" &&
                            text.find("1\n2\n") == std::string::npos)
                    << text;
            } else {
                EXPECT_EQ(text, "1\n2\n3\n4\n5\n6\n");
            }
        }
    }
    close(program);
}

} // namespace
