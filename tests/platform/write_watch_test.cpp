// The watch of a file's changes: another process's write between the mark and this run's own change
// is told, one after it is not, and a watch that never sees this run's own change cannot tell.
#include "platform/files/write_watch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_files.h"

namespace {

// Another process appends a line to path and ends.
void AppendFromAnotherProcess(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        _exit(fd >= 0 && write(fd, "x\n", 2) == 2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST(WriteWatch, TellsAnotherProcessesWriteBeforeThisRunsOwnChange) {
    TempDir dir({.tag = "pf-watch"});
    const std::string path = dir.Real("app.log");
    WriteBytes(path, "a\n");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteWatch watch;
    if (!watch.Start(fd)) GTEST_SKIP() << "no fanotify watch can be had here";
    using B = WriteWatch::Before;
    struct Case {
        const char* what;
        bool before, own, after; // another process's write, this run's cut, another's write
        B expected;
    };
    const Case cases[] = {
        {"the cut alone", false, true, false, B::Nothing},
        {"a write before the cut", true, true, false, B::Others},
        {"a write after the cut", false, true, true, B::Nothing},
        {"a write before and after", true, true, true, B::Others},
        {"a write and no cut", true, false, false, B::Others},
        {"nothing at all", false, false, false, B::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppendFromAnotherProcess(path); // before the mark: forgotten
        watch.Mark();
        if (c.before) AppendFromAnotherProcess(path);
        if (c.own) {
            ASSERT_EQ(ftruncate(fd, 2), 0);
        }
        if (c.after) AppendFromAnotherProcess(path);
        EXPECT_EQ(static_cast<int>(watch.OthersBeforeOwnChange()), static_cast<int>(c.expected));
    }
    close(fd);
}
