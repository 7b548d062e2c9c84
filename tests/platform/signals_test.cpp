// The one owner of signals: an ending signal runs the cleanup steps and ends the process as the
// signal would, a held one becomes a pending break, an ignored one stays ignored, and the writes
// that SIGPIPE and SIGXFSZ would punish fail instead.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <string>

#include "platform/system/signals.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

void Say(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, std::char_traits<char>::length(text));
    (void)ignored;
}
void FirstStep() {
    Say("first step\n");
}
void SecondStep() {
    Say("second step\n");
}

// The signals that end with a core would leave one in the build tree.
void NoCoreFile() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Where the job-control steps of a test write their letters.
int gStepsOut = -1;
void SayStep(char c) {
    ssize_t ignored = write(gStepsOut, &c, 1);
    (void)ignored;
}

bool IsPending(int sig) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
}

} // namespace

TEST(EndingSignals, RunTheCleanupStepsOnceLatestFirstAndEndTheProcessAsTheSignalWould) {
    struct Case {
        int sig;
        const char* name;
    };
    const Case cases[] = {
        {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},         {SIGALRM, "SIGALRM"},
        {SIGXCPU, "SIGXCPU"}, {SIGRTMIN + 2, "SIGRTMIN+2"},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        EXPECT_EXIT(
            {
                NoCoreFile();
                AddSignalCleanup(FirstStep);
                AddSignalCleanup(SecondStep);
                AddSignalCleanup(FirstStep); // present already: no second run
                raise(c.sig);
                Say("survived\n");
                _exit(0);
            },
            testing::KilledBySignal(c.sig), "^second step\nfirst step\n$")
            << c.name;
    }
    // A removed step no longer runs.
    EXPECT_EXIT(
        {
            AddSignalCleanup(FirstStep);
            AddSignalCleanup(SecondStep);
            RemoveSignalCleanup(SecondStep);
            raise(SIGUSR2);
            _exit(0);
        },
        testing::KilledBySignal(SIGUSR2), "^first step\n$");
}

TEST(EndingSignals, TerminateRunsTheStepsBeforeTheAbort) {
    StartTestPlatform();
    EXPECT_EXIT(
        {
            NoCoreFile();
            AddSignalCleanup(FirstStep);
            std::terminate(); // where an uncaught exception ends
        },
        testing::KilledBySignal(SIGABRT), "first step\n");
}

TEST(HeldSignals, ArriveAsAPendingBreakOnReleaseInsteadOfEndingTheProcess) {
    struct Case {
        int sig;
        const char* name;
        const char* shown; // the break's signal as the stop's line names it
    };
    const Case cases[] = {
        {SIGUSR1, "SIGUSR1: would end the process", "SIGUSR1"},
        {SIGQUIT, "SIGQUIT: would end it with a core", "SIGQUIT"},
        {SIGRTMIN, "SIGRTMIN: a real-time signal", "SIGRTMIN"},
        {SIGRTMIN + 3, "SIGRTMIN+3: another one", "SIGRTMIN+3"},
        {SIGTERM, "SIGTERM: a stop signal", "SIGTERM"},
        {SIGINT, "SIGINT: a stop signal", "SIGINT"},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        AddSignalCleanup(FirstStep);
        testing::internal::CaptureStderr();
        HoldEndingSignals();
        raise(c.sig);
        EXPECT_FALSE(BreakPending()) << c.name << ": let in before the release";
        HoldEndingSignals(); // a nested hold
        ReleaseEndingSignals();
        EXPECT_FALSE(BreakPending()) << c.name << ": let in by the inner release";
        ReleaseEndingSignals();
        EXPECT_TRUE(BreakPending()) << c.name;
        EXPECT_FALSE(IsPending(c.sig)) << c.name << ": consumed, not left to a later unblock";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name << ": no step ran";
        EXPECT_TRUE(TakeBreak()) << c.name;
        EXPECT_EQ(SignalName(BreakSignal()), c.shown);
        RemoveSignalCleanup(FirstStep);
    }

    // The synchronous faults are never held: a fault during a critical step still ends at once.
    StartTestPlatform();
    HoldEndingSignals();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        EXPECT_EQ(sigismember(&mask, sig), 0) << sig;
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
    ReleaseEndingSignals();
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 0) << "the mask from before the hold is back";
}

