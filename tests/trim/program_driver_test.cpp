#include "trim/program_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/program_exit.h"
#include "platform/screen/screen_toolkit.h"
#include "platform/system/arguments.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/program_variables.h"
#include "trim/trim_operation.h"

namespace {

// The user's screen as the program finds it: a pattern in every cell and a cursor of its own.
void PaintUserScreen() {
    for (int i = 0; i < kScreenCols * ScreenRows; ++i)
        TheScreen().cells[static_cast<size_t>(i)] =
            Cell{static_cast<uint8_t>('a' + i % 26), static_cast<uint8_t>(i % 128)};
    TheScreen().cursorCol = 17;
    TheScreen().cursorRow = 9;
    TheScreen().cursorTop = 6;
    TheScreen().cursorBottom = 7;
}

struct Snapshot {
    VirtualScreen screen;
    explicit Snapshot(const VirtualScreen& s) : screen(s) {}
    bool SameAs(const VirtualScreen& s) const {
        return s.cells == screen.cells && s.cursorCol == screen.cursorCol &&
               s.cursorRow == screen.cursorRow && s.cursorTop == screen.cursorTop &&
               s.cursorBottom == screen.cursorBottom;
    }
};

int RunAndReturnCode() {
    try {
        return RunProgram();
    } catch (const ProgramExit& e) {
        ADD_FAILURE() << "the program ended through an exit with code " << e.code;
        return e.code;
    }
}

const char* const kBannerTitle = "PODAFILA 1994 Versión 1.0 [Morva-2] Compilación: 29/09/94";

} // namespace

TEST(ReadSwitches, SetsTargetAndLimitsAndTellsWhetherATrimCanRun) {
    struct Case {
        std::vector<std::string> args;
        bool both;
        std::string target;
        int32_t lines;
        int64_t bytes = 0;
        bool noHeader = false, dryRun = false;
    };
    const Case cases[] = {
        {{"/a=log.txt", "/l=10"}, true, "LOG.TXT", 10},  // both, in any case
        {{"/L=10", "/A=*.LOG"}, true, "*.LOG", 10},      // any order, a pattern
        {{}, false, "", 0},                              // nothing
        {{"/A=LOG.TXT"}, false, "LOG.TXT", 0},           // no /L=
        {{"/A=LOG.TXT", "/L=0"}, false, "LOG.TXT", 0},   // zero lines
        {{"/A=LOG.TXT", "/L=-5"}, false, "LOG.TXT", 0},  // negative
        {{"/A=LOG.TXT", "/L=abc"}, false, "LOG.TXT", 0}, // not a number
        {{"/A=", "/L=10"}, false, "", 10},               // empty name
        {{"/L=10"}, false, "", 10},                      // no /A=
        // A size is a limit to trim by, alone or beside the lines.
        {{"/A=LOG.TXT", "/T=2k"}, true, "LOG.TXT", 0, 2048},
        {{"/A=LOG.TXT", "/T=1M", "/L=7", "/s", "/p"}, true, "LOG.TXT", 7, 1048576, true, true},
        {{"/A=LOG.TXT", "/T=0"}, false, "LOG.TXT", 0},
        {{"/A=LOG.TXT", "/S", "/P"}, false, "LOG.TXT", 0, 0, true, true},
        {{"/A=LOG.TXT", "/L=5", "/S1", "/SP"}, true, "LOG.TXT", 5}, // whole words only
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        TargetName = "";
        KeepLines = 0;
        KeepBytes = 0;
        EXPECT_EQ(ReadSwitches(), c.both) << Joined(c.args);
        EXPECT_EQ(TargetName, c.target) << Joined(c.args);
        EXPECT_EQ(KeepLines, c.lines) << Joined(c.args);
        EXPECT_EQ(KeepBytes, c.bytes) << Joined(c.args);
        EXPECT_EQ(NoHeader, c.noHeader) << Joined(c.args);
        EXPECT_EQ(DryRun, c.dryRun) << Joined(c.args);
    }
}

