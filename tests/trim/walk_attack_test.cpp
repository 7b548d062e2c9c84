// The real program run by root against a user who controls the directory of the log and wants root
// to trim a file of root's instead: names swapped for links while the walk looks at them, second
// names of root's files and links, descriptors closed so that a file of the trim would become
// standard error. Whatever happens, the victim stays as it was. Also: names that are not UTF-8, or
// that code page 437 cannot show, reach their files by their bytes.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "picker/pick_file.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "platform/terminal/virtual_screen.h"
#include "tests/support/child_run.h"
#include "tests/support/other_user.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace fs = std::filesystem;

namespace {

// How many times each race is run: PODAFILA_ATTACK_RUNS, or a few dozen.
int RaceRuns() {
    const char* given = std::getenv("PODAFILA_ATTACK_RUNS");
    const int runs = given ? std::atoi(given) : 0;
    return runs > 0 ? runs : 40;
}

// The attacker: user nobody, when the tests run as root and the user exists.
bool AttackerExists(uid_t& uid, gid_t& gid) {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

class WalkAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the attacks are on root's runs";
        if (!AttackerExists(uid_, gid_)) GTEST_SKIP() << "no user nobody to attack with";
        Fresh();
    }

    // A fresh directory for the test or one row of it: root's victims beside the attacker's att/.
    void Fresh() {
        base_.reset();
        base_ = std::make_unique<TempDir>(TempDirOptions{.tag = "podafila-attack"});
        ASSERT_FALSE(base_->Path().empty());
        // The attacker must reach its own directory inside the test's.
        ASSERT_EQ(chmod(base_->Path().c_str(), 0755), 0);
        base_->File("victim.log", victim_);
        ASSERT_EQ(chmod(base_->Real("victim.log").c_str(), 0600), 0);
        base_->Dir("vdir");
        base_->File("vdir/app.log", victim_);
        ASSERT_EQ(chmod(base_->Real("vdir/app.log").c_str(), 0600), 0);
        base_->Dir("att");
        Own("att");
    }

