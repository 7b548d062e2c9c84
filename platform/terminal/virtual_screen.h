// The one virtual 80 x ScreenRows text screen: every writer, the window kit and the console write
// into these cells; only the terminal backend shows them.
#pragma once

#include <array>
#include <cstdint>

constexpr int kScreenCols = 80;
constexpr int kMaxScreenRows = 25;

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 7;
    bool operator==(const Cell&) const = default;
};

struct VirtualScreen {
    std::array<Cell, kScreenCols * kMaxScreenRows> cells{};
    // The cursor (shared by the console and the window kit): 1-based column and row, and its shape
    // as top and bottom scan lines; shape (0, 0) hides it.
    int cursorCol = 1;
    int cursorRow = 1;
    int cursorTop = 6;
    int cursorBottom = 7;

    Cell& At(int col, int row) { return cells[(row - 1) * kScreenCols + (col - 1)]; }
    const Cell& At(int col, int row) const { return cells[(row - 1) * kScreenCols + (col - 1)]; }
    bool CursorVisible() const { return !(cursorTop == 0 && cursorBottom == 0); }
};

// The number of text rows (25).
extern int ScreenRows;

// The program's screen.
VirtualScreen& TheScreen();

// Blanks in attribute 7, cursor at 1,1 with the visible shape 6-7: the screen as the program finds
// it.
void ResetVirtualScreen();
