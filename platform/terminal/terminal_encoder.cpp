#include "platform/terminal/terminal_encoder.h"

#include <algorithm>
#include <iterator>

#include "platform/system/cp437.h"

namespace {

// DOS numbers its colours blue-green-red from bit 0, ANSI red-green-blue.
constexpr int kAnsiFromDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// What the terminal's SGR state is (or should be) for one attribute. fg and bg are SGR numbers, or
// -1 for the terminal's default (monochrome).
struct Pen {
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    bool operator==(const Pen&) const = default;
};

Pen PenFor(uint8_t attr, ColorMode mode) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    Pen pen;
    pen.blink = (attr & 0x80) != 0;
    switch (mode) {
    case ColorMode::Sixteen:
        pen.fg = ((fg & 8) ? 90 : 30) + kAnsiFromDos[fg & 7];
        pen.bg = 40 + kAnsiFromDos[bg];
        break;
    case ColorMode::BoldBright:
        pen.fg = 30 + kAnsiFromDos[fg & 7];
        pen.bg = 40 + kAnsiFromDos[bg];
        pen.bold = (fg & 8) != 0;
        break;
    case ColorMode::Mono:
        pen.bold = (fg & 8) != 0;
        pen.reverse = bg != 0;
        break;
    }
    return pen;
}

void AppendNumber(std::string& out, int n) {
    out += std::to_string(n);
}

// Moves the terminal's pen from `current` (unknown when known is false) to `want`. Switching
// something off goes through a reset: SGR 22/25/27 are not understood by every terminal.
void AppendPenChange(std::string& out, bool known, const Pen& current, const Pen& want) {
    const bool turnsOff = !known || (current.bold && !want.bold) ||
                          (current.blink && !want.blink) || (current.reverse && !want.reverse) ||
                          (current.fg >= 0 && want.fg < 0) || (current.bg >= 0 && want.bg < 0);
    std::string params;
    auto add = [&params](int n) {
        if (!params.empty()) params += ';';
        params += std::to_string(n);
    };
    if (turnsOff) add(0);
    if (want.bold && (turnsOff || !current.bold)) add(1);
    if (want.blink && (turnsOff || !current.blink)) add(5);
    if (want.reverse && (turnsOff || !current.reverse)) add(7);
    if (want.fg >= 0 && (turnsOff || current.fg != want.fg)) add(want.fg);
    if (want.bg >= 0 && (turnsOff || current.bg != want.bg)) add(want.bg);
    if (params.empty()) return;
    out += "\x1b[";
    out += params;
    out += 'm';
}

void AppendMove(std::string& out, int col, int row) {
    out += "\x1b[";
    AppendNumber(out, row);
    out += ';';
    AppendNumber(out, col);
    out += 'H';
}

