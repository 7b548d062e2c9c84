// The wildcard branch of a trim: the picker over the banner with its instruction lines, the
// line-count prompt for the file chosen, and how each picker status ends the rounds.
#include "trim/picker_cycle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "picker/pick_file.h"
#include "platform/files/target_file.h"
#include "platform/process/memory_budget.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/screen/window_kit.h"
#include "platform/system/cp437.h"
#include "platform/terminal/virtual_screen.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

namespace fs = std::filesystem;

const char kPickLine[] = "        Seleccione el archivo que desea procesar       ";
const char kKeysLine[] = " [Espaciadora] Apaisado [Enter] Confirmar [Esc] Salir  ";

class PickerCycle : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.File("a.log", "1\r\n2\r\n");
        Start(true);
    }

    void Start(bool interactive) {
        terminal_ = &StartTestPlatform({.interactive = interactive, .colors = 16, .mouse = false});
        StartPicker();
        PutText(1, 1, 0x1F, "banner");
        HideCursor();
        before_ = TheScreen();
    }

    // Keys one after another on the virtual clock, each read showing a frame first.
    void Keys(const std::vector<InputEvent>& keys) {
        int64_t at = 100;
        for (const InputEvent& k : keys) {
            terminal_->Push(k, at);
            at += 100;
        }
        terminal_->recordFrames = true;
    }
    static InputEvent Key(uint8_t ch) { return InputEvent{.kind = InputKind::Key, .ch = ch}; }
    static InputEvent Down() { return InputEvent{.kind = InputKind::Key, .ch = 0, .scan = 80}; }

    bool FrameShows(int row, int col, const std::string& cp437) const {
        for (const VirtualScreen& f : terminal_->frames) {
            std::string got;
            for (size_t i = 0; i < cp437.size() && col + static_cast<int>(i) <= 80; ++i) {
                got += static_cast<char>(f.At(col + static_cast<int>(i), row).ch);
            }
            if (got == cp437) return true;
        }
        return false;
    }

    // The lines the prompt offers, as the trim hands them on.
    const int32_t offered_ = 5;
    TempDir tmp_{{.tag = "podafila-cycle"}};
    const std::string dir_ = tmp_.Path();
    MemoryTerminal* terminal_ = nullptr;
    VirtualScreen before_;
};

TEST_F(PickerCycle, ChoosesAFileAndAsksForItsLineCount) {
    // A relative pattern gives a name short enough to be shown whole in the prompt.
    tmp_.Enter();
    Keys({Down(), Key(13), Key('0'), Key(13)});
    const PickerChoice choice = ChooseFromPattern("./*.LOG", offered_);
    EXPECT_EQ(choice.status, 0);
    EXPECT_EQ(choice.name, "./a.log");
    EXPECT_EQ(choice.keepLines, 50) << "the digit typed behind the 5 offered";

    // while the picker ran: the two instruction lines, white on red, around the window
    EXPECT_TRUE(FrameShows(11, 13, kPickLine));
    EXPECT_TRUE(FrameShows(24, 13, kKeysLine));
    bool red = false;
    for (const VirtualScreen& f : terminal_->frames)
        red |= f.At(13, 11).attr == 0x4F;
    EXPECT_TRUE(red);
    // the prompt in its box, the instruction lines gone
    const std::string prompt = Cp437("Cantidad de líneas para «./a.log» [5");
    bool promptShown = false;
    for (const VirtualScreen& f : terminal_->frames) {
        std::string row15;
        for (int c = 8; c < 8 + static_cast<int>(prompt.size()); ++c)
            row15 += static_cast<char>(f.At(c, 15).ch);
        if (row15 == prompt) {
            promptShown = true;
            EXPECT_EQ(f.At(6, 13).ch, 218) << "the box's corner";
            EXPECT_EQ(f.At(13, 11).ch, ' ') << "the instruction line was taken down";
            EXPECT_TRUE(f.CursorVisible());
        }
    }
    EXPECT_TRUE(promptShown);

    // afterwards the banner alone, the cursor hidden again, slot 2 gone
    EXPECT_TRUE(TheScreen().cells == before_.cells) << ScreenDump();
    EXPECT_FALSE(TheScreen().CursorVisible());
    PutText(1, 2, 7, "changed");
    RestoreScreenSlot(2);
    EXPECT_EQ(RowText(2, 1, 7), "changed") << "the slot was disposed";
}

