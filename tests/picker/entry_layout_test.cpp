// The picker's drawing: window geometry, frame extras, the title, the entry texts of both layouts,
// and the redrawing of a view.
#include "picker/entry_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picker/directory_listing.h"
#include "picker/pick_file.h"
#include "picker/picker_settings.h"
#include "picker/picker_state.h"
#include "platform/files/dos_files.h"
#include "platform/system/cp437.h"
#include "tests/support/test_platform.h"

namespace {

// A glyph such as "█" is several bytes in UTF-8, so the std::string constructor that repeats one
// char cannot build such a run.
std::string Repeated(const std::string& glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += glyph;
    return out;
}

// Name and Ext stay empty, so what these entries show as their name has to come from RealName.
PickerEntry Entry(const std::string& name, int64_t size, uint8_t attr, DosDateTime when) {
    PickerEntry e;
    e.RealName = name;
    e.Size = size;
    e.Attributes = attr;
    e.Time = PackDateTime(when);
    return e;
}

class EntryLayout : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestPlatform();
        StartPicker();
        FreeListing();
        Picker = PickerState{};
    }
    void TearDown() override { FreeListing(); }
};

// Each full line has 51 characters: 12 for the name, 8 for the size, 4 blanks, 11 for the date, 4
// blanks, 6 for the time, 2 blanks and 4 for the letters. With one blank on either side it fills
// the 53 columns inside the detailed frame.
TEST_F(EntryLayout, FormatsTheDetailedLineFieldByField) {
    struct Case {
        const char* what;
        PickerEntry entry;
        std::string expected;
    };
    // The size has 8 characters, unit letter included. 168624130 has nine digits; divided by 1024
    // it is 164672 with 2 bytes over, so 164673K is shown. 100000000000 would be 97656250K, nine
    // characters, so it moves on to the next unit: 95367.4 rounded up, 95368M.
    const std::vector<Case> cases = {
        // a file: name, size, month, day, year, 12-hour time, attribute letters
        {"APP.LOG", Entry("APP.LOG", 5000, kAttrArchive, {1994, 3, 5, 14, 7, 0}),
         "APP.LOG         5000    Mar 05,1994     2:07p     A"},
        // the parent entry: <DIR> and noon with "a"
        {"..", Entry("..", 0, kAttrDirectory, {1994, 1, 20, 12, 0, 0}),
         "..             <DIR>    Jan 20,1994    12:00a      "},
        // hours up to 12 stand unchanged with "a", midnight as 0
        {"00:05", Entry("A", 1, kAttrArchive, {2024, 12, 31, 0, 5, 0}),
         "A                  1    Dec 31,2024     0:05a     A"},
        {"12:30", Entry("A", 1, kAttrArchive, {2024, 6, 1, 12, 30, 0}),
         "A                  1    Jun 01,2024    12:30a     A"},
        {"13:00", Entry("A", 1, kAttrArchive, {2024, 6, 1, 13, 0, 0}),
         "A                  1    Jun 01,2024     1:00p     A"},
        {"23:59", Entry("A", 1, kAttrArchive, {2024, 6, 1, 23, 59, 58}),
         "A                  1    Jun 01,2024    11:59p     A"},
        // an empty file
        {"size 0", Entry("EMPTY.LOG", 0, kAttrArchive, {2000, 2, 29, 8, 0, 0}),
         "EMPTY.LOG          0    Feb 29,2000     8:00a     A"},
        // every attribute letter
        {"RHSA", Entry("ALL", 7, 1 | 2 | 4 | 32, {1999, 9, 9, 9, 9, 0}),
         "ALL                7    Sep 09,1999     9:09a  RHSA"},
        // eight digits stand as they are
        {"8 digits", Entry("BIG", 99999999, kAttrArchive, {1999, 9, 9, 9, 9, 0}),
         "BIG         99999999    Sep 09,1999     9:09a     A"},
        // larger sizes in whole units of 1024, rounded up, never cut to their first digits
        {"K", Entry("BIG", 168624130, kAttrArchive, {1999, 9, 9, 9, 9, 0}),
         "BIG          164673K    Sep 09,1999     9:09a     A"},
        {"K at 9 digits", Entry("BIG", 100000000, kAttrArchive, {1999, 9, 9, 9, 9, 0}),
         "BIG           97657K    Sep 09,1999     9:09a     A"},
        {"M", Entry("BIG", 100000000000, kAttrArchive, {1999, 9, 9, 9, 9, 0}),
         "BIG           95368M    Sep 09,1999     9:09a     A"},
        {"G", Entry("BIG", 20000000000000, kAttrArchive, {1999, 9, 9, 9, 9, 0}),
         "BIG           18627G    Sep 09,1999     9:09a     A"},
        // a long name keeps its start and end around "~"
        {"long name", Entry("nginx-access.log", 12, kAttrArchive, {2026, 12, 22, 10, 0, 0}),
         "nginx~ss.log      12    Dec 22,2026    10:00a     A"},
        // no month text for an impossible month: the fields after the size move left
        {"all-zero date",
         [] {
             PickerEntry e = Entry("Z", 3, kAttrArchive, {1980, 1, 1, 0, 0, 0});
             // Packing 1 January 1980 does not give 0, because its month and day are 1. A time of
             // 0 has month 0 and day 0, and without "Jan " the rest of the line moves four columns
             // left.
             e.Time = 0;
             return e;
         }(),
         "Z                  3    00,1980     0:00a     A"},
    };
    // FormatEntry takes the layout from this global and not from a parameter.
    Picker.Detailed = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8FromCp437(FormatEntry(c.entry)), c.expected);
    }
}

