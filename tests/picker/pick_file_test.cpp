// The picker's key table on listings of known size, and whole PickFile calls on real directories:
// choosing, leaving, changing directory, and the failures that end a call.
#include "picker/pick_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "picker/directory_listing.h"
#include "picker/entry_layout.h"
#include "picker/picker_settings.h"
#include "picker/picker_state.h"
#include "platform/files/dos_files.h"
#include "platform/process/memory_budget.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/terminal/virtual_screen.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

namespace fs = std::filesystem;

constexpr Attr kBar = 0x30;
constexpr Attr kFile = 0x0F;

std::string NameOf(int k) {
    char name[16];
    std::snprintf(name, sizeof name, "E%03d.LOG", k);
    return name;
}

// ---- The key table on a chain filled directly
// ----------------------------------------------------

class KeyTable : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestPlatform();
        StartPicker();
        FreeListing();
        Picker = PickerState{};
    }
    void TearDown() override { FreeListing(); }

    // A listing of count files, its window drawn with the view at first and the bar on current.
    void Show(int count, bool detailed, int first, int current) {
        FreeListing();
        Picker = PickerState{};
        Picker.DirPrefix = "/logs/";
        Picker.Mask = "*.LOG";
        Picker.Detailed = detailed;
        Picker.Columns = detailed ? 1 : PickerSettings.WideColumns;
        Picker.ScreenCopy.assign(static_cast<size_t>(ScreenRows * kScreenCols), Cell{});
        for (int k = 1; k <= count; ++k) {
            SearchRec r;
            r.name = NameOf(k);
            r.attr = kAttrArchive;
            r.size = k;
            r.time = PackDateTime({2026, 12, 22, 10, 30, 0});
            AddEntry(r, 0, 0x21);
        }
        ComputeWindow();
        DrawWindow();
        DrawTitle();
        Picker.FirstShown = first;
        LastFromFirst();
        Picker.Current = current;
        RedrawList();
    }
};

// The window shows entries FirstShown..LastShown in place, the bar on Current and nowhere else.
void ExpectViewOnScreen() {
    const PickerState& p = Picker;
    const int cell = p.Detailed ? 53 : 14;
    int barCells = 0;
    for (int row = p.ListTop + 1; row <= p.ListTop + p.Rows; ++row) {
        for (int col = p.Left + 1; col < p.Right; ++col)
            barCells += AttrAt(col, row) == kBar;
    }
    EXPECT_EQ(barCells, cell) << ScreenDump();
    for (int k = p.FirstShown; k <= p.LastShown; ++k) {
        const int col = ColumnOf(k);
        const int row = RowOf(k);
        ASSERT_LE(row, p.ListTop + p.Rows) << k;
        EXPECT_EQ(RowText(row, col + 1, col + 8), NameOf(k)) << "entry " << k << "\n"
                                                             << ScreenDump();
        EXPECT_EQ(AttrAt(col, row), k == p.Current ? kBar : kFile) << "entry " << k;
    }
}

