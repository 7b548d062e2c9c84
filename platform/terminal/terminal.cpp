/*
 * Owns the current terminal backend and paces how often the screen is shown. StartTerminal picks a
 * backend and passes it to InstallTerminal; the present functions reach it through Terminal and do
 * nothing when it is not interactive.
 */
#include "platform/terminal/terminal.h"

#include <chrono>
#include <memory>

#include "platform/terminal/terminal_posix.h"

namespace {

// No terminal: nothing is shown, waits return at once, and a key read without limit yields Esc.
class BatchTerminal : public TerminalBackend {
public:
    bool Interactive() const override { return false; }
    bool ShowsScreen() const override { return false; }
    int Colors() const override { return 16; }
    bool MouseAvailable() const override { return false; }
    void Present(const VirtualScreen&) override {}
    bool NextInput(int timeoutMs, InputEvent& ev) override {
        if (timeoutMs >= 0) return false;
        ev = InputEvent{};
        ev.ch = 27;
        return true;
    }
    void Sleep(int) override {}
    void Bell() override {}
    int64_t NowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void Restore() override {}
};

std::unique_ptr<TerminalBackend> gBackend;
int64_t gLastPresent = 0;

} // namespace

TerminalBackend& Terminal() {
    // A call before any install gets the batch backend, so the reference is valid until the next
    // InstallTerminal deletes its object.
    if (!gBackend) gBackend = std::make_unique<BatchTerminal>();
    return *gBackend;
}

void InstallTerminal(TerminalBackend* backend) {
    gBackend.reset(backend);
    // Times from the previous backend's clock must not delay the new one's first frame.
    gLastPresent = 0;
}

void StartTerminal() {
    TerminalBackend* real = CreatePosixTerminal();
    InstallTerminal(real ? real : new BatchTerminal());
}

void PresentScreen() {
    TerminalBackend& t = Terminal();
    if (!t.Interactive()) return;
    t.Present(TheScreen());
    // Read after Present, so the time spent sending does not count towards the next interval.
    gLastPresent = t.NowMs();
}

void PresentScreenIfDue() {
    TerminalBackend& t = Terminal();
    if (!t.Interactive()) return;
    // With a last showing at 1000, a call at 1029 is skipped and one at 1030 shows.
    if (t.NowMs() - gLastPresent >= 30) PresentScreen();
}