TEST_F(EntryLayout, FormatsTheWideCellAsTheNameAlone) {
    Picker.Detailed = false;
    // The cell is 12 wide, so short names are padded. "old.app.log.1" below has 13 characters and
    // keeps its first five and last six around the "~".
    EXPECT_EQ(FormatEntry(Entry("APP.LOG", 5000, kAttrArchive, {1994, 3, 5, 14, 7, 0})),
              "APP.LOG     ");
    EXPECT_EQ(FormatEntry(Entry("old.app.log.1", 1, kAttrArchive, {1994, 3, 5, 14, 7, 0})),
              "old.a~.log.1");
    PickerEntry parts; // a record made without a real name shows its parts
    parts.Name = "X";
    parts.Ext = "Y";
    EXPECT_EQ(FormatEntry(parts), "X.Y         ");
}

TEST(EntryTexts, PadAndCutAsTheirCellsRequire) {
    struct Case {
        const char* what;
        std::string got;
        std::string expected;
    };
    // Both padding functions cut at the end: "123456789" in 8 cells loses its last digit and would
    // read as a smaller number, which is why FormatEntry changes to larger units before a size
    // gets that long. AttrLetters gives each letter a fixed place and leaves a blank for a missing
    // one.
    const std::vector<Case> cases = {
        {"right padded", RightPadded("AB", 5, '.'), "AB..."},
        {"right padded cut", RightPadded("ABCDEF", 3, ' '), "ABC"},
        {"left padded", LeftPadded("7", 3, '0'), "007"},
        {"left padded keeps the start", LeftPadded("123456789", 8, ' '), "12345678"},
        {"negative", LongToText(-42), "-42"},
        {"zero", LongToText(0), "0"},
        {"letters", AttrLetters(kAttrReadOnly | kAttrArchive), "R  A"},
        {"no letters", AttrLetters(kAttrDirectory), "    "},
        {"short name", ShownName("app.log"), "app.log"},
        {"twelve", ShownName("abcdefghijkl"), "abcdefghijkl"},
        {"thirteen", ShownName("abcdefghijklm"), "abcde~hijklm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

// The detailed window is 55 columns wide; the wide one has 14 for each column of names plus 2 for
// the frame, so 5 * 14 + 2 = 72, columns 4 to 75. The bottom is the list's top plus the rows plus
// 1: 12 + 10 + 1 = 23. A left column of 70 is lowered to 80 - 55 + 1 = 26.
TEST_F(EntryLayout, PlacesTheWindowForEverySetting) {
    struct Case {
        const char* what;
        bool detailed;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*adjust)(PickerSettingsRecord&);
        int left, right, top, listTop, bottom, rows;
    };
    const std::vector<Case> cases = {
        // defaults: both centred on rows 12-23
        {"detailed", true, [](PickerSettingsRecord&) {}, 13, 67, 12, 12, 23, 10},
        {"wide", false, [](PickerSettingsRecord&) {}, 4, 75, 12, 12, 23, 10},
        // a left column too far right is lowered so that the window fits
        {"left lowered", true, [](PickerSettingsRecord& s) { s.WindowLeft = 70; }, 26, 80, 12, 12,
         23, 10},
        {"left kept", true, [](PickerSettingsRecord& s) { s.WindowLeft = 2; }, 2, 56, 12, 12, 23,
         10},
        {"left above 80 centres", true, [](PickerSettingsRecord& s) { s.WindowLeft = 81; }, 13, 67,
         12, 12, 23, 10},
        // rows outside 1-23 give 8; a top of 0 gives 5
        {"rows and top", true,
         [](PickerSettingsRecord& s) {
             // Both values are out of range and replaced: 8 rows below a top of 5 end at 5 + 8 + 1
             // = 14.
             s.ListRows = 24;
             s.WindowTop = 0;
         },
         13, 67, 5, 5, 14, 8},
        // a band pushes the list down; the bottom is pulled back onto the screen
        {"band", true, [](PickerSettingsRecord& s) { s.HeaderBand = 1; }, 13, 67, 10, 14, 25, 10},
        {"band fits", true,
         [](PickerSettingsRecord& s) {
             // A band puts the list's top four rows below the window's: 2 + 4 = 6, and the bottom
             // is 6 + 10 + 1 = 17. In the case before, the default top of 12 would give a bottom
             // of 27, so the window moves up two rows to end at 25.
             s.HeaderBand = 1;
             s.WindowTop = 2;
         },
         13, 67, 2, 6, 17, 10},
        // no band when the top is too low for it
        {"band refused", true,
         [](PickerSettingsRecord& s) {
             // A band would put the bottom at 19 + 4 + 3 + 1 = 27, below the screen's last row. It
             // is left out here, and the list's top stays equal to the window's.
             s.HeaderBand = 1;
             s.WindowTop = 19;
             s.ListRows = 3;
         },
         13, 67, 19, 19, 23, 3},
        {"wide with 3 columns", false, [](PickerSettingsRecord& s) { s.WideColumns = 3; }, 18, 61,
         12, 12, 23, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The adjustments change the global settings, so without this each case would inherit
        // those of the cases before it.
        SetPickerDefaults();
        c.adjust(PickerSettings);
        Picker.Detailed = c.detailed;
        ComputeWindow();
        EXPECT_EQ(Picker.Left, c.left);
        EXPECT_EQ(Picker.Right, c.right);
        EXPECT_EQ(Picker.Top, c.top);
        EXPECT_EQ(Picker.ListTop, c.listTop);
        EXPECT_EQ(Picker.Bottom, c.bottom);
        EXPECT_EQ(Picker.Rows, c.rows);
    }
}

TEST_F(EntryLayout, DrawsTheFrameInTheFrameColoursWithTheTitleOnIt) {
    Picker.Detailed = true;
    Picker.DirPrefix = "/var/log/";
    Picker.Mask = "*.LOG";
    ComputeWindow();
    // The frame comes first because the title is written over its top line.
    DrawWindow();
    DrawTitle();
    EXPECT_EQ(RowText(12, 13, 30), "┌─/var/log/*.LOG──");
    // The high digit of an attribute is the background and the low one the foreground: 0x17 is
    // light grey on blue, and 0x0F further down is white on black.
    EXPECT_EQ(AttrAt(13, 12), 0x17);
    EXPECT_EQ(AttrAt(15, 12), 0x17);
    EXPECT_EQ(RowText(23, 13, 14), "└─");
    EXPECT_EQ(RowText(13, 14, 66), std::string(53, ' '));
    EXPECT_EQ(AttrAt(40, 13), 0x0F);
    EXPECT_EQ(RowText(24, 13, 68), std::string(56, ' ')) << "no shadow with style 1";
}

TEST_F(EntryLayout, CutsALongTitleToTheMaskAndTheDirectorysEndBehindAnArrow) {
    struct Case {
        bool detailed;
        std::string dir, mask;
        std::string expected; // UTF-8, from the title's first column
        const char* what;
    };
    // 104 characters, or 109 with the mask. The detailed window shows the arrow and the last 51,
    // which lie within the y part; the wide one has room for the last 68 and so reaches back to
    // ten of the x.
    const std::string deep = "/" + std::string(50, 'x') + "/" + std::string(51, 'y') + "/";
    const Case cases[] = {
        {true, "/" + std::string(53, 'd') + "/", "*.LOG", "◄" + std::string(45, 'd') + "/*.LOG",
         "60 characters in 52: the arrow and the last 51"},
        {true, deep, "*.LOG", "◄" + std::string(45, 'y') + "/*.LOG",
         "a directory past 80 characters keeps its end, not its start"},
        {false, deep, "*.LOG", "◄" + std::string(10, 'x') + "/" + std::string(51, 'y') + "/*.LOG",
         "the wide window shows more of it"},
        {true, "/var/log/", "nginx-access-" + std::string(34, 'z') + ".log",
         "◄nginx-access-" + std::string(34, 'z') + ".log", "a mask that just fits: no directory"},
        {true, "/var/log/", "nginx-access-" + std::string(50, 'z') + ".log",
         "◄nginx-access-" + std::string(12, 'z') + "~" + std::string(21, 'z') + ".log",
         "a mask too long alone: shortened in its middle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartTestPlatform();
        Picker = PickerState{};
        Picker.Detailed = c.detailed;
        Picker.Columns = c.detailed ? 1 : PickerSettings.WideColumns;
        Picker.DirPrefix = c.dir;
        Picker.Mask = c.mask;
        ComputeWindow();
        DrawWindow();
        DrawTitle();
        // The title starts at Left + 2 and may run up to Right - 1, just before the corner. That
        // is 67 - 13 - 2 = 52 cells in the detailed window and 75 - 4 - 2 = 69 in the wide one.
        const int width = Picker.Right - Picker.Left - 2;
        EXPECT_EQ(RowText(12, Picker.Left + 2, Picker.Left + 1 + width), c.expected);
        EXPECT_EQ(RowText(12, Picker.Right, Picker.Right), "┐") << "the title ends inside";
    }
}

TEST_F(EntryLayout, DrawsShadowBandAndJunctions) {
    struct Case {
        uint8_t style;
        const char* corner; // the frame's top left corner
        const char* left;   // the band's junctions
        const char* right;
        bool shadow;
    };
    const std::vector<Case> cases = {
        {1, "┌", "├", "┤", false}, // single line
        {7, "╔", "╠", "╣", true},  // double line with a shadow
        {8, "╓", "╟", "╢", true},
        {9, "╒", "╞", "╡", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.style));
        // Each style starts on a fresh screen, or cells drawn for the style before could satisfy
        // the checks.
        StartTestPlatform();
        StartPicker();
        PickerSettings.FrameStyle = c.style;
        PickerSettings.HeaderBand = 1;
        PickerSettings.WindowTop = 2;
        Picker.Detailed = true;
        ComputeWindow(); // frame rows 2-17, band rows 3-5, rule on row 6
        DrawWindow();
        Picker.DirPrefix = "/var/log/";
        Picker.Mask = "*.LOG";
        DrawTitle(); // no title over a band
        // A title would start in column 15, so finding the same character there as in column 14
        // means that the frame line is unbroken.
        EXPECT_EQ(CharAt(15, 2), CharAt(14, 2));
        EXPECT_EQ(RowText(2, 13, 13), c.corner);
        EXPECT_EQ(RowText(6, 13, 13), c.left);
        EXPECT_EQ(RowText(6, 67, 67), c.right);
        EXPECT_EQ(AttrAt(13, 6), 0x17);
        EXPECT_EQ(AttrAt(40, 4), 0x17) << "the band in the frame colours";
        EXPECT_EQ(AttrAt(40, 8), 0x0F) << "the list in the list colours";
        if (c.shadow) {
            EXPECT_EQ(RowText(3, 68, 68), "█");
            EXPECT_EQ(RowText(18, 68, 68), "█");
            // The shadow lies one column right of the frame and one row below it: column 68 from
            // row 3 down, and row 18 from column 14 to 68, which is 55 cells.
            EXPECT_EQ(RowText(18, 14, 68), Repeated("█", 55));
            EXPECT_EQ(AttrAt(68, 10), ShadowAttr);
            EXPECT_EQ(RowText(2, 68, 68), " ") << "the shadow starts a row below the top";
        } else {
            EXPECT_EQ(RowText(18, 14, 68), std::string(55, ' '));
        }
    }
}

TEST_F(EntryLayout, BlanksTheBottomRowOfAWideViewEndingAtTheLastEntry) {
    // Adding 100 gives the names E101 to E152, all of the same length, so that entry i is easy to
    // find in the rows below.
    for (int i = 1; i <= 52; ++i) {
        SearchRec r;
        r.name = "E" + std::to_string(100 + i) + ".LOG";
        r.attr = kAttrArchive;
        AddEntry(r, 0, 0x21);
    }
    Picker.Detailed = false;
    Picker.Columns = 5;
    ComputeWindow();
    DrawWindow();
    PutText(5, 22, 7, std::string(70, 'Z')); // what a page before left on the bottom row
    // FirstShown has to be set before LastFromFirst works out LastShown. Five columns of ten rows
    // have 50 places, 6 to 55, but the listing ends at 52. The bottom row starts with entry 6 + 9
    // * 5 = 51, so 51 and 52 fill two of its cells and three stay empty: columns 33 to 74.
    Picker.FirstShown = 6;
    LastFromFirst();
    Picker.Current = 51;
    // Drawing the entries alone would leave the Z's in those three cells, so the redraw has to
    // blank them as well.
    RedrawList();
    EXPECT_EQ(Picker.LastShown, 52);
    EXPECT_EQ(RowText(13, 5, 18), " E106.LOG     ");
    EXPECT_EQ(RowText(22, 5, 32), " E151.LOG      E152.LOG     ");
    EXPECT_EQ(RowText(22, 33, 74), std::string(42, ' '));
    EXPECT_EQ(AttrAt(5, 22), 0x30) << "the bar on 51";
    EXPECT_EQ(AttrAt(19, 22), 0x0F);
    EXPECT_EQ(Picker.Count, 52);
}

TEST_F(EntryLayout, DrawsDirectoriesAndFilesInTheirColoursAndTheBarOverBoth) {
    SearchRec dir;
    dir.name = "sub";
    dir.attr = kAttrDirectory;
    dir.time = PackDateTime({2026, 1, 2, 3, 4, 0});
    AddEntry(dir, 0, kAttrDirectory);
    SearchRec file;
    file.name = "app.log";
    file.attr = kAttrArchive;
    file.time = dir.time;
    AddEntry(file, 0, 0x21);
    Picker.Detailed = true;
    ComputeWindow();
    GoFirst();
    EXPECT_EQ(RowText(13, 14, 27), " sub          ");
    EXPECT_EQ(RowAttrs(13, 14, 66), std::vector<uint8_t>(53, 0x30)) << "the bar on entry 1";
    EXPECT_EQ(RowAttrs(14, 14, 66), std::vector<uint8_t>(53, 0x0F));
    // DrawEntry paints an entry in its own colours without regard to the bar: entry 1 goes from
    // 0x30 to 0x0E here although nothing else was chosen.
    DrawEntry(1);
    EXPECT_EQ(RowAttrs(13, 14, 66), std::vector<uint8_t>(53, 0x0E));
    DrawEntry(3); // not in the listing: nothing drawn
    EXPECT_EQ(RowText(15, 14, 66), std::string(53, ' '));
}

TEST_F(EntryLayout, UsesTheMonochromeColoursWithoutAColourScreen) {
    // SetUp has already started both for its own kind of screen. StartPicker has to run again
    // after the platform changes, because the colours are settled there.
    StartTestPlatform({.interactive = true, .colors = 2, .mouse = false});
    StartPicker();
    const PickerSettingsRecord& s = PickerSettings;
    EXPECT_EQ(MakeAttr(s.FrameFg, s.FrameBg), 0x0F);
    EXPECT_EQ(MakeAttr(s.DirFg, s.ListBg), 0x07);
    // 0x70 is black on light grey, the reverse of the 0x07 used for directories, so the bar stands
    // out without any colour.
    EXPECT_EQ(MakeAttr(s.BarFg, s.BarBg), 0x70);
    EXPECT_EQ(MouseThresholdX, 3);
}

} // namespace
