// The window kit: ten screen save slots, the cursor, a character fill of a rectangle and raw copies
// of the screen's cells. Failing slot operations do nothing and report nothing.
#include "platform/screen/window_kit.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/process/memory_budget.h"
#include "platform/screen/screen_toolkit.h"

namespace {

constexpr int kSlots = 10;

struct ScreenSlot {
    bool used = false;
    int col = 1, row = 1, top = 0, bottom = 0;
    int64_t reserved = 0; // bytes taken from the memory budget for this slot
    std::vector<Cell> cells;
};

std::array<ScreenSlot, kSlots + 1> gSlots; // index 0 unused: slots count from 1

bool ValidSlot(int n) {
    return n >= 1 && n <= kSlots;
}

int ScreenCells() {
    return ScreenRows * kScreenCols;
}

} // namespace

void StartWindowKit() {
    // A fresh start: the budget the slots drew on has been set anew, so nothing is given back.
    for (ScreenSlot& s : gSlots)
        s = ScreenSlot{};
}

void SaveScreenSlot(int n) {
    if (!ValidSlot(n)) return;
    ScreenSlot& slot = gSlots[n];
    // Two bytes a cell, as the screen memory the slot copies.
    const int64_t bytes = int64_t{ScreenCells()} * 2;
    if (!slot.used) {
        if (MaxAvail() < bytes) return;
        Reserve(bytes);
        slot.reserved = bytes;
        slot.used = true;
    }
    const VirtualScreen& screen = TheScreen();
    slot.col = screen.cursorCol;
    slot.row = screen.cursorRow;
    slot.top = screen.cursorTop;
    slot.bottom = screen.cursorBottom;
    slot.cells.assign(screen.cells.begin(), screen.cells.begin() + ScreenCells());
}

void RestoreScreenSlot(int n) {
    if (!ValidSlot(n) || !gSlots[n].used) return;
    const ScreenSlot& slot = gSlots[n];
    VirtualScreen& screen = TheScreen();
    std::copy(slot.cells.begin(), slot.cells.end(), screen.cells.begin());
    screen.cursorCol = slot.col;
    screen.cursorRow = slot.row;
    screen.cursorTop = slot.top;
    screen.cursorBottom = slot.bottom;
}

void DisposeScreenSlot(int n) {
    if (!ValidSlot(n) || !gSlots[n].used) return;
    Release(gSlots[n].reserved);
    gSlots[n] = ScreenSlot{};
}

void ShowCursor() {
    if (ColorScreen)
        SetCursorShape(6, 7);
    else
        SetCursorShape(12, 13);
}

void HideCursor() {
    SetCursorShape(0, 0);
}

void GetCursorState(int& col, int& row, int& top, int& bottom) {
    const VirtualScreen& screen = TheScreen();
    col = screen.cursorCol;
    row = screen.cursorRow;
    top = screen.cursorTop;
    bottom = screen.cursorBottom;
}

void SetCursorPos(int col, int row) {
    if (col < 1 || col > kScreenCols || row < 1 || row > ScreenRows) return;
    TheScreen().cursorCol = col;
    TheScreen().cursorRow = row;
}

void SetCursorShape(int top, int bottom) {
    TheScreen().cursorTop = top & 0x1F;
    TheScreen().cursorBottom = bottom & 0x1F;
}

void FillArea(int x1, int y1, int x2, int y2, int fg, int bg, uint8_t ch) {
    const Cell cell{ch, MakeAttr(fg, bg)};
    VirtualScreen& screen = TheScreen();
    for (int y = std::max(y1, 1); y <= std::min(y2, ScreenRows); ++y)
        for (int x = std::max(x1, 1); x <= std::min(x2, kScreenCols); ++x)
            screen.At(x, y) = cell;
}

void CopyFromScreen(Cell* buffer, int n) {
    const int count = std::clamp(n, 0, ScreenCells());
    std::copy_n(TheScreen().cells.begin(), count, buffer);
}

void CopyToScreen(const Cell* buffer, int n) {
    const int count = std::clamp(n, 0, ScreenCells());
    std::copy_n(buffer, count, TheScreen().cells.begin());
}