// The stand-in of every CP437 byte, one ASCII character a cell, the same table as
// docs/ascii_stand_ins.txt (a test holds the two together).
// clang-format off
constexpr char kAsciiStandIns[256] = {
    ' ', 'o', 'o', '*', '*', '*', '*', '*', '#', 'o', 'o', 'o', 'o', '*', '*', '*',  // 0x00
    '>', '<', '|', '!', 'P', 'S', '-', '|', '^', 'v', '>', '<', 'L', '-', '^', 'v',  // 0x10
    ' ', '!', '"', '#', '$', '%', '&', '\'', '(', ')', '*', '+', ',', '-', '.', '/',  // 0x20
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ':', ';', '<', '=', '>', '?',  // 0x30
    '@', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O',  // 0x40
    'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '[', '\\', ']', '^', '_',  // 0x50
    '`', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o',  // 0x60
    'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '{', '|', '}', '~', '^',  // 0x70
    'C', 'u', 'e', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'i', 'i', 'i', 'A', 'A',  // 0x80
    'E', 'a', 'A', 'o', 'o', 'o', 'u', 'u', 'y', 'O', 'U', 'c', 'L', 'Y', 'P', 'f',  // 0x90
    'a', 'i', 'o', 'u', 'n', 'N', 'a', 'o', '?', '-', '-', '/', '/', '!', '<', '>',  // 0xA0
    '#', '#', '#', '|', '+', '+', '+', '+', '+', '+', '|', '+', '+', '+', '+', '+',  // 0xB0
    '+', '+', '+', '+', '-', '+', '+', '+', '+', '+', '+', '+', '+', '=', '+', '+',  // 0xC0
    '+', '+', '+', '+', '+', '+', '+', '+', '+', '+', '+', '#', '#', '#', '#', '#',  // 0xD0
    'a', 's', 'G', 'p', 'S', 's', 'u', 't', 'F', 'O', 'O', 'd', '8', 'f', 'e', 'n',  // 0xE0
    '=', '+', '>', '<', '|', '|', '/', '~', 'o', '.', '.', 'v', 'n', '2', '#', ' ',  // 0xF0
};
// clang-format on

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool XtermClass(std::string_view term) {
    static constexpr std::string_view kFamilies[] = {
        "xterm",   "screen",  "tmux",  "rxvt", "urxvt", "putty",  "alacritty", "kitty",  "foot",
        "wezterm", "konsole", "gnome", "vte",  "iterm", "mintty", "contour",   "ghostty"};
    for (std::string_view f : kFamilies)
        if (StartsWith(term, f)) return true;
    return term == "st" || StartsWith(term, "st-");
}

bool Monochrome(std::string_view term) {
    const bool vtNumber =
        term.size() > 2 && StartsWith(term, "vt") && term[2] >= '0' && term[2] <= '9';
    return vtNumber || (term.size() >= 5 && term.substr(term.size() - 5) == "-mono");
}

bool EightColourConsole(std::string_view term) {
    if (StartsWith(term, "linux")) return term.find("16color") == std::string_view::npos;
    return term == "ansi" || term == "cons25" || term == "pcansi";
}

bool Utf8Locale(std::string_view locale) {
    std::string lower(locale);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

} // namespace

TerminalKind KindOfTerminal(std::string_view term, std::string_view locale) {
    TerminalKind kind;
    kind.mouse = XtermClass(term);
    if (Monochrome(term))
        kind.caps.colors = ColorMode::Mono;
    else if (!kind.mouse && EightColourConsole(term))
        kind.caps.colors = ColorMode::BoldBright;
    else
        kind.caps.colors = ColorMode::Sixteen;
    kind.caps.utf8 = Utf8Locale(locale);
    return kind;
}

char AsciiStandIn(uint8_t ch) {
    return kAsciiStandIns[ch];
}

void AppendCellGlyph(std::string& out, uint8_t ch, bool utf8) {
    if (utf8)
        AppendUtf8(out, Cp437Glyph(ch));
    else
        out += AsciiStandIn(ch);
}

int LeastTerminalRows() {
    return ScreenRows - 1;
}

bool ScreenFits(const TerminalCaps& caps) {
    return caps.cols >= kScreenCols && caps.rows >= LeastTerminalRows();
}

int RowLeftOut(const VirtualScreen& screen) {
    for (int row = 1; row <= ScreenRows; ++row) {
        const Cell& first = screen.At(1, row);
        int col = 2;
        while (col <= kScreenCols && screen.At(col, row) == first)
            ++col;
        if (col > kScreenCols) return row;
    }
    return ScreenRows;
}

ScreenPlace PlaceOfScreen(const TerminalCaps& caps, const VirtualScreen& screen) {
    if (!ScreenFits(caps)) return ScreenPlace{};
    ScreenPlace place;
    place.colOffset = (caps.cols - kScreenCols) / 2;
    if (caps.rows >= ScreenRows)
        place.rowOffset = (caps.rows - ScreenRows) / 2;
    else
        place.rowLeftOut = RowLeftOut(screen);
    return place;
}

