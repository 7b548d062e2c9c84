// The window kit: ten screen save slots, the cursor, a character fill of a rectangle and raw copies
// of the screen's cells.
#pragma once

#include <cstdint>

#include "platform/terminal/virtual_screen.h"

// Start-up: ten empty slots.
void StartWindowKit();

// Slots 1-10 hold the cursor (place and shape) and a copy of every cell. Saving overwrites; a slot
// number out of range, too little memory or an empty slot make the call do nothing.
void SaveScreenSlot(int n);
void RestoreScreenSlot(int n);
void DisposeScreenSlot(int n);
void ShowCursor(); // scan lines 6-7 on a colour screen, else 12-13
void HideCursor(); // shape (0, 0)
void GetCursorState(int& col, int& row, int& top, int& bottom);
void SetCursorPos(int col, int row);
void SetCursorShape(int top, int bottom);
void FillArea(int x1, int y1, int x2, int y2, int fg, int bg, uint8_t ch);
// Raw copies of the first n cells of the screen, in reading order.
void CopyFromScreen(Cell* buffer, int n);
void CopyToScreen(const Cell* buffer, int n);