TEST(IgnoredSignals, StayIgnoredAsUnderNohupEvenWhileHeld) {
    // A fresh process of its own, so that the signal is ignored before the handlers are installed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            StartSignals();
            raise(SIGHUP);
            // Blocked, an ignored signal would wait for the release instead of being dropped.
            HoldEndingSignals();
            raise(SIGHUP);
            ReleaseEndingSignals();
            sigset_t stops;
            sigemptyset(&stops);
            AddStopSignals(stops);
            const bool ok = !BreakPending() && sigismember(&stops, SIGHUP) == 0 &&
                            sigismember(&stops, SIGINT) == 1;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(IgnoredSignals, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    StartTestPlatform();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    struct sigaction xfsz;
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &xfsz), 0);
    EXPECT_EQ(xfsz.sa_handler, SIG_IGN) << "a file beyond the size limit fails with EFBIG";
    struct sigaction lease;
    ASSERT_EQ(sigaction(kLeaseBreakSignal, nullptr, &lease), 0);
    EXPECT_EQ(lease.sa_handler, SIG_IGN) << "a lease break neither ends the run nor cuts a wait";
}

// The job-control signals run the terminal's steps: a resize its own, a stop the step before it,
// then (once continued) the continue and the resume steps, with the process really stopped between.
TEST(JobControl, RunsTheTerminalsStepsAroundAStopAndOnAResize) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        gStepsOut = fds[1];
        // A group of its own with its parent outside it: a stop is not discarded.
        setpgid(0, 0);
        StartSignals();
        SetJobControlSteps({[] { SayStep('S'); }, [] { SayStep('R'); }, [] { SayStep('C'); },
                            [] { SayStep('W'); }});
        raise(SIGWINCH);
        raise(SIGTSTP);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the stop takes effect after its step";
    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string steps;
    char c = 0;
    while (read(fds[0], &c, 1) == 1)
        steps += c;
    close(fds[0]);
    EXPECT_EQ(steps, "WSCR");
}

TEST(CriticalSection, ABreakFromBeforeRefusesItAndOneFromInsideWaitsForItsEnd) {
    // Arrived before: no entry, nothing held, the break still there for the run to end on.
    StartTestPlatform();
    raise(SIGTERM);
    EXPECT_FALSE(EnterCriticalSection());
    EXPECT_FALSE(InCriticalSection());
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0) << "nothing is held";
    EXPECT_TRUE(TakeBreak());

    // Arriving inside, as a signal or as Ctrl-C read as a key: the check finds nothing to act on
    // until the section ends.
    StartTestPlatform();
    ASSERT_TRUE(EnterCriticalSection());
    raise(SIGTERM);
    RequestBreak();
    EXPECT_FALSE(TakeBreak()) << "inert inside";
    LeaveCriticalSection();
    EXPECT_FALSE(InCriticalSection());
    EXPECT_FALSE(IsPending(SIGTERM));
    EXPECT_TRUE(TakeBreak());
    EXPECT_FALSE(TakeBreak());
}

// A copy into a shared mapping of a file that another program cuts short: the SIGBUS of a page
// wholly past the end ends the copy, and the copy says so; a SIGBUS anywhere else, or one sent by
// another process, keeps the crash path with its cleanup steps.
TEST(BusErrors, EndACopyIntoAMappingOfACutFileAndCrashAnywhereElse) {
    StartTestPlatform();
    TempDir dir({.tag = "pf-signals"});
    const long page = sysconf(_SC_PAGESIZE);
    const std::string path = dir.Real("mapped");
    const std::string bytes(static_cast<size_t>(3 * page), 'k');
    WriteBytes(path, bytes);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char* map =
        static_cast<char*>(mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    const std::string fresh(bytes.size(), 'n');
    EXPECT_TRUE(CopyIntoMapping(map, fresh.data(), fresh.size()));
    ASSERT_EQ(ftruncate(fd, page), 0);
    EXPECT_FALSE(CopyIntoMapping(map, bytes.data(), bytes.size())) << "the second page is gone";
    EXPECT_EQ(ReadBytes(path), bytes.substr(0, static_cast<size_t>(page))) << "never longer";
    // The handler gave back the mask the copy started with.
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);

    // Whoever had SIGBUS before the table takes it after the steps: the default action, or the
    // address sanitizer's report.
#if defined(__SANITIZE_ADDRESS__)
    const auto crashed = testing::ExitedWithCode(1);
#else
    const auto crashed = testing::KilledBySignal(SIGBUS);
#endif
    EXPECT_EXIT(
        {
            NoCoreFile();
            AddSignalCleanup(FirstStep);
            volatile char* past = map + page;
            *past = 'x';
            _exit(0);
        },
        crashed, "^first step\n");
    EXPECT_EXIT(
        {
            NoCoreFile();
            AddSignalCleanup(FirstStep);
            raise(SIGBUS);
            _exit(0);
        },
        crashed, "^first step\n");
    munmap(map, bytes.size());
    close(fd);
}
