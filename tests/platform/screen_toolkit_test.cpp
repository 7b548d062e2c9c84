/*
 * Exercises the screen writers, boxes, key and pointer reading, pauses and window slots against a
 * terminal held in memory. Tests that draw or read begin with StartTestPlatform, whose returned
 * terminal takes input scripted with arrival times and records sleeps, shown frames and the clock.
 * Drawing tests usually fill the screen with dots first, then combine checks of particular cells
 * with a count of changed ones, so a stray write shows up as well as a missing one. Input tests
 * queue events before calling the reader, and compare the returned codes and the clock with what
 * the script should give.
 */
#include "platform/screen/screen_toolkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/memory_budget.h"
#include "platform/screen/keyboard_mouse.h"
#include "platform/screen/window_kit.h"
#include "platform/system/signals.h"
#include "tests/support/test_platform.h"

namespace {

// A cell counts as untouched when it holds this character in attribute 7, so drawings under test
// must differ from that pair in at least one half.
constexpr uint8_t kDot = '.';
// Foreground 15 plus 16 times background 1 is 31, or 0x1F: the same colours that the drawing calls
// take as the separate arguments 15, 1.
constexpr Attr kWhiteOnBlue = 0x1F;

// A screen of dots in attribute 7, so that every written cell stands out.
void FillWithDots() {
    for (Cell& c : TheScreen().cells)
        c = Cell{kDot, 7};
}

// A cell differs if either its character or its attribute changed, so blanks drawn in another
// colour count too. The total says nothing about where the cells are, which is why callers also
// check positions.
int ChangedCells() {
    int n = 0;
    for (const Cell& c : TheScreen().cells)
        if (c.ch != kDot || c.attr != 7) ++n;
    return n;
}

// The letters run A to Z and start again, so text that lost or gained leading characters no longer
// matches, unless the shift is a multiple of 26.
std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

// The bounds of the cells in attr on a screen.
struct Bounds {
    // The limits start inverted, with 99 beyond column 80, so the first matching cell sets the
    // four of them. If no cell matches they stay at 99 and 0, which equals no real box.
    int left = 99, top = 99, right = 0, bottom = 0;
    bool operator==(const Bounds&) const = default;
};

// This gives the enclosing rectangle and does not notice holes in it; a test that needs a solid
// area must compare the cell count as well.
Bounds BoundsOf(const VirtualScreen& screen, Attr attr) {
    Bounds b;
    for (int row = 1; row <= ScreenRows; ++row)
        for (int col = 1; col <= kScreenCols; ++col)
            if (screen.At(col, row).attr == attr) {
                b.left = std::min(b.left, col);
                b.right = std::max(b.right, col);
                b.top = std::min(b.top, row);
                b.bottom = std::max(b.bottom, row);
            }
    return b;
}

// googletest finds this operator through the type's namespace and prints readable bounds when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Bounds& b) {
    return os << "cols " << b.left << "-" << b.right << " rows " << b.top << "-" << b.bottom;
}

} // namespace

// ---- Writers -----------------------------------------------------------------------------------

TEST(Writers, PutTextRunsOnInReadingOrderAndSkipsCellsOffTheScreen) {
    struct Case {
        int x, y, length;
        int col, row; // where the first written character lands
        int skipped;  // leading characters that fell before the first cell
        int written;
        const char* what;
    };
    // The screen acts as one run of cells. From (78, 3) five characters fill columns 78 to 80 of
    // row 3 and columns 1 and 2 of row 4. From (0, 1) the first letter would fall one cell before
    // the start and is dropped, so B lands in column 1. From (78, 25) three cells are left, so two
    // letters are lost.
    const Case cases[] = {
        {1, 1, 5, 1, 1, 0, 5, "plain run"},
        {78, 3, 5, 78, 3, 0, 5, "past column 80 goes on at column 1 of the next row"},
        {0, 5, 3, 80, 4, 0, 3, "x = 0 is the last cell of the row above"},
        {1, 2, 100, 1, 2, 0, 80, "cut to 80 characters"},
        {0, 1, 3, 1, 1, 1, 2, "column 0 of row 1 is off the screen"},
        {78, 25, 5, 78, 25, 0, 3, "the end of the screen is not passed"},
        {1, 1, 0, 1, 1, 0, 0, "empty text writes nothing"},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        FillWithDots();
        const std::string text = Letters(c.length);
        PutText(c.x, c.y, kWhiteOnBlue, text);
        // The count catches writes outside the run that the loop below examines.
        EXPECT_EQ(ChangedCells(), c.written) << c.what;
        // The index is zero-based. For x = 0, y = 5 the expected cell is column 80 of row 4, 3 *
        // 80 + 79 = 319, and the next index, 320, is column 1 of row 5.
        int cell = (c.row - 1) * kScreenCols + (c.col - 1);
        for (int i = 0; i < c.written; ++i, ++cell) {
            const Cell& got = TheScreen().cells[static_cast<size_t>(cell)];
            EXPECT_EQ(got.ch, static_cast<uint8_t>(text[static_cast<size_t>(c.skipped + i)]))
                << c.what << ", character " << i;
            EXPECT_EQ(got.attr, kWhiteOnBlue) << c.what << ", character " << i;
        }
    }
}

