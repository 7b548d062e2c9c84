// The wildcard run on a real terminal (tmux): the picker over the banner, both layouts, a
// subdirectory and back, the line-count prompt, the trim on disk, and the picker again until Esc.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/cp437.h"
#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"

namespace {

const std::string kPickLine = "Seleccione el archivo que desea procesar";
const std::string kKeysLine = "[Espaciadora] Apaisado [Enter] Confirmar [Esc] Salir";

bool Has(const std::string& screen, const std::string& text) {
    return screen.find(text) != std::string::npos;
}

TEST(PickerRun, PicksAFileAsksForTheLinesTrimsItAndComesBackUntilEsc) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", NumberedLines(20)));
    ASSERT_TRUE(WriteFileBytes(dir + "/other.log", NumberedLines(8)));
    ASSERT_TRUE(WriteFileBytes(dir + "/notes.txt", NumberedLines(2)));
    ASSERT_EQ(mkdir((dir + "/archive").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(dir + "/archive/old.log", NumberedLines(30)));

    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=*.LOG /L=5");
    ASSERT_TRUE(s.Shows(kPickLine));
    ASSERT_TRUE(s.Shows(kKeysLine));
    // detailed: "..", the subdirectory, then the two logs; notes.txt does not match
    ASSERT_TRUE(s.Shows("other.log"));
    EXPECT_NE(s.Row(13).find(".."), std::string::npos) << s.Diagnostics();
    EXPECT_NE(s.Row(14).find("archive"), std::string::npos) << s.Diagnostics();
    EXPECT_NE(s.Row(14).find("<DIR>"), std::string::npos) << s.Diagnostics();
    EXPECT_NE(s.Row(15).find("app.log"), std::string::npos) << s.Diagnostics();
    EXPECT_EQ(s.Screen().find("notes.txt"), std::string::npos) << s.Diagnostics();

    // Space: the wide layout, four names on one row in cells of 14
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows(" ..            archive       app.log       other.log"));
    EXPECT_EQ(s.Screen().find("<DIR>"), std::string::npos) << s.Diagnostics();
    s.SendKeys("Space");
    ASSERT_TRUE(s.Shows("<DIR>"));

    // into the subdirectory and back by ".."
    s.SendKeys("Down Enter");
    ASSERT_TRUE(s.Shows("archive/*.LOG"));
    ASSERT_TRUE(s.Shows("old.log"));
    s.SendKeys("Enter");
    ASSERT_TRUE(s.WaitUntil([](const std::string& screen) {
        return Has(screen, "app.log") && !Has(screen, "old.log");
    })) << s.Diagnostics();

    // choose app.log: the prompt offers 5; make it 3
    s.SendKeys("Down Down Enter");
    // The path is longer than the prompt's room: its start and its end show.
    ASSERT_TRUE(s.Shows("Cantidad de líneas para «" + dir.substr(0, 13) + "~"));
    ASSERT_TRUE(s.Shows("/app.log» [5"));
    EXPECT_EQ(s.Screen().find(kPickLine), std::string::npos) << s.Diagnostics();
    s.SendKeys("BSpace");
    s.SendLiteral("3");
    ASSERT_TRUE(s.Shows("app.log» [3"));
    s.SendKeys("Enter");

    // after the trim the picker comes back for the next file
    ASSERT_TRUE(s.WaitUntil(
        [](const std::string& screen) {
            return Has(screen, kPickLine) && Has(screen, "other.log") &&
                   !Has(screen, "Cantidad de l");
        },
        20000))
        << s.Diagnostics();
    const std::string trimmed = ReadFileBytes(dir + "/app.log");
    const std::string header = Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]\r\n≡ ");
    EXPECT_EQ(trimmed.substr(0, header.size()), header);
    const std::string kept = "\r\n\r\nlinea 18\r\nlinea 19\r\nlinea 20\r\n";
    ASSERT_GE(trimmed.size(), kept.size());
    EXPECT_EQ(trimmed.substr(trimmed.size() - kept.size()), kept) << trimmed;
    EXPECT_EQ(ReadFileBytes(dir + "/other.log"), NumberedLines(8));
    EXPECT_EQ(ReadFileBytes(dir + "/archive/old.log"), NumberedLines(30));

    s.SendKeys("Escape");
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
}

