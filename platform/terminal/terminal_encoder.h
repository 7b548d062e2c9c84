// Turns the virtual screen into the bytes a terminal needs to show it: only the cells that changed
// since the frame the terminal shows, with explicit positioning and as few attribute changes as
// needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/terminal/virtual_screen.h"

// How the terminal shows the DOS colours.
enum class ColorMode : uint8_t {
    Sixteen,    // SGR 30-37/90-97 foregrounds, 40-47 backgrounds
    BoldBright, // eight colours; a bright foreground is shown as bold (the Linux console)
    Mono,       // no colours: bright as bold, a coloured background as reverse video
};

struct TerminalCaps {
    bool utf8 = true; // glyphs as UTF-8; otherwise ASCII stand-ins
    ColorMode colors = ColorMode::Sixteen;
    // The terminal's size. A terminal at least as large as the screen shows it in its middle, one
    // of a row fewer shows it without its row left out (RowLeftOut); a smaller one gets the size
    // notice instead (EncodeSizeNotice).
    int cols = kScreenCols;
    int rows = kMaxScreenRows;
};

// The rows a terminal needs at least: one fewer than the screen's, since one row can be left out.
int LeastTerminalRows();

// True when the screen can be shown: 80 columns and at least LeastTerminalRows rows.
bool ScreenFits(const TerminalCaps& caps);

// The row a terminal one row short of the screen leaves out: the first row from the top whose 80
// cells hold one character in one attribute (a row of the background fill, a blank row), since it
// carries no text; the last row of a screen that has none.
int RowLeftOut(const VirtualScreen& screen);

// Where the screen lies on the terminal: screen cell (c, r) is terminal cell (c + colOffset,
// r + rowOffset), half the spare room on each side (rounded down), and on a terminal one row short
// rows below rowLeftOut one row higher, rowLeftOut itself not shown (0: every row shown). All 0
// when the screen does not fit.
struct ScreenPlace {
    int colOffset = 0;
    int rowOffset = 0;
    int rowLeftOut = 0;
    // The terminal row of screen row r (r must not be rowLeftOut), and the screen row of terminal
    // row t (counted from the screen's top on the terminal).
    int TerminalRow(int r) const { return r + rowOffset - (rowLeftOut != 0 && r > rowLeftOut); }
    int ScreenRow(int t) const {
        const int r = t - rowOffset;
        return rowLeftOut != 0 && r >= rowLeftOut ? r + 1 : r;
    }
};
ScreenPlace PlaceOfScreen(const TerminalCaps& caps, const VirtualScreen& screen);

// What a terminal of type `term` (TERM) shows under the locale `locale` (the first set of LC_ALL,
// LC_CTYPE, LANG): the xterm family, tmux and screen report the mouse and show 16 colours whatever
// terminfo claims; the Linux console shows bright colours as bold and has no mouse; VT terminals
// are monochrome. Glyphs go as UTF-8 only under a UTF-8 locale. The size is left at the screen's.
struct TerminalKind {
    TerminalCaps caps;
    bool mouse = false;
};
TerminalKind KindOfTerminal(std::string_view term, std::string_view locale);

// The bytes that turn a terminal showing `previous` into one showing `next`, at the screen's place
// on the terminal. With previous null the terminal's contents are unknown and every drawn cell is
// sent, and the cursor state is sent explicitly; so it is when the row left out changes. A cursor
// on the row left out is hidden. The terminal must have auto-wrap off: the
// bottom-right cell is written like any other. Nothing is sent (an empty string) when nothing
// changed. On a terminal too small for the screen, only the part that fits is drawn.
std::string EncodeFrame(const VirtualScreen* previous, const VirtualScreen& next,
                        const TerminalCaps& caps);

// The ASCII character shown for a CP437 byte where the locale has no UTF-8 (the table of
// docs/ascii_stand_ins.txt): never "?" but for "¿" itself.
char AsciiStandIn(uint8_t ch);

// The character sent for a cell's CP437 byte: its glyph in UTF-8, or an ASCII stand-in.
void AppendCellGlyph(std::string& out, uint8_t ch, bool utf8);

// The line shown instead of the screen on a terminal too small for it (cols x rows): "PODAFILA
// necesita una terminal de 80x24 como mínimo (ahora 60x20)", or a shorter form of it that holds at
// most width characters (CP437).
std::string SizeNoticeText(int cols, int rows, int width);
// The bytes that blank the whole terminal and show the size notice centred on it, cursor hidden.
std::string EncodeSizeNotice(const TerminalCaps& caps);
