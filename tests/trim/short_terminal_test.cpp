// A terminal one row shorter than the screen shows every screen of the program but for one row of
// one character in one attribute: every frame the program shows, from the trim's boxes to the
// picker, the prompt, the error boxes and the help screen with its sub-screens, has such a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/screen/screen_toolkit.h"
#include "platform/system/arguments.h"
#include "platform/terminal/terminal_encoder.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"
#include "trim/program_driver.h"

namespace {

bool RowOfOneCell(const VirtualScreen& s, int row) {
    for (int col = 2; col <= kScreenCols; ++col)
        if (!(s.At(col, row) == s.At(1, row))) return false;
    return true;
}

std::string Dump(const VirtualScreen& s) {
    VirtualScreen& screen = TheScreen();
    const VirtualScreen kept = screen;
    screen = s;
    std::string out = ScreenDump();
    screen = kept;
    return out;
}

// Keys far apart, so that every pause on the way has ended before the next one comes.
constexpr int64_t kApart = 100000;

struct ScriptedRun {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> keys; // a key code, or 1000 + scan code for an extended key
    const char* mustShow;  // a text some frame shows, so that the run reached its screen
};

TEST(ShortTerminal, EveryFrameOfEveryScreenHasARowOfOneCharacterInOneAttribute) {
    TempDir dir;
    dir.Enter();
    dir.File("app.log", "uno\r\ndos\r\ntres\r\ncuatro\r\ncinco\r\n");
    dir.File("corto.log", "uno\r\n");
    const int kDown = 1000 + 80;
    const ScriptedRun runs[] = {
        {"a trim", {"/A=app.log", "/L=2"}, {}, "Proceso terminado satisfactoriamente"},
        {"a trim without the fill", {"/A=app.log", "/L=2", "/X"}, {}, "Grabando las 2"},
        {"a refusal", {"/A=corto.log", "/L=5"}, {}, "No se procesará el archivo"},
        {"a refusal by size", {"/A=app.log", "/T=1M"}, {}, "no más de los [1.048.576] a conservar"},
        {"a dry run", {"/A=app.log", "/L=2", "/P"}, {}, "Prueba terminada"},
        {"an error box", {"/A=nada.log", "/L=5"}, {}, "no existe"},
        {"the picker, its wide layout and the prompt",
         {"/A=*.log", "/L=2"},
         {' ', ' ', kDown, kDown, 13, 13, 27},
         "Cantidad de líneas para"},
        {"the help screen and its sub-screens, each left with a key",
         {},
         {'?', ' ', 'C', ' ', 'N', ' ', 'B', ' ', 27},
         "quien aportó brillantes ideas"},
    };
    for (const ScriptedRun& r : runs) {
        SCOPED_TRACE(r.what);
        dir.File("app.log", "uno\r\ndos\r\ntres\r\ncuatro\r\ncinco\r\n");
        MemoryTerminal& term = StartTestPlatform();
        SetArguments(r.args);
        int64_t at = 0;
        for (int key : r.keys) {
            at += kApart;
            if (key >= 1000)
                term.PushExtended(static_cast<uint8_t>(key - 1000), at);
            else
                term.PushKey(static_cast<uint8_t>(key), at);
        }
        term.recordFrames = true;
        try {
            RunProgram();
        } catch (const ProgramExit&) {
        }
        bool reached = false;
        ASSERT_FALSE(term.frames.empty());
        for (const VirtualScreen& f : term.frames) {
            bool found = false;
            for (int row = 1; row <= ScreenRows && !found; ++row)
                found = RowOfOneCell(f, row);
            ASSERT_TRUE(found) << Dump(f);
            EXPECT_TRUE(RowOfOneCell(f, RowLeftOut(f)));
            reached = reached || Dump(f).find(r.mustShow) != std::string::npos;
        }
        EXPECT_TRUE(reached) << r.mustShow;
    }
}

} // namespace
