// The keyboard buffer and the emulated mouse driver, both fed from the terminal backend's events.
#include "platform/screen/keyboard_mouse.h"

#include <deque>

#include "platform/process/program_exit.h"
#include "platform/terminal/terminal.h"

namespace {

// Bounds one look at the input, so that a flood of mouse reports cannot hold the program.
constexpr int kMaxEventsPerPump = 256;
// Events that may wait behind a key; past it the oldest movement is dropped (a later report gives
// the pointer's cell anyway). Presses, releases and keys are never dropped.
constexpr size_t kMaxWaiting = 512;
constexpr int kButtons = 3;

struct MouseDriver {
    int rawCol = 40; // the pointer's last reported cell
    int rawRow = 13;
    int offsetCol = 0; // added by PlaceMouse so that the reported cell reads as the placed one
    int offsetRow = 0;
    bool moved = false; // the reported cell changed since the last GetMouseState
    int pressCol = 40;  // where the last press was reported
    int pressRow = 13;
    bool down[kButtons] = {};
    bool latched[kButtons] = {}; // pressed since the last GetMouseState
    int presses[kButtons] = {};  // pressed since the last MousePressCount
    std::deque<int> wheel;       // -1 up, +1 down
};

// The input taken from the terminal that has not reached the driver yet, oldest first. It is empty
// or starts with a key: mouse events are taken into the driver as they come, except those behind a
// waiting key, which wait for it, so that a mouse action never jumps ahead of a key typed before
// it.
std::deque<InputEvent> gWaiting;
MouseDriver gMouse;

void Apply(const InputEvent& ev) {
    switch (ev.kind) {
    case InputKind::Key:
        return;
    case InputKind::WheelUp:
        gMouse.wheel.push_back(-1);
        return;
    case InputKind::WheelDown:
        gMouse.wheel.push_back(1);
        return;
    case InputKind::MouseMove:
    case InputKind::MouseDown:
    case InputKind::MouseUp:
        break;
    }
    if (ev.col != gMouse.rawCol || ev.row != gMouse.rawRow) gMouse.moved = true;
    gMouse.rawCol = ev.col;
    gMouse.rawRow = ev.row;
    if (ev.kind == InputKind::MouseMove || ev.button >= kButtons) return;
    if (ev.kind == InputKind::MouseDown) {
        gMouse.pressCol = ev.col;
        gMouse.pressRow = ev.row;
        gMouse.down[ev.button] = true;
        gMouse.latched[ev.button] = true;
        ++gMouse.presses[ev.button];
    } else {
        gMouse.down[ev.button] = false;
    }
}

// The mouse events up to the next waiting key reach the driver.
void Settle() {
    while (!gWaiting.empty() && gWaiting.front().kind != InputKind::Key) {
        Apply(gWaiting.front());
        gWaiting.pop_front();
    }
}

void Take(const InputEvent& ev) {
    if (gWaiting.empty() && ev.kind != InputKind::Key) {
        Apply(ev);
        return;
    }
    // Of movements in a row only the last cell counts: the driver would never be asked in between.
    if (ev.kind == InputKind::MouseMove && gWaiting.back().kind == InputKind::MouseMove) {
        gWaiting.back() = ev;
        return;
    }
    gWaiting.push_back(ev);
    if (gWaiting.size() <= kMaxWaiting) return;
    // The newest movement stays: it tells where the pointer is now.
    for (auto it = gWaiting.begin(); it + 1 != gWaiting.end(); ++it) {
        if (it->kind == InputKind::MouseMove) {
            gWaiting.erase(it);
            return;
        }
    }
}

// Takes in the events that wait, without waiting. The input is read even while a key waits, so
// that a button's release behind the key is never lost and a break is always seen.
void Pump() {
    InputEvent ev;
    for (int i = 0; i < kMaxEventsPerPump; ++i) {
        if (!Terminal().NextInput(0, ev)) break;
        Take(ev);
    }
    CheckBreak();
}

} // namespace

void StartKeyboardMouse() {
    gWaiting.clear();
    gMouse = MouseDriver{};
}

bool KeyPressed() {
    Pump();
    return !gWaiting.empty();
}

KeyPair ReadKeyPair() {
    CheckBreak();
    if (gWaiting.empty()) {
        PresentScreen();
        InputEvent ev;
        while (gWaiting.empty()) {
            if (Terminal().NextInput(-1, ev))
                Take(ev);
            else
                CheckBreak();
        }
        // A break that came with the key during the wait is acted on before the key is used.
        CheckBreak();
    }
    const KeyPair k{gWaiting.front().ch, gWaiting.front().scan};
    gWaiting.pop_front();
    Settle();
    return k;
}

void WaitForInput(int timeoutMs) {
    PresentScreen();
    InputEvent ev;
    if (Terminal().NextInput(timeoutMs, ev))
        Take(ev);
    else
        CheckBreak();
}

MouseState GetMouseState() {
    Pump();
    MouseState m;
    m.col = gMouse.rawCol + gMouse.offsetCol;
    m.row = gMouse.rawRow + gMouse.offsetRow;
    m.leftPressed = gMouse.latched[kLeftButton];
    m.rightPressed = gMouse.latched[kRightButton];
    m.left = gMouse.down[kLeftButton] || m.leftPressed;
    m.right = gMouse.down[kRightButton] || m.rightPressed;
    for (bool& l : gMouse.latched)
        l = false;
    m.pointerCol = gMouse.rawCol;
    m.pointerRow = gMouse.rawRow;
    m.moved = gMouse.moved;
    gMouse.moved = false;
    m.pressCol = gMouse.pressCol;
    m.pressRow = gMouse.pressRow;
    if (!gMouse.wheel.empty()) {
        m.wheel = gMouse.wheel.front();
        gMouse.wheel.pop_front();
    }
    return m;
}

void PlaceMouse(int col, int row) {
    gMouse.offsetCol = col - gMouse.rawCol;
    gMouse.offsetRow = row - gMouse.rawRow;
}

int MousePressCount(uint8_t button) {
    if (button >= kButtons) return 0;
    Pump();
    const int n = gMouse.presses[button];
    gMouse.presses[button] = 0;
    // Presses counted here are spent: they must not read as "down" at the next poll.
    gMouse.latched[button] = false;
    return n;
}

void DiscardMouseEvents() {
    Pump();
    for (int b = 0; b < kButtons; ++b) {
        gMouse.latched[b] = false;
        gMouse.presses[b] = 0;
    }
    gMouse.wheel.clear();
}
