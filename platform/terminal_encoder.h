// Turns the virtual screen into the bytes a terminal needs to show it: only the cells that changed
// since the frame the terminal shows, with explicit positioning and as few attribute changes as
// needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/virtual_screen.h"

// How the terminal shows the DOS colours.
enum class ColorMode : uint8_t {
    Sixteen,    // SGR 30-37/90-97 foregrounds, 40-47 backgrounds
    BoldBright, // eight colours; a bright foreground is shown as bold (the Linux console)
    Mono,       // no colours: bright as bold, a coloured background as reverse video
};

struct TerminalCaps {
    bool utf8 = true; // glyphs as UTF-8; otherwise ASCII stand-ins
    ColorMode colors = ColorMode::Sixteen;
    // The terminal's size. A terminal at least as large as the screen shows it in its middle; a
    // smaller one gets the size notice instead (EncodeSizeNotice).
    int cols = kScreenCols;
    int rows = kMaxScreenRows;
};

// True when the whole 80 x ScreenRows screen fits on the terminal.
bool ScreenFits(const TerminalCaps& caps);

// Where the screen lies on the terminal: screen cell (c, r) is terminal cell (c + colOffset,
// r + rowOffset), half the spare room on each side (rounded down). Both 0 when it does not fit.
struct ScreenPlace {
    int colOffset = 0;
    int rowOffset = 0;
};
ScreenPlace PlaceOfScreen(const TerminalCaps& caps);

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
// sent, and the cursor state is sent explicitly. The terminal must have auto-wrap off: the
// bottom-right cell is written like any other. Nothing is sent (an empty string) when nothing
// changed. On a terminal too small for the screen, only the part that fits is drawn.
std::string EncodeFrame(const VirtualScreen* previous, const VirtualScreen& next,
                        const TerminalCaps& caps);

// The ASCII character shown for a CP437 byte where the locale has no UTF-8 (the table of
// docs/ascii_stand_ins.txt): never "?" but for "¿" itself.
char AsciiStandIn(uint8_t ch);

// The character sent for a cell's CP437 byte: its glyph in UTF-8, or an ASCII stand-in.
void AppendCellGlyph(std::string& out, uint8_t ch, bool utf8);

// The line shown instead of the screen on a terminal smaller than it (cols x rows): "PODAFILA
// necesita una terminal de 80x25 como mínimo (ahora 60x20)", or a shorter form of it that holds at
// most width characters (CP437).
std::string SizeNoticeText(int cols, int rows, int width);
// The bytes that blank the whole terminal and show the size notice centred on it, cursor hidden.
std::string EncodeSizeNotice(const TerminalCaps& caps);
