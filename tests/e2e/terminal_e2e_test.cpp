// The program on terminals that are not the PC's screen (tmux): a mouse button whose release comes
// behind a key or never, Ctrl-Z where nobody can resume a stopped job, terminals of other sizes and
// a locale without UTF-8.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"
#include "tests/support/test_files.h"

namespace {

const std::string kPickLine = "Seleccione el archivo que desea procesar";
// The left button pressed and released at column 40, row 13 (SGR reports).
const std::string kLeftDown = "1b 5b 3c 30 3b 34 30 3b 31 33 4d";
const std::string kLeftUp = "1b 5b 3c 30 3b 34 30 3b 31 33 6d";

TEST(StuckMouseButton, EscTypedBeforeTheReleaseStillLeavesThePicker) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=*.log /L=5");
    ASSERT_TRUE(s.Shows("app.log"));
    // The bar stands on "..": the click opens the parent directory, then Esc leaves.
    s.SendHex(kLeftDown + " 1b " + kLeftUp);
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    EXPECT_EQ(ReadFileBytes(dir + "/app.log"), NumberedLines(20));
}

TEST(StuckMouseButton, CtrlCStopsThePromptWhileTheButtonStaysDown) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=*.log /L=5");
    ASSERT_TRUE(s.Shows("app.log"));
    s.SendKeys("Down Enter");
    ASSERT_TRUE(s.Shows("app.log» [5"));
    // Pressed, a digit typed, and the release never comes: the digit still reaches the field.
    s.SendHex(kLeftDown + " 37");
    ASSERT_TRUE(s.Shows("app.log» [57"));
    s.SendKeys("C-c");
    ASSERT_TRUE(s.ExitsWith(255));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    EXPECT_EQ(ReadFileBytes(dir + "/app.log"), NumberedLines(20));
}

// ---- The restore cut short ---------------------------------------------------------------------

// The place of the restoring TCSETSW among the run's ioctl calls, read from a trace of a first run.
int RestoringIoctl(const std::string& trace) {
    int n = 0;
    size_t at = 0;
    while ((at = trace.find("ioctl(", at)) != std::string::npos) {
        ++n;
        const size_t end = trace.find('\n', at);
        if (trace.substr(at, end - at).find("TCSETSW") != std::string::npos) return n;
        at = end;
    }
    return -1;
}

TEST(InterruptedRestore, GivesTheTerminalItsModesBackWhenASignalCutsTheCallShort) {
    SKIP_WITHOUT_TMUX();
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot inject failures here";
    const std::string dir = MakeTempDir();
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    const std::string trim = " \"$PODAFILA\" /A=app.log /L=5";
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    s.RunShell(kUntraced + "strace -o " + dir + "/trace -e trace=ioctl" + trim);
    ASSERT_TRUE(s.ExitsWith(0, 20000));
    const int restoring = RestoringIoctl(ReadFileBytes(dir + "/trace"));
    ASSERT_GT(restoring, 0) << ReadFileBytes(dir + "/trace");

    // The same run, its restore interrupted as a Ctrl-C during the drain would; stty then tells
    // the modes the shell got back.
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    s.RunShell(kUntraced + "strace -o /dev/null -e trace=ioctl -e inject=ioctl:error=EINTR:when=" +
               std::to_string(restoring) + trim +
               "; stty -a | tr ' ' '\\n' | grep -x -e icanon -e " +
               "-icanon -e echo -e -echo | tr '\\n' ' '; echo modes");
    ASSERT_TRUE(s.Shows("modes", 20000));
    EXPECT_TRUE(s.Shows("icanon echo modes")) << "the user's modes, not the program's raw ones";
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

// ---- Ctrl-Z ------------------------------------------------------------------------------------

// Two logs in a temporary directory, and the picker open on them.
void OpenPicker(TmuxSession& s, const std::string& shellLine) {
    WriteFileBytes(s.WorkDir() + "/app.log", NumberedLines(20));
    WriteFileBytes(s.WorkDir() + "/other.log", NumberedLines(8));
    s.RunShell(shellLine);
}

const std::string kWideRow = " ..            app.log       other.log";

TEST(CtrlZ, GoesOnWhereNoShellCouldResumeTheProgram) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    if (geteuid() != 0) GTEST_SKIP() << "taking the pane's terminal for a new session needs root";
    // A session of its own on the pane's terminal, as under ssh -t: its process group is orphaned
    // and its parent never resumes a stopped child. (Run as the pane's own command it would not
    // show the fault: tmux resumes a pane command that stops.)
    // The pane's shell loses its terminal to that session, so the exit code is printed here.
    OpenPicker(s, "setsid -c -w \"$PODAFILA\" '/A=*.log' /L=5; echo \"ended with $?\"");
    ASSERT_TRUE(s.Shows("other.log"));
    s.SendKeys("C-z");
    // Still answering: Space switches the layout; the banner comes from the screen drawn again.
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows(kWideRow));
    EXPECT_TRUE(s.Shows("PODAFILA 1994 Versión 1.0"));
    EXPECT_EQ(s.Display("#{alternate_on}"), "1") << s.Diagnostics();
    s.SendKeys("Escape");
    ASSERT_TRUE(s.Shows("ended with 0"));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

