// The whole-line rule of the new file: once it is under the target's name, where writers append
// whole lines of their own, this run's lines reach it whole, never with a writer's line inside.
#include "platform/files/file_io_for_tests.h"
#include "trim/whole_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files/file_io.h"
#include "platform/files/replacement_file.h"
#include "platform/files/target_file.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

namespace {

// The writer that appends a line of its own right after the first write under the name.
std::string gWatchedFile;
void AppendAWritersLineOnce() {
    if (gWatchedFile.empty()) return;
    const std::string path = gWatchedFile;
    gWatchedFile.clear();
    AppendBytes(path, "writer\n");
}

class WholeLinesTest : public ::testing::Test {
protected:
    void SetUp() override { StartTestPlatform(); }
    void TearDown() override { SetWriteWatchForTests(nullptr); }

    // app.log holding "old\n" replaced by a new file holding "kept\n", the exchange kept.
    void SwappedIn() {
        dir_.File("app.log", "old\n");
        ASSERT_EQ(OpenTarget(Cp437(dir_.Real("app.log")), t_), TargetStatus::Found);
        ASSERT_EQ(out_.Create(t_), 0);
        ASSERT_EQ(out_.Write("kept\n", 5), 0);
        bool same = false;
        CommitStep step;
        ASSERT_EQ(out_.Exchange(t_, same, step), 0);
        ASSERT_TRUE(same);
        ASSERT_EQ(out_.KeepExchange(), 0);
        lines_.UnderTheName();
    }

    TempDir dir_{{.tag = "podafila-lines"}};
    TargetFile t_;
    ReplacementFile out_;
    WholeLines lines_{out_};
};

// A line of this run's carried in two pieces must not take in a writer's line between them.
TEST_F(WholeLinesTest, HoldsALineCarriedInTwoPiecesUntilItsEnd) {
    SwappedIn();
    // Carried from the old file in two blocks, a writer's line arriving between them.
    ASSERT_EQ(lines_.Write("w 1\nw ", 6), 0);
    ASSERT_EQ(out_.Flush(), 0);
    AppendBytes(dir_.Real("app.log"), "writer\n");
    ASSERT_EQ(lines_.Write("2\n", 2), 0);
    ASSERT_EQ(out_.Sync(), 0);
    EXPECT_EQ(dir_.Read("app.log"), "kept\nw 1\nwriter\nw 2\n");
}

// The end of a held line that comes with a block large enough to go straight to the file goes out
// in the same write as its start: a writer that appends after any one write meets whole lines.
TEST_F(WholeLinesTest, SendsAHeldStartWithItsEndInOneWrite) {
    SwappedIn();
    ASSERT_EQ(lines_.Write("w ", 2), 0);
    const std::string rest = "1\n" + std::string(100 * 1024, 'x') + "\n";
    gWatchedFile = dir_.Real("app.log");
    SetWriteWatchForTests(AppendAWritersLineOnce);
    ASSERT_EQ(lines_.Write(rest.data(), rest.size()), 0);
    ASSERT_EQ(out_.Sync(), 0);
    EXPECT_EQ(dir_.Read("app.log"), "kept\nw " + rest + "writer\n");
}

} // namespace
