// The whole program on a real terminal (tmux) and with no terminal: the background and banner, the
// terminal given back on every way out, and the exit codes.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"

namespace {

const std::string kBanner = "PODAFILA 1994 Versión 1.0 [Morva-2] Compilación: 29/09/94";

// Three lines are far fewer than 1000: the refusal box stays up for five seconds, time enough to
// look at the background and the banner behind it.
TmuxSession& StartRefusedRun(TmuxSession& s, const std::string& extraSwitches) {
    WriteFileBytes(s.WorkDir() + "/short.log", NumberedLines(3));
    s.Run("/A=short.log /L=1000 " + extraSwitches);
    return s;
}

// The colour reading that every colour check of the pane relies on.
TEST(PaneColours, CaptureSequencesGiveEachCellItsColours) {
    struct Case {
        const char* capture;
        int row, col; // 1-based cell to look at
        const char* glyph;
        int fg, bg;
        bool blink;
        const char* what;
    };
    const Case cases[] = {
        {"\x1b[93m\x1b[44m,,\n", 1, 2, ",", 11, 4, false, "bright foreground, separate sequences"},
        {"\x1b[93;44m,,\n,,\n", 2, 1, ",", 11, 4, false, "colours carry into the next row"},
        {"\x1b[31mab\x1b[0mc\n", 1, 3, "c", -1, -1, false, "a reset gives the defaults back"},
        {"\x1b[38;5;12;48;5;1mx\n", 1, 1, "x", 12, 1, false, "256-colour form"},
        {"\x1b[5;97;40mB\n", 1, 1, "B", 15, 0, true, "blink"},
        {"ñ┌█x\n", 1, 3, "█", -1, -1, false, "a UTF-8 glyph is one cell"},
        {"\x1b[44mab\n", 1, 5, " ", -1, -1, false, "cells past the capture are default blanks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = ParseColoredScreen(c.capture);
        ASSERT_GE(static_cast<int>(rows.size()), c.row);
        ASSERT_EQ(rows[c.row - 1].size(), 80u);
        const PaneCell& cell = rows[c.row - 1][c.col - 1];
        EXPECT_EQ(cell.glyph, c.glyph);
        EXPECT_EQ(cell.fg, c.fg);
        EXPECT_EQ(cell.bg, c.bg);
        EXPECT_EQ(cell.blink, c.blink);
    }
}

TEST(Background, FillsTheScreenWithTheChosenCharacterAndColourUnderTheBanner) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    StartRefusedRun(s, "/FONDO=30 /CARACTER=300");
    ASSERT_TRUE(s.Shows(kBanner));
    EXPECT_EQ(s.Display("#{alternate_on}"), "1") << s.Diagnostics();

    // Rows 1-4 lie above the banner box and every box the run opens: all commas, yellow on blue.
    for (int row = 1; row <= 4; ++row) {
        const std::vector<PaneCell> cells = s.Cells(row);
        for (int col = 1; col <= 80; ++col) {
            const PaneCell& cell = cells[col - 1];
            ASSERT_EQ(cell.glyph, ",") << "row " << row << " col " << col << "\n"
                                       << s.Diagnostics();
            ASSERT_EQ(cell.fg, AnsiFromDos(14)) << "row " << row << " col " << col << "\n"
                                                << s.Diagnostics();
            ASSERT_EQ(cell.bg, AnsiFromDos(1)) << "row " << row << " col " << col << "\n"
                                               << s.Diagnostics();
        }
    }
    // The banner's title: white on blue, centred between the box's columns 8 and 72.
    const std::string row6 = s.Row(6);
    EXPECT_NE(row6.find(kBanner), std::string::npos) << s.Diagnostics();
    const std::vector<PaneCell> banner = s.Cells(6);
    const int firstCol = 8 + (65 - 57) / 2; // 57 characters in 65 columns
    EXPECT_EQ(banner[firstCol - 1].glyph, "P") << s.Diagnostics();
    EXPECT_EQ(banner[firstCol - 1].fg, AnsiFromDos(15)) << s.Diagnostics();
    EXPECT_EQ(banner[firstCol - 1].bg, AnsiFromDos(1)) << s.Diagnostics();
    // The frame's top-left corner sits at column 8 of row 5, light grey on blue.
    const std::vector<PaneCell> top = s.Cells(5);
    EXPECT_EQ(top[7].glyph, "┌") << s.Diagnostics();
    EXPECT_EQ(top[6].glyph, ",") << s.Diagnostics();

    s.SendKeys("Space"); // ends the refusal's pause early
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

TEST(Background, DefaultsToWhiteFullBlocks) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    StartRefusedRun(s, "");
    ASSERT_TRUE(s.Shows(kBanner));
    const std::vector<PaneCell> cells = s.Cells(1);
    for (int col = 1; col <= 80; ++col) {
        ASSERT_EQ(cells[col - 1].glyph, "█") << "col " << col << "\n" << s.Diagnostics();
        ASSERT_EQ(cells[col - 1].fg, AnsiFromDos(15)) << "col " << col << "\n" << s.Diagnostics();
    }
    s.SendKeys("Space");
    ASSERT_TRUE(s.ExitsWith(0));
}

TEST(TerminalRestore, ANormalEndAfterATrimGivesThePaneBack) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    TmuxSession s(dir);
    WriteFileBytes(dir + "/big.log", NumberedLines(50));
    s.Run("/A=big.log /L=10");
    ASSERT_TRUE(s.Shows(kBanner));
    ASSERT_TRUE(s.ExitsWith(0, 15000));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    // The pane's own screen is back: the shell's prompt, none of the program's cells.
    EXPECT_EQ(s.Screen().find("PODAFILA 1994"), std::string::npos) << s.Diagnostics();
    const std::string trimmed = ReadFileBytes(dir + "/big.log");
    EXPECT_NE(trimmed.find("linea 41\r\n"), std::string::npos) << trimmed;
    EXPECT_EQ(trimmed.find("linea 40\r\n"), std::string::npos) << trimmed;
}

