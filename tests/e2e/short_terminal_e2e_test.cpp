// The program on the size most terminal emulators open with, 80x24, where each screen is shown
// without one of its rows of one character, and on a terminal too small for any screen, where the
// size notice stands in for it and Esc still leaves.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"

namespace {

const std::string kHelpMenu = "[?] Más switches superficiales  -  [ANY] Salir del programa";
const std::string kPickLine = "Seleccione el archivo que desea procesar";
const std::string kKeysLine = "[Espaciadora] Apaisado [Enter] Confirmar [Esc] Salir";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A session on an 80x24 pane.
struct ShortPane {
    std::string dir = MakeTempDir();
    TmuxSession s{dir};
    ShortPane() { s.Resize(80, 24); }
};

TEST(On80x24, ShowsTheHelpScreenWholeButItsBlankFourthRowAndItsSubScreens) {
    SKIP_WITHOUT_TMUX();
    ShortPane p;
    TmuxSession& s = p.s;
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("");
    ASSERT_TRUE(s.Shows(kHelpMenu));
    // The 25 rows the program writes without a terminal, but for the blank row 4.
    std::vector<std::string> expected =
        Lines(ReadFileBytes(std::string(PODAFILA_SOURCE_DIR) + "/docs/help_screen.txt"));
    ASSERT_EQ(expected.size(), 25u);
    ASSERT_EQ(expected[3], "");
    expected.erase(expected.begin() + 3);
    const std::vector<std::string> shown = Lines(s.Screen());
    ASSERT_EQ(shown.size(), 24u) << s.Diagnostics();
    for (size_t i = 0; i < 24; ++i)
        EXPECT_EQ(shown[i], expected[i]) << "pane row " << i + 1 << "\n" << s.Diagnostics();

    s.SendLiteral("?");
    ASSERT_TRUE(s.Shows("│ /FONDO=[1..255]    │ Numérico │"));
    EXPECT_TRUE(s.Shows("Parámetros extra"));
    EXPECT_EQ(s.Row(1).find("┌"), 0u) << "the title frame stays on top\n" << s.Diagnostics();
    EXPECT_TRUE(s.Shows(kHelpMenu));
    s.SendKeys("Space"); // back to the help screen
    ASSERT_TRUE(s.Shows("│ /L=[cantidad de líneas] <*> │"));
    s.SendLiteral("n");
    ASSERT_TRUE(s.Shows("Operador: "));
    EXPECT_TRUE(s.Shows("en línea las 24 horas"));
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows(kHelpMenu));
    s.SendKeys("Escape");
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

TEST(On80x24, ShowsEveryBoxOfATrimAndOfAnError) {
    SKIP_WITHOUT_TMUX();
    ShortPane p;
    TmuxSession& s = p.s;
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    ASSERT_TRUE(WriteFileBytes(p.dir + "/app.log", NumberedLines(20)));
    s.Run("/A=app.log /L=5");
    // Row 1 of the fill is left out: every box stands one row higher than on 80x25.
    ASSERT_TRUE(s.Shows("Proceso terminado satisfactoriamente"));
    EXPECT_NE(s.Row(18).find("Proceso terminado satisfactoriamente"), std::string::npos)
        << s.Diagnostics();
    EXPECT_NE(s.Row(5).find("PODAFILA 1994 Versión 1.0 [Morva-2] Compilación: 29/09/94"),
              std::string::npos)
        << s.Diagnostics();
    EXPECT_NE(s.Row(11).find("Cantidad de líneas en «app.log» ═══► [20]"), std::string::npos)
        << s.Diagnostics();
    EXPECT_NE(s.Row(13).find("Se eliminarán ═══► [15] líneas"), std::string::npos)
        << s.Diagnostics();
    std::string fill;
    for (int col = 1; col <= 80; ++col)
        fill += "█";
    EXPECT_EQ(s.Row(24), fill) << "the screen's last row is the pane's last\n" << s.Diagnostics();
    ASSERT_TRUE(s.ExitsWith(0));

    s.Run("/A=nada.log /L=5");
    ASSERT_TRUE(s.Shows("¡El archivo ═══► «nada.log» no existe!"));
    EXPECT_NE(s.Row(10).find(" Error "), std::string::npos) << s.Diagnostics();
    s.SendKeys("Space"); // a key ends the pause, as on 80x25
    ASSERT_TRUE(s.ExitsWith(1));
}

TEST(On80x24, PicksAFileAndAsksForItsLines) {
    SKIP_WITHOUT_TMUX();
    ShortPane p;
    TmuxSession& s = p.s;
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    ASSERT_TRUE(WriteFileBytes(p.dir + "/app.log", NumberedLines(20)));
    ASSERT_TRUE(WriteFileBytes(p.dir + "/other.log", NumberedLines(8)));
    s.Run("'/A=*.log' /L=5");
    ASSERT_TRUE(s.Shows(kKeysLine));
    EXPECT_NE(s.Row(10).find(kPickLine), std::string::npos) << s.Diagnostics();
    EXPECT_NE(s.Row(23).find(kKeysLine), std::string::npos) << s.Diagnostics();
    s.SendKeys("Down Enter");
    ASSERT_TRUE(s.Shows("/app.log» [5"));
    s.SendKeys("Enter");
    ASSERT_TRUE(s.Shows("Proceso terminado satisfactoriamente"));
    ASSERT_TRUE(s.Shows(kKeysLine));
    s.SendKeys("Escape");
    ASSERT_TRUE(s.ExitsWith(0));
    const std::string kept = ReadFileBytes(p.dir + "/app.log");
    EXPECT_NE(kept.find("\r\nlinea 16\r\nlinea 17\r\nlinea 18\r\nlinea 19\r\nlinea 20\r\n"),
              std::string::npos)
        << kept;
    EXPECT_EQ(kept.find("linea 15\r\n"), std::string::npos) << kept;
}

// Below 80x24 only the notice shows; Esc still does what it does on the screen.
TEST(TooSmall, EscLeavesTheHelpScreenAndThePickerBehindTheNotice) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    for (const char* switches : {"", "'/A=*.log' /L=5"}) {
        SCOPED_TRACE(switches);
        TmuxSession s(dir);
        ASSERT_TRUE(s.Started()) << s.Diagnostics();
        s.Resize(60, 20);
        s.Run(switches);
        ASSERT_TRUE(s.Shows("PODAFILA necesita 80x24 como mínimo (ahora 60x20)"));
        s.SendKeys("Escape");
        ASSERT_TRUE(s.ExitsWith(0));
        EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
        EXPECT_EQ(ReadFileBytes(dir + "/app.log"), NumberedLines(20));
    }
}

// An error box that nobody could see is said again on the user's screen once it is back.
TEST(TooSmall, WritesAnErrorBoxShownBehindTheNoticeToStandardErrorAtTheEnd) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Resize(60, 20);
    s.RunShell("\"$PODAFILA\" /A=nada.log /L=5 2>err.txt; cat err.txt");
    ASSERT_TRUE(s.Shows("PODAFILA necesita 80x24 como mínimo (ahora 60x20)"));
    s.SendKeys("Escape");        // ends the box's pause as a key would on the screen
    ASSERT_TRUE(s.ExitsWith(0)); // the exit code of cat
    EXPECT_EQ(ReadFileBytes(s.WorkDir() + "/err.txt"),
              "podafila: ¡El archivo ═══► «nada.log» no existe!\n");

    // On a screen that was seen, the box is enough.
    s.Resize(80, 24);
    s.RunShell("\"$PODAFILA\" /A=nada.log /L=5 2>err.txt; echo \"exit $?\"");
    ASSERT_TRUE(s.Shows("no existe!"));
    s.SendKeys("Escape");
    ASSERT_TRUE(s.Shows("exit 1"));
    EXPECT_EQ(ReadFileBytes(s.WorkDir() + "/err.txt"), "");
}

} // namespace
