// The screen toolkit: writers that put texts, boxes and rules straight into the screen's cells
// (never touching the cursor), key and mouse input as one KeyCode, and a pause that a key ends. The
// window kit (screen slots, cursor, fills and raw copies of the cells) is platform/window_kit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/terminal/virtual_screen.h"

using Attr = uint8_t;
using KeyCode = uint8_t;

// ---- Settings ----------------------------------------------------------------------------------
extern bool ColorScreen;     // the display shows colours (else the picker's monochrome defaults)
extern bool SnowCheck;       // always false here
extern int32_t ExplodeDelay; // pace of ExplodeBox: 200 at start-up, the driver sets 5
extern bool MousePresent;
extern int16_t MouseThresholdX; // columns the mouse must move before a left/right code
extern int16_t MouseThresholdY; // rows the mouse must move before an up/down code
constexpr Attr ShadowAttr = 8;

// Start-up steps, in the driver's order: the screen-writing module (ColorScreen, ExplodeDelay 200),
// the key-and-mouse module (MousePresent, thresholds 1).
void StartScreenWriter();
void StartKeyAndMouse();

// ---- Writers -----------------------------------------------------------------------------------
Attr MakeAttr(int fg, int bg);
// At most 80 characters into consecutive cells from (x, y), running on to the next row; x = 0 is
// the last cell of the row above. Cells outside the screen are skipped.
void PutText(int x, int y, Attr attr, std::string_view text);
void PutColored(int x, int y, int fg, int bg, std::string_view text);
void PutCentered(int y, int fg, int bg, std::string_view text);
void PutCenteredIn(int x1, int x2, int y, int fg, int bg, std::string_view text);
std::string RepeatChar(int n, char ch);
void ClearArea(int x1, int y1, int x2, int y2, int fg, int bg);
void FrameBox(int x1, int y1, int x2, int y2, int fg, int bg, int style);
void PanelBox(int x1, int y1, int x2, int y2, int fg, int bg, int style);
// The growing animation, each frame shown and followed by a short pause, ending in the full panel.
void ExplodeBox(int x1, int y1, int x2, int y2, int fg, int bg, int style);
void HorizontalRule(int x1, int x2, int y, int fg, int bg, int style);

// ---- Input -------------------------------------------------------------------------------------
// Waits for a key or a mouse action: a typed character's code, 128 + scan code for most extended
// keys, 128-133 for the mouse (up, down, left, right, right button, left button).
KeyCode ReadKeyCode();
// Waits ms div 100 - 1 steps of 100 ms; a key of any kind ends it early and is consumed (one key:
// those behind it stay), so it never waits past its time. The mouse never ends it.
void PauseOrKey(int16_t ms);

// What ReadKeyOrPointer found: a key or mouse code, or the pointer moved to another cell.
struct PointerInput {
    KeyCode code = 0;   // as ReadKeyCode gives it; 0 when the pointer moved
    bool mouse = false; // the mouse gave it (a typed character may have a mouse code's number)
    bool moved = false; // the pointer is on another cell
    int col = 0;        // the pointer's cell now; for a button, the cell it was pressed on
    int row = 0;
};
// For a caller that follows the terminal's own pointer (the user sees it): keys as ReadKeyCode
// gives them, the wheel as 128 and 129, a fresh press of the left or right button as 133 or 132
// with its cell (followed by 200 ms in which further presses are dropped), and a pointer that
// moves as its new cell instead of the motion codes. Without a mouse, ReadKeyCode alone.
PointerInput ReadKeyOrPointer();

// Named codes.
constexpr KeyCode kKeyEnter = 13, kKeyEsc = 27, kKeyBackspace = 8, kKeySpace = 32;
constexpr KeyCode kKeyUp = 200, kKeyDown = 208, kKeyLeft = 203, kKeyRight = 205;
constexpr KeyCode kKeyHome = 199, kKeyEnd = 207, kKeyPgUp = 201, kKeyPgDn = 209;
constexpr KeyCode kKeyCtrlHome = 247, kKeyCtrlEnd = 245;
constexpr KeyCode kMouseUp = 128, kMouseDown = 129, kMouseLeft = 130, kMouseRight = 131;
constexpr KeyCode kMouseRightButton = 132, kMouseLeftButton = 133;