TEST_F(KeyTable, MovesTheBarAndTheViewByTheTable) {
    struct Case {
        const char* what;
        int count;
        bool detailed;
        int first, current; // the view before the keys
        std::vector<KeyCode> keys;
        int expFirst, expLast, expCurrent;
        bool expDetailed;
    };
    const bool D = true, W = false;
    const std::vector<Case> cases = {
        // wide, 52 entries: no entry 53 below 48; from 46 the view scrolls one row
        {"wide Down on the last full row", 52, W, 1, 48, {kKeyDown}, 1, 50, 48, W},
        {"wide Down scrolls a row", 52, W, 1, 46, {kKeyDown}, 6, 52, 51, W},
        {"wide mouse down scrolls too", 52, W, 1, 46, {kMouseDown}, 6, 52, 51, W},
        {"wide Up within the view", 52, W, 6, 51, {kKeyUp}, 6, 52, 46, W},
        {"wide Up scrolls back", 52, W, 6, 8, {kMouseUp}, 1, 50, 3, W},
        {"wide Up on the first row", 52, W, 1, 3, {kKeyUp}, 1, 50, 3, W},
        // Home and End within the row of the bar, End lowered to the last shown entry
        {"wide Home", 52, W, 1, 8, {kKeyHome}, 1, 50, 6, W},
        {"wide End", 52, W, 1, 8, {kKeyEnd}, 1, 50, 10, W},
        {"wide Home then End", 52, W, 1, 8, {kKeyHome, kKeyEnd}, 1, 50, 10, W},
        {"wide End on a short row", 52, W, 6, 51, {kKeyEnd}, 6, 52, 52, W},
        {"wide End at the row end", 52, W, 1, 10, {kKeyEnd}, 1, 50, 10, W},
        // Right and Left run across rows and scroll at the view's ends
        {"wide Right scrolls", 52, W, 1, 50, {kKeyRight}, 6, 52, 51, W},
        {"wide Right on the last entry", 52, W, 6, 52, {kKeyRight}, 6, 52, 52, W},
        {"wide Left scrolls", 52, W, 6, 6, {kKeyLeft}, 1, 50, 5, W},
        {"Left on entry 1", 52, W, 1, 1, {kKeyLeft}, 1, 50, 1, W},
        // the mouse moves sideways within the row and never scrolls
        {"wide mouse right", 52, W, 1, 9, {kMouseRight}, 1, 50, 10, W},
        {"wide mouse right at the row end", 52, W, 1, 10, {kMouseRight}, 1, 50, 10, W},
        {"wide mouse right past the last shown", 52, W, 6, 52, {kMouseRight}, 6, 52, 52, W},
        {"wide mouse left", 52, W, 1, 7, {kMouseLeft}, 1, 50, 6, W},
        {"wide mouse left at the row start", 52, W, 1, 6, {kMouseLeft}, 1, 50, 6, W},
        // detailed: sideways mouse does nothing, Home and End reach the listing's ends
        {"detailed mouse sideways", 25, D, 1, 3, {kMouseLeft, kMouseRight}, 1, 10, 3, D},
        {"detailed Home", 25, D, 11, 15, {kKeyHome}, 1, 10, 1, D},
        {"detailed Home on the first page", 25, D, 1, 5, {kKeyHome}, 1, 10, 1, D},
        {"detailed End", 25, D, 1, 3, {kKeyEnd}, 16, 25, 25, D},
        {"detailed End on the last page", 25, D, 16, 18, {kKeyEnd}, 16, 25, 25, D},
        {"detailed Down onto the bottom row", 25, D, 1, 9, {kKeyDown}, 1, 10, 10, D},
        {"detailed Down scrolls", 25, D, 1, 10, {kKeyDown}, 2, 11, 11, D},
        {"detailed Up onto the top row", 25, D, 2, 3, {kKeyUp}, 2, 11, 2, D},
        {"detailed Down on the last entry", 25, D, 16, 25, {kKeyDown}, 16, 25, 25, D},
        {"Ctrl+End", 25, D, 1, 3, {kKeyCtrlEnd}, 16, 25, 25, D},
        {"Ctrl+End then Ctrl+Home", 25, D, 1, 3, {kKeyCtrlEnd, kKeyCtrlHome}, 1, 10, 1, D},
        {"Ctrl+Home on the first page", 25, D, 1, 5, {kKeyCtrlHome}, 1, 10, 1, D},
        // paging: 25 entries, bar on 3
        {"PgDn", 25, D, 1, 3, {kKeyPgDn}, 11, 20, 13, D},
        {"PgDn twice", 25, D, 1, 3, {kKeyPgDn, kKeyPgDn}, 16, 25, 23, D},
        {"PgDn three times", 25, D, 1, 3, {kKeyPgDn, kKeyPgDn, kKeyPgDn}, 16, 25, 25, D},
        {"PgUp on the first page", 25, D, 1, 7, {kKeyPgUp}, 1, 10, 1, D},
        {"PgUp a page back", 25, D, 11, 13, {kKeyPgUp}, 1, 10, 3, D},
        {"PgUp from the last page", 25, D, 16, 23, {kKeyPgUp}, 6, 15, 13, D},
        {"wide PgDn to the last page", 63, W, 1, 8, {kKeyPgDn}, 16, 63, 58, W},
        {"wide PgDn on the last page", 63, W, 16, 58, {kKeyPgDn}, 16, 63, 63, W},
        {"wide PgDn on the last row", 63, W, 16, 61, {kKeyPgDn}, 16, 63, 63, W},
        // the layout switch keeps the bar's entry in view
        {"Space to wide", 63, D, 51, 58, {kKeySpace}, 16, 63, 58, W},
        {"Space and back", 63, D, 51, 58, {kKeySpace, kKeySpace}, 51, 60, 58, D},
        {"Space with a short listing", 7, D, 1, 7, {kKeySpace}, 1, 7, 7, W},
        {"Space on the first wide page", 63, W, 1, 12, {kKeySpace}, 11, 20, 12, D},
        // codes outside the table change nothing
        {"unlisted codes", 25, D, 1, 3, {'a', 0, 139, 210, 9}, 1, 10, 3, D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartTestPlatform();
        StartPicker();
        Show(c.count, c.detailed, c.first, c.current);
        for (KeyCode k : c.keys)
            HandleKey(k);
        EXPECT_EQ(Picker.FirstShown, c.expFirst);
        EXPECT_EQ(Picker.LastShown, c.expLast);
        EXPECT_EQ(Picker.Current, c.expCurrent);
        EXPECT_EQ(Picker.Detailed, c.expDetailed);
        EXPECT_FALSE(Picker.Done);
        ExpectViewOnScreen();
    }
}

TEST_F(KeyTable, SwitchesTheWholeWindowBetweenTheLayouts) {
    Show(63, true, 51, 58);
    HandleKey(kKeySpace);
    EXPECT_EQ(RowText(12, 4, 5), "┌─") << "the wide frame from column 4";
    EXPECT_EQ(RowText(23, 13, 13), "─") << "the detailed frame's corner is gone";
    EXPECT_EQ(RowText(13, 5, 18), " E016.LOG     ");
    EXPECT_EQ(RowText(22, 5, 46), " E061.LOG      E062.LOG      E063.LOG     ");
    HandleKey(kKeySpace);
    EXPECT_EQ(RowText(12, 4, 5), "  ") << "the screen under the wide window is back";
    EXPECT_EQ(RowText(13, 14, 27), " E051.LOG     ");
}

TEST_F(KeyTable, LeavesOnlyWhenEscIsAllowed) {
    Show(5, true, 1, 2);
    PickerSettings.AllowEsc = 0;
    HandleKey(kKeyEsc);
    HandleKey(kMouseRightButton);
    EXPECT_FALSE(Picker.Done);
    PickerSettings.AllowLayoutToggle = 0;
    HandleKey(kKeySpace);
    EXPECT_TRUE(Picker.Detailed);
    PickerSettings.AllowEsc = 1;
    HandleKey(kMouseRightButton);
    EXPECT_TRUE(Picker.Done);
    EXPECT_EQ(Picker.Status, 1);
}

// ---- Whole calls on real directories
// -------------------------------------------------------------

// Moves into a directory for one test and back out again.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

class PickFileCall : public ::testing::Test {
protected:
    void SetUp() override {
        terminal_ = &StartTestPlatform({.interactive = true, .colors = 16, .mouse = true});
        StartPicker();
        // Something to put back: text in several colours and a visible cursor off its home.
        for (int row = 1; row <= ScreenRows; ++row) {
            PutText(1, row, static_cast<Attr>(row), std::string(80, static_cast<char>('A' + row)));
        }
        SetCursorPos(5, 7);
        SetCursorShape(6, 7);
        before_ = TheScreen();
        d_.File("a.log");
        d_.File("b.log");
        d_.File("notes.txt");
        d_.Dir("sub");
        d_.File("sub/c.log", "c\r\n");
    }

    // Keys one after another on the virtual clock, so that every key read shows a frame first.
    void Keys(const std::vector<KeyCode>& keys) {
        int64_t at = 100;
        for (KeyCode k : keys) {
            switch (k) {
            case kKeyDown:
                terminal_->PushExtended(80, at);
                break;
            case kKeyUp:
                terminal_->PushExtended(72, at);
                break;
            case kKeyRight:
                terminal_->PushExtended(77, at);
                break;
            default:
                terminal_->PushKey(k, at);
                break;
            }
            at += 100;
        }
        terminal_->recordFrames = true;
    }

    // A frame shown while the picker waited whose row holds text.
    bool FrameShows(int row, int col, const std::string& text) const {
        for (const VirtualScreen& f : terminal_->frames) {
            std::string got;
            for (int c = col; c < col + static_cast<int>(text.size()) && c <= 80; ++c) {
                got += static_cast<char>(f.At(c, row).ch);
            }
            if (got == text) return true;
        }
        return false;
    }

    void ExpectScreenAsBefore() const {
        const VirtualScreen& now = TheScreen();
        EXPECT_TRUE(now.cells == before_.cells) << ScreenDump();
        EXPECT_EQ(now.cursorCol, 5);
        EXPECT_EQ(now.cursorRow, 7);
        EXPECT_EQ(now.cursorTop, 6);
        EXPECT_EQ(now.cursorBottom, 7);
        EXPECT_EQ(MaxAvail(), kDefaultMemoryBudget) << "every record and the copy released";
    }

    MemoryTerminal* terminal_ = nullptr;
    VirtualScreen before_;
    TempDir d_{{.tag = "podafila-picker", .fileText = "line\r\n"}};
};

TEST_F(PickFileCall, ChoosesAFileWithTheDirectoryPartOfThePattern) {
    Keys({kKeyDown, kKeyDown, kKeyEnter}); // .., sub, a.log
    uint16_t status = 7;
    EXPECT_EQ(PickFile(d_.Path() + "/*.LOG", status), d_.Path() + "/a.log");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(FrameShows(12, 15, d_.Path() + "/*.LOG")) << "the title";
    EXPECT_TRUE(FrameShows(13, 15, "..")) << "the first entry";
    ExpectScreenAsBefore();
}

TEST_F(PickFileCall, HidesTheCursorWhileItRuns) {
    Keys({kKeyEsc});
    uint16_t status = 0;
    PickFile(d_.Path() + "/*.LOG", status);
    ASSERT_FALSE(terminal_->frames.empty());
    EXPECT_FALSE(terminal_->frames.front().CursorVisible());
}

TEST_F(PickFileCall, NamesAFileFromTheCurrentDirectoryForABareMask) {
    InDirectory in(d_.Path());
    Keys({kKeyDown, kKeyDown, kKeyDown, kKeyEnter}); // .., sub, a.log, b.log
    uint16_t status = 7;
    EXPECT_EQ(PickFile("*.LOG", status), CurrentDir() + "/b.log");
    EXPECT_EQ(status, 0);
}

TEST_F(PickFileCall, KeepsARelativePatternRelative) {
    InDirectory in(d_.Path());
    Keys({kKeyDown, kMouseLeftButton}); // .., c.log
    uint16_t status = 7;
    EXPECT_EQ(PickFile("sub/*.log", status), "sub/c.log");
    EXPECT_EQ(status, 0);
}

TEST_F(PickFileCall, EntersASubdirectoryAndComesBackByDotDot) {
    Keys({kKeyDown, kKeyEnter, kKeyEnter, kKeyDown, kKeyDown, kKeyDown, kKeyEnter});
    uint16_t status = 7;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), d_.Path() + "/b.log");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(FrameShows(12, 15, d_.Path() + "/sub/*.log"));
    EXPECT_TRUE(FrameShows(14, 15, "c.log"));
    ExpectScreenAsBefore();
}