TEST(CtrlZ, StopsUnderAShellWithJobControlAndComesBackWhole) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    OpenPicker(s, "exec \"$PODAFILA\" '/A=*.log' /L=5");
    ASSERT_TRUE(s.Shows("other.log"));
    s.SendKeys("C-z");
    ASSERT_TRUE(s.WaitUntil([&](const std::string&) { return s.Display(kPaneState) == "0 1 0"; }))
        << "the terminal is given back for the stop\n"
        << s.Diagnostics();
    s.SendLiteral("fg");
    s.SendKeys("Enter");
    ASSERT_TRUE(s.Shows("Seleccione el archivo que desea procesar"));
    EXPECT_TRUE(s.Shows("PODAFILA 1994 Versión 1.0"));
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows(kWideRow));
    s.SendKeys("Escape");
    ASSERT_TRUE(s.WaitUntil([&](const std::string&) { return s.Display(kPaneState) == "0 1 0"; }))
        << s.Diagnostics();
}

// ---- Terminal sizes ----------------------------------------------------------------------------

// The pane's glyphs, row by row and cell by cell, width cells a row.
using Glyphs = std::vector<std::vector<std::string>>;
Glyphs GlyphsOf(TmuxSession& s, int width) {
    Glyphs rows;
    for (const std::vector<PaneCell>& cells : ParseColoredScreen(s.ScreenWithColors(), width)) {
        rows.emplace_back();
        for (const PaneCell& cell : cells)
            rows.back().push_back(cell.glyph);
    }
    return rows;
}

// The pane (width x height) shows the 80x25 screen at the offsets, blank all around it; with
// `screen` given, exactly that screen.
bool ShowsScreenAt(TmuxSession& s, int width, int height, int colOffset, int rowOffset,
                   const Glyphs* screen) {
    const Glyphs rows = GlyphsOf(s, width);
    if (static_cast<int>(rows.size()) != height) return false;
    bool drawn = false;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const std::string& glyph = rows[r][c];
            const bool inside =
                r >= rowOffset && r < rowOffset + 25 && c >= colOffset && c < colOffset + 80;
            if (!inside && glyph != " ") return false;
            if (inside && screen && glyph != (*screen)[r - rowOffset][c - colOffset]) return false;
            drawn = drawn || (inside && glyph != " ");
        }
    }
    return drawn;
}

TEST(TerminalSize, CentresTheScreenOrReplacesItByANoticeAndComesBackWhole) {
    SKIP_WITHOUT_TMUX();
    struct Case {
        const char* what;
        const char* marker; // on the screen once the run is under way
        bool trim;          // a slowed trim that goes on by itself; else a key wait that Esc ends
        const char* switches;
    };
    const Case cases[] = {
        {"the help screen", "Parámetros disponibles", false, ""},
        {"the picker", "Seleccione el archivo que desea procesar", false, "'/A=*.log' /L=5"},
        {"a trim", "Contando", true, "/A=app.log /L=10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trim && !StraceWorks()) continue;
        const std::string dir = MakeTempDir();
        // About 4 MB: sixteen slowed blocks to count, time enough for three sizes.
        const std::string log = NumberedLines(300000);
        ASSERT_TRUE(WriteFileBytes(dir + "/app.log", log));
        TmuxSession s(dir);
        ASSERT_TRUE(s.Started()) << s.Diagnostics();
        if (c.trim) {
            s.RunShell(kUntraced + "strace -f -o /dev/null -P " + dir +
                       "/app.log -e trace=read,pread64 -e inject=read,pread64:delay_exit=300000 "
                       "\"$PODAFILA\" " +
                       c.switches);
        } else {
            s.Run(c.switches);
        }
        ASSERT_TRUE(s.Shows(c.marker));
        const Glyphs atStart = GlyphsOf(s, 80);

        s.Resize(60, 20);
        ASSERT_TRUE(s.WaitUntil([](const std::string& screen) {
            return screen.find("PODAFILA necesita 80x24 como mínimo (ahora 60x20)") !=
                       std::string::npos &&
                   screen.find("PODAFILA 1994") == std::string::npos;
        })) << s.Diagnostics();
        EXPECT_EQ(s.Row(10), "     PODAFILA necesita 80x24 como mínimo (ahora 60x20)")
            << s.Diagnostics();
        // Keys typed meanwhile are dropped, but for Esc: Space leaves the help screen and
        // switches the picker's layout on the screen, and does nothing while nobody sees it.
        if (!c.trim) s.SendKeys("Space");

        s.Resize(200, 60);
        ASSERT_TRUE(s.WaitUntil([&](const std::string&) {
            return ShowsScreenAt(s, 200, 60, 60, 17, c.trim ? nullptr : &atStart);
        })) << s.Diagnostics();

        s.Resize(80, 25);
        ASSERT_TRUE(s.WaitUntil([&](const std::string&) {
            return ShowsScreenAt(s, 80, 25, 0, 0, c.trim ? nullptr : &atStart);
        })) << s.Diagnostics();

        if (c.trim) {
            ASSERT_TRUE(s.Shows("Proceso terminado satisfactoriamente", 30000));
        } else {
            s.SendKeys("Escape");
        }
        ASSERT_TRUE(s.WaitUntil(
            [&](const std::string&) { return s.Display(kPaneState) == kPaneRestored; }, 15000))
            << s.Diagnostics();
        if (c.trim) {
            const std::string kept = ReadFileBytes(dir + "/app.log");
            EXPECT_NE(kept.find("\nlinea 299991\r\n"), std::string::npos);
            EXPECT_EQ(kept.find("\nlinea 299990\r\n"), std::string::npos);
        } else {
            EXPECT_TRUE(SameBytes(ReadFileBytes(dir + "/app.log"), log));
        }
    }
}

} // namespace
