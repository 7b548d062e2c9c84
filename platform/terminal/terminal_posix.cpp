#include "platform/terminal/terminal_posix.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system/clock.h"
#include "platform/system/signals.h"
#include "platform/system/write_loop.h"
#include "platform/terminal/terminal_decoder.h"
#include "platform/terminal/terminal_encoder.h"

namespace {

// ---- State shared with the signal handlers ------------------------------------------------------
// Everything a step of the signal table touches is static and filled in before the steps are given
// to it (SetJobControlSteps, AddSignalCleanup); the steps use only write(), poll(), tcsetattr(),
// tcgetpgrp() and getpgrp().

struct termios gSaved; // the user's settings, given back on every way out
struct termios gRaw;   // ours: raw input, but Ctrl-C and Ctrl-Z still raise their signals
char gEnterSeq[128];
size_t gEnterLen = 0;
char gLeaveSeq[128];
size_t gLeaveLen = 0;
// Mouse reporting off comes first in the leave sequence, so that the drain at exit can follow it.
size_t gMouseOffLen = 0;

volatile sig_atomic_t gActive = 0;    // the terminal is in our modes
volatile sig_atomic_t gSuspended = 0; // given back for a stop (Ctrl+Z); taken again on SIGCONT
volatile sig_atomic_t gFinished = 0;  // given back for good: nothing more is sent
volatile sig_atomic_t gResized = 0;
volatile sig_atomic_t gRedraw = 0; // the terminal's contents are lost (after a stop)

// A terminal that is gone takes nothing more: what is left is not shown.
void WriteRaw(const char* data, size_t len) {
    (void)WriteWhole(STDOUT_FILENO, data, len);
}

// Sets the terminal's modes, again whenever a signal cuts the call short (a Ctrl-C while the output
// drains must not leave the terminal raw). False when the terminal refused them.
bool SetModes(const struct termios& modes, int when) {
    for (;;) {
        if (tcsetattr(STDIN_FILENO, when, &modes) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool InForeground() {
    const pid_t group = tcgetpgrp(STDIN_FILENO);
    return group < 0 || group == getpgrp();
}

// False when the terminal would not take raw mode: it is then left as it is, not ours.
bool EnterModes() {
    if (!SetModes(gRaw, TCSANOW)) return false;
    WriteRaw(gEnterSeq, gEnterLen);
    gActive = 1;
    return true;
}

void LeaveModes() {
    WriteRaw(gLeaveSeq, gLeaveLen);
    SetModes(gSaved, TCSANOW);
    gActive = 0;
}

// The terminal's steps in job control, which the signal table runs from its handlers.

// Before a stop (Ctrl+Z): the terminal given back.
void SuspendStep() {
    if (gActive) {
        LeaveModes();
        gSuspended = 1;
    }
}

// Not stopped (or continued in the background and now in the foreground again): the terminal taken
// back and the whole screen drawn again.
void ResumeStep() {
    if (gSuspended && !gFinished && InForeground() && EnterModes()) {
        gSuspended = 0;
        gRedraw = 1;
    }
}

// Taking the terminal from the background would stop us again (SIGTTOU); the next SIGCONT, when the
// job is brought to the foreground, takes it.
void ContinueStep() {
    if (!gFinished && (gSuspended || gActive) && InForeground() && EnterModes()) {
        gSuspended = 0;
        gRedraw = 1;
    }
}

void ResizeStep() {
    gResized = 1;
}

// The step that a signal ending the program runs (a crash, SIGQUIT, an uncaught exception): the
// user's terminal comes back before the process goes.
void LeaveForGood() {
    if (gActive) LeaveModes();
    gFinished = 1;
}

void SetSequence(char* dest, size_t& len, const std::string& text) {
    len = std::min(text.size(), size_t{127});
    std::memcpy(dest, text.data(), len);
}

// The locale's name as the C library would pick it for characters: LC_ALL, LC_CTYPE, LANG.
std::string_view LocaleName() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "";
}

// ---- The backend --------------------------------------------------------------------------------

class PosixTerminal : public TerminalBackend {
public:
    explicit PosixTerminal(const TerminalKind& kind) : caps_(kind.caps), mouse_(kind.mouse) {
        UpdateSize();
    }
    ~PosixTerminal() override { Restore(); }

    bool Interactive() const override { return true; }
    bool ShowsScreen() const override { return gActive && !gFinished && ScreenFits(caps_); }
    int Colors() const override {
        switch (caps_.colors) {
        case ColorMode::Mono:
            return 2;
        case ColorMode::BoldBright:
            return 8;
        case ColorMode::Sixteen:
            break;
        }
        return 16;
    }
    bool MouseAvailable() const override { return mouse_; }

    void Present(const VirtualScreen& screen) override {
        if (gFinished) return;
        TakeSignals();
        if (!gActive) {
            // Stopped or in the background: the frame is drawn whole once the terminal is ours
            // again.
            last_ = screen;
            hasFrame_ = true;
            fullRedraw_ = true;
            return;
        }
        if (!ScreenFits(caps_)) {
            // Too small for the screen: one line says so instead, and the screen is drawn whole
            // again once the terminal is large enough.
            last_ = screen;
            hasFrame_ = true;
            fullRedraw_ = true;
            if (!noticeShown_) Send(EncodeSizeNotice(caps_));
            noticeShown_ = true;
            return;
        }
        std::string out;
        if (fullRedraw_ && hasFrame_) out = "\x1b[0m\x1b[2J";
        out += EncodeFrame(fullRedraw_ || !hasFrame_ ? nullptr : &last_, screen, caps_);
        last_ = screen;
        hasFrame_ = true;
        fullRedraw_ = false;
        Send(out);
    }

    bool NextInput(int timeoutMs, InputEvent& ev) override {
        if (gFinished || inputGone_) {
            // The mouse went with the terminal: its buttons are let go once, so that none stays
            // down for ever and repeats its click.
            if (mouse_ && releasesLeft_ > 0) {
                ev = InputEvent{};
                ev.kind = InputKind::MouseUp;
                ev.button = static_cast<uint8_t>(kButtonsReleased - releasesLeft_--);
                ev.col = lastMouseCol_;
                ev.row = lastMouseRow_;
                return true;
            }
            // No keyboard any more: a wait without limit gets Esc, as without a terminal, so the
            // program can wind down instead of waiting for ever.
            if (timeoutMs >= 0) return false;
            ev = InputEvent{};
            ev.ch = 27;
            return true;
        }
        const int64_t start = NowMs();
        bool looked = false;
        for (;;) {
            RedrawIfNeeded();
            const int64_t now = NowMs();
            decoder_.Tick(now);
            if (decoder_.Next(ev)) {
                // While the size notice stands in for the screen, nobody sees what a key would
                // do: keys and the mouse are dropped (Ctrl-C still stops, as a signal), but for
                // Esc, so that the help screen and the picker can still be left.
                if (!ScreenFits(caps_) && !(ev.kind == InputKind::Key && ev.ch == 27)) continue;
                if (ev.kind != InputKind::Key) {
                    ToScreenCell(ev);
                    lastMouseCol_ = ev.col;
                    lastMouseRow_ = ev.row;
                }
                return true;
            }
            const int64_t elapsed = now - start;
            if (looked && timeoutMs >= 0 && elapsed >= timeoutMs) return false;
            int wait =
                timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, timeoutMs - elapsed));
            const int due = decoder_.MsUntilDue(now);
            if (due >= 0 && (wait < 0 || due < wait)) wait = due;

            const WaitResult r = WaitForBytes(wait);
            looked = true;
            if (r == WaitResult::Interrupted) {
                if (BreakPending()) return false;
                continue;
            }
            if (r == WaitResult::Gone) {
                inputGone_ = true;
                return NextInput(timeoutMs, ev);
            }
        }
    }

    void Sleep(int ms) override { SleepMicroseconds(int64_t{ms} * 1000); }

    void Bell() override {
        if (gActive) Send("\a");
    }

    int64_t NowMs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    void Restore() override {
        if (gFinished) return;
        // Whatever arrives meanwhile waits until the terminal is the user's again: a stop signal
        // then marks its break, an ending one finds nothing left to restore and ends the process.
        // Only the faults, which cannot wait, stay open; their cleanup step restores it anyway.
        sigset_t held, old;
        sigfillset(&held);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&held, fault);
        sigprocmask(SIG_BLOCK, &held, &old);
        if (gActive) {
            // Mouse reports already on their way must not reach the user's shell: stop them, let
            // the line go quiet, then drop whatever came.
            WriteRaw(gLeaveSeq, gMouseOffLen);
            DrainInput();
            tcflush(STDIN_FILENO, TCIFLUSH);
            WriteRaw(gLeaveSeq + gMouseOffLen, gLeaveLen - gMouseOffLen);
            // A terminal that will not wait for its output to drain still gets its modes back.
            if (!SetModes(gSaved, TCSADRAIN)) SetModes(gSaved, TCSANOW);
            gActive = 0;
        }
        gSuspended = 0;
        gFinished = 1;
        RemoveSignalCleanup(LeaveForGood);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

private:
    enum class WaitResult { Timeout, Bytes, Interrupted, Gone };

    static void HeldSignals(sigset_t& set) {
        sigemptyset(&set);
        AddJobControlSignals(set);
    }

    // Waits for input and feeds it to the decoder. The stop signals and ours are held while the
    // flags are looked at and let in only inside ppoll, so none can slip in between the look and
    // the wait and leave the program waiting with a break or a resize pending.
    WaitResult WaitForBytes(int waitMs) {
        sigset_t held, old;
        HeldSignals(held);
        AddStopSignals(held);
        sigprocmask(SIG_BLOCK, &held, &old);
        WaitResult result = WaitResult::Timeout;
        if (BreakPending() || gResized || gRedraw) {
            result = WaitResult::Interrupted;
        } else {
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            struct timespec ts;
            struct timespec* tsp = nullptr;
            if (waitMs >= 0) {
                ts.tv_sec = waitMs / 1000;
                ts.tv_nsec = static_cast<long>(waitMs % 1000) * 1000000L;
                tsp = &ts;
            }
            const int r = ppoll(&p, 1, tsp, &old);
            if (r < 0) {
                result = errno == EINTR ? WaitResult::Interrupted : WaitResult::Gone;
            } else if (r > 0) {
                result = ReadBytes(p.revents);
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return result;
    }

    WaitResult ReadBytes(short revents) {
        if (!(revents & POLLIN)) return WaitResult::Gone; // hung up or broken
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)), NowMs());
            return WaitResult::Bytes;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return WaitResult::Interrupted;
        return WaitResult::Gone;
    }

