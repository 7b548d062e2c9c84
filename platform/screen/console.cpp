// The console on the virtual screen: text at the cursor in ConsoleTextAttr, the bell, tones and the
// waits that serve a viewer.
#include "platform/screen/console.h"

#include "platform/process/program_exit.h"
#include "platform/terminal/terminal.h"
#include "platform/terminal/virtual_screen.h"

uint8_t ConsoleTextAttr = 7;

namespace {

// A terminal cannot change pitch: the bell rings when a tone starts out of silence, so a melody of
// several tones rings once and keeps its duration through the waits between them.
bool gToneSounding = false;

void ScrollUp() {
    VirtualScreen& s = TheScreen();
    for (int row = 1; row < ScreenRows; ++row)
        for (int col = 1; col <= kScreenCols; ++col)
            s.At(col, row) = s.At(col, row + 1);
    for (int col = 1; col <= kScreenCols; ++col)
        s.At(col, ScreenRows) = Cell{' ', ConsoleTextAttr};
}

void NextRow(VirtualScreen& s) {
    if (s.cursorRow >= ScreenRows) {
        ScrollUp();
        s.cursorRow = ScreenRows;
    } else {
        ++s.cursorRow;
    }
}

} // namespace

void StartConsole() {
    const VirtualScreen& s = TheScreen();
    int col = s.cursorCol >= 1 && s.cursorCol <= kScreenCols ? s.cursorCol : 1;
    int row = s.cursorRow >= 1 && s.cursorRow <= ScreenRows ? s.cursorRow : 1;
    ConsoleTextAttr = s.At(col, row).attr & 0x7F;
    Silence();
}

void ConsoleClear() {
    VirtualScreen& s = TheScreen();
    for (int row = 1; row <= ScreenRows; ++row)
        for (int col = 1; col <= kScreenCols; ++col)
            s.At(col, row) = Cell{' ', ConsoleTextAttr};
    s.cursorCol = 1;
    s.cursorRow = 1;
}

void ConsoleGotoXY(int col, int row) {
    if (col < 1 || col > kScreenCols || row < 1 || row > ScreenRows) return;
    TheScreen().cursorCol = col;
    TheScreen().cursorRow = row;
}

int ConsoleWhereX() {
    return TheScreen().cursorCol;
}
int ConsoleWhereY() {
    return TheScreen().cursorRow;
}

void ConsoleWrite(const std::string& text) {
    CheckBreak();
    VirtualScreen& s = TheScreen();
    // The window kit may have left the cursor anywhere; the console writes only on the screen.
    if (s.cursorCol < 1 || s.cursorCol > kScreenCols) s.cursorCol = 1;
    if (s.cursorRow < 1 || s.cursorRow > ScreenRows) s.cursorRow = ScreenRows;
    for (char c : text) {
        switch (c) {
        case 7:
            Terminal().Bell();
            break;
        case '\r':
            s.cursorCol = 1;
            break;
        case '\n':
            NextRow(s);
            break;
        case 8:
            if (s.cursorCol > 1) --s.cursorCol;
            break;
        default:
            s.At(s.cursorCol, s.cursorRow) = Cell{static_cast<uint8_t>(c), ConsoleTextAttr};
            if (++s.cursorCol > kScreenCols) {
                s.cursorCol = 1;
                NextRow(s);
            }
        }
    }
}

void ConsoleWriteLine(const std::string& text) {
    ConsoleWrite(text + "\r\n");
}

void Tone(int hz) {
    if (hz <= 18) return;
    if (!gToneSounding) Terminal().Bell();
    gToneSounding = true;
}

void Silence() {
    gToneSounding = false;
}

void WaitMs(int ms) {
    if (!TerminalInteractive()) return;
    PresentScreen();
    if (ms > 0) Terminal().Sleep(ms);
}

void Bell() {
    Terminal().Bell();
}

void TwoToneBeep() {
    Tone(800);
    WaitMs(150);
    Tone(600);
    WaitMs(100);
    Silence();
}
