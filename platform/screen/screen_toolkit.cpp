// The screen writers, the box animation, ReadKeyCode and PauseOrKey. Every writer puts bytes
// straight into the virtual screen's cells; only waits show the screen on the terminal.
#include "platform/screen/screen_toolkit.h"

#include <algorithm>
#include <cstdlib>

#include "platform/process/program_exit.h"
#include "platform/screen/console.h"
#include "platform/screen/keyboard_mouse.h"
#include "platform/terminal/terminal.h"

bool ColorScreen = true;
bool SnowCheck = false;
int32_t ExplodeDelay = 200;
bool MousePresent = false;
int16_t MouseThresholdX = 0;
int16_t MouseThresholdY = 0;

namespace {

constexpr int kMaxWrite = 80;
// What a frame of the animation waits on a terminal: long enough to be seen growing, short enough
// that a large box opens in a fraction of a second.
constexpr int kFrameMs = 4;
constexpr int kPauseStepMs = 100;
constexpr int kButtonSettleMs = 200;

// A move of the pointer that came in the same look as a click or a wheel step, told by the next
// ReadKeyOrPointer.
bool gMovePending = false;

struct FrameChars {
    uint8_t topLeft, topRight, bottomLeft, bottomRight, horizontal, vertical;
};

FrameChars FrameCharsFor(int style) {
    switch (style & 0xFF) {
    case 0:
        return {' ', ' ', ' ', ' ', ' ', ' '};
    case 1:
        return {218, 191, 192, 217, 196, 179};
    case 2:
        return {201, 187, 200, 188, 205, 186};
    case 3:
        return {214, 183, 211, 189, 196, 186};
    case 4:
        return {213, 184, 212, 190, 205, 179};
    default: {
        const auto c = static_cast<uint8_t>(style & 0xFF);
        return {c, c, c, c, c, c};
    }
    }
}

uint8_t RuleCharFor(int style) {
    const int s = style & 0xFF;
    switch (s) {
    case 0:
        return ' ';
    case 1:
    case 3:
    case 6:
    case 8:
        return 196;
    case 2:
    case 4:
    case 7:
    case 9:
        return 205;
    default: // 5 and every value from 10 up stand for themselves
        return static_cast<uint8_t>(s);
    }
}

void PutRun(int x, int y, Attr attr, int count, uint8_t ch) {
    if (count <= 0) return;
    PutText(x, y, attr, std::string(static_cast<size_t>(std::min(count, kMaxWrite)), char(ch)));
}

// The pause between two frames of ExplodeBox. The counting loop it stands for ran c - 1 turns, c
// being the low 16 bits of ExplodeDelay * 1000 as a signed number; no loop at all when c < 1.
void FramePause() {
    PresentScreen();
    const auto c = static_cast<int16_t>(static_cast<uint32_t>(ExplodeDelay) * 1000u);
    if (c >= 1 && TerminalInteractive()) Terminal().Sleep(kFrameMs);
}

bool InRange(int s, int lo, int hi) {
    return s >= lo && s <= hi;
}

// The mouse part of one poll: a mouse code, or 0 when the mouse gives none.
int PollMouse() {
    const MouseState m = GetMouseState();
    // A button held down gives its code again at every poll, 200 ms apart, as the PC's driver did;
    // a key typed meanwhile goes first, so that Esc and Enter still act while a button is held (or
    // seems to be: a terminal may lose the release). A fresh press keeps its place before a key.
    const bool keyWaits = KeyPressed();
    int code = 0;
    if (m.left && !m.right && (m.leftPressed || !keyWaits)) {
        code = kMouseLeftButton;
        WaitMs(kButtonSettleMs);
        CheckBreak();
        while (MousePressCount(kLeftButton) > 0) {
        }
    } else if (m.right && !m.left && (m.rightPressed || !keyWaits)) {
        code = kMouseRightButton;
        WaitMs(kButtonSettleMs);
        CheckBreak();
        while (MousePressCount(kRightButton) > 0) {
        }
    }
    if (m.wheel < 0)
        code = kMouseUp;
    else if (m.wheel > 0)
        code = kMouseDown;
    else if (m.row - 13 > MouseThresholdY)
        code = kMouseDown;
    else if (13 - m.row > MouseThresholdY)
        code = kMouseUp;
    else if (m.col - 40 > MouseThresholdX)
        code = kMouseRight;
    else if (40 - m.col > MouseThresholdX)
        code = kMouseLeft;
    return code;
}

// The key part of a read: the next key as its code; extended keys the program knows nothing of are
// passed over.
KeyCode ReadKey() {
    for (;;) {
        const KeyPair k = ReadKeyPair();
        if (k.ch != 0) return k.ch;
        const int s = k.scan;
        if (InRange(s, 15, 25) || InRange(s, 30, 38) || InRange(s, 44, 50) || InRange(s, 59, 68) ||
            InRange(s, 71, 73) || s == 75 || s == 77 || InRange(s, 79, 127))
            return static_cast<KeyCode>(s + 128);
        if (InRange(s, 128, 140)) return static_cast<KeyCode>(s + 6);
        // Any other extended key means nothing to the program: wait for the next one.
    }
}

} // namespace