// An unprivileged user meets directories of others: one that may not be listed at all, a parent
// that may be passed through but not listed. The picker stays where it was and says so.
TEST(PickerRun, StaysOnItsDirectoryWhenTheOneEnteredCannotBeRead) {
    SKIP_WITHOUT_TMUX();
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    const std::string dir = MakeTempDir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // A directory that may not be listed can only be passed through by its name as typed.
    ASSERT_EQ(mkdir((dir + "/p").c_str(), 0711), 0); // passed through, not listed
    ASSERT_EQ(mkdir((dir + "/p/logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/p/logs/privado").c_str(), 0700), 0); // root's own
    ASSERT_TRUE(WriteFileBytes(dir + "/p/logs/app.log", NumberedLines(20)));
    const std::string asNobody =
        "setpriv --reuid=65534 --regid=65534 --clear-groups \"$PODAFILA\" ";

    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.RunShell(asNobody + "'/A=p/logs/*.log' /L=5");
    ASSERT_TRUE(s.Shows("app.log"));
    EXPECT_TRUE(s.Shows("p/logs/*.log")) << "the title";
    s.SendKeys("Enter"); // on ".."
    ASSERT_TRUE(s.Shows("No se puede leer el directorio «p»"));
    EXPECT_NE(s.Row(24).find("No se puede leer el directorio «p»"), std::string::npos)
        << s.Diagnostics();
    EXPECT_TRUE(s.Shows("p/logs/*.log")) << "still on the directory it showed";
    ASSERT_TRUE(s.Shows(kKeysLine, 5000)) << "the instruction line comes back";
    s.SendKeys("Down Enter"); // on privado
    ASSERT_TRUE(s.Shows("No se puede leer el directorio «p/logs/privado»"));
    s.SendKeys("Escape"); // ends the line at once and, left for the picker, leaves it
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();

    // A pattern whose own directory cannot be read does not exist for this user.
    s.RunShell(asNobody + "'/A=p/*.log' /L=5");
    ASSERT_TRUE(s.Shows("¡El archivo ═══► «p/*.log» no existe!"));
    s.SendKeys("Space");
    ASSERT_TRUE(s.WaitUntil([&](const std::string&) {
        return s.Display(kPaneState) == kPaneRestored;
    })) << s.Diagnostics();
}

// An SGR mouse report at a pane cell: the button (0 left, 35 motion without a button), pressed or
// released.
std::string MouseReport(int button, int col, int row, bool press) {
    std::string text = "\x1b[<" + std::to_string(button) + ";" + std::to_string(col) + ";" +
                       std::to_string(row) + (press ? "M" : "m");
    std::string hex;
    for (unsigned char c : text) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", c);
        hex += pair;
    }
    return hex;
}

// The pane row that shows text, or 0.
int PaneRowOf(TmuxSession& s, const std::string& text, int rows) {
    for (int row = 1; row <= rows; ++row)
        if (s.Row(row).find(text) != std::string::npos) return row;
    return 0;
}

// The bar follows the pointer and a click picks the entry under it, on 80x25 and on 80x24, where
// the pane's rows are the screen's but for the row left out.
TEST(PickerRun, AClickPicksTheFileUnderThePointerNotTheOneUnderTheBar) {
    SKIP_WITHOUT_TMUX();
    for (int rows : {25, 24}) {
        SCOPED_TRACE(rows);
        const std::string dir = MakeTempDir();
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(
                WriteFileBytes(dir + "/app0" + std::to_string(i) + ".log", NumberedLines(9)));
        TmuxSession s(dir);
        ASSERT_TRUE(s.Started()) << s.Diagnostics();
        s.Resize(80, rows);
        s.Run("'/A=*.log' /L=5");
        ASSERT_TRUE(s.Shows("app05.log"));
        s.SendKeys("Down Down"); // "..", app01.log, app02.log
        const int barRow = PaneRowOf(s, "app02.log", rows);
        ASSERT_TRUE(s.WaitUntil([&](const std::string&) {
            return s.Cells(barRow)[20].bg == AnsiFromDos(3);
        })) << "the bar on app02.log\n"
            << s.Diagnostics();

        // Up onto "..", three rows over the bar, and so at the height where the old emulation
        // measured motion from: no code would come from it.
        const int rowUp = PaneRowOf(s, "..", rows);
        s.SendHex(MouseReport(35, 30, rowUp, true));
        ASSERT_TRUE(s.WaitUntil([&](const std::string&) {
            return s.Cells(rowUp)[20].bg == AnsiFromDos(3) &&
                   s.Cells(barRow)[20].bg != AnsiFromDos(3);
        })) << "the bar follows the pointer onto ..\n"
            << s.Diagnostics();

        const int row05 = PaneRowOf(s, "app05.log", rows);
        s.SendHex(MouseReport(0, 30, row05, true) + MouseReport(0, 30, row05, false));
        ASSERT_TRUE(s.Shows("/app05.log» [5")) << "the prompt names the file clicked";
        s.SendKeys("C-c");
        ASSERT_TRUE(s.ExitsWith(255));
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(ReadFileBytes(dir + "/app0" + std::to_string(i) + ".log"), NumberedLines(9));
    }
}

} // namespace