TEST_F(PickFileCall, KeepsTheWideLayoutInASubdirectory) {
    Keys({kKeySpace, kKeyRight, kKeyEnter, kKeyEsc});
    uint16_t status = 0;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), "");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(Picker.Detailed);
    EXPECT_EQ(Picker.DirPrefix, d_.Path() + "/sub/");
    // the wide window's first two cells: "..", then c.log beside it
    EXPECT_TRUE(FrameShows(13, 5, " ..            c.log       "));
    ExpectScreenAsBefore();
}

TEST_F(PickFileCall, LeavesWithEscOrTheRightButtonAndRestoresTheScreenExactly) {
    for (KeyCode leave : {kKeyEsc, kMouseRightButton}) {
        SCOPED_TRACE(static_cast<int>(leave));
        SetUp();
        if (leave == kMouseRightButton) {
            Keys({kKeyDown, kKeySpace});
            terminal_->PushMouseClick(kRightButton, 40, 13, 1000);
        } else {
            Keys({kKeyDown, kKeySpace, kKeyEsc});
        }
        uint16_t status = 0;
        EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), "");
        EXPECT_EQ(status, 1);
        ExpectScreenAsBefore();
    }
}

// The bar follows the terminal's pointer, and a click chooses the entry under it: entries on rows
// 13 (".."), 14 (sub), 15 (a.log) and 16 (b.log), the window's frame from column 13 to 67.
TEST_F(PickFileCall, FollowsThePointerAndChoosesTheEntryUnderAClick) {
    Keys({kKeyDown, kKeyDown});            // the bar on a.log
    terminal_->PushMouseMove(30, 16, 400); // over b.log
    terminal_->PushMouseMove(30, 14, 500); // over sub
    // Clicks 1 s apart: a press drops those of the next 200 ms.
    terminal_->PushMouseClick(kLeftButton, 30, 5, 1000);  // above the window: nothing
    terminal_->PushMouseClick(kLeftButton, 13, 15, 2000); // on the frame beside a.log: nothing
    terminal_->PushMouseClick(kLeftButton, 67, 15, 3000); // on the other side: nothing
    terminal_->PushMouseClick(kLeftButton, 30, 20, 4000); // under the last entry: nothing
    terminal_->PushMouseClick(kLeftButton, 40, 16, 5000); // on b.log
    uint16_t status = 7;
    EXPECT_EQ(PickFile(d_.Path() + "/*.LOG", status), d_.Path() + "/b.log");
    EXPECT_EQ(status, 0);
    // Down, Down, then each move put the bar under the pointer, and the clicks outside did nothing:
    // the click on b.log chose it while the bar stood on sub.
    const Attr bar = MakeAttr(PickerSettings.BarFg, PickerSettings.BarBg);
    std::vector<int> barRows;
    for (const VirtualScreen& f : terminal_->frames) {
        for (int row = 13; row <= 16; ++row)
            if (f.At(20, row).attr == bar && (barRows.empty() || barRows.back() != row))
                barRows.push_back(row);
    }
    EXPECT_EQ(barRows, (std::vector<int>{13, 14, 15, 16, 14}));
    ExpectScreenAsBefore();
}