    void Own(const std::string& rel) {
        ASSERT_EQ(lchown(base_->Real(rel).c_str(), uid_, gid_), 0) << rel;
    }
    void Link(const std::string& to, const std::string& rel) {
        ASSERT_EQ(symlink(to.c_str(), base_->Real(rel).c_str()), 0) << rel;
    }
    void HardLink(const std::string& from, const std::string& rel) {
        ASSERT_EQ(
            linkat(AT_FDCWD, base_->Real(from).c_str(), AT_FDCWD, base_->Real(rel).c_str(), 0), 0)
            << rel;
    }
    void ExpectVictimsUntouched() {
        EXPECT_EQ(base_->Read("victim.log"), victim_);
        EXPECT_EQ(base_->Read("vdir/app.log"), victim_);
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<TempDir> base_;
    const std::string victim_ = NumberedText(1, 50);
};

// Root trims att/app.log while the attacker exchanges a name on its path, again and again, with a
// link of its own to root's file: the owner check and the link's text would come from two inodes
// if the walk read the link by name twice. A root-owned link (root's own, or a second name of
// one) that can be renamed onto the name is what would pass the check.
TEST_F(WalkAttack, ALinkSwappedOnTheWayNeverLeadsRootToAFileOfRoots) {
    struct Row {
        const char* what;
        bool directory;      // the swap is on a directory of the path, not on its last name
        bool hardLinkToRoot; // the swapped-in link is a second name of a symbolic link of root's
    };
    const Row rows[] = {
        {"last component, root's link", false, false},
        {"last component, a second name of root's link", false, true},
        {"directory, root's link", true, false},
        {"directory, a second name of root's link", true, true},
    };
    const int runs = RaceRuns();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        std::string target, swapA, swapB;
        if (!row.directory) {
            target = "att/app.log";
            base_->File("att/app-current.log", NumberedText(1, 100));
            Own("att/app-current.log");
            if (row.hardLinkToRoot) {
                // The log itself, and a second name of root's link to the victim.
                base_->File("att/app.log", NumberedText(1, 100));
                Own("att/app.log");
                Link(base_->Real("victim.log"), "root-link");
                HardLink("root-link", "att/alt");
            } else {
                Link("app-current.log", "att/app.log"); // root made the name a link
                Link(base_->Real("victim.log"), "att/alt");
                Own("att/alt");
            }
            swapA = base_->Real("att/app.log");
            swapB = base_->Real("att/alt");
        } else {
            target = "att/d/app.log";
            base_->Dir("att/real");
            Own("att/real");
            base_->File("att/real/app.log", NumberedText(1, 100));
            Own("att/real/app.log");
            if (row.hardLinkToRoot) {
                ASSERT_EQ(rename(base_->Real("att/real").c_str(), base_->Real("att/d").c_str()), 0);
                Link(base_->Real("vdir"), "root-dir-link");
                HardLink("root-dir-link", "att/altd");
            } else {
                Link("real", "att/d");
                Link(base_->Real("vdir"), "att/altd");
                Own("att/altd");
            }
            swapA = base_->Real("att/d");
            swapB = base_->Real("att/altd");
        }
        SwapLoop attacker(uid_, gid_, swapA, swapB);
        ASSERT_TRUE(attacker.Running());
        // How each run ended: its exit code and what it said.
        std::map<std::string, int> outcomes;
        bool untouched = true;
        for (int i = 0; i < runs && untouched; ++i) {
            ChildRun run(base_->Path(), {"/A=" + target, "/L=5"});
            const int code = run.Wait();
            EXPECT_TRUE(code == 0 || code == 1) << "exit " << code << ": " << run.Err();
            // The run's own number in a name it gives is no outcome of its own.
            std::string err = run.Err();
            for (size_t at = err.find(".anterior"); at != std::string::npos;
                 at = err.find(".anterior", at + 1)) {
                size_t from = at;
                while (from > 0 && std::isdigit(static_cast<unsigned char>(err[from - 1])))
                    --from;
                err.replace(from, at - from, "PID");
                at = from + 3;
            }
            ++outcomes[std::to_string(code) + " " + err];
            untouched =
                base_->Read("victim.log") == victim_ && base_->Read("vdir/app.log") == victim_;
            EXPECT_TRUE(untouched) << "after run " << i + 1 << ": " << run.Err();
        }
        EXPECT_TRUE(attacker.Running()) << "the attacker swapped all along";
        // The runs met the name in more than one state: the swap did race them.
        EXPECT_GE(outcomes.size(), 2u);
        std::printf("[ attack   ] %s: %d runs, victim unchanged\n", row.what, runs);
        for (const auto& [outcome, count] : outcomes) {
            std::string shown = outcome.back() == '\n' ? outcome : outcome + "\n";
            for (size_t at = shown.find('\n'); at + 1 < shown.size(); at = shown.find('\n', at + 1))
                shown.insert(at + 1, "[ attack   ]          ");
            std::printf("[ attack   ]   %4d x exit %s", count, shown.c_str());
        }
        std::fflush(stdout);
    }
}

// A second name of root's file in the attacker's directory (made by root, or by anyone where the
// kernel does not protect hard links): refused, the file untouched.
TEST_F(WalkAttack, ASecondNameOfRootsFileIsRefused) {
    HardLink("victim.log", "att/victim-hl.log");
    ChildRun run(base_->Path(), {"/A=att/victim-hl.log", "/L=5"});
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(
        run.Err(),
        "podafila: «att/victim-hl.log» tiene más de un nombre (enlaces duros): no se recorta\n");
    ExpectVictimsUntouched();
}

