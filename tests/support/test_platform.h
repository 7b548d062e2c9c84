// Test support: a fresh platform on the in-memory terminal, and readers of the virtual screen so
// that assertions read like the screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/memory_terminal.h"

// Thrown instead of ending the process when the program exits during a test.
struct ProgramExit {
    int code;
};

// Resets the virtual screen, installs a fresh MemoryTerminal, runs the platform's start-up steps
// (services, screen writer, key and mouse, window kit, keyboard buffer) and makes program exits
// throw ProgramExit. The clock and memory budget go back to their defaults.
MemoryTerminal& StartTestPlatform(MemoryTerminal::Options options = {});

// The UTF-8 text of row's cells fromCol..toCol (all 80 by default), trailing blanks kept.
std::string RowText(int row, int fromCol = 1, int toCol = 80);
// The attributes of row's cells fromCol..toCol.
std::vector<uint8_t> RowAttrs(int row, int fromCol = 1, int toCol = 80);
uint8_t AttrAt(int col, int row);
uint8_t CharAt(int col, int row);
// The whole screen as 25 lines of UTF-8 text joined by "\n" (for failure messages).
std::string ScreenDump();