TEST(TerminalRestore, EverySignalGivesThePaneBackWithItsExitCode) {
    SKIP_WITHOUT_TMUX();
    struct Case {
        int signal;
        int exitCode;
        const char* what;
    };
    const Case cases[] = {
        {SIGTERM, 255, "SIGTERM acts like Ctrl-Break"},
        {SIGHUP, 255, "SIGHUP acts like Ctrl-Break"},
        {SIGINT, 255, "SIGINT acts like Ctrl-Break"},
        {SIGSEGV, 128 + SIGSEGV, "a crash is re-raised after the restore: the shell sees 139"},
        {SIGABRT, 128 + SIGABRT, "an abort likewise"},
        {SIGQUIT, 128 + SIGQUIT, "SIGQUIT ends the run as its own"},
        {SIGUSR1, 128 + SIGUSR1, "so does any other signal whose default is to end it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir();
        TmuxSession s(dir);
        StartRefusedRun(s, "");
        ASSERT_TRUE(s.Shows(kBanner));
        const int pid = s.ProgramPid();
        ASSERT_GT(pid, 0) << s.Diagnostics();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        EXPECT_TRUE(s.ExitsWith(c.exitCode, 5000));
        EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
        // The target is untouched whatever stopped the run.
        EXPECT_EQ(ReadFileBytes(dir + "/short.log"), NumberedLines(3));
    }
}

TEST(TerminalRestore, CtrlCAtTheHelpScreenEndsWith255AndSaysSo) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    s.Run("");
    ASSERT_TRUE(s.Shows("Parámetros disponibles"));
    s.SendKeys("C-c");
    ASSERT_TRUE(s.ExitsWith(255));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    // "^C" is written after the restore, on the pane's normal screen where it stays readable.
    EXPECT_TRUE(s.Shows("^C"));
}