TEST(PaintBackground, FillsTheScreenAsTheSwitchesSay) {
    struct Case {
        std::vector<std::string> args;
        bool filled;
        uint8_t ch;
        uint8_t attr;
    };
    const Case cases[] = {
        {{}, true, 219, 15},                             // the defaults
        {{"/CARACTER=176"}, true, 176, 15},              //
        {{"/CARACTER=256"}, true, 219, 15},              // low 8 bits 0: the default
        {{"/CARACTER=300"}, true, 44, 15},               // low 8 bits: the comma
        {{"/CARACTER=-5"}, true, 219, 15},               //
        {{"/CARACTER=abc"}, true, 219, 15},              //
        {{"/FONDO=0"}, true, 219, 15},                   //
        {{"/FONDO=-3"}, true, 219, 15},                  //
        {{"/FONDO=X"}, true, 219, 15},                   //
        {{"/FONDO=30"}, true, 219, 30},                  // yellow on blue
        {{"/FONDO=271"}, true, 219, 15},                 // low 8 bits
        {{"/FONDO=$9F"}, true, 219, 0x9F},               // blinking white on blue
        {{"/CARACTER=177", "/FONDO=78"}, true, 177, 78}, //
        {{"/X", "/CARACTER=176"}, false, 0, 0},          // no fill at all
        {{"/x", "/FONDO=30"}, false, 0, 0},              // lower case counts
        {{"/X1"}, true, 219, 15},                        // only the whole argument counts
        {{"/XX"}, true, 219, 15},                        //
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        PaintUserScreen();
        const Snapshot before(TheScreen());
        PaintBackground();
        const std::pair<int, int> probes[] = {{1, 1}, {80, 25}, {7, 5}, {73, 9}, {40, 10}};
        for (const auto& [col, row] : probes) {
            const Cell& cell = TheScreen().At(col, row);
            const Cell& was = before.screen.At(col, row);
            if (c.filled) {
                EXPECT_EQ(cell.ch, c.ch) << Joined(c.args) << " at " << col << "," << row;
                EXPECT_EQ(cell.attr, c.attr) << Joined(c.args) << " at " << col << "," << row;
            } else {
                EXPECT_EQ(cell, was) << Joined(c.args) << " at " << col << "," << row;
            }
        }
    }
}

TEST(PaintBackground, DrawsTheBannerBoxWithItsThreeLines) {
    StartTestPlatform();
    SetArguments({"/A=LOG.TXT", "/L=10"});
    PaintBackground();
    EXPECT_EQ(RowText(5, 8, 9), "┌─");
    EXPECT_EQ(RowText(9, 71, 72), "─┘");
    EXPECT_EQ(AttrAt(8, 5), MakeAttr(7, 1));
    // The title is centred between the sides, white on blue.
    const std::string title = Cp437(kBannerTitle);
    const int start = 8 + (65 - static_cast<int>(title.size())) / 2;
    EXPECT_EQ(RowText(6, start, start + static_cast<int>(title.size()) - 1),
              std::string(kBannerTitle));
    EXPECT_EQ(AttrAt(start, 6), MakeAttr(15, 1));
    // Two further lines of text, each inside the frame, white and then light grey on blue.
    for (int row = 7; row <= 8; ++row) {
        EXPECT_EQ(RowText(row, 8, 8), "│") << "row " << row;
        EXPECT_EQ(RowText(row, 72, 72), "│") << "row " << row;
        EXPECT_NE(RowText(row, 9, 71), std::string(63, ' ')) << "row " << row;
    }
    bool white = false, grey = false;
    for (int col = 9; col <= 71; ++col) {
        if (CharAt(col, 7) != ' ') white = white || AttrAt(col, 7) == MakeAttr(15, 1);
        if (CharAt(col, 8) != ' ') grey = grey || AttrAt(col, 8) == MakeAttr(7, 1);
    }
    EXPECT_TRUE(white);
    EXPECT_TRUE(grey);
}

