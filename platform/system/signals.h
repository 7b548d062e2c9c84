// The one owner of signal handlers: a stop signal becomes a pending break that the program acts on
// at its next check, every other signal that would end the process first runs the registered
// cleanup steps, job control runs the terminal's steps, and a signal that was ignored when the
// program started stays ignored.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

// The signal a lease break is told by (F_SETSIG): its default, and the table's rule, is to be
// ignored, whereas the kernel's own choice, SIGIO, would end the program.
constexpr int kLeaseBreakSignal = SIGURG;

// Installs the handlers. Called first in main, before the terminal backend takes the terminal, so
// that no moment of the run is without them:
// - stop signals (SIGINT, SIGTERM, SIGHUP) only mark a break pending; a wait in progress ends at
//   once (no SA_RESTART);
// - every other catchable signal whose default action ends the process (SIGQUIT, SIGABRT, SIGUSR1,
//   SIGALRM, SIGXCPU, the faults, the real-time signals, ...) runs the cleanup steps, puts back the
//   disposition found at start (the default, or a sanitizer's) and re-raises, so that the shell
//   sees the signal's own status;
// - SIGPIPE and SIGXFSZ are ignored, so that the write they would punish fails with an error, and
//   so is kLeaseBreakSignal;
// - job control (SIGTSTP, SIGCONT, SIGWINCH) waits for the terminal's steps (SetJobControlSteps);
//   until then, and without a terminal, those signals keep their defaults;
// - std::terminate runs the cleanup steps before it aborts.
// The dispositions are looked at on the first call only; every call clears a pending break and
// ends a hold left open.
void StartSignals();

// A stop signal, a held ending signal or Ctrl-C arrived and has not been acted on (CheckBreak in
// the system services acts on it).
bool BreakPending();
// Marks a break as pending, for a Ctrl-C that reaches the program as a key rather than as SIGINT.
void RequestBreak();
// Whether a break was pending; clears it. Inside the critical section it answers false and leaves
// the break pending.
bool TakeBreak();
// The signal of the break TakeBreak took last: the stop signal, the ending signal held meanwhile,
// or SIGINT for a Ctrl-C read as a key (0 before any).
int BreakSignal();
// The signal's name as a shell names it: "SIGTERM", "SIGRTMIN+1"; its number for one without.
std::string SignalName(int sig);

// The cleanup steps an ending signal runs before the process ends. A step may use only
// async-signal-safe calls and state it published before it was added, since it runs at any moment
// of the program. Each step runs at most once. Steps run from the last slot to the first, and a
// step takes the first free slot, so one added at start (the terminal's) runs after those added
// later. Adding a step already present does nothing; false when the table is full.
constexpr int kMaxSignalCleanups = 8;
bool AddSignalCleanup(void (*step)());
void RemoveSignalCleanup(void (*step)());

// Holds back the stop and ending signals around a step that must never be cut half-way (the final
// rename, a rewrite in place). The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are
// not held: they come from the instruction that runs and cannot wait. The release takes in whatever
// arrived meanwhile as a pending break, so the run ends as a stop (255) at its next CheckBreak
// instead of being killed. Holds nest; only the outermost release lets signals in again.
void HoldEndingSignals();
void ReleaseEndingSignals();

// The critical section of a trim: the steps that must never stop half-way (the swap of the new
// file, the header written in place and the collapse, the move in place). Entering holds the
// stop and ending signals. A break that arrived before it (even one that no check has met yet)
// makes the entry fail with nothing held, so that the caller ends the run as a stop with the file
// untouched. Inside, the break check is inert: whatever arrives waits. Leaving releases the
// signals; what arrived meanwhile is then a pending break, acted on by the caller's next
// CheckBreak, once the file is whole again. Sections do not nest.
[[nodiscard]] [[nodiscard]] bool EnterCriticalSection();
void LeaveCriticalSection();
bool InCriticalSection();

// The critical section for as long as this lives: entered when it is made (Entered() false when a
// break came before it, and nothing is held), left when it goes or at Leave(), whichever comes
// first.
class CriticalSection {
public:
    CriticalSection() : entered_(EnterCriticalSection()) {}
    ~CriticalSection() { Leave(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    [[nodiscard]] bool Entered() const { return entered_; }
    void Leave() {
        if (entered_) LeaveCriticalSection();
        entered_ = false;
    }

private:
    bool entered_;
};

// Copies n bytes from from to to, where to lies in a shared mapping of a file. A SIGBUS raised on
// this thread at an address inside [to, to + n) is the copy's own (a page of the file cut away
// under the mapping, or no room for a page of a hole): it ends the copy at once and false is
// returned, with an unknown part of the bytes copied. Every other SIGBUS keeps the table's crash
// path. Called on one thread at a time, never from a handler.
[[nodiscard]] bool CopyIntoMapping(char* to, const char* from, size_t n);

// Adds the stop signals that the program catches to set, for a wait that blocks them while it looks
// at its flags and lets them in only inside ppoll. Those ignored at start are left out.
void AddStopSignals(sigset_t& set);

// The terminal's part in job control, each step async-signal-safe (null: nothing to do):
struct JobControlSteps {
    void (*suspend)() = nullptr;   // on SIGTSTP, before the process stops: the terminal given back
    void (*resume)() = nullptr;    // once the stop is over (or was discarded): taken again
    void (*continued)() = nullptr; // on SIGCONT: taken again after a stop from elsewhere
    void (*resized)() = nullptr;   // on SIGWINCH
};
// Gives the table the terminal's steps; the first call (after StartSignals) installs the
// job-control handlers, with SA_RESTART. A later call replaces the steps.
void SetJobControlSteps(const JobControlSteps& steps);
// Adds the job-control signals of the table to set, for a wait that blocks them while it looks at
// its flags.
void AddJobControlSignals(sigset_t& set);