std::string EncodeFrame(const VirtualScreen* previous, const VirtualScreen& next,
                        const TerminalCaps& caps) {
    // A terminal too small for the screen gets the part that fits (the backend shows the size
    // notice there instead).
    const int cols = std::clamp(caps.cols, 0, kScreenCols);
    const int rows = ScreenFits(caps)
                         ? ScreenRows
                         : std::clamp(caps.rows, 0, std::min(ScreenRows, kMaxScreenRows));
    const ScreenPlace place = PlaceOfScreen(caps, next);
    // Every row below the one left out moves: what the terminal shows there is known no more.
    if (previous && PlaceOfScreen(caps, *previous).rowLeftOut != place.rowLeftOut)
        previous = nullptr;
    auto move = [&place](std::string& out, int col, int row) {
        AppendMove(out, col + place.colOffset, place.TerminalRow(row));
    };
    std::string out;

    // Where the terminal's cursor stands after our writes, in screen cells; col 0 means unknown (at
    // the start of a frame, and after writing a row's last cell, where a terminal without auto-wrap
    // may keep it).
    int termCol = 0;
    int termRow = 0;
    bool penKnown = false;
    Pen pen;
    bool wroteCells = false;

    for (int row = 1; row <= rows; ++row) {
        if (row == place.rowLeftOut) continue;
        for (int col = 1; col <= cols; ++col) {
            const Cell& cell = next.At(col, row);
            if (previous && previous->At(col, row) == cell) continue;
            if (termCol != col || termRow != row) move(out, col, row);
            const Pen want = PenFor(cell.attr, caps.colors);
            if (!penKnown || want != pen) AppendPenChange(out, penKnown, pen, want);
            pen = want;
            penKnown = true;
            AppendCellGlyph(out, cell.ch, caps.utf8);
            wroteCells = true;
            termRow = row;
            termCol = col < cols ? col + 1 : 0;
        }
    }

    auto cursorShown = [cols, rows, &place](const VirtualScreen& s) {
        return s.CursorVisible() && s.cursorCol >= 1 && s.cursorCol <= cols && s.cursorRow >= 1 &&
               s.cursorRow <= rows && s.cursorRow != place.rowLeftOut;
    };
    const bool show = cursorShown(next);
    const bool wasShown = previous && cursorShown(*previous);
    if (show) {
        const bool moved = !previous || previous->cursorCol != next.cursorCol ||
                           previous->cursorRow != next.cursorRow;
        const bool placed = wroteCells ? termCol == next.cursorCol && termRow == next.cursorRow
                                       : !moved && wasShown;
        if (!placed) move(out, next.cursorCol, next.cursorRow);
        if (!wasShown) out += "\x1b[?25h";
    } else if (!previous || wasShown) {
        out += "\x1b[?25l";
    }
    return out;
}

std::string SizeNoticeText(int cols, int rows, int width) {
    const std::string now = "(ahora " + std::to_string(cols) + "x" + std::to_string(rows) + ")";
    const std::string least =
        std::to_string(kScreenCols) + "x" + std::to_string(LeastTerminalRows());
    // From the whole sentence to ever shorter forms that keep the two sizes; a terminal narrower
    // than the last gets as much of it as fits.
    const std::string forms[] = {
        Cp437("PODAFILA necesita una terminal de ") + least + Cp437(" como mínimo ") + now,
        Cp437("PODAFILA necesita ") + least + Cp437(" como mínimo ") + now,
        Cp437("Mínimo ") + least + " " + now,
        least + " " + now,
    };
    for (const std::string& form : forms)
        if (static_cast<int>(form.size()) <= width) return form;
    return forms[std::size(forms) - 1].substr(0, static_cast<size_t>(std::max(width, 0)));
}

std::string EncodeSizeNotice(const TerminalCaps& caps) {
    const std::string text = SizeNoticeText(caps.cols, caps.rows, caps.cols);
    std::string out = "\x1b[0m\x1b[2J\x1b[?25l";
    if (text.empty() || caps.rows < 1) return out;
    AppendMove(out, (caps.cols - static_cast<int>(text.size())) / 2 + 1, (caps.rows + 1) / 2);
    for (char c : text)
        AppendCellGlyph(out, static_cast<uint8_t>(c), caps.utf8);
    return out;
}
