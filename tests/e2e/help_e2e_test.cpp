// The help screen of the real program: on a terminal (tmux) with its sub-screens, and as text on
// standard output when there is no terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"

namespace {

const std::string kMenuLine2 = "[?] Más switches superficiales  -  [ANY] Salir del programa";
const std::string kSwitchTableHead = "│ Parámetro ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │ Tipo ▒▒▒ │";
const std::string kExtraHead = "│ Parámetros extra ▒ │ Tipo ▒▒▒ │";

TEST(HelpOnTerminal, ExtraSwitchesOpenOverTheHelpAndEscEndsTheRun) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("");
    ASSERT_TRUE(s.Shows(kMenuLine2));
    ASSERT_TRUE(s.Shows(kSwitchTableHead));
    EXPECT_EQ(s.Display("#{alternate_on}"), "1") << s.Diagnostics();

    s.SendLiteral("?");
    ASSERT_TRUE(s.Shows(kExtraHead));
    // The help screen stays visible around the extra switches.
    const std::string screen = s.Screen();
    EXPECT_EQ(screen.find(kSwitchTableHead), std::string::npos) << s.Diagnostics();
    EXPECT_NE(screen.find("¿Qué hace PODAFILA?"), std::string::npos) << s.Diagnostics();
    EXPECT_NE(screen.find(kMenuLine2), std::string::npos) << s.Diagnostics();
    EXPECT_NE(screen.find("Ejemplos"), std::string::npos) << s.Diagnostics();

    s.SendKeys("Down"); // any key, an arrow included, returns to the help
    ASSERT_TRUE(s.Shows(kSwitchTableHead));
    EXPECT_EQ(s.Screen().find(kExtraHead), std::string::npos) << s.Diagnostics();

    s.SendKeys("Escape");
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

TEST(HelpOnTerminal, BoardScreensOpenAndReturnWithTheirColours) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    s.Run("");
    ASSERT_TRUE(s.Shows(kMenuLine2));

    s.SendLiteral("c");
    ASSERT_TRUE(s.Shows("Especialidad: Bardo"));
    // "BBS" blinks in white right after the 66 cells of the last block line.
    const std::vector<PaneCell> row14 = s.Cells(14);
    EXPECT_EQ(row14[66].glyph + row14[67].glyph + row14[68].glyph, "BBS") << s.Diagnostics();
    EXPECT_TRUE(row14[66].blink) << s.RowWithColors(14);
    EXPECT_FALSE(row14[60].blink) << s.RowWithColors(14);
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows(kSwitchTableHead));

    s.SendLiteral("N");
    ASSERT_TRUE(s.Shows("en línea las 24 horas"));
    EXPECT_EQ(s.Cells(14)[0].fg, AnsiFromDos(14)) << s.RowWithColors(14);
    s.SendKeys("Enter");
    ASSERT_TRUE(s.Shows(kSwitchTableHead));

    s.SendLiteral("b");
    ASSERT_TRUE(s.Shows("Unico BetaTester de esta nueva reedición de PODAFILA"));
    s.SendKeys("F1");
    ASSERT_TRUE(s.Shows(kSwitchTableHead));

    s.SendKeys("Enter"); // Enter on the help screen leaves it
    ASSERT_TRUE(s.ExitsWith(0));
}

TEST(HelpOnTerminal, AMouseClickLeavesTheHelpScreen) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    s.Run("--help");
    ASSERT_TRUE(s.Shows(kMenuLine2));
    ASSERT_EQ(s.Display("#{mouse_any_flag}"), "1") << s.Diagnostics();
    s.SendHex("1b 5b 3c 30 3b 31 30 3b 35 4d"); // SGR report: left button down at 10, 5
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

// A command line that cannot run shows the help screen, then names what is wrong on the user's own
// screen once it is back.
TEST(HelpOnTerminal, FollowsAUsageErrorWithItsLineOnTheUsersScreen) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=x.log /L=5k");
    ASSERT_TRUE(s.Shows(kMenuLine2));
    EXPECT_EQ(s.Screen().find("podafila:"), std::string::npos) << s.Diagnostics();
    s.SendKeys("Escape");
    ASSERT_TRUE(s.ExitsWith(2));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    EXPECT_TRUE(s.Shows("podafila: cantidad de líneas no válida «5k»"));
}

TEST(HelpWithoutTerminal, PrintsTheHelpScreenAsTextAndEnds) {
    const std::string dir = MakeTempDir();
    const BatchResult r = RunWithoutTerminal(dir, {});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(r.out.substr(from, nl - from));
    ASSERT_EQ(lines.size(), 25u) << r.out;
    EXPECT_NE(lines[0].find("PODAFILA 1994 Versión 1.0 [Morva-2] - Compilación: 29/09/94"),
              std::string::npos);
    EXPECT_EQ(lines[17],
              "       <*> Ambos parámetros son requeridos para que el programa trabaje.");
    EXPECT_EQ(lines[24], "          " + kMenuLine2);
    // The capture kept for the README is this very output.
    EXPECT_EQ(ReadFileBytes(std::string(PODAFILA_SOURCE_DIR) + "/docs/help_screen.txt"), r.out)
        << "docs/help_screen.txt is out of date; the program prints:\n"
        << r.out;
}

} // namespace
