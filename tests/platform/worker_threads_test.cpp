// Worker threads: the signals they leave to the main thread, and their reads.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/files/file_io.h"
#include "platform/system/dos_errors.h"
#include "platform/system/worker_threads.h"
#include "tests/support/test_files.h"

namespace {

TEST(WorkerThread, BlocksEverySignalButItsOwnFaultsAndLeavesTheCallersMaskAlone) {
    sigset_t before, after, inWorker;
    // With a null new set the first argument is ignored, so the call only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::thread worker =
        StartWorkerThread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &inWorker); });
    ASSERT_TRUE(worker.joinable());
    // The join comes before any look at inWorker: the worker writes it through the captured
    // reference, and only after the join is that write complete.
    worker.join();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGWINCH, SIGPIPE})
        EXPECT_TRUE(sigismember(&inWorker, sig)) << "signal " << sig;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        EXPECT_FALSE(sigismember(&inWorker, sig)) << "signal " << sig;
    for (int sig = 1; sig < NSIG; ++sig)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
}

TEST(WorkerRead, ReadsToTheEndAndHandsFailuresBack) {
    TempDir dir;
    WriteBytes(dir.Real("f"), "abcdef");
    const int fd = open(dir.Real("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // Starts at a value no read here can give, so a count left unset shows up.
    size_t got = 99;
    // Four bytes remain from offset 2, fewer than the 16 asked for, and that still counts as
    // success.
    EXPECT_EQ(ReadFileAtOnWorker(fd, 2, buf, sizeof buf, got), kOk);
    EXPECT_EQ(std::string(buf, got), "cdef");
    EXPECT_EQ(ReadFileAtOnWorker(fd, 6, buf, sizeof buf, got), kOk);
    EXPECT_EQ(got, 0u);
    close(fd);
    // Nothing was opened since the close, so the number names no open file.
    EXPECT_EQ(ReadFileAtOnWorker(fd, 0, buf, sizeof buf, got), kInvalidHandle);
    // A directory opens read-only, but reading its bytes fails.
    const int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(ReadFileAtOnWorker(dirFd, 0, buf, sizeof buf, got), kReadFault);
    close(dirFd);
}

} // namespace
