// Every signal handler of the program, from one table: stop signals, ending signals, job control
// and those that are ignored, plus the cleanup steps the ending ones run, the terminal's steps that
// job control runs, and the hold around critical steps.
#include "platform/system/signals.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

enum class Role : unsigned char {
    None,   // left as found: ignored at start, or not ours
    Stop,   // marks a break pending
    Ending, // cleanup steps, then the signal's own end
    Fault,  // as Ending, but raised by the instruction that runs: never held
    Ignore, // ignored, so that the call it punishes fails with an error instead (or, for the
            // lease-break signal, so that nothing is cut short by it)
    // Job control, installed once the terminal gives its steps (SetJobControlSteps):
    Suspend,  // the terminal given back, the process stopped, the terminal taken again
    Continue, // the terminal taken again after a stop from elsewhere
    Resize,   // the terminal's size changed
};

struct Rule {
    int sig;
    Role role;
};

// Every catchable signal whose default action ends the process (SIGKILL cannot be caught), the two
// whose end is better taken as a failed write, the lease-break signal, and job control. The
// real-time signals that the C library leaves to programs are ending signals too; their numbers are
// known only at run time.
constexpr Rule kRules[] = {
    {SIGINT, Role::Stop},      {SIGTERM, Role::Stop},     {SIGHUP, Role::Stop},
    {SIGQUIT, Role::Ending},   {SIGABRT, Role::Ending},   {SIGUSR1, Role::Ending},
    {SIGUSR2, Role::Ending},   {SIGALRM, Role::Ending},   {SIGXCPU, Role::Ending},
    {SIGVTALRM, Role::Ending}, {SIGPROF, Role::Ending},   {SIGIO, Role::Ending},
#ifdef SIGPWR
    {SIGPWR, Role::Ending},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, Role::Ending},
#endif
    {SIGSEGV, Role::Fault},    {SIGBUS, Role::Fault},     {SIGFPE, Role::Fault},
    {SIGILL, Role::Fault},     {SIGTRAP, Role::Fault},    {SIGSYS, Role::Fault},
    {SIGPIPE, Role::Ignore},   {SIGXFSZ, Role::Ignore},   {kLeaseBreakSignal, Role::Ignore},
    {SIGTSTP, Role::Suspend},  {SIGCONT, Role::Continue}, {SIGWINCH, Role::Resize},
};

bool IsJobControl(Role role) {
    return role == Role::Suspend || role == Role::Continue || role == Role::Resize;
}

// Everything a handler reads is filled in before any handler is installed.
Role gRole[NSIG];
struct sigaction gPrevious[NSIG]; // put back before a re-raise
sigset_t gStops;                  // the stop signals caught
sigset_t gHoldable;               // the stop and ending signals caught, faults left out
bool gStarted = false;
bool gJobControlInstalled = false;

// The terminal's steps, read by the job-control handlers: set before those are installed.
JobControlSteps gJobSteps;
std::terminate_handler gPreviousTerminate = nullptr;

// A stack of its own lets the handler run (and give the terminal back) after a stack overflow.
alignas(16) char gAltStack[64 * 1024];

// The signal of the pending break (0: none).
volatile std::sig_atomic_t gBreak = 0;
int gTakenSignal = 0;

static_assert(std::atomic<void (*)()>::is_always_lock_free, "steps are read by signal handlers");
std::atomic<void (*)()> gSteps[kMaxSignalCleanups];

// The copy into a mapping under way (CopyIntoMapping): its range and thread, read by the SIGBUS
// handler, and where that handler takes the copy back to.
std::atomic<char*> gCopyBegin{nullptr};
std::atomic<char*> gCopyEnd{nullptr};
std::atomic<pid_t> gCopyThread{0};
sigjmp_buf gCopyJump;
bool gBusIgnoredAtStart = false;

sigset_t gBeforeHold;
int gHoldDepth = 0;
bool gCritical = false;

void RunCleanupSteps() {
    for (int i = kMaxSignalCleanups - 1; i >= 0; --i) {
        // Taken out before it runs: a second ending signal, or terminate and then its abort, never
        // runs a step twice.
        void (*step)() = gSteps[i].exchange(nullptr, std::memory_order_acquire);
        if (step) step();
    }
}

void OnStopSignal(int sig) {
    gBreak = sig;
}

