// A trim on a real terminal (tmux): every stage's box as a person sees it, the error box and the
// refusal, and counts in the millions grouped by three.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/cp437.h"
#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"
#include "tests/support/test_files.h"

namespace {

// Both ends are included and each line ends in CR LF: Numbered(1, 3) is "1", "2" and "3" on three
// lines, and a from above to gives an empty string. Because every line carries its own number, a
// lost, doubled or shifted line shows up in a comparison of bytes.
std::string Numbered(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += std::to_string(i) + "\r\n";
    return text;
}

// The column (1-based) where text starts on a pane row, or 0.
int ColumnOf(TmuxSession& s, int row, const std::string& text) {
    const std::vector<PaneCell> cells = s.Cells(row);
    std::string glyphs;
    // The row is searched as bytes but the answer is a screen column, and a glyph such as "═"
    // takes three bytes in UTF-8. This holds one column number per byte: a "═" in column 5 puts 5
    // in it three times, so the byte offset that find returns leads back to the right cell.
    std::vector<int> cellOfByte;
    for (int col = 1; col <= static_cast<int>(cells.size()); ++col) {
        for (size_t i = 0; i < cells[col - 1].glyph.size(); ++i)
            cellOfByte.push_back(col);
        glyphs += cells[col - 1].glyph;
    }
    // The first match on the row wins. Callers subtract 1 from the result to index Cells, so they
    // first assert that it is above 0.
    const size_t at = glyphs.find(text);
    return at == std::string::npos ? 0 : cellOfByte[at];
}

TEST(TrimOnATerminal, ShowsEveryStageAndGroupsTheCounts) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    // 1193181 lines in 3.6 MB: short lines to drop, numbered lines to keep.
    std::string content;
    for (int i = 1; i <= 1192181; ++i)
        content += "x\r\n";
    // 1193181 - 1192182 + 1 = 1000 lines, exactly what /L=1000 keeps, so the kept part starts at
    // the first numbered line and no "x" line may survive.
    content += Numbered(1192182, 1193181);
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", content));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    // The boxes of the middle stages can come and go before a look at the pane catches them, so
    // they are checked only when strace can hold the reads back. Without it the final screen and
    // the file are still checked.
    const bool slow = StraceWorks();
    if (slow) {
        // Only the reads of the target are slowed, so the screen and the keys keep their pace.
        s.RunShell(kUntraced + "strace -f -o /dev/null -P " + dir +
                   "/app.log -e trace=read,pread64 -e inject=read,pread64:delay_exit=250000 " +
                   ProgramPath() + " /A=app.log /L=1000");
    } else {
        s.Run("/A=app.log /L=1000");
    }

    if (slow) {
        ASSERT_TRUE(s.Shows("Leyendo ═══► «app.log»"));
        EXPECT_TRUE(s.Shows("Líneas a ignorar ═══► [1.000]"));
        EXPECT_TRUE(s.Shows("Contando ═══► ["));
        const int col = ColumnOf(s, 12, "Leyendo");
        ASSERT_GT(col, 0) << s.Diagnostics();
        // ColumnOf counts from 1 and the vector from 0, hence col - 1. DOS and ANSI number the
        // colours differently (red is 4 in DOS and 1 in ANSI), so the expected value goes through
        // AnsiFromDos.
        EXPECT_EQ(s.Cells(12)[col - 1].bg, AnsiFromDos(7)) << s.Diagnostics();
        ASSERT_TRUE(s.Shows("► Salteando 1.192.181 líneas ◄", 30000));
        ASSERT_TRUE(s.Shows("► Grabando las 1.000 líneas restantes ◄", 30000));
    }
    ASSERT_TRUE(s.Shows("Proceso terminado satisfactoriamente", 30000));
    // The red summary stays above the done box.
    EXPECT_TRUE(s.Shows("Cantidad de líneas en «app.log» ═══► [1.193.181]"));
    EXPECT_TRUE(s.Shows("Cantidad de líneas a conservar ═══► [1.000]"));
    EXPECT_TRUE(s.Shows("Se eliminarán ═══► [1.192.181] líneas"));
    const int summaryCol = ColumnOf(s, 14, "Se eliminarán");
    ASSERT_GT(summaryCol, 0) << s.Diagnostics();
    EXPECT_EQ(s.Cells(14)[summaryCol - 1].bg, AnsiFromDos(4)) << s.Diagnostics();
    const int doneCol = ColumnOf(s, 19, "Proceso terminado satisfactoriamente");
    ASSERT_GT(doneCol, 0) << s.Diagnostics();
    EXPECT_EQ(s.Cells(19)[doneCol - 1].bg, AnsiFromDos(3)) << s.Diagnostics();
    EXPECT_EQ(s.Cells(19)[doneCol - 1].fg, AnsiFromDos(0)) << s.Diagnostics();

