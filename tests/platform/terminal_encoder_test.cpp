// The terminal encoder: exact bytes for colours, glyphs, changed cells and the cursor, and what
// a terminal type is taken to show.
#include "platform/terminal/terminal_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/cp437.h"

namespace {

// Writes bytes outside printable ASCII in decimal and adds no spaces, so sequences look as they do
// in the expected strings. "═" shows as its three UTF-8 bytes, <226><149><144>.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1B)
            out += "ESC";
        else if (c < 0x20 || c >= 0x7F)
            out += "<" + std::to_string(c) + ">";
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A blank screen with the cursor hidden, so that a test of cells sees cell bytes only.
VirtualScreen Blank() {
    VirtualScreen s;
    // A cursor whose top and bottom scan lines are both 0 counts as hidden. Tests that want it
    // visible set them to 6 and 7.
    s.cursorTop = 0;
    s.cursorBottom = 0;
    return s;
}

// Passes a previous frame, so only differences are encoded; a full redraw needs EncodeFrame with a
// null pointer. The terminal size stays at its default, and the expected positions require that
// this adds no offset.
std::string Encode(const VirtualScreen& before, const VirtualScreen& after,
                   ColorMode mode = ColorMode::Sixteen, bool utf8 = true) {
    TerminalCaps caps;
    caps.colors = mode;
    caps.utf8 = utf8;
    return EncodeFrame(&before, after, caps);
}

// DOS has blue in bit 0 and red in bit 2, ANSI the other way round, so the two bits change places:
// 1 becomes 4, 3 becomes 6, 6 becomes 3. Attribute 0x4E splits into background 4, sent as 41, and
// foreground 14, which is bright 6 and so 93.
TEST(TerminalEncoder, SetsDosColoursWithAnsiNumbers) {
    struct Case {
        uint8_t attr;
        ColorMode mode;
        const char* sgr;
        const char* what;
    };
    // Sixteen says bright with the numbers 90-97. BoldBright keeps 30-37 and adds 1, and Mono
    // sends no colour numbers at all, only reverse, bold and blink.
    const Case cases[] = {
        {0x01, ColorMode::Sixteen, "0;34;40", "DOS blue is ANSI 4"},
        {0x04, ColorMode::Sixteen, "0;31;40", "DOS red is ANSI 1"},
        {0x03, ColorMode::Sixteen, "0;36;40", "DOS cyan is ANSI 6"},
        {0x06, ColorMode::Sixteen, "0;33;40", "DOS brown is ANSI 3"},
        {0x1F, ColorMode::Sixteen, "0;97;44", "white on blue: bright foreground is 90-97"},
        {0x4E, ColorMode::Sixteen, "0;93;41", "yellow on red"},
        {0x70, ColorMode::Sixteen, "0;30;47", "black on light grey"},
        {0x08, ColorMode::Sixteen, "0;90;40", "dark grey"},
        {0x8C, ColorMode::Sixteen, "0;5;91;40", "the blink bit blinks"},
        {0x1F, ColorMode::BoldBright, "0;1;37;44", "bold stands for bright"},
        {0x0E, ColorMode::BoldBright, "0;1;33;40", "yellow as bold brown"},
        {0x07, ColorMode::BoldBright, "0;37;40", "no bold without the bright bit"},
        {0x70, ColorMode::Mono, "0;7", "monochrome: a background shows as reverse video"},
        {0x0F, ColorMode::Mono, "0;1", "monochrome: bright shows as bold"},
        {0x87, ColorMode::Mono, "0;5", "monochrome: blink"},
    };
    for (const Case& c : cases) {
        VirtualScreen after = Blank();
        after.At(1, 1) = Cell{'X', c.attr};
        // The first cell written in a frame gets its attribute in full, starting with the reset 0,
        // even for plain 0x07. The encoder thus doesn't rely on what an earlier frame left set in
        // the terminal.
        const std::string expected = std::string("\x1b[1;1H\x1b[") + c.sgr + "mX";
        const std::string got = Encode(Blank(), after, c.mode);
        EXPECT_EQ(got, expected) << c.what << ": attr " << int(c.attr) << " gave "
                                 << Printable(got);
    }
}

// Within a frame the encoder remembers the attribute it sent last and adds only what is new.
// Taking blink or bold away needs a reset, which also clears the colours, so both colours are sent
// again after it.
TEST(TerminalEncoder, ChangesAttributesOnlyWhereTheyDiffer) {
    VirtualScreen after = Blank();
    after.At(1, 1) = Cell{'A', 0x07};
    after.At(2, 1) = Cell{'B', 0x07};
    after.At(3, 1) = Cell{'C', 0x04}; // only the foreground changes
    after.At(4, 1) = Cell{'D', 0x84}; // blink is added
    after.At(5, 1) = Cell{'E', 0x04}; // blink goes away: only a reset turns it off everywhere
    after.At(6, 1) = Cell{'F', 0x14}; // only the background changes
    const std::string got = Encode(Blank(), after);
    EXPECT_EQ(got, "\x1b[1;1H\x1b[0;37;40mAB\x1b[31mC\x1b[5mD\x1b[0;31;40mE\x1b[44mF")
        << Printable(got);

    VirtualScreen bold = Blank();
    // Going from 0x0F to 0x07 leaves the colour numbers at 37 and 40, but bold has to go. B
    // therefore needs the full "0;37;40" and not an empty change.
    bold.At(1, 1) = Cell{'A', 0x0F};
    bold.At(2, 1) = Cell{'B', 0x07};
    const std::string boldGot = Encode(Blank(), bold, ColorMode::BoldBright);
    EXPECT_EQ(boldGot, "\x1b[1;1H\x1b[0;1;37;40mA\x1b[0;37;40mB") << Printable(boldGot);
}

TEST(TerminalEncoder, SendsOnlyChangedCellsWithExplicitPositions) {
    VirtualScreen before = Blank();
    // This cell is the same in both frames, so its q must not turn up in the output.
    before.At(7, 3) = Cell{'q', 0x07};
    VirtualScreen after = before;
    EXPECT_EQ(Encode(before, after), "") << "an unchanged frame sends nothing";

    after.At(5, 3) = Cell{'x', 0x07};
    after.At(6, 3) = Cell{'y', 0x07};
    after.At(80, 3) = Cell{'e', 0x07}; // the end of the row keeps the cursor: next needs a move
    after.At(1, 4) = Cell{'n', 0x07};
    after.At(80, 25) = Cell{'z', 0x07}; // the bottom-right cell, with auto-wrap off
    const std::string got = Encode(before, after);
    // The x and y stand side by side and share one move. After column 80 the terminal's cursor is
    // not yet on the next row, so the n gets a position of its own. All cells have attribute 0x07,
    // which is sent once.
    EXPECT_EQ(got, "\x1b[3;5H\x1b[0;37;40mxy\x1b[3;80He\x1b[4;1Hn\x1b[25;80Hz") << Printable(got);
}

TEST(TerminalEncoder, RedrawsEverythingWithoutAPreviousFrameAndNeverUsesLineFeeds) {
    VirtualScreen s = Blank();
    s.At(80, 25) = Cell{'Z', 0x1E};
    // A null previous frame means that nothing is known about the terminal's contents, so blanks
    // are sent as well.
    const std::string got = EncodeFrame(nullptr, s, TerminalCaps{});
    // A line feed on the bottom row would scroll the whole picture, so rows must be reached by
    // position alone.
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.find('\r'), std::string::npos);
    // The 16 characters are 6 for the position and 10 for the attribute.
    EXPECT_EQ(got.substr(0, 16), "\x1b[1;1H\x1b[0;37;40m");
    for (int row = 2; row <= 25; ++row)
        EXPECT_NE(got.find("\x1b[" + std::to_string(row) + ";1H"), std::string::npos) << row;
    // 0x1E after 0x07 changes both colours and takes nothing away, so no reset precedes 93;44. A
    // full redraw also states that the cursor is hidden, as the terminal's own state is unknown.
    const std::string tail = "\x1b[93;44mZ\x1b[?25l";
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << Printable(got);
    // Of the 2000 cells one holds the Z. The exact count also shows that no row was cleared by a
    // shortcut or padded with extra blanks.
    EXPECT_EQ(std::count(got.begin(), got.end(), ' '), 80 * 25 - 1);
}

