// The terminal backend: shows the virtual screen and delivers input as BIOS-style key pairs and
// mouse events. Two forms exist, the real terminal (terminal_posix) and the batch one with no
// terminal, plus an in-memory one for tests (tests/support/memory_terminal); StartTerminal chooses
// in this one place.
#pragma once

#include <cstdint>

#include "platform/terminal/virtual_screen.h"

enum class InputKind : uint8_t { Key, MouseMove, MouseDown, MouseUp, WheelUp, WheelDown };

constexpr uint8_t kLeftButton = 0;
constexpr uint8_t kMiddleButton = 1;
constexpr uint8_t kRightButton = 2;

struct InputEvent {
    InputKind kind = InputKind::Key;
    uint8_t ch = 0;     // Key: character code, 0 for an extended key
    uint8_t scan = 0;   // Key: scan code of an extended key
    uint8_t button = 0; // MouseDown, MouseUp: kLeftButton, kMiddleButton or kRightButton
    int col = 0;        // mouse events: the pointer's 1-based cell
    int row = 0;
    bool operator==(const InputEvent&) const = default;
};

class TerminalBackend {
public:
    virtual ~TerminalBackend() = default;
    // A person sees the screen and types: waits and pauses are real.
    virtual bool Interactive() const = 0;
    // A person sees the screen now: false without a terminal, and while the terminal shows
    // something else in its place (the size notice of a terminal too small, a stopped program).
    virtual bool ShowsScreen() const = 0;
    // Colours the display shows: 2 (monochrome), 8 or 16.
    virtual int Colors() const = 0;
    virtual bool MouseAvailable() const = 0;
    // Sends what changed on the screen (cells and cursor) since the last call.
    virtual void Present(const VirtualScreen& screen) = 0;
    // Waits up to timeoutMs (-1: without limit, 0: only looks) for the next input event. False when
    // none came (time out, or a stop signal arrived). Without a keyboard a wait without limit
    // yields Esc.
    virtual bool NextInput(int timeoutMs, InputEvent& ev) = 0;
    virtual void Sleep(int ms) = 0;
    virtual void Bell() = 0;
    // Monotonic milliseconds.
    virtual int64_t NowMs() = 0;
    // Gives the terminal back as it was (normal mode, cursor, colours, mouse off, main screen).
    // Safe to call more than once; after it nothing more is sent.
    virtual void Restore() = 0;
};

TerminalBackend& Terminal();

// Chooses the backend for a real run: the terminal when standard input and output are terminals and
// TERM names a usable one, else the batch backend. Called once by the driver before anything else.
void StartTerminal();

// Installs a backend (tests install a MemoryTerminal). Takes ownership.
void InstallTerminal(TerminalBackend* backend);

// True when the current run has a person in front of it.
inline bool TerminalInteractive() {
    return Terminal().Interactive();
}

// Shows the screen now (when something changed): called whenever the program waits.
void PresentScreen();

// Shows the screen when the last showing is ~30 ms old: called by long work between waits.
void PresentScreenIfDue();