    // The file is read after the program has ended, so the checks below see its final content.
    ASSERT_TRUE(s.ExitsWith(0, 30000));
    const std::string result = ReadFileBytes(dir + "/app.log");
    const std::string kept = Numbered(1192182, 1193181);
    // This log has CR LF lines and its header is expected in code page 437; the LF ended log
    // further down gets its header in UTF-8.
    const std::string header = Cp437("≡ PODAFILA 1994 Versión 1.0 [Morva-2]\r\n");
    EXPECT_EQ(result.substr(0, header.size()), header);
    // With a shorter result the unsigned subtraction below would wrap round to a huge offset and
    // substr would throw, so the test stops here instead.
    ASSERT_GE(result.size(), kept.size());
    EXPECT_EQ(result.substr(result.size() - kept.size()), kept);
}

TEST(TrimOnATerminal, CtrlCWhileCopyingStopsTheTrimAndKeepsTheTarget) {
    SKIP_WITHOUT_TMUX();
    // At full speed the copy could be over before the key arrives, and nothing would be
    // interrupted.
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot slow the run here";
    const std::string dir = MakeTempDir();
    const std::string content = Numbered(1, 300000);
    ASSERT_TRUE(WriteFileBytes(dir + "/app.log", content));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.RunShell(kUntraced + "strace -f -o /dev/null -P " + dir +
               "/app.log -e trace=read,pread64 -e inject=read,pread64:delay_exit=100000 " +
               ProgramPath() + " /A=app.log /L=290000");
    // The key is sent once this stage is on the screen, so that it falls into the copying of the
    // 290000 lines and not into the counting before it.
    ASSERT_TRUE(s.Shows("► Grabando las 290.000 líneas restantes ◄", 30000));
    s.SendKeys("C-c");
    // The "^C" comes once the temporary file is gone. (The exit code, 255, is not seen here: the
    // key interrupts strace and the shell line around the program too.)
    ASSERT_TRUE(s.Shows("^C"));
    EXPECT_TRUE(SameBytes(ReadFileBytes(dir + "/app.log"), content));
    EXPECT_FALSE(std::filesystem::exists(dir + "/PODAFILA.TMP")) << s.Diagnostics();
}

// The common case: a Linux program's log, LF ended and UTF-8. Read back the way a shell user reads
// it: its lines counted at LF, no CR anywhere, the header found by a plain text search.
void ExpectLinuxLogTrimmed(const std::string& text) {
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 1003u) << "the header's three lines and the last 1000";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // With a start position of 0, rfind can match nowhere but at the front, so this tests the
    // beginning of the text without searching the rest.
    EXPECT_EQ(text.rfind("≡ PODAFILA 1994 Versión 1.0 [Morva-2]\n≡ ", 0), 0u);
    // 5000 - 1000 + 1 = 4001 is the first line kept. It must follow the header directly, after one
    // empty line.
    EXPECT_NE(text.find(" hs.\n\nsshd[4001]: "), std::string::npos);
    // The leading LF makes sure that the last line is whole, and comparing the very end that
    // nothing follows it.
    const std::string last = "\nsshd[5000]: linea 5000\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