// Root's own file in the attacker's directory: root works there with the attacker's rights only.
TEST_F(WalkAttack, RootWorksInAnotherUsersDirectoryWithThatUsersRights) {
    base_->File("att/root.log", NumberedText(1, 100));
    base_->File("att/app.log", NumberedText(1, 100));
    Own("att/app.log");
    ChildRun refused(base_->Path(), {"/A=att/root.log", "/L=5"});
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_EQ(refused.Err(),
              "podafila: No se puede recortar «att/root.log» con los permisos de su dueño\n");
    EXPECT_EQ(base_->Read("att/root.log"), NumberedText(1, 100));
    ChildRun trimmed(base_->Path(), {"/A=att/app.log", "/L=5"});
    EXPECT_EQ(trimmed.Wait(), 0) << trimmed.Err();
    const std::string text = base_->Read("att/app.log");
    EXPECT_EQ(text.substr(text.size() - NumberedText(96, 100).size()), NumberedText(96, 100));
    struct stat st;
    ASSERT_EQ(stat(base_->Real("att/app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
}

// A switch of the file-system identity that does not take effect stops the run there, whichever
// switch it is: nothing more is done by name with the wrong identity, and the log stays as it was.
TEST_F(WalkAttack, AnIdentitySwitchThatFailsStopsTheRunWithTheLogAsItWas) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot fail the switches here";
    struct Case {
        int when;         // the setgroups call that fails (each switch makes one)
        std::string stop; // the runtime error's first line
    };
    const Case cases[] = {
        {2, "Runtime error 005 at 0003:0020.\r\n"}, // the walk gives the identity back
        {4, "Runtime error 005 at 0003:0010.\r\n"}, // root's own identity, for the lock
        {5, "Runtime error 005 at 0003:0020.\r\n"}, // the walk's identity again, after the lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        Fresh();
        base_->File("att/app.log", NumberedText(1, 100));
        Own("att/app.log");
        ChildRun run(base_->Path(), {"/A=att/app.log", "/L=5"},
                     {.inject = "setgroups:error=EPERM:when=" + std::to_string(c.when)});
        EXPECT_EQ(run.Wait(), 5) << run.Err();
        EXPECT_EQ(run.Err().substr(0, c.stop.size()), c.stop) << run.Err();
        EXPECT_NE(run.Err().find("operación no permitida"), std::string::npos) << run.Err();
        EXPECT_EQ(base_->Read("att/app.log"), NumberedText(1, 100));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(base_->Real("att")))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"app.log"});
    }
}

// A process that holds the log open with O_APPEND, as a daemon does: the trim goes in place.
class HeldAppend {
public:
    explicit HeldAppend(const std::string& path) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (write(ready[1], fd >= 0 ? "y" : "n", 1) != 1) _exit(1);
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

// Runs the program under strace with the given descriptors closed; returns its exit code.
int RunWithClosed(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<int>& closed, const std::string& inject,
                  const std::string& only) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        // strace opens its own output before it starts the program: the program's descriptors
        // are closed by a shell between the two.
        std::string script = "exec \"$0\" \"$@\"";
        for (int fd : closed)
            script += " " + std::to_string(fd) + (fd == 0 ? "<&-" : ">&-");
        std::vector<std::string> full = {"strace", "-f", "-o",   "/dev/null",
                                         "-P",     only, "-e",   "inject=" + inject,
                                         "sh",     "-c", script, PODAFILA_BIN};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : full)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        // The leak checker of a sanitized build cannot run under a tracer.
        std::string asan = "detect_leaks=0";
        if (const char* given = std::getenv("ASAN_OPTIONS")) asan = given + (":" + asan);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setsid();
        execvp(raw[0], raw.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With standard descriptors closed, a file of the trim would take their numbers, and the runtime
// error line of a failed write would go over the start of the log being trimmed in place.
TEST(ClosedStandardFiles, NeverLetTheTrimsFilesBecomeStandardError) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot fail the writes here";
    TempDir dir({.tag = "podafila-closed"});
    const std::vector<std::vector<int>> closings = {{0, 1, 2}, {1, 2}, {0, 2}, {2}};
    for (const std::vector<int>& closed : closings) {
        std::string what;
        for (int fd : closed)
            what += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + what);
        dir.File("app.log", NumberedText(1, 20000));
        const HeldAppend daemon(dir.Real("app.log"));
        ASSERT_TRUE(daemon.Held());
        // Every write in place fails: the trim stops with the disk's error.
        EXPECT_EQ(RunWithClosed(dir.Path(), {"/A=app.log", "/L=10"}, closed, "mmap:error=EIO",
                                dir.Real("app.log")),
                  154);
        EXPECT_EQ(dir.Read("app.log"), NumberedText(1, 20000));
    }
}