void OnEndingSignal(int sig) {
    const int savedErrno = errno;
    RunCleanupSteps();
    // Whoever had the signal before (the default action, or a sanitizer's report) takes it now,
    // as if this handler had never been in the way.
    sigaction(sig, &gPrevious[sig], nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(sig);
    errno = savedErrno;
}

// A SIGBUS of the copy into a mapping ends that copy; any other fault is a crash. One sent by
// another process (kill, sigqueue) is an ending signal, or nothing where it was ignored at start.
void OnBusError(int sig, siginfo_t* info, void*) {
    const bool sent = info->si_code <= 0;
    if (sent && gBusIgnoredAtStart) return;
    char* at = static_cast<char*>(info->si_addr);
    if (!sent && gCopyThread.load(std::memory_order_acquire) == gettid() &&
        at >= gCopyBegin.load(std::memory_order_relaxed) &&
        at < gCopyEnd.load(std::memory_order_relaxed))
        siglongjmp(gCopyJump, 1);
    OnEndingSignal(sig);
}

void RunStep(void (*step)()) {
    if (step) step();
}

// The stop goes through the default action of SIGTSTP itself, not SIGSTOP: the kernel then
// discards it where nobody could resume the job (an orphaned process group, such as a session
// leader on a terminal without job control), and the program simply goes on.
void StopByDefault(int sig) {
    struct sigaction ours, byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(sig, &byDefault, &ours);
    sigset_t only, old;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, &old);
    kill(getpid(), sig); // stops here until SIGCONT, or is discarded
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(sig, &ours, nullptr);
}

void OnSuspend(int sig) {
    const int savedErrno = errno;
    RunStep(gJobSteps.suspend);
    StopByDefault(sig);
    // Not stopped, or continued: the terminal is taken again.
    RunStep(gJobSteps.resume);
    errno = savedErrno;
}

void OnContinue(int) {
    const int savedErrno = errno;
    RunStep(gJobSteps.continued);
    errno = savedErrno;
}

void OnResize(int) {
    const int savedErrno = errno;
    RunStep(gJobSteps.resized);
    errno = savedErrno;
}

void OnTerminate() {
    RunCleanupSteps();
    // The library's own handler names the exception, on the user's screen now.
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

void UseAlternateStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t ours{};
    ours.ss_sp = gAltStack;
    ours.ss_size = sizeof gAltStack;
    sigaltstack(&ours, nullptr);
}

bool IgnoredAtStart(const struct sigaction& sa) {
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

void Install(int sig, Role role) {
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0) return;
    // nohup, or a background job of a shell without job control, asked for this signal to be
    // ignored: the run must survive it (and a run without job control never stops). SIGCONT and
    // SIGWINCH end nothing: whatever they were at start, the terminal follows them.
    // A copy into a mapping needs SIGBUS whatever it was at start: a fault cannot be ignored (the
    // kernel ends the process), and one sent by another process stays ignored (OnBusError).
    if (sig == SIGBUS && IgnoredAtStart(previous)) gBusIgnoredAtStart = true;
    if (IgnoredAtStart(previous) && role != Role::Continue && role != Role::Resize && sig != SIGBUS)
        return;
    gPrevious[sig] = previous;
    if (role == Role::Ignore) {
        if (previous.sa_flags & SA_SIGINFO || previous.sa_handler != SIG_DFL) return;
        signal(sig, SIG_IGN);
        gRole[sig] = role;
        return;
    }
    gRole[sig] = role;
    if (role == Role::Stop) sigaddset(&gStops, sig);
    if (role == Role::Stop || role == Role::Ending) sigaddset(&gHoldable, sig);
}

void InstallHandlers() {
    sigemptyset(&gStops);
    sigemptyset(&gHoldable);
    for (const Rule& rule : kRules)
        Install(rule.sig, rule.role);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        Install(sig, Role::Ending);
    UseAlternateStack();

    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        if (gRole[sig] == Role::Stop) {
            sa.sa_handler = OnStopSignal;
            sigemptyset(&sa.sa_mask);
            // No SA_RESTART: a wait in progress ends at once, so the break is acted on without
            // delay.
            sa.sa_flags = SA_ONSTACK;
        } else if (sig == SIGBUS && gRole[sig] == Role::Fault) {
            sa.sa_sigaction = OnBusError;
            sa.sa_mask = gHoldable;
            sa.sa_flags = SA_ONSTACK | SA_NODEFER | SA_SIGINFO;
        } else if (gRole[sig] == Role::Ending || gRole[sig] == Role::Fault) {
            sa.sa_handler = OnEndingSignal;
            // No other ending signal cuts into the cleanup; a fault inside it still ends the
            // process.
            sa.sa_mask = gHoldable;
            sa.sa_flags = SA_ONSTACK | SA_NODEFER;
        } else {
            continue;
        }
        sigaction(sig, &sa, nullptr);
    }
    gPreviousTerminate = std::set_terminate(OnTerminate);
}