// In the wide layout each entry has 14 columns of a row: "..", sub, a.log and b.log from column 5.
TEST_F(PickFileCall, ChoosesTheWideCellUnderAClick) {
    Keys({kKeySpace});
    terminal_->PushMouseClick(kLeftButton, 62, 13, 1000); // the fifth cell, empty: nothing
    terminal_->PushMouseClick(kLeftButton, 33, 13, 2000); // the first column of a.log's cell
    uint16_t status = 7;
    EXPECT_EQ(PickFile(d_.Path() + "/*.LOG", status), d_.Path() + "/a.log");
    EXPECT_EQ(status, 0);
}

TEST_F(PickFileCall, MovesTheBarWithTheWheelAndNotWithTheMotionCodes) {
    Keys({});
    terminal_->PushWheel(false, 100); // down: "sub"
    terminal_->PushWheel(false, 200); // down: a.log
    terminal_->PushWheel(true, 300);  // up: "sub"
    terminal_->PushKey(kKeyEnter, 400);
    terminal_->PushKey(kKeyEsc, 500);
    uint16_t status = 7;
    // Entered: the listing of sub, left with Esc.
    EXPECT_EQ(PickFile(d_.Path() + "/*.LOG", status), "");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(FrameShows(12, 15, d_.Path() + "/sub/*.LOG")) << "sub was chosen";
}