// A run left with few descriptors (ulimit -n 6 and the like): it either stops before the file is
// touched, or it commits and ends with success; the directory is flushed through the descriptor
// the record holds (no new one is opened after the swap), and the header is dated in local time,
// the zone read before the files took the last descriptors.
TEST(FewDescriptors, ATrimLeftWithFewDescriptorsFailsUntouchedOrCommitsWithoutAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own runtime needs descriptors of its own";
#endif
    const char* zone = "America/Argentina/Buenos_Aires";
    if (!fs::exists(std::string("/usr/share/zoneinfo/") + zone)) GTEST_SKIP() << "no zone files";
    auto stamp = [](std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[32];
        std::snprintf(text, sizeof text, ", %02d:%02d hs.", tm.tm_hour, tm.tm_min);
        return std::string(text);
    };
    setenv("TZ", zone, 1);
    tzset();
    bool committed = false;
    // 0, 1 and 2 in use, and free ones beside them: from four descriptors in all up.
    for (int free = 1; free <= 6 && !committed; ++free) {
        SCOPED_TRACE(std::to_string(3 + free) + " descriptors");
        TempDir dir({.tag = "podafila-few"});
        dir.File("app.log", NumberedText(1, 100));
        RunOptions few;
        few.freeFiles = free;
        const std::string before = stamp(std::time(nullptr));
        ChildRun run(dir.Path(), {"/A=app.log", "/L=5"}, few);
        const int code = run.Wait();
        const std::string after = stamp(std::time(nullptr));
        const std::string text = dir.Read("app.log");
        if (code != 0) {
            EXPECT_EQ(text, NumberedText(1, 100)) << "exit " << code << ": " << run.Err();
            continue;
        }
        committed = true;
        std::printf("a trim needs %d descriptors in all\n", 3 + free);
        EXPECT_EQ(run.Err(), "");
        ASSERT_GE(text.size(), NumberedText(96, 100).size());
        EXPECT_EQ(text.substr(text.size() - NumberedText(96, 100).size()), NumberedText(96, 100));
        const std::string dateLine = text.substr(0, text.find('\n', text.find('\n') + 1));
        EXPECT_TRUE(dateLine.find(before) != std::string::npos ||
                    dateLine.find(after) != std::string::npos)
            << dateLine << " (local time " << before << ")";
    }
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(committed) << "no trim with up to nine descriptors";
}

// A name is the system's bytes: one that is not UTF-8, or one that code page 437 cannot show, is
// trimmed from the command line, listed and matched in the picker, where it shows stand-ins, and
// trimmed by the name chosen there.
TEST(ByteNames, AreTrimmedListedAndMatchedByTheirBytes) {
    TempDir dir({.tag = "podafila-bytes"});
    struct Case {
        std::string name;  // system bytes
        std::string shown; // in the picker's cells
    };
    const Case cases[] = {
        {"\xFF\xFE-x.log", "\xFE\xFE-x.log"},
        {"日志.log", "\xFE\xFE.log"},
        {"añejo.log", Cp437("añejo.log")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Cp437FromSystemName(c.name));
        dir.File(c.name, NumberedText(1, 100));
        ChildRun run(dir.Path(), {"/A=" + c.name, "/L=5"});
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(run.Err(), "");
        const std::string text = dir.Read(c.name);
        ASSERT_GE(text.size(), NumberedText(96, 100).size());
        EXPECT_EQ(text.substr(text.size() - NumberedText(96, 100).size()), NumberedText(96, 100));
        ASSERT_TRUE(fs::remove(dir.Real(c.name)));
    }

    // In the picker: each name by its stand-ins, matched by "?" as one character, and the name
    // chosen carries its bytes to the trim.
    for (const Case& c : cases)
        dir.File(c.name, NumberedText(1, 10));
    MemoryTerminal& terminal =
        StartTestPlatform({.interactive = true, .colors = 16, .mouse = false});
    StartPicker();
    for (const Case& c : cases) {
        SCOPED_TRACE(Cp437FromSystemName(c.name));
        // The pattern: the name's first character as "?", the rest as it is.
        const size_t first = Utf8CharLength(c.name, 0) == 0 ? 1 : Utf8CharLength(c.name, 0);
        const std::string mask = "?" + Cp437FromSystemName(c.name.substr(first));
        terminal.PushExtended(80, 100); // from ".." down to the one file
        terminal.PushKey(kKeyEnter, 200);
        terminal.recordFrames = true;
        uint16_t status = 7;
        const std::string chosen = PickFile(Cp437FromSystemName(dir.Path()) + "/" + mask, status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(SystemNameFromCp437(chosen), dir.Real(c.name));
        bool shown = false;
        for (const VirtualScreen& f : terminal.frames)
            for (int row = 1; row <= 25 && !shown; ++row) {
                std::string cells;
                for (int col = 1; col <= 80; ++col)
                    cells += static_cast<char>(f.At(col, row).ch);
                shown = cells.find(" " + c.shown + " ") != std::string::npos;
            }
        EXPECT_TRUE(shown) << "the entry by its stand-ins";
        terminal.frames.clear();
    }
}

// True when text is valid UTF-8 holding no control character but its line ends, and no
// bidirectional control: what a terminal shows as it stands.
bool ShowsAsItStands(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8CharLength(text, i);
        if (n == 0) return false;
        const auto b = static_cast<unsigned char>(text[i]);
        if (n == 1 && (b < 0x20 || b == 0x7F) && b != '\n') return false;
        if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
        const std::string c = text.substr(i, n);
        for (const char* bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
                                 "\u2067", "\u2068", "\u2069"})
            if (c == bidi) return false;
        i += n;
    }
    return true;
}