TEST(RunProgram, HelpPathEndsAtOnceWithTheUsersScreenAndCursorBack) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{}, 0},                                // no arguments at all
        {{"/A=LOG.TXT"}, 2},                    // no line count: a usage error
        {{"/A=LOG.TXT", "/L=0"}, 2},            //
        {{"/A=LOG.TXT", "/L=-5"}, 2},           //
        {{"/A=LOG.TXT", "/L=abc"}, 2},          //
        {{"/L=10"}, 2},                         // no file
        {{"-h"}, 0},                            // the usual option of a Linux program
        {{"/A=LOG.TXT", "/L=10", "--help"}, 0}, // asked for, the help wins over a trim
        {{"/?"}, 0},                            // the DOS way to ask for it
        {{"/A=LOG.TXT", "-?", "/L=10"}, 0},     //
        {{"/?", "/A=LOG.TXT"}, 0},              // no usage error either
    };
    for (const Case& c : cases) {
        MemoryTerminal& term = StartTestPlatform();
        SetArguments(c.args);
        PaintUserScreen();
        const Snapshot before(TheScreen());
        PickerLoop = true; // left over from nothing: the driver clears it before the first cycle
        term.recordFrames = true;
        EXPECT_EQ(RunAndReturnCode(), c.exitCode) << Joined(c.args);
        EXPECT_FALSE(BothSwitches) << Joined(c.args);
        EXPECT_FALSE(PickerLoop) << Joined(c.args);
        EXPECT_TRUE(before.SameAs(TheScreen())) << Joined(c.args) << "\n" << ScreenDump();
        // The help was on the screen in between, and the user's screen was shown again at the end.
        EXPECT_TRUE(before.SameAs(term.lastPresented)) << Joined(c.args);
        int helpFrames = 0;
        for (const VirtualScreen& f : term.frames) {
            if (before.SameAs(f)) continue;
            ++helpFrames;
            EXPECT_FALSE(f.CursorVisible()) << Joined(c.args); // hidden while the help is shown
        }
        EXPECT_GT(helpFrames, 0) << Joined(c.args);
    }
}

// A usage error trims nothing: the help screen on a terminal, then one line once it is given back;
// without a terminal the line alone.
TEST(RunProgram, AUsageErrorEndsWithCodeTwoAndOneLineOnStandardError) {
    namespace fs = std::filesystem;
    TempDir dir;
    dir.Enter();
    dir.File("a.log", "one\r\ntwo\r\nthree\r\n");
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "without one");
        MemoryTerminal& term = StartTestPlatform({.interactive = terminal});
        SetArguments({"/A=a.log", "/L=1", "--dry-run"});
        term.recordFrames = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunAndReturnCode(), 2);
        const std::string early = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no help text on standard output";
        testing::internal::CaptureStderr();
        try {
            ExitProgram(2);
        } catch (const ProgramExit&) {
        }
        const std::string late = testing::internal::GetCapturedStderr();
        const std::string line = "podafila: argumento desconocido «--dry-run»\n";
        EXPECT_EQ(early + late, line);
        EXPECT_EQ(late.empty(), !terminal) << "on a terminal, only once it is given back";
        bool helpShown = false;
        for (const VirtualScreen& f : term.frames) {
            TheScreen() = f;
            helpShown =
                helpShown || ScreenDump().find("Parámetros disponibles") != std::string::npos;
        }
        EXPECT_EQ(helpShown, terminal);
        EXPECT_EQ(dir.Read("a.log"), "one\r\ntwo\r\nthree\r\n");
    }
}

// Without a terminal the help is its text on standard output, and nothing else happens: a trim
// asked for beside it is not made.
TEST(RunProgram, HelpPathWithoutATerminalWritesTheHelpTextAndEndsWithCodeZero) {
    TempDir dir;
    dir.Enter();
    dir.File("a.log", "one\r\ntwo\r\nthree\r\n");
    const std::vector<std::string> cases[] = {
        {},
        {"/?"},
        {"/A=a.log", "/L=1", "-?"},
        {"/?", "/A=a.log", "/L=1", "--dry-run"},
    };
    for (const std::vector<std::string>& args : cases) {
        StartTestPlatform({.interactive = false});
        SetArguments(args);
        PaintUserScreen();
        const Snapshot before(TheScreen());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = RunAndReturnCode();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0) << Joined(args);
        EXPECT_NE(out.find("Parámetros disponibles"), std::string::npos) << Joined(args) << out;
        EXPECT_EQ(err, "") << Joined(args);
        EXPECT_TRUE(before.SameAs(TheScreen())) << Joined(args);
        EXPECT_EQ(dir.Read("a.log"), "one\r\ntwo\r\nthree\r\n") << Joined(args);
    }
}