// However long the chosen path, the prompt and its whole field stay inside the box (columns 6-74)
// on the prompt's row; the name shows its start and its end, and the name carried on is whole.
TEST_F(PickerCycle, KeepsTheLineCountFieldInsideItsBoxForAnyPath) {
    struct Case {
        std::string dir; // inside the test's directory, entered
        std::string name;
        bool whole; // shown as it is
    };
    const Case cases[] = {
        {"s", "a.log", true},
        {"t", std::string(21, 'n') + ".log", true},  // 27 characters with "t/": the room there is
        {"u", std::string(22, 'n') + ".log", false}, // one more: shortened
        {"a-directory-with-a-long-name/and-another-one-below-it",
         "nginx-access-2026-12-22-with-a-long-tail.log", false},
    };
    for (const Case& c : cases) {
        const std::string path = c.dir + "/" + c.name;
        SCOPED_TRACE(path);
        Start(true);
        tmp_.Enter();
        tmp_.Dir(c.dir);
        tmp_.File(path, "1\r\n");
        Keys({Down(), Key(13), Key(13)});
        // a full field
        const PickerChoice choice = ChooseFromPattern(c.dir + "/*.log", 123456789);
        ASSERT_EQ(choice.status, 0);
        EXPECT_EQ(choice.name, path) << "the name carried on is never cut";
        EXPECT_EQ(choice.keepLines, 123456789);

        const VirtualScreen* shown = nullptr;
        for (const VirtualScreen& f : terminal_->frames)
            if (f.CursorVisible()) shown = &f;
        ASSERT_NE(shown, nullptr);
        std::string row;
        for (int col = 1; col <= 80; ++col)
            row += static_cast<char>(shown->At(col, 15).ch);
        const std::string before = Cp437("Cantidad de líneas para «");
        ASSERT_EQ(row.substr(7, before.size()), before) << Utf8FromCp437(row);
        const size_t close = row.find(Cp437("» [123456789]"));
        ASSERT_NE(close, std::string::npos) << "the whole field on the row: " << Utf8FromCp437(row);
        EXPECT_LE(close + 13, 72u) << "\"]\" one blank before the frame: " << Utf8FromCp437(row);
        EXPECT_EQ(shown->At(74, 15).ch, 179) << "the frame is intact";
        for (int col = 7; col <= 73; ++col)
            EXPECT_EQ(shown->At(col, 16).ch, ' ') << "nothing ran on to the next row, col " << col;
        const std::string name = row.substr(7 + before.size(), close - 7 - before.size());
        if (c.whole) {
            EXPECT_EQ(name, path);
        } else {
            EXPECT_NE(name.find('~'), std::string::npos) << name;
            EXPECT_EQ(name.substr(0, 5), path.substr(0, 5)) << name;
            EXPECT_EQ(name.substr(name.size() - 8), path.substr(path.size() - 8)) << name;
        }
    }
}

// The picker lists the directory the trim opens, through the same walk: every part of the chosen
// name in its real spelling in the listing's title, in the name carried on and in the prompt, and a
// ".." after a link the real parent, where the trim then finds the file.
TEST_F(PickerCycle, ListsWhatTheTrimOpensAndSpellsItsNameOneWay) {
    struct Case {
        std::string pattern;
        int downs; // from the first entry to the file
        std::string chosen;
        std::string real;   // inside the test's directory
        std::string absent; // a name the listing must not show
    };
    const Case cases[] = {
        {"SUB1/*.LOG", 1, "sub1/in.log", "sub1/in.log", ""},
        // "l/.." is "a", not the directory that holds the link
        {"l/../*.log", 2, "l/../y.log", "a/y.log", "x.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Start(true);
        tmp_.Enter();
        tmp_.Dir("sub1");
        tmp_.File("sub1/in.log", "1\n");
        tmp_.Dir("a/b");
        tmp_.File("a/y.log", "1\n");
        tmp_.File("x.log", "1\n");
        fs::remove(tmp_.Real("l"));
        ASSERT_EQ(symlink("a/b", tmp_.Real("l").c_str()), 0);
        std::vector<InputEvent> keys(static_cast<size_t>(c.downs), Down());
        keys.push_back(Key(13));
        keys.push_back(Key(13));
        Keys(keys);
        const PickerChoice choice = ChooseFromPattern(c.pattern, offered_);
        ASSERT_EQ(choice.status, 0);
        EXPECT_EQ(choice.name, c.chosen);
        EXPECT_TRUE(FrameShows(15, 8, Cp437("Cantidad de líneas para «" + c.chosen + "» [5")));
        const std::string dir = c.chosen.substr(0, c.chosen.rfind('/') + 1);
        bool titled = false, absent = true;
        for (const VirtualScreen& f : terminal_->frames) {
            std::string screen;
            for (int row = 1; row <= 25; ++row)
                for (int col = 1; col <= 80; ++col)
                    screen += static_cast<char>(f.At(col, row).ch);
            titled |=
                screen.find(dir + c.pattern.substr(c.pattern.rfind('/') + 1)) != std::string::npos;
            if (!c.absent.empty()) absent &= screen.find(c.absent) == std::string::npos;
        }
        EXPECT_TRUE(titled) << "the title names the directory as the prompt does";
        EXPECT_TRUE(absent) << c.absent << " is in the directory that holds the link";
        TargetFile t;
        ASSERT_EQ(OpenTarget(choice.name, t), TargetStatus::Found);
        EXPECT_EQ(t.realPath, tmp_.Real(c.real));
        EXPECT_EQ(t.shown, c.chosen);
    }
}

TEST_F(PickerCycle, GivesBackTheScreenAsItWasForEveryStatusButAChoice) {
    struct Case {
        const char* what;
        std::string pattern; // relative to the test's directory
        int64_t budget;
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {"Esc", "/*.LOG", kDefaultMemoryBudget, 1},
        // room for slot 2 but not for the picker's own copy of the screen
        {"out of memory", "/*.LOG", 2 * 4000 - 1, 2},
        {"nothing to list", "/missing/*.LOG", kDefaultMemoryBudget, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(true);
        SetMemoryBudget(c.budget);
        Keys({Key(27)});
        const PickerChoice choice = ChooseFromPattern(dir_ + c.pattern, offered_);
        EXPECT_EQ(choice.status, c.status);
        EXPECT_EQ(choice.keepLines, 5) << "no prompt";
        EXPECT_TRUE(TheScreen().cells == before_.cells) << ScreenDump();
    }
}

TEST(HasWildcard, FindsAsteriskAndQuestionMarkAnywhere) {
    EXPECT_TRUE(HasWildcard("*.LOG"));
    EXPECT_TRUE(HasWildcard("/var/log/APP?.LOG"));
    EXPECT_TRUE(HasWildcard("/var/lo*g/APP.LOG"));
    EXPECT_FALSE(HasWildcard("/var/log/APP.LOG"));
    EXPECT_FALSE(HasWildcard(""));
}

} // namespace