// Root trims a directory of names with bytes a terminal would act on (8-bit CSI and OSC, C1
// controls in UTF-8, an escape sequence, line ends) or that reorder a line (bidirectional
// controls), each file refused for its second name: every line on standard error is one line of
// valid UTF-8 that names the file with those bytes escaped. The name as typed is escaped the same
// way, beside the program's own glyphs.
TEST(EscapedNames, ReachStandardErrorEscapedOnOneLineOfValidUtf8) {
    if (geteuid() != 0) GTEST_SKIP() << "a second name refuses a trim only as root";
    TempDir dir({.tag = "podafila-names"});
    dir.Dir("twins");
    struct Case {
        std::string name; // system bytes
        std::string shown;
    };
    const Case cases[] = {
        {"csi-\x9b"
         "31m.log",
         "csi-\\x9b31m.log"}, // 8-bit CSI, not UTF-8
        {"osc-\x9d"
         "0;t\x07.log",
         "osc-\\x9d0;t\\x07.log"}, // 8-bit OSC and its BEL
        {"c1-\xc2\x9b"
         "2J.log",
         "c1-\\u009b2J.log"},                    // CSI as U+009B in UTF-8
        {"nel-\xc2\x85.log", "nel-\\u0085.log"}, // a C1 line end
        {"esc-\x1b[2J.log", "esc-\\x1b[2J.log"}, // a whole escape sequence
        {"lf-\nx.log", "lf-\\x0ax.log"},         // line ends stay in the line
        {"cr-\rx.log", "cr-\\x0dx.log"},
        {"tab-\t-del-\x7f.log", "tab-\\x09-del-\\x7f.log"},
        {"dle-\x10.log", "dle-\\x10.log"}, // the byte of the texts' "►"
        {"rlo-\xe2\x80\xae"
         "gol.exe",
         "rlo-\\u202egol.exe"},                                           // right-to-left override
        {"fsi-\xe2\x81\xa8x\xe2\x81\xa9.log", "fsi-\\u2068x\\u2069.log"}, // an isolate
        {"lat1-\xf1.log", "lat1-\\xf1.log"},                              // Latin-1, not UTF-8
        {"over-\xc0\xaf.log", "over-\\xc0\\xaf.log"},                     // an overlong "/"
        {"ok-añejo-日志.log", "ok-añejo-日志.log"},                       // printable: as it is
    };
    int n = 0;
    for (const Case& c : cases) {
        dir.File(c.name, NumberedText(1, 20));
        ASSERT_EQ(link(dir.Real(c.name).c_str(), dir.Real("twins/" + std::to_string(++n)).c_str()),
                  0);
    }
    ChildRun run(dir.Path(), {"/A=*", "/L=5"});
    EXPECT_EQ(run.Wait(), 1);
    const std::string err = run.Err();
    EXPECT_TRUE(ShowsAsItStands(err)) << err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string line =
            "podafila: «" + c.shown + "» tiene más de un nombre (enlaces duros): no se recorta\n";
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(dir.Read(c.name), NumberedText(1, 20));
    }
    // One line per file, and nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(std::size(cases)));

    // A dry run names every file on standard output the same way.
    ChildRun dry(dir.Path(), {"/A=*", "/L=5", "/P"});
    EXPECT_EQ(dry.Wait(), 1);
    const std::string out = dry.Out();
    EXPECT_TRUE(ShowsAsItStands(out)) << out;
    for (const Case& c : cases)
        EXPECT_NE(out.find("«" + c.shown + "»: "), std::string::npos) << c.shown << "\n" << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(std::size(cases)));

    ChildRun typed(dir.Path(), {"/A=gone-\x10\xe2\x80\xae.log", "/L=5"});
    EXPECT_EQ(typed.Wait(), 1);
    EXPECT_EQ(typed.Err(), "podafila: ¡El archivo ═══► «gone-\\x10\\u202e.log» no existe!\n");
}

} // namespace