    void DrainInput() {
        char buf[1024];
        const int64_t until = NowMs() + 300;
        while (NowMs() < until) {
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 40) <= 0 || !(p.revents & POLLIN)) break;
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
    }

    void UpdateSize() {
        struct winsize ws;
        int cols = kScreenCols, rows = kMaxScreenRows;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
        caps_.cols = cols;
        caps_.rows = rows;
    }

    // A mouse report names a terminal cell; the program sees the screen's cell there (past the row
    // the terminal leaves out, the row below the one it looks like), the nearest one for a pointer
    // in the blank margin around the screen.
    void ToScreenCell(InputEvent& ev) const {
        const ScreenPlace place = PlaceOfScreen(caps_, last_);
        ev.col = std::clamp(ev.col - place.colOffset, 1, kScreenCols);
        ev.row = std::clamp(place.ScreenRow(ev.row), 1, ScreenRows);
    }

    // Takes in what the signal handlers noted: a new size, or a terminal whose contents were lost.
    void TakeSignals() {
        if (gResized) {
            gResized = 0;
            UpdateSize();
            fullRedraw_ = true;
            noticeShown_ = false; // a smaller terminal still gets it anew, centred on its size
        }
        if (gRedraw) {
            gRedraw = 0;
            fullRedraw_ = true;
        }
    }

    // While the program waits for a key, a resize or a return from a stop shows the screen again.
    void RedrawIfNeeded() {
        TakeSignals();
        if (fullRedraw_ && hasFrame_ && gActive) Present(last_);
    }

    // The write is not cut by a stop: Ctrl+Z waits until the frame is out.
    void Send(const std::string& out) {
        if (out.empty()) return;
        sigset_t held, old;
        HeldSignals(held);
        sigprocmask(SIG_BLOCK, &held, &old);
        WriteRaw(out.data(), out.size());
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

    static constexpr int kButtonsReleased = 3; // left, middle, right

    TerminalCaps caps_;
    bool mouse_;
    int lastMouseCol_ = 40; // where the pointer was last reported
    int lastMouseRow_ = 13;
    int releasesLeft_ = kButtonsReleased;
    TerminalDecoder decoder_;
    VirtualScreen last_;
    bool hasFrame_ = false;
    bool fullRedraw_ = false;
    bool noticeShown_ = false; // the size notice is what the terminal shows
    bool inputGone_ = false;
};

} // namespace