std::string LinuxLog() {
    std::string text;
    for (int i = 1; i <= 5000; ++i)
        text += "sshd[" + std::to_string(i) + "]: linea " + std::to_string(i) + "\n";
    return text;
}

TEST(TrimOnATerminal, TrimsALinuxLogToItsLastLinesBehindAUtf8Header) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/syslog", LinuxLog()));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=syslog /L=1000");
    ASSERT_TRUE(s.Shows("Cantidad de líneas en «syslog» ═══► [5.000]"));
    ASSERT_TRUE(s.Shows("Proceso terminado satisfactoriamente"));
    ASSERT_TRUE(s.ExitsWith(0));
    ExpectLinuxLogTrimmed(ReadFileBytes(dir + "/syslog"));
}

TEST(TrimWithoutTerminal, TrimsALinuxLogSilently) {
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/syslog", LinuxLog()));
    const BatchResult r = RunWithoutTerminal(dir, {"/A=syslog", "/L=1000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ExpectLinuxLogTrimmed(ReadFileBytes(dir + "/syslog"));
}

TEST(TrimOnATerminal, ShowsTheErrorBoxForAMissingFile) {
    SKIP_WITHOUT_TMUX();
    TmuxSession s(MakeTempDir());
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=nada.log /L=10");
    ASSERT_TRUE(s.Shows("¡El archivo ═══► «nada.log» no existe!"));
    const int titleCol = ColumnOf(s, 11, "Error");
    ASSERT_GT(titleCol, 0) << s.Diagnostics();
    EXPECT_EQ(s.Cells(11)[titleCol - 1].bg, AnsiFromDos(4)) << s.Diagnostics();
    EXPECT_EQ(s.Cells(11)[titleCol - 1].fg, AnsiFromDos(15)) << s.Diagnostics();
    s.SendKeys("Space"); // ends the pause early
    ASSERT_TRUE(s.ExitsWith(1));
}

TEST(TrimOnATerminal, SaysWhyARuntimeErrorHappenedOnTheUsersScreen) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    std::filesystem::create_directory(dir + "/logs");
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    s.Run("/A=logs /L=10");
    // The screen is looked at after the exit, because the message has to remain readable there
    // once the program is gone.
    ASSERT_TRUE(s.ExitsWith(5));
    EXPECT_EQ(s.Display(kPaneState), kPaneRestored) << s.Diagnostics();
    EXPECT_TRUE(s.Shows("Runtime error 005 at 0001:0124."));
    EXPECT_TRUE(s.Shows("podafila: «logs»: es un directorio"));
}

TEST(TrimOnATerminal, RefusesAShortFileInTheRedBox) {
    SKIP_WITHOUT_TMUX();
    const std::string dir = MakeTempDir();
    ASSERT_TRUE(WriteFileBytes(dir + "/corto.log", Numbered(1, 3)));
    TmuxSession s(dir);
    ASSERT_TRUE(s.Started()) << s.Diagnostics();
    // Three lines against five to keep. The refusal counts as a normal end, so the exit code is 0,
    // and the file must come out byte for byte as it was.
    s.Run("/A=corto.log /L=5");
    ASSERT_TRUE(s.Shows("No se procesará el archivo"));
    EXPECT_TRUE(s.Shows("Cantidad de líneas en «corto.log» ═══► [3]"));
    EXPECT_TRUE(s.Shows("Cantidad de líneas a conservar ═══► [5]"));
    const int col = ColumnOf(s, 14, "No se procesará el archivo");
    ASSERT_GT(col, 0) << s.Diagnostics();
    EXPECT_EQ(s.Cells(14)[col - 1].bg, AnsiFromDos(4)) << s.Diagnostics();
    EXPECT_EQ(s.Cells(14)[col - 1].fg, AnsiFromDos(15)) << s.Diagnostics();
    s.SendKeys("Space");
    ASSERT_TRUE(s.ExitsWith(0));
    EXPECT_EQ(ReadFileBytes(dir + "/corto.log"), Numbered(1, 3));
}

} // namespace