TEST(WithoutTerminal, EndsByItselfWithTheDesignedResults) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stdoutHolds; // "" when nothing may be printed
        const char* stderrHolds; // "" when nothing may be printed
        const char* what;
    };
    const Case cases[] = {
        {{}, 0, "¿Qué hace PODAFILA?", "", "no switches: the help text on standard output"},
        {{"/A=short.log"}, 2, "", "podafila: falta /L=", "/L= missing: a usage error alone"},
        {{"/A=short.log", "/L=1000"}, 0, "", "", "a refusal prints nothing, as cron wants"},
        {{"/A=short.log", "/L=2"}, 0, "", "", "a successful trim prints nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir();
        WriteFileBytes(dir + "/short.log", NumberedLines(3));
        const BatchResult r = RunWithoutTerminal(dir, c.args);
        ASSERT_FALSE(r.timedOut) << "the run waited for a key that nobody can type\n" << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (*c.stdoutHolds)
            EXPECT_NE(r.out.find(c.stdoutHolds), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (*c.stderrHolds) {
            EXPECT_EQ(r.err.rfind(c.stderrHolds, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        // No terminal mode was touched: no escape sequence reached the pipes.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }
}

// A cron line with a typo fails, says which word, and trims nothing.
TEST(WithoutTerminal, RefusesACommandLineThatCannotRunWithCode2AndTheWord) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* err; // the whole of standard error
        bool trimmed;    // app.log holds its last 5 lines afterwards
    };
    const Case cases[] = {
        {{"/A=app.log", "--dry-run", "/L=5"},
         2,
         "podafila: argumento desconocido «--dry-run»\n",
         false},
        {{"/A=other.log", "app.log", "/L=5"},
         2,
         "podafila: argumento desconocido «app.log»\n",
         false},
        {{"-n", "5", "app.log"}, 2, "podafila: argumento desconocido «-n»\n", false},
        {{"/A=app.log", "/L=5k"}, 2, "podafila: cantidad de líneas no válida «5k»\n", false},
        {{"/A=app.log", "/L=2147483648"},
         2,
         "podafila: cantidad de líneas no válida «2147483648»\n",
         false},
        {{"/A=", "app.log", "/L=5"}, 2, "podafila: argumento desconocido «app.log»\n", false},
        {{"/A=", "/L=5"}, 2, "podafila: falta el nombre del archivo en «/A=»\n", false},
        {{"/L=5"}, 2, "podafila: falta /A=\n", false},
        {{"/A=app.log", "/L=5", "/Q", "/FONDO=x"}, 0, "", true},
        {{"/A=app.log", "/L=9", "/L=5"}, 0, "", true},
        {{"--help", "--dry-run"}, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string dir = MakeTempDir();
        WriteFileBytes(dir + "/app.log", NumberedLines(20));
        WriteFileBytes(dir + "/other.log", NumberedLines(20));
        const BatchResult r = RunWithoutTerminal(dir, c.args);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        if (c.exitCode == 2) {
            EXPECT_EQ(r.out, "") << "no help on standard output";
        }
        const std::string app = ReadFileBytes(dir + "/app.log");
        if (c.trimmed) {
            EXPECT_NE(app.find("\r\n\r\nlinea 16\r\n"), std::string::npos) << app;
        } else {
            EXPECT_EQ(app, NumberedLines(20));
        }
        EXPECT_EQ(ReadFileBytes(dir + "/other.log"), NumberedLines(20));
    }
}

TEST(VersionOption, PrintsOneLineOnStandardOutputAndTouchesNoTerminal) {
    const std::string line = "podafila 1.0 (PODAFILA 1994 Versión 1.0 [Morva-2])\n";
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        const BatchResult r = RunWithoutTerminal(MakeTempDir(), {option});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
    }
    // A version line that cannot be written is a failure.
    const std::string full = "\"" + ProgramPath() + "\" --version > /dev/full 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(full.c_str())), 1);

    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("--version");
    ASSERT_TRUE(s.ExitsWith(0));
    // Printed on the pane's own screen, where it stays: the alternate screen was never entered.
    EXPECT_TRUE(s.Shows("podafila 1.0 (PODAFILA 1994 Versión 1.0 [Morva-2])"));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

} // namespace