TEST_F(PickFileCall, ReturnsLongNamesAndDeepPathsWhole) {
    const std::string deep = "a-directory-with-a-long-name/and-another-one-below-it";
    const std::string name = "nginx-access-2026-12-22-with-a-long-tail.log";
    d_.Dir(deep);
    d_.File(deep + "/" + name, "x\r\n");
    const std::string pattern = d_.Path() + "/" + deep + "/nginx-access-*.log";
    ASSERT_GT(pattern.size(), 80u);
    Keys({kKeyDown, kKeyEnter});
    uint16_t status = 7;
    EXPECT_EQ(PickFile(pattern, status), d_.Path() + "/" + deep + "/" + name);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(FrameShows(14, 15, "nginx~il.log")) << "the shown name is shortened";
}

// Runs fn as an unprivileged user when the tests run as root, who may read every directory.
template <typename Fn> void AsUnprivilegedUser(Fn fn) {
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    fn();
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
}

TEST_F(PickFileCall, StaysOnItsDirectoryWhenTheOneEnteredCannotBeRead) {
    struct Case {
        mode_t mode;
        const char* what;
    };
    const Case cases[] = {
        {0000, "no permission at all: the directory cannot be opened"},
        {0444, "readable, not searchable: its entries cannot be looked at, not even \"..\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        d_.Dir("locked");
        ASSERT_EQ(chmod(d_.Real("locked").c_str(), c.mode), 0);
        ASSERT_EQ(chmod(d_.Path().c_str(), 0755), 0);
        // "..", locked, sub, a.log, b.log: Enter on "locked"; long after the line has gone, Down
        // Down Enter choose a.log in the listing that stayed.
        Keys({kKeyDown, kKeyEnter});
        for (int i = 0; i < 3; ++i) {
            if (i < 2)
                terminal_->PushExtended(80, 5000 + 100 * i);
            else
                terminal_->PushKey(kKeyEnter, 5000 + 100 * i);
        }
        uint16_t status = 7;
        std::string chosen;
        AsUnprivilegedUser([&] { chosen = PickFile(d_.Path() + "/*.log", status); });
        EXPECT_EQ(status, 0) << "the picker went on";
        EXPECT_EQ(chosen, d_.Path() + "/a.log");

        const std::string message =
            Cp437("No se puede leer el directorio «" + d_.Path() + "/locked»");
        const auto& frames = terminal_->frames;
        size_t at = 0;
        while (at < frames.size()) {
            std::string row;
            for (int col = 1; col <= 80; ++col)
                row += static_cast<char>(frames[at].At(col, 24).ch);
            if (row.find(message) != std::string::npos) break;
            ++at;
        }
        ASSERT_LT(at + 1, frames.size()) << "the line on the instruction row, then a later frame";
        const VirtualScreen* shown = &frames[at];
        EXPECT_EQ(shown->At(40, 24).attr, 0x4F) << "white on red";
        EXPECT_EQ(shown->At(13, 24).attr, 0x4F) << "as wide as the window, over the line there";
        // Meanwhile the window still shows the directory it was on, the bar on "locked".
        std::string title;
        for (int col = 15; col < 15 + static_cast<int>(d_.Path().size()) + 6; ++col)
            title += static_cast<char>(shown->At(col, 12).ch);
        EXPECT_EQ(title, d_.Path() + "/*.log");
        EXPECT_EQ(shown->At(15, 14).ch, 'l');
        EXPECT_EQ(shown->At(15, 14).attr, kBar);
        EXPECT_GE(terminal_->bells, 2) << "two beeps";
        // The line goes after 1.5 s, and the row is as it was.
        for (int col = 1; col <= 80; ++col)
            EXPECT_EQ(frames[at + 1].At(col, 24), before_.At(col, 24)) << "col " << col;
        ExpectScreenAsBefore();
        ASSERT_EQ(chmod(d_.Real("locked").c_str(), 0755), 0);
    }
}

TEST_F(PickFileCall, ShowsTheReadingNoticeBeforeItReadsADirectory) {
    Keys({kKeyEsc});
    uint16_t status = 0;
    PickFile(d_.Path() + "/*.log", status);
    bool notice = false;
    for (const VirtualScreen& f : terminal_->frames) {
        std::string row;
        for (int col = 15; col < 28; ++col)
            row += static_cast<char>(f.At(col, 13).ch);
        notice = notice || (row == "Reading files" && (f.At(15, 13).attr & 0x80) != 0);
    }
    EXPECT_TRUE(notice) << "the blinking notice reached the terminal";
}

TEST_F(PickFileCall, ReportsAMissingDirectoryAfterOneKey) {
    Keys({kKeyEsc, kKeyEsc});
    uint16_t status = 0;
    EXPECT_EQ(PickFile("/tmp/podafila-no-such-dir/*.LOG", status), "");
    EXPECT_EQ(status, 3);
    EXPECT_EQ(terminal_->Pending(), 1u) << "exactly one key read";
    EXPECT_TRUE(FrameShows(13, 14, "No files found.... press any key"));
    ExpectScreenAsBefore();
}

TEST_F(PickFileCall, GivesStatusTwoWhenTheScreenCopyDoesNotFit) {
    SetMemoryBudget(ScreenRows * 160 - 1);
    Keys({kKeyEsc});
    uint16_t status = 0;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), "");
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(OutOfMemory);
    EXPECT_EQ(terminal_->Pending(), 1u);
    EXPECT_TRUE(TheScreen().cells == before_.cells);
    EXPECT_TRUE(TheScreen().CursorVisible()) << "nothing touched, not even the cursor";
    EXPECT_EQ(MaxAvail(), ScreenRows * 160 - 1);
}