TEST(VersionOption, IsFoundAmongTheArgumentsAndPrintsOneLine) {
    struct Case {
        std::vector<std::string> args;
        bool asked;
    };
    const Case cases[] = {
        {{"--version"}, true},
        {{"-V"}, true},
        {{"/A=app.log", "/L=5", "--version"}, true},
        {{"-v"}, false},           // not an option of this program
        {{"/A=--version"}, false}, // a name, not the option
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionAsked(c.args), c.asked) << Joined(c.args);

    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintVersion(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "podafila 1.0 (PODAFILA 1994 Versión 1.0 [Morva-2])\n");
}

TEST(RunProgram, TrimsANamedFileInOneCycleAndGivesTheScreenBack) {
    namespace fs = std::filesystem;
    char dirTemplate[] = "/tmp/podafila-driver-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const fs::path dir = dirTemplate;
    const fs::path log = dir / "app.log";
    WriteBytes(log, "one\r\ntwo\r\nthree\r\nfour\r\n");
    StartTestPlatform();
    SetArguments({"/A=" + log.string(), "/L=2", "/X"});
    PaintUserScreen();
    const Snapshot before(TheScreen());
    EXPECT_EQ(RunAndReturnCode(), 0);
    EXPECT_TRUE(BothSwitches);
    EXPECT_FALSE(PickerLoop);
    EXPECT_TRUE(before.SameAs(TheScreen()));

    const std::string result = ReadBytes(log);
    // A header of three lines, then the last two lines.
    ASSERT_GE(result.size(), std::string("three\r\nfour\r\n").size());
    EXPECT_EQ(result.substr(result.size() - 13), "three\r\nfour\r\n") << result;
    EXPECT_EQ(result.find("two\r\n"), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(dir / "PODAFILA.TMP"));
    fs::remove_all(dir);
}

TEST(RunProgram, APickerCycleThatChoseAFileIsFollowedByAnotherUntilEsc) {
    namespace fs = std::filesystem;
    char dirTemplate[] = "/tmp/podafila-loop-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const fs::path dir = dirTemplate;
    WriteBytes(dir / "a.log", "one\r\ntwo\r\nthree\r\nfour\r\n");
    MemoryTerminal& term = StartTestPlatform();
    SetArguments({"/A=" + (dir / "*.LOG").string(), "/L=2"});
    PaintUserScreen();
    const Snapshot before(TheScreen());
    // Keys far apart, so that every pause on the way has ended before the next one comes: in the
    // first picker Down to a.log (".." comes first) and Enter, Enter on the line count (2 from
    // /L=), then Esc in the picker of the second cycle.
    const int64_t kApart = 100000;
    term.PushExtended(80, 1 * kApart);
    term.PushKey(13, 2 * kApart);
    term.PushKey(13, 3 * kApart);
    term.PushKey(27, 4 * kApart);
    EXPECT_EQ(RunAndReturnCode(), 0);
    EXPECT_FALSE(PickerLoop);
    EXPECT_EQ(term.Pending(), 0u);
    EXPECT_EQ(term.exhaustedReads, 0) << "the second picker must have taken the Esc";
    EXPECT_TRUE(before.SameAs(TheScreen()));

    const std::string result = ReadBytes(dir / "a.log");
    ASSERT_GE(result.size(), 13u);
    EXPECT_EQ(result.substr(result.size() - 13), "three\r\nfour\r\n") << result;
    EXPECT_EQ(result.find("two\r\n"), std::string::npos) << result;
    fs::remove_all(dir);
}