void InstallJobControl() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!IsJobControl(gRole[sig])) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = gRole[sig] == Role::Suspend    ? OnSuspend
                        : gRole[sig] == Role::Continue ? OnContinue
                                                       : OnResize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

void StartSignals() {
    gBreak = 0;
    gTakenSignal = 0;
    gCritical = false;
    // A fresh start (a test's) after a run that ended inside a hold lets the held signals in again.
    if (gHoldDepth > 0) {
        gHoldDepth = 0;
        sigprocmask(SIG_SETMASK, &gBeforeHold, nullptr);
    }
    if (gStarted) return;
    gStarted = true;
    InstallHandlers();
}

bool BreakPending() {
    return gBreak != 0;
}

void RequestBreak() {
    gBreak = SIGINT;
}

bool TakeBreak() {
    if (!gBreak || gCritical) return false;
    gTakenSignal = gBreak;
    gBreak = 0;
    return true;
}

int BreakSignal() {
    return gTakenSignal;
}

std::string SignalName(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    if (const char* name = sigabbrev_np(sig)) return std::string("SIG") + name;
    return std::to_string(sig);
}

bool AddSignalCleanup(void (*step)()) {
    if (!step) return false;
    for (const auto& slot : gSteps)
        if (slot.load(std::memory_order_relaxed) == step) return true;
    for (auto& slot : gSteps) {
        if (slot.load(std::memory_order_relaxed) != nullptr) continue;
        // Release: what the step reads, set up by the caller before this call, is visible to a
        // handler that finds the step.
        slot.store(step, std::memory_order_release);
        return true;
    }
    return false;
}

void RemoveSignalCleanup(void (*step)()) {
    for (auto& slot : gSteps) {
        void (*expected)() = step;
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

void HoldEndingSignals() {
    if (gHoldDepth++ > 0) return;
    sigprocmask(SIG_BLOCK, &gHoldable, &gBeforeHold);
}

void ReleaseEndingSignals() {
    if (gHoldDepth <= 0 || --gHoldDepth > 0) return;
    // Taken in while still blocked: let in, an ending signal would end the process now.
    sigset_t pending, arrived;
    sigemptyset(&arrived);
    bool any = false;
    if (sigpending(&pending) == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            // One that was blocked before the hold stays for whoever blocked it.
            if (sigismember(&gHoldable, sig) == 1 && sigismember(&pending, sig) == 1 &&
                sigismember(&gBeforeHold, sig) != 1) {
                sigaddset(&arrived, sig);
                any = true;
            }
        }
    }
    if (any) {
        const struct timespec zero = {0, 0};
        for (;;) {
            const int sig = sigtimedwait(&arrived, nullptr, &zero);
            if (sig > 0) {
                gBreak = sig;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    sigprocmask(SIG_SETMASK, &gBeforeHold, nullptr);
}

bool CopyIntoMapping(char* to, const char* from, size_t n) {
    gCopyBegin.store(to, std::memory_order_relaxed);
    gCopyEnd.store(to + n, std::memory_order_relaxed);
    gCopyThread.store(gettid(), std::memory_order_release);
    // The mask is saved with the jump: the handler runs with the ending signals blocked, and the
    // copy's caller gets back the mask it had.
    if (sigsetjmp(gCopyJump, 1) != 0) {
        gCopyThread.store(0, std::memory_order_release);
        return false;
    }
    std::memcpy(to, from, n);
    gCopyThread.store(0, std::memory_order_release);
    return true;
}

void AddStopSignals(sigset_t& set) {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&gStops, sig) == 1) sigaddset(&set, sig);
}

void SetJobControlSteps(const JobControlSteps& steps) {
    // Held while the steps change, so that no handler sees half of them.
    sigset_t jobs, old;
    sigemptyset(&jobs);
    AddJobControlSignals(jobs);
    sigprocmask(SIG_BLOCK, &jobs, &old);
    gJobSteps = steps;
    if (!gJobControlInstalled && gStarted) {
        gJobControlInstalled = true;
        InstallJobControl();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void AddJobControlSignals(sigset_t& set) {
    for (int sig = 1; sig < NSIG; ++sig)
        if (IsJobControl(gRole[sig])) sigaddset(&set, sig);
}

bool EnterCriticalSection() {
    if (gCritical) return true;
    // Held first, then looked at: a stop that comes after the look waits for the release, and one
    // that came before it is seen here.
    HoldEndingSignals();
    if (gBreak) {
        ReleaseEndingSignals();
        return false;
    }
    gCritical = true;
    return true;
}

void LeaveCriticalSection() {
    if (!gCritical) return;
    gCritical = false;
    ReleaseEndingSignals();
}

bool InCriticalSection() {
    return gCritical;
}
