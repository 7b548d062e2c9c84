/*
 * Brings the platform's global state to a known start on an in-memory terminal and reads back what
 * the program draws there. StartTestPlatform has to run first, since the readers take their cells
 * from the one virtual screen it resets. The text readers turn code page 437 into UTF-8, while
 * CharAt gives the stored byte.
 */
#include "tests/support/test_platform.h"

#include "platform/process/memory_budget.h"
#include "platform/process/program_exit.h"
#include "platform/process/program_exit_for_tests.h"
#include "platform/process/system_services.h"
#include "platform/screen/console.h"
#include "platform/screen/keyboard_mouse.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/clock.h"
#include "platform/system/clock_for_tests.h"
#include "platform/system/cp437.h"
#include "platform/system/signals.h"
#include "platform/terminal/virtual_screen.h"

namespace {
[[noreturn]] void ThrowExit(int code) {
    // The exception unwinds the stack up to the test, which can catch it and look at the code.
    throw ProgramExit{code};
}
} // namespace

MemoryTerminal& StartTestPlatform(MemoryTerminal::Options options) {
    ResetVirtualScreen();
    MemoryTerminal& t = UseMemoryTerminal(options);
    // Set ahead of the start-up steps, so that an exit during one of them throws too.
    SetExitHookForTests(&ThrowExit);
    SetClockForTests(0);
    StartSignals();
    StartSystemServices();
    StartConsole();
    SetMemoryBudget(kDefaultMemoryBudget);
    StartScreenWriter();
    StartKeyAndMouse();
    StartWindowKit();
    StartKeyboardMouse();
    return t;
}

std::string RowText(int row, int fromCol, int toCol) {
    std::string out;
    for (int c = fromCol; c <= toCol; ++c)
        AppendUtf8(out, Cp437Glyph(TheScreen().At(c, row).ch));
    return out;
}

std::vector<uint8_t> RowAttrs(int row, int fromCol, int toCol) {
    std::vector<uint8_t> out;
    for (int c = fromCol; c <= toCol; ++c)
        out.push_back(TheScreen().At(c, row).attr);
    return out;
}

uint8_t AttrAt(int col, int row) {
    return TheScreen().At(col, row).attr;
}
uint8_t CharAt(int col, int row) {
    return TheScreen().At(col, row).ch;
}

std::string ScreenDump() {
    std::string out;
    // Rows count from 1, and the last one ends in a newline as well.
    for (int r = 1; r <= ScreenRows; ++r) {
        out += RowText(r);
        out += '\n';
    }
    return out;
}