// A round of the picker that ended in an error box makes the whole run a failure, although the
// rounds go on and the last one ends with Esc.
TEST(RunProgram, APickerRoundWithAnErrorBoxEndsTheRunWithCodeOne) {
    namespace fs = std::filesystem;
    char dirTemplate[] = "/tmp/podafila-loop-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const fs::path dir = dirTemplate;
    // The temporary file's own name is never trimmed: its round shows the create error.
    WriteBytes(dir / "PODAFILA.TMP", "one\r\ntwo\r\nthree\r\n");
    MemoryTerminal& term = StartTestPlatform();
    SetArguments({"/A=" + (dir / "*.TMP").string(), "/L=2"});
    const int64_t kApart = 100000;
    term.PushExtended(80, 1 * kApart);
    term.PushKey(13, 2 * kApart);
    term.PushKey(13, 3 * kApart);
    term.PushKey(27, 10 * kApart);
    EXPECT_EQ(RunAndReturnCode(), 1);
    EXPECT_EQ(term.Pending(), 0u) << "the rounds went on to the Esc";
    EXPECT_EQ(ReadBytes(dir / "PODAFILA.TMP"), "one\r\ntwo\r\nthree\r\n");
    fs::remove_all(dir);
}

// In the picker the prompt's number is the line limit, 0 included, and a size from the command line
// applies beside it: the fewer lines of the two are kept.
TEST(RunProgram, InThePickerASizeAppliesBesideTheNumberTyped) {
    struct Case {
        const char* typed;
        int fromLine; // the first line kept (21: none)
    };
    const Case cases[] = {
        {"3", 18},   // fewer than the 50 bytes let
        {"100", 16}, // more: the five lines of ten bytes that fit
        {"", 21},    // an empty field is 0 lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        TempDir dir;
        std::string text;
        for (int i = 11; i <= 30; ++i)
            text += "linea " + std::to_string(i) + "\r\n";
        dir.File("a.log", text);
        MemoryTerminal& term = StartTestPlatform();
        SetArguments({"/A=" + dir.Real("*.LOG"), "/T=50"});
        // Down to a.log (".." comes first) and Enter, the count and Enter, then Esc in the next
        // round's picker.
        const int64_t kApart = 100000;
        int64_t at = kApart;
        term.PushExtended(80, at);
        term.PushKey(13, at += kApart);
        for (const char* d = c.typed; *d; ++d)
            term.PushKey(static_cast<uint8_t>(*d), at += kApart);
        term.PushKey(13, at += kApart);
        term.PushKey(27, at += 10 * kApart);
        EXPECT_EQ(RunAndReturnCode(), 0);
        EXPECT_EQ(term.Pending(), 0u);
        std::string kept;
        for (int i = c.fromLine + 10; i <= 30; ++i)
            kept += "linea " + std::to_string(i) + "\r\n";
        const std::string result = dir.Read("a.log");
        const size_t body = result.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << result;
        EXPECT_EQ(result.substr(body + 4), kept);
    }
}

// A dry run in the picker shows the counts and that nothing changed, and the picker comes back as
// after a trim.
TEST(RunProgram, ADryRunInThePickerChangesNothingAndThePickerGoesOn) {
    TempDir dir;
    const std::string text = "uno\r\ndos\r\ntres\r\ncuatro\r\n";
    dir.File("a.log", text);
    MemoryTerminal& term = StartTestPlatform();
    SetArguments({"/A=" + dir.Real("*.LOG"), "/L=2", "/P"});
    term.recordFrames = true;
    const int64_t kApart = 100000;
    term.PushExtended(80, 1 * kApart);
    term.PushKey(13, 2 * kApart);
    term.PushKey(13, 3 * kApart);
    term.PushKey(27, 13 * kApart);
    EXPECT_EQ(RunAndReturnCode(), 0);
    EXPECT_EQ(term.Pending(), 0u);
    EXPECT_EQ(term.exhaustedReads, 0) << "the second picker must have taken the Esc";
    EXPECT_EQ(dir.Read("a.log"), text);
    bool told = false;
    for (const VirtualScreen& f : term.frames) {
        TheScreen() = f;
        told = told || ScreenDump().find("Prueba terminada: no se modificó el archivo") !=
                           std::string::npos;
    }
    EXPECT_TRUE(told);
}
