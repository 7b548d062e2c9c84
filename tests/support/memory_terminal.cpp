/*
 * Plays a script of input back against a virtual clock, so a test never really waits. The Push
 * family appends timed events to queue_, and NextInput takes them from the front, moving now
 * forward when a wait reaches one. Sleep moves the same clock, and Present keeps a frame only when
 * it differs from the last. Events stay in push order and are not sorted, so a script must be
 * pushed in rising time.
 */
#include "tests/support/memory_terminal.h"

MemoryTerminal::MemoryTerminal(Options options) : options_(options) {}

void MemoryTerminal::Push(const InputEvent& ev, int64_t atMs) {
    // A negative time is resolved here, at the push, not when the event is read.
    queue_.push_back({ev, atMs < 0 ? now : atMs});
}

void MemoryTerminal::PushKey(uint8_t ch, int64_t atMs) {
    InputEvent ev;
    ev.kind = InputKind::Key;
    ev.ch = ch;
    Push(ev, atMs);
}

void MemoryTerminal::PushExtended(uint8_t scan, int64_t atMs) {
    InputEvent ev;
    ev.kind = InputKind::Key;
    ev.scan = scan;
    Push(ev, atMs);
}

void MemoryTerminal::PushText(const char* cp437, int64_t atMs) {
    for (const char* p = cp437; *p; ++p)
        PushKey(static_cast<uint8_t>(*p), atMs);
}

void MemoryTerminal::PushMouseMove(int col, int row, int64_t atMs) {
    InputEvent ev;
    ev.kind = InputKind::MouseMove;
    ev.col = col;
    ev.row = row;
    Push(ev, atMs);
}

void MemoryTerminal::PushMouseClick(uint8_t button, int col, int row, int64_t atMs) {
    InputEvent ev;
    ev.kind = InputKind::MouseDown;
    ev.button = button;
    ev.col = col;
    ev.row = row;
    Push(ev, atMs);
    // The same event is reused, so the release keeps the button, the cell and the time of the
    // press.
    ev.kind = InputKind::MouseUp;
    Push(ev, atMs);
}

void MemoryTerminal::PushWheel(bool up, int64_t atMs) {
    InputEvent ev;
    ev.kind = up ? InputKind::WheelUp : InputKind::WheelDown;
    Push(ev, atMs);
}

void MemoryTerminal::Present(const VirtualScreen& screen) {
    // The first frame counts as a change even if it equals the default lastPresented.
    if (presents > 0 && screen.cells == lastPresented.cells &&
        screen.cursorCol == lastPresented.cursorCol &&
        screen.cursorRow == lastPresented.cursorRow &&
        screen.cursorTop == lastPresented.cursorTop &&
        screen.cursorBottom == lastPresented.cursorBottom)
        return;
    lastPresented = screen;
    ++presents;
    if (recordFrames) frames.push_back(screen);
}

bool MemoryTerminal::NextInput(int timeoutMs, InputEvent& ev) {
    if (!queue_.empty() && queue_.front().at <= now) {
        ev = queue_.front().ev;
        queue_.pop_front();
        return true;
    }
    if (timeoutMs < 0) {
        if (!queue_.empty()) { // the next scripted event: time runs on to it
            now = queue_.front().at;
            ev = queue_.front().ev;
            queue_.pop_front();
            return true;
        }
        // Esc is handed out instead of blocking forever; the counter lets a test see that its
        // script ran dry.
        ++exhaustedReads;
        ev = InputEvent{};
        ev.ch = 27;
        return true;
    }
    // With now at 100 and a timeout of 50, an event at 150 is delivered; one at 151 stays queued
    // and the call returns false with now at 150.
    int64_t until = now + timeoutMs;
    if (!queue_.empty() && queue_.front().at <= until) {
        now = queue_.front().at;
        ev = queue_.front().ev;
        queue_.pop_front();
        return true;
    }
    now = until;
    return false;
}

void MemoryTerminal::Sleep(int ms) {
    sleeps.push_back(ms);
    if (ms > 0) now += ms;
}

MemoryTerminal& UseMemoryTerminal(MemoryTerminal::Options options) {
    auto* t = new MemoryTerminal(options);
    InstallTerminal(t);
    return *t;
}
