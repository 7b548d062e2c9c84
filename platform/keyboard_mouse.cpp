// The keyboard buffer and the emulated mouse driver, both fed from the terminal backend's events.
#include "platform/keyboard_mouse.h"

#include <deque>

#include "platform/system_services.h"
#include "platform/terminal.h"

namespace {

// Bounds one look at the input, so that a flood of mouse reports cannot hold the program.
constexpr int kMaxEventsPerPump = 256;
constexpr int kButtons = 3;

struct MouseDriver {
    int rawCol = 40; // the pointer's last reported cell
    int rawRow = 13;
    int offsetCol = 0; // added by PlaceMouse so that the reported cell reads as the placed one
    int offsetRow = 0;
    bool down[kButtons] = {};
    bool latched[kButtons] = {}; // pressed since the last GetMouseState
    int presses[kButtons] = {};  // pressed since the last MousePressCount
    std::deque<int> wheel;       // -1 up, +1 down
};

std::deque<KeyPair> gKeys;
MouseDriver gMouse;

void Feed(const InputEvent& ev) {
    switch (ev.kind) {
    case InputKind::Key:
        gKeys.push_back(KeyPair{ev.ch, ev.scan});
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
    gMouse.rawCol = ev.col;
    gMouse.rawRow = ev.row;
    if (ev.kind == InputKind::MouseMove || ev.button >= kButtons) return;
    if (ev.kind == InputKind::MouseDown) {
        gMouse.down[ev.button] = true;
        gMouse.latched[ev.button] = true;
        ++gMouse.presses[ev.button];
    } else {
        gMouse.down[ev.button] = false;
    }
}

// Takes in the events that wait, without waiting. It stops once a key is buffered: the events
// behind a key are taken in after it, so a mouse action never jumps ahead of a key typed before it.
void Pump() {
    InputEvent ev;
    for (int i = 0; i < kMaxEventsPerPump && gKeys.empty(); ++i) {
        if (!Terminal().NextInput(0, ev)) {
            CheckBreak();
            return;
        }
        Feed(ev);
    }
}

} // namespace

void StartKeyboardMouse() {
    gKeys.clear();
    gMouse = MouseDriver{};
}

bool KeyPressed() {
    Pump();
    return !gKeys.empty();
}

KeyPair ReadKeyPair() {
    CheckBreak();
    if (gKeys.empty()) {
        PresentScreen();
        InputEvent ev;
        while (gKeys.empty()) {
            if (Terminal().NextInput(-1, ev))
                Feed(ev);
            else
                CheckBreak();
        }
        // A break that came with the key during the wait is acted on before the key is used.
        CheckBreak();
    }
    const KeyPair k = gKeys.front();
    gKeys.pop_front();
    return k;
}

void WaitForInput(int timeoutMs) {
    PresentScreen();
    InputEvent ev;
    if (Terminal().NextInput(timeoutMs, ev))
        Feed(ev);
    else
        CheckBreak();
}

MouseState GetMouseState() {
    Pump();
    MouseState m;
    m.col = gMouse.rawCol + gMouse.offsetCol;
    m.row = gMouse.rawRow + gMouse.offsetRow;
    m.left = gMouse.down[kLeftButton] || gMouse.latched[kLeftButton];
    m.right = gMouse.down[kRightButton] || gMouse.latched[kRightButton];
    for (bool& l : gMouse.latched)
        l = false;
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
