// The help screen and its sub-screens on the in-memory terminal: cells and colours as painted, the
// key loop driven from a scripted queue, and the console colour that carries from screen to screen.
#include "screens/information_screens.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/screen/console.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/cp437.h"
#include "tests/support/test_platform.h"

namespace {

// Packs a text attribute byte: foreground in the low four bits, background above it. Colour(15, 1)
// is 31 and Colour(7, 0) is 7. The foreground must stay within 0-15, or it would spill into the
// background.
uint8_t Colour(int fg, int bg) {
    return static_cast<uint8_t>(fg + 16 * bg);
}

// Number of screen cells a UTF-8 text takes (one per character).
int Cells(const std::string& utf8) {
    // Counts code page bytes, since UTF-8 bytes would be too many: "Versión" has 8 bytes in UTF-8
    // but takes 7 cells.
    return static_cast<int>(Cp437(utf8).size());
}

// The first column of a text that PutCentered wrote.
int CenteredStart(const std::string& utf8) {
    // Columns count from 1 and the half is rounded down. A text of 10 cells starts at 40 - 5 = 35,
    // one of 75 cells at 40 - 37 = 3.
    return 40 - Cells(utf8) / 2;
}

// Takes the screen as an argument, so recorded frames can be searched and not just the live
// screen. Both column bounds are inclusive, and the glyphs come back as UTF-8 to match the
// literals in the tests.
std::string FrameRowText(const VirtualScreen& screen, int row, int fromCol = 1, int toCol = 80) {
    std::string out;
    for (int c = fromCol; c <= toCol; ++c)
        AppendUtf8(out, Cp437Glyph(screen.At(c, row).ch));
    return out;
}

// Its result is compared with ScreenDump() for equality, so both must keep the same layout: the
// full width of every row, trailing blanks included, and a newline after each.
std::string ScreenOf(const VirtualScreen& screen) {
    std::string out;
    for (int r = 1; r <= ScreenRows; ++r)
        out += FrameRowText(screen, r) + "\n";
    return out;
}

// Checks that row shows text from column col, every one of its cells in attr.
::testing::AssertionResult ShowsAt(int col, int row, const std::string& utf8, uint8_t attr) {
    const int n = Cells(utf8);
    // The characters are compared before the colours, so a text that is missing or shifted is
    // reported as such and not as a wrong colour. The last column is inclusive: 10 cells from
    // column 35 end at 44.
    const std::string shown = RowText(row, col, col + n - 1);
    if (shown != utf8)
        return ::testing::AssertionFailure() << "row " << row << " col " << col << " shows \""
                                             << shown << "\" instead of \"" << utf8 << "\"\n"
                                             << ScreenDump();
    for (int c = col; c < col + n; ++c)
        if (AttrAt(c, row) != attr)
            return ::testing::AssertionFailure()
                   << "row " << row << " col " << c << " has colour " << int(AttrAt(c, row))
                   << " instead of " << int(attr) << "\n"
                   << ScreenDump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShowsCentered(int row, const std::string& utf8, uint8_t attr) {
    return ShowsAt(CenteredStart(utf8), row, utf8, attr);
}

// Blanks in attr on row, except for [skipFrom, skipTo].
::testing::AssertionResult BlankAround(int row, int skipFrom, int skipTo, uint8_t attr) {
    for (int c = 1; c <= 80; ++c) {
        // Both ends of the range are skipped. Callers pass 0, 0 to check a whole row, as no column
        // has the number 0.
        if (c >= skipFrom && c <= skipTo) continue;
        if (CharAt(c, row) != ' ' || AttrAt(c, row) != attr)
            return ::testing::AssertionFailure()
                   << "row " << row << " col " << c << " is not a blank in colour " << int(attr)
                   << " (char " << int(CharAt(c, row)) << ", colour " << int(AttrAt(c, row))
                   << ")\n"
                   << ScreenDump();
    }
    return ::testing::AssertionSuccess();
}

// GoogleTest builds a new fixture for each test, so the member initialiser starts a platform
// before every test body. Tests that need other settings, or a new start for each case, call
// StartTestPlatform again and work with the reference it returns.
class InformationScreens : public ::testing::Test {
protected:
    MemoryTerminal& term = StartTestPlatform({.interactive = true, .colors = 16, .mouse = true});
};

// The rows whose texts are fixed, with their colours. Each line is centred on its own.
struct FixedRow {
    int row;
    const char* text;
    int fg, bg;
};
// Rows 2, 3, 19 and 24 are left out because the tests below check them piece by piece: 19 mixes
// two texts and colours, and the others are checked by shape and not by their full wording. Row 4
// holds no text.
const FixedRow kFixedRows[] = {
    {1, " PODAFILA 1994 Versión 1.0 [Morva-2] - Compilación: 29/09/94 ", 15, 1},
    {5, " ¿Qué hace PODAFILA? ", 15, 3},
    {6, "Este programa tiene como finalidad única la de conservar las últimas n líneas", 7, 0},
    {7, "de un archivo de texto común y silvestre. Se llama PODAFILA precisamente porque", 7, 0},
    {8, "es ideal para recortar automáticamente (mediante procesos batch) esos archivos", 7, 0},
    {9, "de LOG que crecen eternamente. Hay programas más sofisticados que hacen la", 7, 0},
    {10, "misma cosa, pero no todos hacen Wacka-Wacka como este nuevo PODAFILA.", 7, 0},
    {11, " Parámetros disponibles ", 15, 3},
    {12, "┌─────────────────────────────┬──────────┬────────────────────────────────┐", 15, 4},
    {13, "│ Parámetro ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │ Tipo ▒▒▒ │ Descripción ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │", 15, 4},
    {14, "├─────────────────────────────┼──────────┼────────────────────────────────┤", 15, 4},
    {15, "│ /A=[archivo]            <*> │ Caracter │ Nombre del archivo a procesar  │", 15, 4},
    {16, "│ /L=[cantidad de líneas] <*> │ Numérico │ Cantidad de líneas a conservar │", 15, 4},
    {17, "└─────────────────────────────┴──────────┴────────────────────────────────┘", 15, 4},
    {18, "<*> Ambos parámetros son requeridos para que el programa trabaje.", 12, 0},
    {20, "║ PODAFILA /A=C:\\FD\\FD.LOG /L=5000        ║", 15, 2},
    {21, "║ PODAFILA /A=PEPE.TXT /L=100 /X          ║", 15, 2},
    {22, "║ PODAFILA /A=*.LOG /L=2000 /CARACTER=176 ║", 15, 2},
    {23, "╚═════════════════════════════════════════╝", 15, 2},
    {25, " [?] Más switches superficiales  -  [ANY] Salir del programa ", 0, 7},
};

TEST_F(InformationScreens, HelpScreenShowsEveryFixedRowCentredInItsColours) {
    // The key has to be queued before the call, because ShowHelp returns only once its key loop
    // has read something that ends it.
    term.PushKey(kKeyEsc);
    ShowHelp();
    for (const FixedRow& r : kFixedRows) {
        SCOPED_TRACE(r.text);
        const std::string text = r.text;
        EXPECT_TRUE(ShowsCentered(r.row, text, Colour(r.fg, r.bg)));
        // Rows 5-25 below the title box: whatever the text leaves uncovered is console blank.
        if (r.row >= 5) {
            // The blank colour 7 is light grey on black. Row 5 has 21 cells, so its text covers
            // columns 30-50, and columns 1-29 and 51-80 must be blank.
            EXPECT_TRUE(
                BlankAround(r.row, CenteredStart(text), CenteredStart(text) + Cells(text) - 1, 7));
        }
    }
    EXPECT_TRUE(BlankAround(4, 0, 0, 7));
}

TEST_F(InformationScreens, HelpScreenTablesKeepTheirWidths) {
    term.PushKey(kKeyEsc);
    ShowHelp();
    // The switch table: 75 cells, columns 3-77.
    for (int row = 12; row <= 17; ++row) {
        // The filled cells at 3 and 77 and the blank ones at 2 and 78 pin both edges, so a table
        // that is one cell wider, narrower or shifted fails.
        EXPECT_NE(CharAt(3, row), ' ') << "row " << row;
        EXPECT_NE(CharAt(77, row), ' ') << "row " << row;
        EXPECT_EQ(CharAt(2, row), ' ') << "row " << row;
        EXPECT_EQ(CharAt(78, row), ' ') << "row " << row;
    }
    // The example box: 43 cells, columns 19-61, its title over the top border.
    EXPECT_TRUE(ShowsAt(19, 19, "╔═══════════════", Colour(15, 2)));
    // The ten cells of the title take columns 35-44, between the border pieces that are checked
    // from 19 to 34 and from 45 to 61.
    EXPECT_TRUE(ShowsCentered(19, " Ejemplos ", Colour(15, 1)));
    EXPECT_TRUE(ShowsAt(45, 19, "════════════════╗", Colour(15, 2)));
    EXPECT_EQ(CenteredStart(" Ejemplos "), 35);
    EXPECT_TRUE(BlankAround(19, 19, 61, 7));
}

TEST_F(InformationScreens, HelpScreenTitleBoxAndMenuHoldTheirTexts) {
    term.PushKey(kKeyEsc);
    ShowHelp();
    // The box: single frame across the full width, light grey on blue.
    EXPECT_TRUE(ShowsAt(1, 1, "┌", Colour(7, 1)));
    EXPECT_TRUE(ShowsAt(80, 1, "┐", Colour(7, 1)));
    EXPECT_TRUE(ShowsAt(1, 2, "│", Colour(7, 1)));
    EXPECT_TRUE(ShowsAt(80, 2, "│", Colour(7, 1)));
    EXPECT_TRUE(ShowsAt(1, 3, "└", Colour(7, 1)));
    EXPECT_TRUE(ShowsAt(80, 3, "┘", Colour(7, 1)));
    // Rows 2 and 3 carry a title of their own in white on blue, centred inside the frame.
    for (int row = 2; row <= 3; ++row) {
        // 0 means that no title cell was found yet; the scan starts at column 2, so it can't be a
        // real position.
        int first = 0, last = 0;
        for (int c = 2; c <= 79; ++c) {
            // The title is found by its colour, not its wording. Frame and cleared inside are
            // light grey on blue, so only the title's own cells match.
            if (AttrAt(c, row) != Colour(15, 1)) continue;
            if (!first) first = c;
            last = c;
        }
        ASSERT_GT(first, 1) << "row " << row << " has no title\n" << ScreenDump();
        EXPECT_LE(last, 79) << ScreenDump();
        // The same rounding as CenteredStart, with the width taken from the cells found: a title
        // on columns 20-59 is 40 wide and must start at 40 - 20 = 20.
        EXPECT_EQ(first, 40 - (last - first + 1) / 2) << "row " << row << " is not centred";
    }
    EXPECT_EQ(AttrAt(2, 2), Colour(7, 1)) << "the box's inside is cleared in its colours";

    // Menu line 1: " [C] <board> - [N] <board> - [B] BetaTeam de PODAFILA ", black on grey.
    const std::string row24 = RowText(24);
    // These positions are byte offsets into the UTF-8 row, not columns. They serve to check the
    // order of the three entries and to cut the line out.
    const size_t start = row24.find(" [C] ");
    ASSERT_NE(start, std::string::npos) << row24;
    const size_t n = row24.find(" - [N] ");
    ASSERT_NE(n, std::string::npos) << row24;
    const std::string tail = " - [B] BetaTeam de PODAFILA ";
    const size_t b = row24.find(tail);
    ASSERT_NE(b, std::string::npos) << row24;
    // " [C] " is 5 bytes long and " - [N] " is 7, so a marker that followed directly, with no name
    // between, would sit exactly at start + 5 or n + 7 and fail.
    EXPECT_GT(n, start + 5) << "a board name follows [C]";
    EXPECT_GT(b, n + 7) << "a board name follows [N]";
    // The line is cut from the blank before [C] to the end of the tail, then checked as one
    // centred text. That way its place and colours are tested whatever the board names are.
    const std::string line = row24.substr(start, b + tail.size() - start);
    EXPECT_TRUE(ShowsCentered(24, line, Colour(0, 7)));
}

// Each key that opens a sub-screen: what shows there, checked on the frame shown while it waits.
struct SubScreenKey {
    KeyCode key;
    int row;
    // Must be a text that the help screen doesn't have on the same row, or the check would pass
    // without the sub-screen. Row 13 of the help screen reads "Parámetro ▒", which "Parámetros
    // extra" does not match.
    const char* marker;
    const char* what;
};
const SubScreenKey kSubScreenKeys[] = {
    {'c', 14, "BBS", "c opens board C, lower case like upper"},
    {'C', 14, "BBS", "C opens board C"},
    {'n', 3, "en línea las 24 horas", "n opens board N"},
    {'N', 3, "en línea las 24 horas", "N opens board N"},
    {'b', 8, "Unico BetaTester de esta nueva reedición de PODAFILA", "b opens the tester's thanks"},
    {'B', 8, "Unico BetaTester de esta nueva reedición de PODAFILA", "B likewise"},
    {'?', 13, "Parámetros extra", "? opens the extra switches"},
};

TEST_F(InformationScreens, SubScreenKeysOpenTheirScreenAndComeBackToAFreshHelpScreen) {
    for (const SubScreenKey& k : kSubScreenKeys) {
        SCOPED_TRACE(k.what);
        // A new platform for each case, so that keys, frames and counters of one key don't reach
        // the next.
        MemoryTerminal& t = StartTestPlatform({.interactive = true, .colors = 16, .mouse = true});
        // The sub-screen has been painted over by the time ShowHelp returns, so only the recorded
        // frames can prove that it was shown.
        t.recordFrames = true;
        // Later in time, so that every screen is shown while it waits.
        t.PushKey(k.key, 100);
        t.PushKey('x', 200); // taken by the sub-screen, not by the help screen
        t.PushKey(kKeyEsc, 300);
        ShowHelp();
        // Both counts are needed. If the sub-screen took no key, 'x' would end the help screen and
        // Esc would stay pending; if it took two, the help screen would have to read from an empty
        // queue, which exhaustedReads counts.
        EXPECT_EQ(t.Pending(), 0u) << "every key was read by the right screen";
        EXPECT_EQ(t.exhaustedReads, 0);
        // At least the help screen, the sub-screen and the help screen again.
        ASSERT_GE(t.frames.size(), 3u);
        const std::string firstHelp = ScreenOf(t.frames.front());
        bool opened = false;
        for (const VirtualScreen& f : t.frames)
            opened = opened || FrameRowText(f, k.row).find(k.marker) != std::string::npos;
        EXPECT_TRUE(opened) << "no frame showed \"" << k.marker << "\"";
        // Painted again in full: the same cells and colours as the first time.
        EXPECT_EQ(ScreenDump(), firstHelp);
        // The text comparison above gives a readable difference; this one covers the colours as
        // well.
        EXPECT_EQ(t.frames.back().cells, t.frames.front().cells);
    }
}

// Keys and mouse actions that leave at once.
struct LeavingInput {
    // A function and not a key code, because plain keys, extended keys, clicks, the wheel and
    // motion are each queued by a different call.
    std::function<void(MemoryTerminal&)> push;
    const char* what;
};

TEST_F(InformationScreens, EveryOtherKeyOrMouseActionLeavesAtOnce) {
    const LeavingInput inputs[] = {
        {[](MemoryTerminal& t) { t.PushKey(kKeyEnter); }, "Enter"},
        {[](MemoryTerminal& t) { t.PushKey(kKeyEsc); }, "Esc"},
        {[](MemoryTerminal& t) { t.PushKey(kKeySpace); }, "Space"},
        {[](MemoryTerminal& t) { t.PushKey('x'); }, "a letter that opens nothing"},
        {[](MemoryTerminal& t) { t.PushKey('/'); }, "the key that shares ? on some keyboards"},
        {[](MemoryTerminal& t) { t.PushExtended(59); }, "F1"},
        {[](MemoryTerminal& t) { t.PushExtended(72); }, "Up"},
        {[](MemoryTerminal& t) { t.PushExtended(80); }, "Down"},
        {[](MemoryTerminal& t) { t.PushMouseClick(kLeftButton, 10, 10); }, "a left click"},
        {[](MemoryTerminal& t) { t.PushMouseClick(kRightButton, 10, 10); }, "a right click"},
        {[](MemoryTerminal& t) { t.PushWheel(true); }, "the wheel"},
        {[](MemoryTerminal& t) { t.PushMouseMove(70, 13); }, "mouse motion"},
    };
    for (const LeavingInput& in : inputs) {
        SCOPED_TRACE(in.what);
        MemoryTerminal& t = StartTestPlatform({.interactive = true, .colors = 16, .mouse = true});
        t.recordFrames = true;
        in.push(t);
        // The late time puts it behind the input under test, which the help screen must read
        // first.
        t.PushKey('c', 5000); // would open board C if the help screen read another key
        ShowHelp();
        // Every frame is searched, since a board that had been opened and closed again would no
        // longer be on the final screen.
        for (const VirtualScreen& f : t.frames)
            EXPECT_EQ(FrameRowText(f, 14).find("BBS"), std::string::npos) << ScreenOf(f);
        // Zero shows that the tested input itself ended the loop, and not the answer given to a
        // read from an empty queue.
        EXPECT_EQ(t.exhaustedReads, 0);
        // Leaving doesn't clear the screen: the help text is still there after the return.
        EXPECT_NE(RowText(5).find("¿Qué hace PODAFILA?"), std::string::npos) << ScreenDump();
    }
}

TEST_F(InformationScreens, TheStartingConsoleColourShowsOnlyOnTheFirstHelpScreen) {
    // Each sub-screen gets its own round, because the colour the second help screen is cleared in
    // is whatever the sub-screen left in the console.
    for (KeyCode key : {KeyCode('c'), KeyCode('n'), KeyCode('b'), KeyCode('?')}) {
        SCOPED_TRACE(std::string("after sub-screen ") + char(key));
        MemoryTerminal& t = StartTestPlatform({.interactive = true, .colors = 16, .mouse = false});
        t.recordFrames = true;
        // White on blue differs from the light grey on black expected later, so the two help
        // screens can be told apart by their uncovered cells.
        ConsoleTextAttr = Colour(15, 1);
        t.PushKey(key, 100);
        t.PushKey(kKeyEnter, 200);
        t.PushKey(kKeyEsc, 300);
        ShowHelp();
        // front() must not be called on an empty vector, so the test stops here if nothing was
        // recorded.
        ASSERT_FALSE(t.frames.empty());
        // Row 4 and the ends of the paragraph rows are covered by no text.
        const VirtualScreen& first = t.frames.front();
        // The cells lie outside the texts: the 74 cells of row 9 cover columns 3-76, and the 65 of
        // row 18 cover columns 8-72.
        EXPECT_EQ(first.At(1, 4).attr, Colour(15, 1));
        EXPECT_EQ(first.At(80, 9).attr, Colour(15, 1));
        EXPECT_EQ(first.At(1, 18).attr, Colour(15, 1));
        // From here the live screen is read, which holds the help screen painted after the
        // sub-screen.
        EXPECT_EQ(AttrAt(1, 4), Colour(7, 0)) << ScreenDump();
        EXPECT_EQ(AttrAt(80, 9), Colour(7, 0));
        EXPECT_EQ(AttrAt(1, 18), Colour(7, 0));
        EXPECT_EQ(ConsoleTextAttr, Colour(7, 0));
    }
}

TEST_F(InformationScreens, ExtraSwitchesCoverOnlyTheSwitchTableAndTheNote) {
    // The seven lines go to rows 12-18: six over the switch table and the last over the note.
    const char* const rows[] = {
        "┌────────────────────┬──────────┬───────────────────────────────────────────┐",
        "│ Parámetros extra ▒ │ Tipo ▒▒▒ │ Descripción ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │",
        "├────────────────────┼──────────┼───────────────────────────────────────────┤",
        "│ /X                 │ Ninguno  │ Estilo NU (sin borrar la pantalla)        │",
        "│ /CARACTER=[1..255] │ Numérico │ Código ASCII del caracter de fondo        │",
        "│ /FONDO=[1..255]    │ Numérico │ Código de color para el caracter de fondo │",
        "└────────────────────┴──────────┴───────────────────────────────────────────┘",
    };
    term.PushKey(kKeyEsc);
    ShowHelp();
    // A copy, not a reference, so it keeps the help screen as it was while ShowExtraSwitches
    // paints over the live one.
    const VirtualScreen help = TheScreen();
    // Pushed only now, after ShowHelp has returned, so that it is there for ShowExtraSwitches to
    // read.
    term.PushKey('z');
    ShowExtraSwitches();
    EXPECT_EQ(term.Pending(), 0u);
    for (int i = 0; i < 7; ++i) {
        const std::string text = rows[i];
        // 77 cells from column 2 reach column 78, one more on each side than the switch table on
        // 3-77, so the old frame is fully covered.
        ASSERT_EQ(Cells(text), 77);
        EXPECT_TRUE(ShowsAt(2, 12 + i, text, Colour(15, 4)));
        // Columns 1 and 80 were blank before and stay so (the note on row 18 is narrower).
        EXPECT_EQ(TheScreen().At(1, 12 + i), help.At(1, 12 + i));
        EXPECT_EQ(TheScreen().At(80, 12 + i), help.At(80, 12 + i));
    }
    // Every row except 12-18. Whole cells are compared, characters and colours, and the assertion
    // stops at the first difference instead of reporting up to 1440 of them.
    for (int row : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19, 20, 21, 22, 23, 24, 25})
        for (int col = 1; col <= 80; ++col)
            ASSERT_EQ(TheScreen().At(col, row), help.At(col, row))
                << "row " << row << " col " << col;
}

TEST_F(InformationScreens, TesterCreditsShowTheFramedThanks) {
    // The sub-screen is called directly, without the help screen before it, so the test sets the
    // console colour that the cleared area is expected to have.
    ConsoleTextAttr = Colour(7, 0);
    term.PushKey(kKeySpace);
    ShowTesterCredits();
    EXPECT_EQ(term.Pending(), 0u);
    // The corners make a box on columns 10-70 and rows 7-17. Its middle column is 40, so a text
    // centred on the screen is centred in the box too.
    EXPECT_TRUE(ShowsAt(10, 7, "┌", Colour(11, 1)));
    EXPECT_TRUE(ShowsAt(70, 17, "┘", Colour(11, 1)));
    EXPECT_TRUE(ShowsAt(10, 12, "│", Colour(11, 1)));
    EXPECT_TRUE(
        ShowsCentered(8, "Unico BetaTester de esta nueva reedición de PODAFILA", Colour(13, 1)));
    std::string rule;
    // 52 is the length of the heading on row 8, so the rule underlines it exactly, from column 14
    // to 65.
    for (int i = 0; i < 52; ++i)
        rule += "─";
    EXPECT_TRUE(ShowsCentered(9, rule, Colour(13, 1)));
    EXPECT_TRUE(ShowsCentered(14, "quien aportó brillantes ideas", Colour(7, 1)));
    EXPECT_TRUE(ShowsCentered(15, "ya incorporadas al programa", Colour(7, 1)));
    // The tester's name, white on blue, centred inside the box.
    int first = 0, last = 0;
    // Scans only between the frame's sides at 10 and 70. Blanks don't count, because padding in
    // the same colour would widen the span and spoil the centring check; a blank inside the name
    // does no harm, as only the first and last cells matter.
    for (int c = 11; c <= 69; ++c)
        if (AttrAt(c, 12) == Colour(15, 1) && CharAt(c, 12) != ' ') {
            if (!first) first = c;
            last = c;
        }
    ASSERT_GT(first, 0) << ScreenDump();
    EXPECT_EQ(first, 40 - (last - first + 1) / 2);
    // Outside the box the console was cleared in light grey on black.
    EXPECT_TRUE(BlankAround(4, 0, 0, Colour(7, 0)));
}

TEST_F(InformationScreens, BoardCIsWrittenThroughTheConsoleInItsColours) {
    ConsoleTextAttr = Colour(7, 0);
    term.PushMouseClick(kLeftButton, 5, 5); // any code ends it, mouse codes included
    ShowBoardScreenC();
    // The click was enough to end the screen; no read went past it.
    EXPECT_EQ(term.exhaustedReads, 0);
    // The drawing: 11 lines of 69 characters in white, the rest of each row console blank.
    for (int row = 1; row <= 11; ++row) {
        // Only the colour is checked here, because blanks within the drawing are written in white
        // as well and can't be told from the console's by their character.
        for (int c = 1; c <= 69; ++c)
            ASSERT_EQ(AttrAt(c, row), Colour(15, 0)) << "row " << row << " col " << c;
        EXPECT_TRUE(BlankAround(row, 1, 69, Colour(7, 0)));
    }
    // The block letters: light red, ten blanks first, only block characters; "BBS" blinks right
    // after the 66th column of the third line.
    const std::string blocks = Cp437("▄█▀ ");
    for (int row = 12; row <= 14; ++row) {
        EXPECT_TRUE(ShowsAt(1, row, "          ", Colour(12, 0)));
        bool drawn = false;
        // Row 14 is scanned only to column 66, as "BBS" follows there in another colour.
        for (int c = 1; c <= (row == 14 ? 66 : 80); ++c) {
            // On rows 12 and 13 the letters may end before column 80; the cells after them have
            // the console's colour and are passed over.
            if (AttrAt(c, row) != Colour(12, 0)) continue;
            // The cast makes the cell code the same type as the code page bytes in blocks; block
            // characters lie above 127, where a signed char is negative.
            ASSERT_NE(blocks.find(static_cast<char>(CharAt(c, row))), std::string::npos)
                << "row " << row << " col " << c;
            // The blank is among the allowed characters, so a row of nothing but blanks would pass
            // without this flag.
            drawn = drawn || CharAt(c, row) != ' ';
        }
        EXPECT_TRUE(drawn) << "row " << row;
    }
    // The loop above skips cells of another colour; on this row none of the 66 may have one.
    for (int c = 1; c <= 66; ++c)
        ASSERT_EQ(AttrAt(c, 14), Colour(12, 0)) << "col " << c;
    EXPECT_NE(CharAt(66, 14), ' ') << "the third line is 66 characters";
    // 143 is 15 + 16 * 8: white on black with the top bit set, the one that makes text blink.
    EXPECT_TRUE(ShowsAt(67, 14, "BBS", 143));
    EXPECT_TRUE(BlankAround(14, 1, 69, Colour(7, 0)));
    // The details in light grey.
    EXPECT_TRUE(BlankAround(15, 0, 0, Colour(7, 0)));
    EXPECT_TRUE(ShowsAt(1, 16, "          Telefono: ", Colour(7, 0)));
    // The label is ten blanks and ten characters, so column 21 is the first cell of the value.
    // Only its presence is checked, as with the modem at column 18 and the operator at 21.
    EXPECT_NE(CharAt(21, 16), ' ');
    EXPECT_TRUE(ShowsAt(1, 17,
                        "          Horario: Todos los días, las 24 horas, los 365 días del año",
                        Colour(7, 0)));
    EXPECT_TRUE(ShowsAt(1, 18, "          Modem: ", Colour(7, 0)));
    EXPECT_NE(CharAt(18, 18), ' ');
    EXPECT_TRUE(ShowsAt(1, 19, "          Especialidad: Bardo", Colour(7, 0)));
    EXPECT_TRUE(BlankAround(19, 1, 29, Colour(7, 0)));
    EXPECT_TRUE(BlankAround(20, 0, 0, Colour(7, 0)));
    EXPECT_TRUE(ShowsAt(1, 21, "          Operador: ", Colour(7, 0)));
    EXPECT_NE(CharAt(21, 21), ' ');
    // Every line was ended: the cursor waits on row 22, and the colour left is light grey.
    EXPECT_EQ(ConsoleWhereX(), 1);
    // Row 21 was the last one written; a missing line end would leave the cursor there.
    EXPECT_EQ(ConsoleWhereY(), 22);
    EXPECT_EQ(ConsoleTextAttr, Colour(7, 0));
}

TEST_F(InformationScreens, BoardNShowsItsFramedBlockAndTheYellowDescription) {
    ConsoleTextAttr = Colour(7, 0);
    // An extended key, which arrives differently from a plain character, must end this screen too.
    term.PushExtended(59);
    ShowBoardScreenN();
    EXPECT_EQ(term.Pending(), 0u);
    const uint8_t block = Colour(0, 7);
    EXPECT_TRUE(
        ShowsAt(10, 1, "╔══════════════════════════════════════════════════════════╗", block));
    EXPECT_TRUE(
        ShowsAt(10, 3, "║                  en línea las 24 horas                   ║", block));
    EXPECT_TRUE(
        ShowsAt(10, 4, "║                                                          ║", block));
    EXPECT_TRUE(
        ShowsAt(10, 12, "╚══════════════════════════════════════════════════════════╝", block));
    // The frame is 60 cells wide, columns 10-69; outside it the console's own colour must remain.
    for (int row = 1; row <= 12; ++row)
        EXPECT_TRUE(BlankAround(row, 10, 69, Colour(7, 0)));
    // Row 2: the name in spaced capitals between ">>>>>  " and "  <<<<<<", centred in the frame.
    const std::string inner = RowText(2, 11, 68);
    const size_t open = inner.find(">>>>>  ");
    const size_t close = inner.find("  <<<<<<");
    ASSERT_NE(open, std::string::npos) << inner;
    ASSERT_NE(close, std::string::npos) << inner;
    // The closing mark is 8 characters, so this is the number of cells after it, just as open is
    // the number before the opening one.
    const size_t right = inner.size() - (close + 8);
    // The smaller is taken from the larger because size_t can't go below zero. A difference of 1
    // is allowed, for a text that leaves an odd number of cells to share.
    EXPECT_LE(open > right ? open - right : right - open, 1u) << inner;
    // The opening mark is 7 characters long, so the name starts right after its two blanks.
    const std::string name = inner.substr(open + 7, close - open - 7);
    // Letters stand at even positions with a blank after each, as in "A B". A gap between words is
    // a blank at an even position, which is why blanks are accepted here too.
    for (size_t i = 0; i < name.size(); i += 2)
        EXPECT_TRUE((name[i] >= 'A' && name[i] <= 'Z') || name[i] == ' ') << name;
    for (size_t i = 1; i < name.size(); i += 2)
        EXPECT_EQ(name[i], ' ') << name;
    EXPECT_TRUE(ShowsAt(10, 2, "║", block));
    EXPECT_TRUE(ShowsAt(69, 2, "║", block));
    // Rows 5-11: one dial-in line each.
    for (int row = 5; row <= 11; ++row) {
        const std::string line = RowText(row, 10, 69);
        // With position 0, rfind can match only at the very start, so this tests the prefix.
        EXPECT_EQ(line.rfind("║ ", 0), 0u) << line;
        EXPECT_NE(line.find(" : 1200 a 14400 v.32bis, "), std::string::npos) << line;
        EXPECT_TRUE(ShowsAt(69, row, "║", block));
    }
    // The description through the console from row 14.
    EXPECT_TRUE(ShowsAt(
        1, 14, "Un BBS dedicado a la distribución de shareware, freeware, software de dominio",
        Colour(14, 0)));
    EXPECT_TRUE(ShowsAt(
        1, 15, "público. Participa con más de 400 áreas de mensajes y más de 500,000 mensajes",
        Colour(14, 0)));
    // The text has 46 cells, hence the range left out of the blank check that follows.
    EXPECT_TRUE(ShowsAt(1, 16, "activos, en 7 redes internacionales y locales.", Colour(14, 0)));
    EXPECT_TRUE(BlankAround(16, 1, 46, Colour(7, 0)));
    EXPECT_TRUE(BlankAround(13, 0, 0, Colour(7, 0)));
    EXPECT_TRUE(BlankAround(17, 0, 0, Colour(7, 0)));
    EXPECT_TRUE(ShowsAt(1, 18, "Operador: ", Colour(7, 0)));
    const std::string row18 = RowText(18);
    // Picks the last character that isn't a blank: the operator's line must end in a full stop,
    // whatever the name.
    EXPECT_EQ(row18.substr(row18.find_last_not_of(' '), 1), ".") << row18;
    EXPECT_EQ(ConsoleWhereY(), 19);
    EXPECT_EQ(ConsoleTextAttr, Colour(7, 0));
}

TEST_F(InformationScreens, WithoutATerminalTheHelpGoesToStandardOutputAndEnds) {
    MemoryTerminal& t = StartTestPlatform({.interactive = false, .colors = 16, .mouse = false});
    ::testing::internal::CaptureStdout();
    // The capture has to be running before this call, and it is ended by fetching the text.
    ShowHelp();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.exhaustedReads, 1) << "one read, answered with Esc";
    std::vector<std::string> lines;
    size_t from = 0;
    // Cuts the output at each newline. Text after the last newline would not be collected, so 25
    // lines also means that the last one was ended.
    for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(out.substr(from, nl - from));
    ASSERT_EQ(lines.size(), 25u) << out;
    // Line numbers here are the screen row less one. Row 6 has 77 cells and starts at column 2,
    // hence one leading blank; row 7 has 79 and starts at column 1, so it has none.
    EXPECT_EQ(
        lines[5],
        " " + std::string(
                  "Este programa tiene como finalidad única la de conservar las últimas n líneas"));
    EXPECT_EQ(lines[6],
              "de un archivo de texto común y silvestre. Se llama PODAFILA precisamente porque");
    EXPECT_EQ(lines[3], "") << "a blank row is an empty line";
    EXPECT_NE(lines[24].find("[ANY] Salir del programa"), std::string::npos);
    // On the screen this text ends in a blank of its own, so even painted blanks are cut from the
    // end of a line.
    EXPECT_NE(lines[24].back(), ' ') << "trailing blanks are dropped";
}

} // namespace
