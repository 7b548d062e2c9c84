// The child runner itself: a run as another user starts wherever the binary lies, and a child that
// never became the program fails the test with its reason instead of passing for the program's
// code.
#include "tests/support/child_run.h"

#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/other_user.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

// The program copied under a directory of root's that nobody may enter, as a build tree in /root.
TEST(ChildRun, StartsTheProgramAsAnotherUserWhoCannotReachTheBinary) {
    SKIP_WITHOUT_OTHER_USER();
    TempDir hidden({.tag = "podafila-hidden"});
    ASSERT_EQ(chmod(hidden.Path().c_str(), 0700), 0);
    const fs::path binary = fs::path(hidden.Path()) / "bin" / "podafila";
    fs::create_directories(binary.parent_path());
    fs::copy_file(PODAFILA_BIN, binary);
    TempDir work;
    struct Case {
        const char* what;
        bool traced;
    };
    const Case cases[] = {
        {"started directly", false},
        {"started by strace, which needs a path it can use", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.traced && !StraceWorks()) continue;
        RunOptions options{.slow = c.traced, .uid = OtherUserId(), .program = binary.string()};
        ChildRun run(work.Path(), {"--version"}, options);
        EXPECT_EQ(run.Wait(), 0) << run.Err();
        EXPECT_EQ(run.Out().rfind("podafila ", 0), 0u) << run.Out();
    }
}

TEST(ChildRun, AChildThatCannotStartTheProgramFailsTheTestAndSaysWhy) {
    TempDir dir;
    dir.File("text", "not a program\n");
    ASSERT_EQ(chmod(dir.Real("text").c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::string runIn;
        RunOptions options;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {"a directory that is missing",
         dir.Real("missing"),
         {},
         kChildCannotEnterDirectory,
         "cannot enter " + dir.Real("missing") + ": No such file or directory (errno 2)"},
        {"a program that is missing",
         dir.Path(),
         {.program = dir.Real("missing")},
         kChildCannotExecute,
         "cannot open " + dir.Real("missing") + ": No such file or directory (errno 2)"},
        {"a file nobody may execute",
         dir.Path(),
         {.program = dir.Real("text")},
         kChildCannotExecute,
         "cannot execute " + dir.Real("text") + ": Permission denied (errno 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildRun run(c.runIn, {"--version"}, c.options);
        int code = 0;
        EXPECT_NONFATAL_FAILURE(code = run.Wait(), c.says);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(run.Err(), kChildRunSays + c.says + "\n");
        EXPECT_EQ(run.Out(), "");
    }
}

} // namespace