void StartScreenWriter() {
    ColorScreen = Terminal().Colors() >= 8;
    SnowCheck = false;
    ExplodeDelay = 200;
}

void StartKeyAndMouse() {
    MousePresent = Terminal().MouseAvailable();
    MouseThresholdX = MousePresent ? 1 : 0;
    MouseThresholdY = MousePresent ? 1 : 0;
    gMovePending = false;
}

Attr MakeAttr(int fg, int bg) {
    return static_cast<Attr>((fg | (bg << 4)) & 0xFF);
}

void PutText(int x, int y, Attr attr, std::string_view text) {
    const int n = std::min<int>(static_cast<int>(text.size()), kMaxWrite);
    const int lastCell = ScreenRows * kScreenCols;
    // Cell numbers in reading order; x = 0 lands on the last cell of the row above.
    int cell = (y - 1) * kScreenCols + (x - 1);
    VirtualScreen& screen = TheScreen();
    for (int i = 0; i < n; ++i, ++cell) {
        if (cell < 0 || cell >= lastCell) continue;
        screen.cells[static_cast<size_t>(cell)] = Cell{static_cast<uint8_t>(text[i]), attr};
    }
}

void PutColored(int x, int y, int fg, int bg, std::string_view text) {
    PutText(x, y, MakeAttr(fg, bg), text);
}

void PutCentered(int y, int fg, int bg, std::string_view text) {
    const int n = std::min<int>(static_cast<int>(text.size()), kMaxWrite);
    PutColored(40 - n / 2, y, fg, bg, text);
}

void PutCenteredIn(int x1, int x2, int y, int fg, int bg, std::string_view text) {
    const int n = std::min<int>(static_cast<int>(text.size()), kMaxWrite);
    const int w = x2 - x1 + 1;
    PutColored(n < w ? x1 + (w - n) / 2 : x1, y, fg, bg, text);
}

std::string RepeatChar(int n, char ch) {
    if (n <= 0) return "";
    if (n > kMaxWrite) return std::string(1, ch);
    return std::string(static_cast<size_t>(n), ch);
}

void ClearArea(int x1, int y1, int x2, int y2, int fg, int bg) {
    const Attr attr = MakeAttr(fg, bg);
    for (int y = y1; y <= y2; ++y)
        PutRun(x1, y, attr, std::min(x2, kScreenCols) - x1 + 1, ' ');
}

void FrameBox(int x1, int y1, int x2, int y2, int fg, int bg, int style) {
    const Attr attr = MakeAttr(fg, bg);
    const FrameChars f = FrameCharsFor(style);
    PutRun(x1, y1, attr, 1, f.topLeft);
    PutRun(x1 + 1, y1, attr, x2 - x1 - 1, f.horizontal);
    PutRun(x2, y1, attr, 1, f.topRight);
    for (int y = y1 + 1; y <= y2 - 1; ++y) {
        PutRun(x1, y, attr, 1, f.vertical);
        PutRun(x2, y, attr, 1, f.vertical);
    }
    PutRun(x1, y2, attr, 1, f.bottomLeft);
    PutRun(x1 + 1, y2, attr, x2 - x1 - 1, f.horizontal);
    PutRun(x2, y2, attr, 1, f.bottomRight);
}