TEST_F(PickFileCall, GivesStatusTwoWhenTheFirstListingRunsShort) {
    const int64_t budget = ScreenRows * 160 + 64 + 32;
    SetMemoryBudget(budget);
    Keys({kKeyEsc});
    uint16_t status = 0;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(terminal_->Pending(), 1u);
    EXPECT_TRUE(TheScreen().cells == before_.cells);
    EXPECT_EQ(MaxAvail(), budget);
}

TEST_F(PickFileCall, GivesStatus99ForAPendingError) {
    SetIoError(kFileNotFound);
    Keys({kKeyEsc});
    uint16_t status = 0;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), "");
    EXPECT_EQ(status, 99);
    EXPECT_EQ(IoResult(), 0) << "the error was taken";
    ExpectScreenAsBefore();
}

TEST_F(PickFileCall, ReturnsADirectoryWhenDirectoriesArePicked) {
    PickerSettings.PickDirectories = 1;
    Keys({kKeyDown, kKeyEnter});
    uint16_t status = 7;
    EXPECT_EQ(PickFile(d_.Path() + "/*.log", status), d_.Path() + "/sub");
    EXPECT_EQ(status, 0);
}

TEST_F(PickFileCall, LeavesTheScreenAsItIsWithoutRestoreScreen) {
    PickerSettings.RestoreScreen = 0;
    Keys({kKeyEsc});
    uint16_t status = 0;
    PickFile(d_.Path() + "/*.log", status);
    EXPECT_EQ(RowText(13, 15, 16), "..") << "the window stays";
    EXPECT_EQ(TheScreen().cursorCol, 5) << "the cursor comes back all the same";
    EXPECT_TRUE(TheScreen().CursorVisible());
}

} // namespace
