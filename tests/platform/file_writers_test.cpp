// Where the writers of a file stand: the descriptors that hold it for writing are found once, and
// their positions read again at once, without another look over /proc.
#include "platform/files/file_writers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_files.h"

TEST(WriteHolders, TellWhereEachWriterStandsUntilItLetsGo) {
    TempDir dir({.tag = "pf-writers"});
    const std::string path = dir.Real("app.log");
    WriteBytes(path, std::string(100, 'a'));
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    // A writer that appends on each word from the test, and at last puts another file under the
    // same descriptor number; a reader of the file beside it.
    WriteBytes(dir.Real("other.log"), "");
    const pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        const int reader = open(path.c_str(), O_RDONLY);
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        const int other = open(dir.Real("other.log").c_str(), O_WRONLY | O_APPEND);
        char step = 0;
        while (read(toChild[0], &step, 1) == 1) {
            if (step == 'w' && write(fd, "0123456789", 10) != 10) _exit(1);
            if (step == 'o') dup2(other, fd);
            if (write(fromChild[1], &step, 1) != 1) _exit(1);
        }
        (void)reader;
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    auto tell = [&](char step) {
        char done = 0;
        ASSERT_EQ(write(toChild[1], &step, 1), 1);
        ASSERT_EQ(read(fromChild[0], &done, 1), 1);
    };
    tell('w');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    WriteHolders holders;
    FindWriteHolders(fd, holders);
    EXPECT_EQ(holders.infos.size(), 1u) << "the writer, not the reader";
    EXPECT_EQ(FurthestWritePosition(holders), 110);
    tell('w');
    tell('w');
    EXPECT_EQ(FurthestWritePosition(holders), 130);
    tell('o');
    EXPECT_EQ(FurthestWritePosition(holders), -1) << "the number now holds another file";
    close(toChild[1]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(FurthestWritePosition(holders), -1) << "its process gone";
    close(fd);
    close(fromChild[0]);
}