TEST(TerminalEncoder, ClipsOutputToASmallerTerminal) {
    VirtualScreen before = Blank();
    VirtualScreen after = Blank();
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col)
            after.At(col, row).ch = 'x';
    after.cursorCol = 50; // visible, but outside the terminal: hidden there
    after.cursorRow = 5;
    after.cursorTop = 6;
    after.cursorBottom = 7;
    TerminalCaps caps;
    caps.cols = 40;
    caps.rows = 10;
    const std::string got = EncodeFrame(&before, after, caps);
    // All 2000 cells changed, but only 40 x 10 of them fit. The next two checks make sure that
    // neither row 11 nor column 41 is addressed, because a terminal would pull such a position
    // back to its edge.
    EXPECT_EQ(std::count(got.begin(), got.end(), 'x'), 400);
    EXPECT_EQ(got.find("\x1b[11;"), std::string::npos);
    EXPECT_EQ(got.find(";41H"), std::string::npos);
    EXPECT_EQ(got.find("\x1b[?25h"), std::string::npos) << Printable(got);
}

TEST(TerminalEncoder, CentresTheScreenOnALargerTerminal) {
    struct Case {
        int cols, rows;
        bool fits;
        int colOffset, rowOffset;
        const char* what;
    };
    // An offset is half the spare space, rounded down: 200 columns give (200 - 80) / 2 = 60 and 60
    // rows give (60 - 25) / 2 = 17. With 23 rows the same sum is -1, so it has to be held at 0. 24
    // rows still fit because one row can be left out.
    const Case cases[] = {
        {80, 25, true, 0, 0, "the screen's own size"},
        {81, 26, true, 0, 0, "one spare cell each way: half of it rounds down to none"},
        {82, 27, true, 1, 1, "two spare cells: one on each side"},
        {200, 60, true, 60, 17, "a large window"},
        {79, 25, false, 0, 0, "one column short"},
        {100, 24, true, 10, 0, "one row short: shown without a row, centred across"},
        {80, 23, false, 0, 0, "two rows short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalCaps caps;
        caps.cols = c.cols;
        caps.rows = c.rows;
        EXPECT_EQ(ScreenFits(caps), c.fits);
        const ScreenPlace place = PlaceOfScreen(caps, Blank());
        EXPECT_EQ(place.colOffset, c.colOffset);
        EXPECT_EQ(place.rowOffset, c.rowOffset);
    }

    // Every position sent, cells and cursor alike, is moved by the offsets.
    VirtualScreen after = Blank();
    // With offsets 60 and 17 the corner (1, 1) goes to row 18, column 61, the corner (80, 25) to
    // row 42, column 140, and the cursor at (10, 5) to row 22, column 70.
    after.At(1, 1).ch = 'a';
    after.At(80, 25).ch = 'z';
    after.cursorCol = 10;
    after.cursorRow = 5;
    after.cursorTop = 6;
    after.cursorBottom = 7;
    TerminalCaps caps;
    caps.cols = 200;
    caps.rows = 60;
    const VirtualScreen before = Blank();
    const std::string got = EncodeFrame(&before, after, caps);
    EXPECT_EQ(got, "\x1b[18;61H\x1b[0;37;40ma\x1b[42;140Hz\x1b[22;70H\x1b[?25h") << Printable(got);
}

TEST(TerminalEncoder, LeavesOutTheFirstRowOfOneCharacterInOneAttributeOnATerminalOneRowShort) {
    struct Case {
        std::vector<int> mixedRows; // rows given a second character; the others stay uniform
        int fillRow;                // a row of one other character, 0 for none
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {{}, 0, 1, "a blank screen: the first row"},
        {{1, 2, 3}, 0, 4, "the help screen's title box above a blank row 4"},
        {{1, 2, 3}, 4, 4, "a row of the fill character is as good as a blank one"},
        {{1, 2, 3, 4}, 4, 5, "row 4 of the fill with a text over it is not"},
        {{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
         0,
         1,
         "the background fill on row 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScreen s = Blank();
        // The fill goes in before the mixed rows. In the other order it would cover the x in
        // column 40, and row 4 of the fourth case would be uniform again.
        if (c.fillRow)
            for (int col = 1; col <= 80; ++col)
                s.At(col, c.fillRow).ch = 219;
        for (int row : c.mixedRows)
            s.At(40, row).ch = 'x';
        EXPECT_EQ(RowLeftOut(s), c.expected);
    }
    VirtualScreen attrs = Blank();
    // Only the last column differs, and only in its attribute. A check that compares characters
    // alone or stops before column 80 would wrongly choose row 1.
    attrs.At(80, 1).attr = 0x17; // the same character, another colour: not one attribute
    EXPECT_EQ(RowLeftOut(attrs), 2);
    VirtualScreen full = Blank();
    // The diagonal puts one x among the blanks of each row, so no row is uniform and the choice
    // falls back to 25.
    for (int row = 1; row <= 25; ++row)
        full.At(row, row).ch = 'x';
    EXPECT_EQ(RowLeftOut(full), 25) << "a screen without such a row loses its last one";
}

TEST(TerminalEncoder, DrawsRowsBelowTheOneLeftOutOneHigherAndRedrawsWhenItMoves) {
    TerminalCaps caps;
    // One row short of the screen: ScreenFits still accepts it, and the encoder has to drop a row.
    caps.rows = 24;
    VirtualScreen before = Blank();
    for (int row = 1; row <= 3; ++row)
        before.At(1, row).ch = 'a'; // rows 1-3 carry text: row 4 is left out
    VirtualScreen after = before;
    after.At(2, 3).ch = 'b';
    // Row 4 stays uniform and is the row left out, so this write must send nothing.
    after.At(2, 4).ch = ' ';
    after.At(5, 25).ch = 'z';
    after.cursorCol = 7;
    after.cursorRow = 9;
    after.cursorTop = 6;
    after.cursorBottom = 7;
    std::string got = EncodeFrame(&before, after, caps);
    // Rows above the one left out keep their numbers, so the b stays on row 3. Those below move up
    // by one: the z goes from row 25 to 24 and the cursor from 9 to 8.
    EXPECT_EQ(got, "\x1b[3;2H\x1b[0;37;40mb\x1b[24;5Hz\x1b[8;7H\x1b[?25h") << Printable(got);

    // A cursor on the row left out is hidden.
    VirtualScreen onIt = after;
    onIt.cursorRow = 4;
    // No cell differs between the two frames, so hiding the cursor is all that is sent.
    EXPECT_EQ(EncodeFrame(&after, onIt, caps), "\x1b[?25l");

    // Text on row 4 moves the row left out to 5: every row below 4 is sent again, in its new place.
    VirtualScreen moved = after;
    moved.At(9, 4).ch = 'n';
    got = EncodeFrame(&after, moved, caps);
    // Only column 9 of row 4 carries new text, yet the row is sent from column 1. Its place on the
    // terminal held the screen's row 5 until now, so comparing cells of the same screen row would
    // not be enough.
    EXPECT_NE(got.find("\x1b[4;1H"), std::string::npos) << Printable(got);
    EXPECT_NE(got.find("\x1b[24;1H"), std::string::npos) << Printable(got);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'n'), 1);
    EXPECT_EQ(got.find("\x1b[25;"), std::string::npos) << "24 rows only: " << Printable(got);

    // ScreenRow goes from the terminal's row to the screen's, the opposite way to drawing. Rows
    // before rowLeftOut map to themselves, later ones to the next: 24 becomes 25.
    ScreenPlace place = PlaceOfScreen(caps, moved);
    EXPECT_EQ(place.rowLeftOut, 5);
    EXPECT_EQ(place.ScreenRow(4), 4);
    EXPECT_EQ(place.ScreenRow(5), 6) << "the terminal's row 5 shows the screen's row 6";
    EXPECT_EQ(place.ScreenRow(24), 25);
}

TEST(TerminalEncoder, ShowsOneCentredLineOnASmallerTerminal) {
    struct Case {
        int cols, rows;
        const char* text; // UTF-8
        const char* what;
    };
    // As the terminal gets narrower, shorter wordings take over, and only when the shortest is too
    // wide is it cut: 10 columns keep the first 10 characters of "80x24 (ahora 10x3)". The first
    // case has rows enough but is one column short.
    const Case cases[] = {
        {79, 40, "PODAFILA necesita una terminal de 80x24 como mínimo (ahora 79x40)", "whole"},
        {60, 20, "PODAFILA necesita 80x24 como mínimo (ahora 60x20)", "shorter"},
        {40, 12, "Mínimo 80x24 (ahora 40x12)", "shorter still"},
        {20, 5, "80x24 (ahora 20x5)", "the two sizes alone"},
        {10, 3, "80x24 (aho", "the end cut off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is compared in CP437, where í is one byte, so its length equals the cells it
        // takes. In UTF-8 the same letter has two bytes, and the width and centring would be off.
        EXPECT_EQ(SizeNoticeText(c.cols, c.rows, c.cols), Cp437(c.text));
    }

    TerminalCaps caps;
    caps.cols = 60;
    caps.rows = 20;
    // The notice takes no previous frame and sets up everything itself. The reset comes before the
    // clear because many terminals fill the cleared area with the current background colour.
    const std::string got = EncodeSizeNotice(caps);
    // 49 characters in 60 columns start in column 6; row 10 is the middle of 20.
    EXPECT_EQ(got,
              "\x1b[0m\x1b[2J\x1b[?25l\x1b[10;6HPODAFILA necesita 80x24 como mínimo (ahora 60x20)")
        << Printable(got);
    caps.utf8 = false;
    EXPECT_NE(EncodeSizeNotice(caps).find("como minimo"), std::string::npos);
}

TEST(TerminalEncoder, HidesShowsAndMovesTheCursor) {
    struct Case {
        int beforeCol, beforeRow; // 0: hidden
        int afterCol, afterRow;
        int changedCol; // a cell written on row 5 (0: none)
        const char* expected;
        const char* what;
    };
    // Writing a cell moves the terminal's cursor one column to the right. After a write in column
    // 30 it has to be sent back to 10, but a write in column 9 leaves it at 10 already, so no move
    // follows. A hidden cursor is never put back.
    const Case cases[] = {
        {0, 0, 10, 5, 0, "\x1b[5;10H\x1b[?25h", "shown where it stands"},
        {10, 5, 0, 0, 0, "\x1b[?25l", "hidden"},
        {10, 5, 11, 5, 0, "\x1b[5;11H", "moved while visible"},
        {10, 5, 10, 5, 0, "", "unchanged"},
        {10, 5, 10, 5, 30, "\x1b[5;30H\x1b[0;37;40mw\x1b[5;10H",
         "put back after a cell is written"},
        {10, 5, 10, 5, 9, "\x1b[5;9H\x1b[0;37;40mw", "left where the written cell puts it"},
        {0, 0, 0, 0, 30, "\x1b[5;30H\x1b[0;37;40mw", "hidden stays hidden"},
    };
    // Sets position and shape together. A column of 0 leaves the screen as Blank() made it.
    auto place = [](VirtualScreen& s, int col, int row) {
        if (col == 0) return; // Blank() has the cursor hidden
        s.cursorCol = col;
        s.cursorRow = row;
        s.cursorTop = 6;
        s.cursorBottom = 7;
    };
    for (const Case& c : cases) {
        VirtualScreen before = Blank();
        VirtualScreen after = Blank();
        place(before, c.beforeCol, c.beforeRow);
        place(after, c.afterCol, c.afterRow);
        if (c.changedCol) after.At(c.changedCol, 5).ch = 'w';
        const std::string got = Encode(before, after);
        EXPECT_EQ(got, c.expected) << c.what << ": gave " << Printable(got);
    }

    VirtualScreen shown = Blank();
    place(shown, 3, 4);
    // Without a previous frame both the position and the show command must be sent, even though
    // this cursor hasn't moved.
    const std::string full = EncodeFrame(nullptr, shown, TerminalCaps{});
    const std::string tail = "\x1b[4;3H\x1b[?25h";
    EXPECT_EQ(full.substr(full.size() - tail.size()), tail) << "a full redraw says where it is";
}

TEST(TerminalEncoder, SendsGlyphsAsUtf8OrAsciiStandIns) {
    struct Case {
        uint8_t ch;
        const char* utf8;
        char ascii;
        const char* what;
    };
    const Case cases[] = {
        {'A', "A", 'A', "ASCII as itself"},
        {0xC9, "╔", '+', "double-line corner"},
        {0xDA, "┌", '+', "single-line corner"},
        {0xC5, "┼", '+', "crossing"},
        {0xC4, "─", '-', "single horizontal line"},
        {0xCD, "═", '=', "double horizontal line"},
        {0xB3, "│", '|', "single vertical line"},
        {0xBA, "║", '|', "double vertical line"},
        {0xDB, "█", '#', "full block"},
        {0xB0, "░", '#', "light shade"},
        {0xDF, "▀", '#', "upper half block"},
        {0xA4, "ñ", 'n', "Spanish letter without its tilde"},
        {0xA2, "ó", 'o', "accented letter without its accent"},
        {0xAE, "«", '<', "quotation marks, one cell each"},
        {0xAF, "»", '>', "quotation marks, one cell each"},
        {0x10, "►", '>', "arrowhead below 32: the PC glyph"},
        {0x18, "↑", '^', "arrow up"},
        {0xA8, "¿", '?', "the one glyph shown as a question mark"},
        {0x7F, "⌂", '^', "0x7F: the PC glyph"},
        {0x00, " ", ' ', "0x00 is a blank"},
        {0xFF, " ", ' ', "0xFF is a blank"},
    };
    for (const Case& c : cases) {
        // AppendCellGlyph adds to the string it is given, so each case starts with two empty ones.
        std::string utf8, ascii;
        AppendCellGlyph(utf8, c.ch, true);
        AppendCellGlyph(ascii, c.ch, false);
        EXPECT_EQ(utf8, c.utf8) << c.what << ": byte " << int(c.ch);
        EXPECT_EQ(ascii, std::string(1, c.ascii)) << c.what << ": byte " << int(c.ch);
    }

    VirtualScreen after = Blank();
    after.At(1, 1).ch = 0xCD;
    // The two encodings differ in the glyph bytes alone; position and attribute stay the same.
    EXPECT_EQ(Encode(Blank(), after), "\x1b[1;1H\x1b[0;37;40m═");
    EXPECT_EQ(Encode(Blank(), after, ColorMode::Sixteen, false), "\x1b[1;1H\x1b[0;37;40m=");
}

// The table a person reads in docs/ is the one the encoder uses: every byte in order, its glyph's
// code point, its stand-in, and nothing shown as "?" that is not a question mark to begin with.
TEST(TerminalEncoder, UsesTheStandInTableOfTheDocuments) {
    // The path starts from a macro that the build has to define as the source directory, so the
    // test doesn't depend on where it is run.
    std::ifstream in(std::string(PODAFILA_SOURCE_DIR) + "/docs/ascii_stand_ins.txt");
    ASSERT_TRUE(in) << "docs/ascii_stand_ins.txt";
    std::string line;
    // Counts entries, not lines. It is the byte the next entry must describe, so a missing,
    // doubled or misplaced entry shows up at once.
    int next = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        SCOPED_TRACE(line);
        // Has to stop the test: from 256 on, the casts to uint8_t below would wrap round to 0 and
        // compare with the wrong byte.
        ASSERT_LT(next, 256) << "more than 256 entries";
        ASSERT_EQ(line.rfind("0x", 0), 0u);
        EXPECT_EQ(std::stoi(line.substr(2, 2), nullptr, 16), next) << "entries in byte order";
        const size_t u = line.find("U+");
        ASSERT_NE(u, std::string::npos);
        // Four hex digits are enough, since no CP437 glyph lies above U+FFFF.
        EXPECT_EQ(static_cast<char32_t>(std::stoul(line.substr(u + 2, 4), nullptr, 16)),
                  Cp437Glyph(static_cast<uint8_t>(next)));
        // Needed before the subtractions below: size() is unsigned, so on a shorter line size() -
        // 3 would wrap to a huge position.
        ASSERT_GE(line.size(), 3u);
        ASSERT_EQ(line.substr(line.size() - 3, 1), "'");
        ASSERT_EQ(line.back(), '\'');
        const char standIn = line[line.size() - 2];
        EXPECT_EQ(AsciiStandIn(static_cast<uint8_t>(next)), standIn);
        EXPECT_TRUE(standIn >= 0x20 && standIn <= 0x7E);
        if (standIn == '?') {
            EXPECT_TRUE(next == '?' || next == 0xA8) << "only ¿ becomes ?";
        }
        ++next;
    }
    // Catches a table that ends early, which the checks inside the loop can't see.
    EXPECT_EQ(next, 256);
}

TEST(TerminalKind, JudgesColoursMouseAndGlyphsFromTermAndLocale) {
    struct Case {
        const char* term;
        const char* locale;
        ColorMode colors;
        bool mouse;
        bool utf8;
    };
    // The three answers are independent. linux-16color has colours but no mouse, xterm-mono a
    // mouse but no colours, and UTF-8 follows the locale whatever the terminal, in the spellings
    // "UTF-8" and "utf8" alike. The vte case guards against matching on the letters "vt" alone,
    // which would make it monochrome like vt100.
    const Case cases[] = {
        {"xterm", "C.UTF-8", ColorMode::Sixteen, true, true}, // terminfo says 8; xterm shows 16
        {"xterm-256color", "es_AR.utf8", ColorMode::Sixteen, true, true},
        {"screen", "en_US.UTF-8", ColorMode::Sixteen, true, true},
        {"tmux-256color", "", ColorMode::Sixteen, true, false}, // no locale: ASCII stand-ins
        {"rxvt-unicode-256color", "C", ColorMode::Sixteen, true, false},
        {"st-256color", "C.UTF-8", ColorMode::Sixteen, true, true},
        {"linux", "C.UTF-8", ColorMode::BoldBright, false, true}, // the console: bold for bright
        {"linux-16color", "C.UTF-8", ColorMode::Sixteen, false, true},
        {"vt100", "C.UTF-8", ColorMode::Mono, false, true},
        {"vt220", "es_ES.ISO-8859-1", ColorMode::Mono, false, false},
        {"vte-256color", "C.UTF-8", ColorMode::Sixteen, true, true}, // vte is no VT terminal
        {"xterm-mono", "C.UTF-8", ColorMode::Mono, true, true},
        {"sun", "C.UTF-8", ColorMode::Sixteen, false, true}, // anything else: 16 colours
    };
    for (const Case& c : cases) {
        const TerminalKind kind = KindOfTerminal(c.term, c.locale);
        EXPECT_EQ(kind.caps.colors, c.colors) << c.term;
        EXPECT_EQ(kind.mouse, c.mouse) << c.term;
        EXPECT_EQ(kind.caps.utf8, c.utf8) << c.term << " under " << c.locale;
    }
}

} // namespace
