// The program on terminals that are not the PC's screen (tmux): a mouse button whose release comes
// behind a key or never, Ctrl-Z where nobody can resume a stopped job, terminals of other sizes and
// a locale without UTF-8.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_common.h"
#include "tests/e2e/tmux_harness.h"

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

} // namespace