TerminalBackend* CreatePosixTerminal() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
    const char* termEnv = std::getenv("TERM");
    if (!termEnv || !*termEnv || std::string_view(termEnv) == "dumb") return nullptr;
    const std::string_view term(termEnv);
    if (tcgetattr(STDIN_FILENO, &gSaved) != 0) return nullptr;

    gRaw = gSaved;
    gRaw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IXON | IXOFF);
    gRaw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    gRaw.c_lflag |= ISIG;
    gRaw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    gRaw.c_cflag |= CS8;
    gRaw.c_cc[VMIN] = 1;
    gRaw.c_cc[VTIME] = 0;

    const TerminalKind kind = KindOfTerminal(term, LocaleName());
    const bool mouse = kind.mouse;
    const std::string mouseOn = mouse ? "\x1b[?1003h\x1b[?1006h" : "";
    const std::string mouseOff = mouse ? "\x1b[?1006l\x1b[?1003l" : "";
    // Alternate screen, no auto-wrap (the bottom-right cell must not scroll), a clean page.
    SetSequence(gEnterSeq, gEnterLen, "\x1b[?1049h\x1b[?7l\x1b[0m\x1b[H\x1b[2J\x1b[?25l" + mouseOn);
    SetSequence(gLeaveSeq, gLeaveLen, mouseOff + "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l");
    gMouseOffLen = mouseOff.size();
    gFinished = 0;
    gSuspended = 0;
    gResized = 0;
    gRedraw = 0;

    // A terminal that refuses raw mode cannot be read key by key: the run goes on without it.
    SetJobControlSteps({SuspendStep, ResumeStep, ContinueStep, ResizeStep});
    AddSignalCleanup(LeaveForGood);
    if (!EnterModes()) {
        RemoveSignalCleanup(LeaveForGood);
        return nullptr;
    }
    return new PosixTerminal(kind);
}