void PanelBox(int x1, int y1, int x2, int y2, int fg, int bg, int style) {
    FrameBox(x1, y1, x2, y2, fg, bg, style);
    ClearArea(x1 + 1, y1 + 1, x2 - 1, y2 - 1, fg, bg);
}

void ExplodeBox(int x1, int y1, int x2, int y2, int fg, int bg, int style) {
    const int h = (x2 - x1 + 1) < 2 * (y2 - y1 + 1) ? 2 : 1;
    int l = x1, r = x2, t = y1, b = y2;
    if (x2 - x1 > 2) {
        l = x1 + (x2 - x1) / 2 - 1;
        r = l + 3;
    }
    if (y2 - y1 > 2) {
        t = y1 + (y2 - y1) / 2 - 1;
        b = t + 3;
    }
    do {
        PanelBox(l, t, r, b, fg, bg, style);
        l = l - h < x1 ? x1 : l - h;
        r = r + h > x2 ? x2 : r + h;
        if (b != y2) ++b;
        FramePause();
        if (t != y1) --t;
    } while (!(l == x1 && t == y1 && r == x2 && b == y2));
    PanelBox(x1, y1, x2, y2, fg, bg, style);
    PresentScreen();
}

void HorizontalRule(int x1, int x2, int y, int fg, int bg, int style) {
    PutRun(x1, y, MakeAttr(fg, bg), std::abs(x2 - x1) + 1, RuleCharFor(style));
}

KeyCode ReadKeyCode() {
    if (MousePresent) {
        PlaceMouse(40, 13);
        for (;;) {
            const int code = PollMouse();
            if (code != 0) return static_cast<KeyCode>(code); // a waiting key stays in the buffer
            if (KeyPressed()) break;
            WaitForInput(-1);
            CheckBreak();
        }
    }
    return ReadKey();
}

PointerInput ReadKeyOrPointer() {
    PointerInput in;
    in.mouse = true;
    if (MousePresent) {
        for (;;) {
            const MouseState m = GetMouseState();
            gMovePending = gMovePending || m.moved;
            // Only a fresh press counts: a button held on from a click must not choose again in
            // what the click opened.
            const bool left = m.leftPressed && !m.rightPressed;
            const bool right = m.rightPressed && !m.leftPressed;
            if (left || right) {
                in.code = left ? kMouseLeftButton : kMouseRightButton;
                in.col = m.pressCol;
                in.row = m.pressRow;
                gMovePending = m.pointerCol != m.pressCol || m.pointerRow != m.pressRow;
                WaitMs(kButtonSettleMs);
                CheckBreak();
                while (MousePressCount(left ? kLeftButton : kRightButton) > 0) {
                }
                return in;
            }
            in.col = m.pointerCol;
            in.row = m.pointerRow;
            if (m.wheel != 0) {
                in.code = m.wheel < 0 ? kMouseUp : kMouseDown;
                return in;
            }
            if (gMovePending) {
                gMovePending = false;
                in.moved = true;
                return in;
            }
            if (KeyPressed()) break;
            WaitForInput(-1);
            CheckBreak();
        }
    }
    in.mouse = false;
    in.code = ReadKey();
    return in;
}

void PauseOrKey(int16_t ms) {
    if (!TerminalInteractive()) return;
    const int steps = ms < 200 ? 0 : ms / kPauseStepMs - 1;
    for (int i = 0; i < steps; ++i) {
        PresentScreen();
        Terminal().Sleep(kPauseStepMs);
        CheckBreak();
        const bool key = KeyPressed();
        // Clicks and wheel steps never end the pause, and must not reach the ReadKeyCode that
        // takes the key either.
        DiscardMouseEvents();
        if (key) {
            // The key itself, whatever it is: through ReadKeyCode a key it passes over (an
            // extended key the program knows nothing of) would leave the pause waiting for the
            // next one, past its time.
            ReadKeyPair();
            return;
        }
    }
}