TEST(Writers, MakeAttrKeepsTheLowEightBits) {
    struct Case {
        int fg, bg;
        Attr expected;
    };
    // The rows agree with fg + 16 * bg cut to a byte: 15 + 16 gives 0x1F, 143 + 0 gives 0x8F, and
    // 263 + 0 wraps to 7. Nothing masks the foreground to four bits, so its higher bits reach the
    // background and blink bits.
    const Case cases[] = {
        {15, 1, 0x1F},       // white on blue
        {14, 1, 30},         // yellow on blue
        {15 + 128, 0, 0x8F}, // a foreground with bit 7 blinks
        {0, 8, 0x80},        // background 8 lands on the blink bit
        {256 + 7, 0, 7},     // numbers are bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeAttr(c.fg, c.bg), c.expected) << "fg " << c.fg << " bg " << c.bg;
}

TEST(Writers, CenteredTextsStartWhereTheirLengthPutsThem) {
    struct Case {
        int x1, x2; // 0, 0: centred on the screen
        int length;
        int start;
    };
    // On the whole screen the start is 40 - length div 2: 55 characters give 40 - 27 = 13. Between
    // two columns it is x1 + (room - length) div 2: 8 to 72 is a room of 65, and 58 characters
    // leave 7, so the start is 8 + 3 = 11. Text wider than the room starts at x1.
    const Case cases[] = {
        {0, 0, 55, 13},   // columns 13-67
        {0, 0, 1, 40},    // a single character sits on column 40
        {0, 0, 100, 0},   // cut to 80, which starts at column 0
        {15, 65, 51, 15}, // as wide as the room
        {15, 65, 60, 15}, // wider than the room
        {15, 65, 41, 20}, // (51 - 41) div 2 to the right
        {8, 72, 58, 11},  // the banner's first line
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        FillWithDots();
        const std::string text = Letters(c.length);
        // Zero bounds choose the function that centres on the whole screen; the other rows use the
        // one that takes a room.
        if (c.x1 == 0)
            PutCentered(12, 15, 1, text);
        else
            PutCenteredIn(c.x1, c.x2, 12, 15, 1, text);
        // Column 0 is the last cell of row 11.
        const Cell& first = c.start == 0 ? TheScreen().At(80, 11) : TheScreen().At(c.start, 12);
        EXPECT_EQ(first.ch, 'A') << "length " << c.length << " in " << c.x1 << "-" << c.x2;
        EXPECT_EQ(first.attr, kWhiteOnBlue) << "length " << c.length;
        // A start of 0 or 1 has no column to its left in the row, so there is no neighbour to look
        // at.
        if (c.start > 1) {
            EXPECT_EQ(CharAt(c.start - 1, 12), kDot) << "length " << c.length << " in " << c.x1;
        }
        // Text wider than its room is not cut to it: 60 letters from column 15 change 60 cells and
        // run past column 65. The limit is 80, which the 100-letter row reaches.
        EXPECT_EQ(ChangedCells(), std::min(c.length, 80)) << "length " << c.length;
    }
}

TEST(Writers, PutCenteredOf55CharactersCoversColumns13To67) {
    StartTestPlatform();
    FillWithDots();
    PutCentered(19, 15, 1, std::string(55, 'x'));
    EXPECT_EQ(RowText(19, 13, 67), std::string(55, 'x'));
    // The dots on both sides fix the length; the row check alone would also pass for a longer run.
    EXPECT_EQ(CharAt(12, 19), kDot);
    EXPECT_EQ(CharAt(68, 19), kDot);
}

TEST(Writers, RepeatCharGivesOneCopyAbove80) {
    struct Case {
        int n;
        std::string expected;
    };
    // 80 is the largest count honoured. At 81 the result falls to a single character and is not
    // cut to 80, while zero and negative counts give an empty string.
    const Case cases[] = {
        {0, ""}, {-3, ""}, {1, "x"}, {5, "xxxxx"}, {80, std::string(80, 'x')}, {81, "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RepeatChar(c.n, 'x'), c.expected) << "n = " << c.n;
}

TEST(Writers, ClearAreaStopsAtColumn80WithoutRunningOnToTheNextRow) {
    StartTestPlatform();
    FillWithDots();
    // Columns 75 to 80 over two rows make 12 cells. If the width were not cut at 80, columns 81 to
    // 90 would spill into the start of rows 4 and 5, which the dots checked below rule out.
    ClearArea(75, 3, 90, 4, 7, 1);
    for (int row = 3; row <= 4; ++row) {
        EXPECT_EQ(RowText(row, 75, 80), "      ") << "row " << row;
        EXPECT_EQ(AttrAt(75, row), MakeAttr(7, 1));
    }
    EXPECT_EQ(CharAt(1, 4), kDot);
    EXPECT_EQ(CharAt(1, 5), kDot);
    EXPECT_EQ(CharAt(74, 3), kDot);
    EXPECT_EQ(ChangedCells(), 12);

    ClearArea(1, 10, 80, 9, 7, 1); // y2 < y1: no rows
    EXPECT_EQ(ChangedCells(), 12);
}

TEST(Boxes, FrameBoxDrawsEachStylesCharactersAndLeavesTheInside) {
    struct Case {
        int style;
        const char* corners; // top left, top right, bottom left, bottom right (UTF-8)
        const char* top;     // top and bottom line character
        const char* side;
    };
    // Styles 0 to 4 choose a set of line characters. Style 258 keeps its low byte, 2, and so draws
    // double lines; 219 names no set and is used as the character itself.
    const Case cases[] = {
        {0, "    ", " ", " "},
        {1, "┌┐└┘", "─", "│"},
        {2, "╔╗╚╝", "═", "║"},
        {3, "╓╖╙╜", "─", "║"},
        {4, "╒╕╘╛", "═", "│"},
        {219, "████", "█", "█"},     // any other value is the character for all six
        {256 + 2, "╔╗╚╝", "═", "║"}, // the style is a byte
    };
    // Corners are picked by index from a string of four, while the top and side strings hold one
    // glyph and are read with index 0. A leading blank gives a blank for any index.
    auto glyph = [](const char* utf8, int i) {
        // Each frame glyph is three bytes of UTF-8; the blank is one.
        const std::string s = utf8;
        return s[0] == ' ' ? std::string(" ") : s.substr(static_cast<size_t>(i) * 3, 3);
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        FillWithDots();
        FrameBox(10, 5, 20, 9, 15, 1, c.style);
        std::string top = glyph(c.top, 0), side = glyph(c.side, 0), line;
        // Nine characters fill columns 11 to 19, between the corners at 10 and 20.
        for (int i = 0; i < 9; ++i)
            line += top;
        EXPECT_EQ(RowText(5, 10, 20), glyph(c.corners, 0) + line + glyph(c.corners, 1))
            << "style " << c.style;
        EXPECT_EQ(RowText(9, 10, 20), glyph(c.corners, 2) + line + glyph(c.corners, 3))
            << "style " << c.style;
        for (int row = 6; row <= 8; ++row) {
            EXPECT_EQ(RowText(row, 10, 10), side) << "style " << c.style << " row " << row;
            EXPECT_EQ(RowText(row, 20, 20), side) << "style " << c.style << " row " << row;
            EXPECT_EQ(RowText(row, 11, 19), std::string(9, '.')) << "inside, style " << c.style;
        }
        // Two rows of 11 cells and two sides over three rows make 28. Style 0 reaches the same
        // count although it draws blanks, because their attribute is no longer 7.
        EXPECT_EQ(ChangedCells(), 2 * 11 + 2 * 3) << "style " << c.style;
        EXPECT_EQ(AttrAt(20, 9), kWhiteOnBlue);
    }
}

TEST(Boxes, PanelBoxClearsTheInsideInItsColour) {
    StartTestPlatform();
    FillWithDots();
    PanelBox(10, 5, 20, 9, 15, 1, 1);
    EXPECT_EQ(RowText(7, 10, 20), "│         │");
    // The bounds and the count belong together: a rectangle of 11 by 5 with 55 changed cells has
    // no gap, whereas a bare frame of this size changes 28.
    EXPECT_EQ(BoundsOf(TheScreen(), kWhiteOnBlue), (Bounds{10, 5, 20, 9}));
    EXPECT_EQ(ChangedCells(), 11 * 5);
}

TEST(Boxes, HorizontalRuleUsesTheStylesCharacterFromX1Rightwards) {
    struct Case {
        int style;
        uint8_t ch;
    };
    const Case cases[] = {
        {0, ' '}, {1, 196}, {3, 196}, {6, 196}, {8, 196}, {2, 205},
        {4, 205}, {7, 205}, {9, 205}, {5, 5},   {10, 10}, {176, 176},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        FillWithDots();
        HorizontalRule(10, 20, 4, 15, 1, c.style);
        for (int col = 10; col <= 20; ++col)
            EXPECT_EQ(CharAt(col, 4), c.ch) << "style " << c.style << " column " << col;
        EXPECT_EQ(ChangedCells(), 11) << "style " << c.style;
    }
    // x2 before x1: |x2 - x1| + 1 characters, still written from x1 on.
    StartTestPlatform();
    FillWithDots();
    HorizontalRule(10, 5, 4, 15, 1, 1);
    // |5 - 10| + 1 = 6 characters fill columns 10 to 15, so the dots at 9 and 16 show that the
    // rule did not go left from x1.
    EXPECT_EQ(RowText(4, 9, 16), ".──────.");
    EXPECT_EQ(ChangedCells(), 6);
}

TEST(Boxes, ExplodeBoxGrowsFromTheMiddleFrameByFrame) {
    struct Case {
        int x1, y1, x2, y2;
        Bounds first;
        size_t frames; // distinct screens shown, the last being the full panel
        int step;      // columns added to each side per frame
    };
    // For columns 4 to 77 the middle is 81 div 2 = 40 and the first box spans 39 to 42. Its left
    // edge then needs 35 single steps to reach 4, which with the first frame makes 36. In the last
    // row two steps of 2 columns reach 30, but the top edge goes from row 9 to row 5, so four more
    // frames follow the first.
    const Case cases[] = {
        {4, 11, 77, 15, {39, 12, 42, 15}, 36, 1},
        {6, 13, 74, 17, {39, 14, 42, 17}, 34, 1},
        {10, 10, 12, 12, {10, 10, 12, 12}, 1, 0}, // 3 x 3: one frame of the final size
        {30, 5, 40, 15, {34, 9, 37, 12}, 5, 2},   // narrower than twice its height
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform();
        FillWithDots();
        // Recording starts just before the call, so the first frame kept is the smallest box and
        // the last one the finished panel.
        term.recordFrames = true;
        ExplodeBox(c.x1, c.y1, c.x2, c.y2, 15, 1, 1);
        const std::string box = std::to_string(c.x1) + "," + std::to_string(c.y1) + "," +
                                std::to_string(c.x2) + "," + std::to_string(c.y2);
        ASSERT_EQ(term.frames.size(), c.frames) << box;
        const VirtualScreen& first = term.frames.front();
        EXPECT_EQ(BoundsOf(first, kWhiteOnBlue), c.first) << box;
        // In code page 437, 218 and 217 are the corners ┌ and ┘ of style 1, so even the smallest
        // frame is a complete box.
        EXPECT_EQ(first.At(c.first.left, c.first.top).ch, 218) << box;
        EXPECT_EQ(first.At(c.first.right, c.first.bottom).ch, 217) << box;
        // The 3 x 3 box is shown once, so it has no second frame to read.
        if (c.frames > 2) {
            const Bounds second = BoundsOf(term.frames[1], kWhiteOnBlue);
            EXPECT_EQ(second.left, c.first.left - c.step) << box;
            EXPECT_EQ(second.right, c.first.right + c.step) << box;
        }
        EXPECT_EQ(BoundsOf(term.frames.back(), kWhiteOnBlue), (Bounds{c.x1, c.y1, c.x2, c.y2}))
            << box;
        // What was shown last equals the screen in memory, so no drawing is left unshown when the
        // call returns.
        EXPECT_EQ(term.frames.back().cells, TheScreen().cells) << box;
        EXPECT_EQ(TheScreen().At(c.x1 + 1, c.y1 + 1).ch, ' ') << box;
        for (int ms : term.sleeps)
            EXPECT_TRUE(ms > 0 && ms <= 10) << box << ": " << ms << " ms";
    }
}

TEST(Boxes, ExplodeBoxWithoutATerminalDrawsTheSamePanelWithoutWaiting) {
    // Without an interactive terminal the growth is skipped: no sleep is recorded, yet the screen
    // in memory ends with the same finished panel.
    MemoryTerminal& term = StartTestPlatform({.interactive = false});
    FillWithDots();
    ExplodeBox(4, 11, 77, 15, 15, 1, 2);
    EXPECT_TRUE(term.sleeps.empty());
    EXPECT_EQ(BoundsOf(TheScreen(), kWhiteOnBlue), (Bounds{4, 11, 77, 15}));
    EXPECT_EQ(RowText(11, 4, 5), "╔═");
}

// ---- ReadKeyCode -------------------------------------------------------------------------------

TEST(ReadKeyCode, MapsExtendedKeysAndIgnoresTheRest) {
    struct Case {
        uint8_t scan;
        int code; // -1: ignored, the next key is read
    };
    // Known scan codes up to 127 gain 128: 72 gives 200. From 128 on that would not fit a byte, so
    // the known ones gain 6: 128 gives 134 and 140 gives 146, above the mouse codes 128 to 133.
    // Scans marked -1 yield no code at all.
    const Case cases[] = {
        {72, 200},  {80, 208},  {75, 203},  {77, 205},  {71, 199}, {79, 207}, {73, 201},
        {81, 209},  {119, 247}, {117, 245}, {15, 143},  {25, 153}, {30, 158}, {38, 166},
        {44, 172},  {50, 178},  {59, 187},  {68, 196},  {82, 210}, {83, 211}, {127, 255},
        {128, 134}, {133, 139}, {134, 140}, {140, 146}, {0, -1},   {1, -1},   {14, -1},
        {26, -1},   {29, -1},   {39, -1},   {43, -1},   {51, -1},  {58, -1},  {69, -1},
        {70, -1},   {74, -1},   {76, -1},   {78, -1},   {141, -1}, {200, -1}, {255, -1},
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform();
        term.PushExtended(c.scan);
        // The z is a marker. After an ignored scan the same call must go on to it; after a known
        // one it must still be there for the next call.
        term.PushKey('z');
        if (c.code < 0) {
            EXPECT_EQ(ReadKeyCode(), 'z') << "scan " << int(c.scan);
        } else {
            EXPECT_EQ(ReadKeyCode(), c.code) << "scan " << int(c.scan);
            EXPECT_EQ(ReadKeyCode(), 'z') << "after scan " << int(c.scan);
        }
        EXPECT_EQ(term.Pending(), 0u);
        EXPECT_EQ(term.exhaustedReads, 0) << "scan " << int(c.scan);
    }
}

TEST(ReadKeyCode, ReturnsCharacterCodesAsThemselves) {
    MemoryTerminal& term = StartTestPlatform();
    // Characters above 127 come back unchanged, so 255 here is the same code that the extended
    // scan 127 gives; the code alone cannot tell them apart.
    const uint8_t keys[] = {13, 27, 8, 9, 32, 'a', 164, 255};
    for (uint8_t k : keys)
        term.PushKey(k);
    for (uint8_t k : keys)
        EXPECT_EQ(ReadKeyCode(), k);
}

TEST(ReadKeyCode, AnIgnoredKeyMakesItWaitForTheNextOne) {
    MemoryTerminal& term = StartTestPlatform();
    term.PushExtended(1, 0); // Alt+Esc
    term.PushKey('q', 500);
    EXPECT_EQ(ReadKeyCode(), 'q');
    // The clock stands at the arrival of q, which shows that one call passed over the ignored key
    // and kept waiting.
    EXPECT_EQ(term.now, 500);
}

TEST(ReadKeyCode, ShowsTheScreenBeforeWaiting) {
    MemoryTerminal& term = StartTestPlatform();
    PutText(1, 1, 7, "visible");
    term.PushKey('a', 100);
    ReadKeyCode();
    // The test writes to the screen in memory and never shows it itself; the text reaches the
    // terminal through the reader.
    EXPECT_EQ(term.lastPresented.At(1, 1).ch, 'v');
}

namespace {

// Scripted mouse input: moves and button changes at the pointer's cell, all at time 0.
struct MouseStep {
    enum Kind { Move, Down, Up, WheelUp, WheelDown, Key } kind;
    // The pointer starts at column 40, row 13, so a step that names no position presses or turns
    // the wheel without adding motion.
    int col = 40, row = 13;
    uint8_t button = kLeftButton;
};

void Script(MemoryTerminal& term, const std::vector<MouseStep>& steps) {
    for (const MouseStep& s : steps) {
        InputEvent ev;
        ev.col = s.col;
        ev.row = s.row;
        ev.button = s.button;
        switch (s.kind) {
        case MouseStep::Move:
            ev.kind = InputKind::MouseMove;
            break;
        case MouseStep::Down:
            ev.kind = InputKind::MouseDown;
            break;
        case MouseStep::Up:
            ev.kind = InputKind::MouseUp;
            break;
        case MouseStep::WheelUp:
            ev.kind = InputKind::WheelUp;
            break;
        case MouseStep::WheelDown:
            ev.kind = InputKind::WheelDown;
            break;
        case MouseStep::Key:
            ev.kind = InputKind::Key;
            ev.ch = 'k';
            break;
        }
        // With one arrival time for the whole script, the events already wait when the first read
        // is made. The result then depends on their order and on the reader's precedence, not on
        // the clock.
        term.Push(ev, 0);
    }
}

} // namespace

TEST(ReadKeyCode, GivesMouseCodesInTheirOrder) {
    using S = MouseStep;
    struct Case {
        std::vector<MouseStep> steps;
        int code;     // 27 when the mouse gave nothing (the script ends in Esc)
        bool keyLeft; // the scripted key still waits afterwards
        const char* what;
    };
    // The wheel comes before motion and buttons, motion before buttons, and vertical motion before
    // horizontal. A move to (43, 16) is three cells both right and down and gives 129, down. One
    // cell in either direction gives nothing; two are enough. A key keeps its place in the queue:
    // typed before a click it is returned first, typed after it is left for the next call.
    const Case cases[] = {
        {{{S::Down}, {S::Up}}, 133, false, "left click"},
        {{{S::Down, 40, 13, kRightButton}, {S::Up, 40, 13, kRightButton}}, 132, false, "right"},
        {{{S::Down}, {S::Down, 40, 13, kRightButton}}, 27, false, "both buttons: no code"},
        {{{S::Down, 40, 13, kMiddleButton}}, 27, false, "the middle button means nothing"},
        {{{S::Move, 36, 13}, {S::Down, 36, 13}}, 130, false, "moving left beats the button"},
        {{{S::Move, 40, 15}}, 129, false, "two rows down"},
        {{{S::Move, 40, 11}}, 128, false, "two rows up"},
        {{{S::Move, 42, 13}}, 131, false, "two columns right"},
        {{{S::Move, 38, 13}}, 130, false, "two columns left"},
        {{{S::Move, 41, 14}}, 27, false, "one cell is within the thresholds"},
        {{{S::Move, 43, 16}}, 129, false, "down comes before right"},
        {{{S::Move, 37, 10}}, 128, false, "up comes before left"},
        {{{S::WheelUp}}, 128, false, "wheel up"},
        {{{S::WheelDown}}, 129, false, "wheel down"},
        {{{S::Move, 43, 13}, {S::WheelUp}}, 128, false, "the wheel comes before motion"},
        {{{S::Down}, {S::Up}, {S::WheelDown}}, 129, false, "the wheel replaces the button"},
        {{{S::Down}, {S::Up}, {S::Key}}, 133, true, "a waiting key stays behind a click"},
        {{{S::Key}, {S::Down}, {S::Up}}, 'k', false, "a key typed first comes first"},
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        Script(term, c.steps);
        EXPECT_EQ(ReadKeyCode(), c.code) << c.what;
        // A second read proves that the click did not swallow the key queued behind it.
        if (c.keyLeft) {
            EXPECT_EQ(ReadKeyCode(), 'k') << c.what;
        }
    }
}

// For the picker, which follows the terminal's own pointer: cells instead of motion codes.
TEST(ReadKeyOrPointer, GivesThePointersCellsAndTheCellOfEachFreshPress) {
    using S = MouseStep;
    struct Case {
        std::vector<MouseStep> steps;
        std::string reads; // each read as code@col,row, "move@col,row" or "key:code", blank-apart
        const char* what;
    };
    // A wheel event scripted at (33, 8) is still reported at (40, 13): the wheel does not move the
    // known pointer. A button that stays down is reported once, unlike in ReadKeyCode, where it
    // repeats.
    const Case cases[] = {
        {{{S::Move, 12, 20}}, "move@12,20 key:27", "a move: its cell, no motion code"},
        {{{S::Move, 40, 13}}, "key:27", "a report of the same cell is no move"},
        {{{S::Down, 30, 7}, {S::Up, 30, 7}}, "133@30,7 key:27", "a click at its cell"},
        {{{S::Down, 30, 7}, {S::Up, 30, 7}, {S::Move, 50, 9}},
         "133@30,7 move@50,9 key:27",
         "a click, then the move that came with it"},
        {{{S::Down, 30, 7, kRightButton}, {S::Up, 30, 7, kRightButton}},
         "132@30,7 key:27",
         "right"},
        {{{S::Down, 30, 7}}, "133@30,7 key:27", "a button held on repeats nothing"},
        {{{S::WheelDown, 33, 8}}, "129@40,13 key:27", "the wheel"},
        {{{S::Key}, {S::Move, 12, 20}}, "key:107 move@12,20 key:27", "a key typed first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        Script(term, c.steps);
        std::string reads;
        // The reads go on until the Esc that comes once the script is used up, so an extra or
        // missing event changes the collected text.
        for (;;) {
            const PointerInput in = ReadKeyOrPointer();
            if (!reads.empty()) reads += ' ';
            // The code of a move is left out of the text; what counts there is the moved flag and
            // the cell.
            if (!in.mouse)
                reads += "key:" + std::to_string(in.code);
            else
                reads += (in.moved ? std::string("move") : std::to_string(in.code)) + "@" +
                         std::to_string(in.col) + "," + std::to_string(in.row);
            if (!in.mouse && in.code == 27) break;
        }
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(ReadKeyCode, MeasuresMotionFromWherePointerWasWhenTheCallStarted) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseMove(10, 5);
    EXPECT_EQ(ReadKeyCode(), 128); // the first report of the pointer, far above the start cell
    term.PushMouseMove(10, 6);
    term.PushMouseMove(11, 6); // one row and one column from (10, 5): nothing yet
    // Row 7 is two rows below row 5, where this call began. Measured from the previous report at
    // row 6 it would be one row and would give nothing.
    term.PushMouseMove(11, 7, 50);
    EXPECT_EQ(ReadKeyCode(), 129);
    EXPECT_EQ(term.now, 50);
    // The new start is (11, 7), so column 8 is three columns to the left and gives 130.
    term.PushMouseMove(8, 7);
    EXPECT_EQ(ReadKeyCode(), 130);
}

TEST(ReadKeyCode, HonoursAWiderHorizontalThreshold) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    MouseThresholdX = 3;
    // Motion has to exceed the threshold: column 37 is exactly three from the starting column 40
    // and stays silent, while column 44 is four from it and gives 131.
    term.PushMouseMove(37, 13);
    term.PushMouseMove(44, 13, 10);
    EXPECT_EQ(ReadKeyCode(), 131); // three columns left are not enough, seven to the right are
}

TEST(ReadKeyCode, DropsFurtherPressesFor200Ms) {
    struct Case {
        int64_t secondClickAt;
        int secondCode;
    };
    const Case cases[] = {
        {150, 'k'}, // within the 200 ms after the first: dropped
        {250, 133}, // afterwards: a click of its own
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        term.PushMouseClick(kLeftButton, 40, 13, 0);
        term.PushMouseClick(kLeftButton, 40, 13, c.secondClickAt);
        term.PushKey('k', 300);
        EXPECT_EQ(ReadKeyCode(), 133) << "second click at " << c.secondClickAt;
        // The first call spends the 200 ms itself before it returns. A second click at 150 falls
        // into that wait and is lost; one at 250 arrives after it.
        EXPECT_EQ(term.now, 200);
        EXPECT_EQ(ReadKeyCode(), c.secondCode) << "second click at " << c.secondClickAt;
    }
}

// A terminal may deliver a release behind a key typed while the button was down, or lose it: the
// button's repeat must never keep the keys, nor a break, from acting.
TEST(ReadKeyCode, AHeldButtonRepeatsButLetsTypedKeysAndBreaksThrough) {
    InputEvent press;
    press.kind = InputKind::MouseDown;
    press.button = kLeftButton;
    press.col = 40;
    press.row = 13;
    InputEvent release = press;
    release.kind = InputKind::MouseUp;

    {
        SCOPED_TRACE("press, Esc, release in one read");
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        term.Push(press, 0);
        term.PushKey(27, 0);
        term.Push(release, 0);
        // If the release had been missed, the button would still count as held and the third read
        // would give 133 instead of this key.
        term.PushKey('k', 1000);
        EXPECT_EQ(ReadKeyCode(), kMouseLeftButton);
        EXPECT_EQ(ReadKeyCode(), kKeyEsc);
        EXPECT_EQ(ReadKeyCode(), 'k') << "the release behind Esc was seen";
    }
    {
        SCOPED_TRACE("a button that stays down");
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        term.Push(press, 0);
        term.PushKey(13, 500);
        std::vector<int> codes;
        for (int i = 0; i < 5; ++i)
            codes.push_back(ReadKeyCode());
        // At 200 ms for each repeat, three codes bring the clock to 600. The key from 500 is
        // waiting by then and goes before the next repeat, after which the button, still down,
        // reports again.
        EXPECT_EQ(codes, (std::vector<int>{133, 133, 133, 13, 133}));
    }
    {
        SCOPED_TRACE("Ctrl-C while the button is down and a key waits");
        MemoryTerminal& term = StartTestPlatform({.mouse = true});
        term.Push(press, 0);
        term.PushKey(13, 0);
        EXPECT_EQ(ReadKeyCode(), kMouseLeftButton);
        // The break is requested with both a held button and a waiting key, so the next read must
        // put it before either of them.
        RequestBreak();
        try {
            ReadKeyCode();
            FAIL() << "no exit";
        } catch (const ProgramExit& e) {
            EXPECT_EQ(e.code, 255);
        }
    }
}

TEST(ReadKeyCode, WithoutAKeyboardGivesEsc) {
    MemoryTerminal& term = StartTestPlatform({.interactive = false});
    EXPECT_EQ(ReadKeyCode(), 27);
    // With no keyboard the call gives Esc without showing the screen, so a caller that waits for a
    // key cannot hang.
    EXPECT_EQ(term.presents, 0);
}

TEST(ReadKeyCode, EndsTheProgramOnABreak) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushKey('a', 1000);
    // The request is made before the read, while the next key is a second away; the call must
    // leave through the exception and not return that key.
    RequestBreak();
    try {
        ReadKeyCode();
        FAIL() << "no exit";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.code, 255);
    }
}

// ---- PauseOrKey --------------------------------------------------------------------------------

TEST(PauseOrKey, WaitsMsDiv100MinusOneSteps) {
    struct Case {
        int16_t ms;
        int steps;
    };
    // The number of steps is ms div 100 - 1, not below zero: 299 gives 2 - 1 = 1, and 199 gives
    // none. A pause is therefore 100 to 199 ms shorter than asked.
    const Case cases[] = {
        {5000, 49}, {2000, 19}, {150, 0}, {199, 0}, {200, 1}, {299, 1}, {0, 0}, {-500, 0},
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform();
        PauseOrKey(c.ms);
        // With parentheses this vector holds that many entries of 100; braces would make it two
        // entries, the count and 100.
        EXPECT_EQ(term.sleeps, std::vector<int>(static_cast<size_t>(c.steps), 100))
            << "ms = " << c.ms;
        EXPECT_EQ(term.now, c.steps * 100) << "ms = " << c.ms;
    }
}

// Whatever the key, the pause ends after the step it came in and takes that key alone; a key
// that ReadKeyCode would pass over ends it too, instead of leaving it waiting for another.
TEST(PauseOrKey, AnyKeyEndsItAfterItsStepAndOnlyThatKeyIsConsumed) {
    struct Case {
        const char* what;
        std::vector<InputEvent> keys; // all during the third step
        bool mouse;
    };
    auto key = [](uint8_t ch, uint8_t scan = 0) {
        // The kind is not set, so these cases rely on a new InputEvent being a key press.
        InputEvent ev;
        ev.ch = ch;
        ev.scan = scan;
        return ev;
    };
    const Case cases[] = {
        {"a typed character", {key('y')}, false},
        {"an extended key the program knows (Up)", {key(0, 72)}, false},
        {"an extended key ReadKeyCode ignores (Alt+Esc, scan 1)", {key(0, 1)}, false},
        {"an extended key ReadKeyCode ignores (scan 150)", {key(0, 150)}, false},
        {"the same with a mouse present", {key(0, 1)}, true},
        {"Esc twice: the second stays for whoever reads next", {key(27), key(27)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTerminal& term = StartTestPlatform({.mouse = c.mouse});
        for (const InputEvent& ev : c.keys)
            term.Push(ev, 250);
        term.PushKey('n', 5000);
        PauseOrKey(5000);
        // The keys come at 250, inside the step from 200 to 300. The pause finishes that step and
        // ends at 300, far from the 4900 of an undisturbed one.
        EXPECT_EQ(term.now, 300);
        // The pause took the first key, so the check starts at the second; for the double Esc that
        // one must still be waiting.
        for (size_t i = 1; i < c.keys.size(); ++i)
            EXPECT_EQ(ReadKeyCode(), c.keys[i].ch);
        EXPECT_EQ(ReadKeyCode(), 'n');
    }
}

TEST(PauseOrKey, TheMouseNeverEndsItNorLeavesAnythingBehind) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    term.PushMouseClick(kLeftButton, 40, 13, 150);
    term.PushMouseClick(kRightButton, 40, 13, 350);
    term.PushWheel(true, 450);
    term.PushKey('n', 5000);
    PauseOrKey(1000);
    // 1000 ms make nine steps, or 900 ms. The full length shows that neither the two clicks nor
    // the wheel cut the pause short.
    EXPECT_EQ(term.now, 900);
    // A mouse event left in the queue would come back as a code from 128 to 133 before this key.
    EXPECT_EQ(ReadKeyCode(), 'n');
}

TEST(PauseOrKey, AKeyEndsItAlsoWithAMousePresent) {
    MemoryTerminal& term = StartTestPlatform({.mouse = true});
    // The click and the key arrive in the same step, so the pause has to look past the click to
    // find the key.
    term.PushMouseClick(kLeftButton, 40, 13, 220);
    term.PushKey('y', 250);
    term.PushKey('n', 5000);
    PauseOrKey(5000);
    EXPECT_EQ(term.now, 300);
    EXPECT_EQ(ReadKeyCode(), 'n'); // 'y' was taken by the pause, the click dropped
}

TEST(PauseOrKey, ReturnsAtOnceWithoutATerminal) {
    MemoryTerminal& term = StartTestPlatform({.interactive = false});
    PauseOrKey(5000);
    EXPECT_TRUE(term.sleeps.empty());
}

// ---- Window kit --------------------------------------------------------------------------------

TEST(WindowKit, SlotsKeepTheCellsAndTheCursor) {
    StartTestPlatform();
    FillWithDots();
    PutText(1, 1, kWhiteOnBlue, "saved");
    SetCursorPos(5, 6);
    SetCursorShape(12, 13);
    SaveScreenSlot(3);

    PutText(1, 1, 7, "other");
    PutText(80, 25, 7, "#");
    // Position and visibility are both changed after the save, so the restore has to bring back
    // the two parts of the cursor's state as well as the cells.
    SetCursorPos(70, 20);
    HideCursor();
    RestoreScreenSlot(3);
    EXPECT_EQ(RowText(1, 1, 5), "saved");
    EXPECT_EQ(AttrAt(1, 1), kWhiteOnBlue);
    EXPECT_EQ(CharAt(80, 25), kDot);
    int col, row, top, bottom;
    GetCursorState(col, row, top, bottom);
    EXPECT_EQ(std::vector<int>({col, row, top, bottom}), std::vector<int>({5, 6, 12, 13}));

    // The slot keeps its contents after a restore.
    PutText(1, 1, 7, "again");
    RestoreScreenSlot(3);
    EXPECT_EQ(RowText(1, 1, 5), "saved");

    // Saving again overwrites.
    PutText(1, 1, 7, "newer");
    SaveScreenSlot(3);
    PutText(1, 1, 7, "xxxxx");
    RestoreScreenSlot(3);
    EXPECT_EQ(RowText(1, 1, 5), "newer");

    // Once disposed, the slot counts as empty and the restore that follows leaves the newer text
    // alone.
    DisposeScreenSlot(3);
    PutText(1, 1, 7, "later");
    RestoreScreenSlot(3);
    EXPECT_EQ(RowText(1, 1, 5), "later");
}

TEST(WindowKit, BadSlotsEmptySlotsAndLowMemoryDoNothing) {
    struct Case {
        int slot;
        int64_t budget; // 0: the default
        const char* what;
    };
    // A row takes 160 bytes, a character and an attribute for each of 80 columns; 25 rows need
    // 4000.
    const int64_t screenBytes = int64_t{ScreenRows} * 160;
    const Case cases[] = {
        {0, 0, "slot 0"},
        {11, 0, "slot 11"},
        {-1, 0, "a negative slot"},
        {1, screenBytes - 1, "one byte too little memory"},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        if (c.budget > 0) SetMemoryBudget(c.budget);
        // The amount is read after the budget is set, so it is the baseline for the refused save
        // and for the dispose.
        const int64_t before = MaxAvail();
        PutText(1, 1, 7, "first");
        SaveScreenSlot(c.slot);
        EXPECT_EQ(MaxAvail(), before) << c.what;
        PutText(1, 1, 7, "later");
        RestoreScreenSlot(c.slot);
        // Disposing of a slot that was never filled must not credit memory it never took, which
        // the last check of the loop confirms.
        DisposeScreenSlot(c.slot);
        EXPECT_EQ(RowText(1, 1, 5), "later") << c.what;
        EXPECT_EQ(MaxAvail(), before) << c.what;
    }
    // Never saved: restoring and disposing change nothing.
    StartTestPlatform();
    PutText(1, 1, 7, "shown");
    RestoreScreenSlot(4);
    DisposeScreenSlot(4);
    EXPECT_EQ(RowText(1, 1, 5), "shown");
}

TEST(WindowKit, ASlotTakesItsCellsFromTheMemoryBudgetUntilDisposed) {
    StartTestPlatform();
    const int64_t screenBytes = int64_t{ScreenRows} * 160;
    // The budget holds exactly one screen, so the first save leaves nothing and a second slot
    // cannot be filled.
    SetMemoryBudget(screenBytes);
    SaveScreenSlot(1);
    EXPECT_EQ(MaxAvail(), 0);
    SaveScreenSlot(1); // overwriting takes nothing more
    SaveScreenSlot(2); // no room left for a second slot
    PutText(1, 1, 7, "later");
    RestoreScreenSlot(2);
    // The save into slot 2 failed silently, so its restore finds an empty slot and changes
    // nothing.
    EXPECT_EQ(RowText(1, 1, 5), "later");
    DisposeScreenSlot(1);
    EXPECT_EQ(MaxAvail(), screenBytes);
    // A second dispose must not hand the bytes back again, or the budget would grow beyond its
    // real size.
    DisposeScreenSlot(1);
    EXPECT_EQ(MaxAvail(), screenBytes);
}

TEST(WindowKit, CursorShapesFollowTheDisplay) {
    struct Case {
        int colors;
        int top, bottom;
    };
    const Case cases[] = {{16, 6, 7}, {8, 6, 7}, {2, 12, 13}};
    for (const Case& c : cases) {
        StartTestPlatform({.colors = c.colors});
        // Hiding the cursor first makes sure that the shape checked below was set by ShowCursor
        // and is not a leftover.
        HideCursor();
        EXPECT_FALSE(TheScreen().CursorVisible()) << c.colors << " colours";
        ShowCursor();
        EXPECT_EQ(TheScreen().cursorTop, c.top) << c.colors << " colours";
        EXPECT_EQ(TheScreen().cursorBottom, c.bottom) << c.colors << " colours";
    }
}

TEST(WindowKit, FillAreaCoversTheRectangleOnly) {
    StartTestPlatform();
    FillWithDots();
    // The rectangle reaches past both edges and is cut to columns 78 to 80 and rows 24 to 25,
    // which leaves six cells. Attribute 30 is 14 + 16 * 1.
    FillArea(78, 24, 85, 30, 14, 1, 176);
    EXPECT_EQ(ChangedCells(), 3 * 2);
    EXPECT_EQ(CharAt(80, 25), 176);
    EXPECT_EQ(AttrAt(78, 24), 30);
    EXPECT_EQ(CharAt(77, 24), kDot);
    FillArea(1, 1, 80, 25, 15, 0, 219);
    EXPECT_EQ(ChangedCells(), 80 * 25);
}

TEST(WindowKit, RawCopiesTakeTheFirstNCellsInReadingOrder) {
    StartTestPlatform();
    FillWithDots();
    PutText(79, 1, kWhiteOnBlue, "abcd");
    // The buffer starts with question marks so that an entry the copy did not reach can be
    // recognised.
    std::vector<Cell> buffer(kScreenCols * 25, Cell{'?', 0});
    // The text starts at index 78 and wraps into row 2, so its d sits at index 81. A count of 82
    // covers indexes 0 to 81 and just includes it.
    CopyFromScreen(buffer.data(), 82);
    EXPECT_EQ(buffer[78], (Cell{'a', kWhiteOnBlue}));
    EXPECT_EQ(buffer[81], (Cell{'d', kWhiteOnBlue}));
    EXPECT_EQ(buffer[82].ch, '?');

    FillWithDots();
    // 81 cells end at index 80, the c in column 1 of row 2. The d at index 81 is not copied, so
    // the fresh dot in column 2 remains.
    CopyToScreen(buffer.data(), 81);
    EXPECT_EQ(RowText(1, 79, 80), "ab");
    EXPECT_EQ(RowText(2, 1, 2), "c.");
}
