// Test support: the real program run in a child process with no terminal, standard input from
// /dev/null and its outputs into files of their own; slowed or failed by strace where asked, run as
// another user where asked; and waits for what it does to its files.
//
// The program is opened while the test still has its own rights and is executed through that
// descriptor, so that a run as another user works wherever the build tree is, even under a
// directory that user may not enter (a clone in /root).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// True when strace can delay and fail system calls here; the tests that need it skip otherwise.
bool StraceWorks();

struct RunOptions {
    bool slow = false;          // every read and write delayed by 50 ms
    rlim_t fileSizeLimit = 0;   // RLIMIT_FSIZE in bytes; 0 for none
    std::string inject = "";    // strace's -e inject= values, blank-separated; "" for none
    bool hangUpIgnored = false; // started as nohup starts it
    std::string stdoutTo = "";  // where standard output goes instead of the file Out() reads
    uid_t uid = 0;              // run as this user (and its group) when set and the test is root
    int freeFiles = 0;          // open files the program may still open (a few): 0 for the usual
    std::string program = "";   // the binary to run; "" for the test's PODAFILA_BIN
    std::string injectOn = "";  // strace's -P paths, blank-separated: inject only calls on them
};

// The exit codes of a child that never became the program. Its error file then holds one line,
// starting with kChildRunSays, that names the step and the system's reason; the program's own
// codes never collide with it, and Wait() reports such a run as a failure of the test.
enum ChildStartFailure : int {
    kChildCannotEnterDirectory = 120, // the directory to run in could not be entered
    kChildCannotSwitchUser = 121,     // the user or group asked for could not be taken
    kChildCannotSetUp = 122,          // its standard input or outputs could not be opened
    kChildCannotExecute = 127,        // the program (or strace) could not be executed
};
inline constexpr char kChildRunSays[] = "child run: ";

// One run of the program in dir.
class ChildRun {
public:
    ChildRun(const std::filesystem::path& dir, const std::vector<std::string>& args,
             RunOptions options = {});
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // The exit code (128 + the signal that ended it), or -1 when the run has not ended within
    // timeoutMs (it is then killed). A child that could not start the program adds a test failure
    // with its error line, whatever the caller then asserts.
    int Wait(int timeoutMs = 30000);
    // The process of the program itself (under strace, the traced child).
    pid_t ProgramPid() const;
    std::string Out() const;
    std::string Err() const;

private:
    static constexpr int kRunning = -2;
    std::filesystem::path outDir_;
    pid_t pid_ = -1;
    int code_ = kRunning;
};

// Waits until the program writes its new file beside the target in dir, and the file holds at
// least minSize bytes: the unnamed file shows in /proc as "dir/#inode (deleted)", a named one as
// "dir/.PODAFILA.<pid>.<random>.TMP".
bool WaitForNewFile(const ChildRun& run, const std::filesystem::path& dir, uintmax_t minSize = 0,
                    int timeoutMs = 20000);

// Waits until the program has the file at path open for writing (in place, or waiting to be).
bool WaitForWriteOpen(const ChildRun& run, const std::filesystem::path& path,
                      int timeoutMs = 20000);
// Waits until the program stops in system call nr (a number of <sys/syscall.h>), held there by
// strace's delay: seen in it for 50 ms on end, since under strace every call stops the program for
// an instant. A call that strace fails by injection shows no number of its own while it is held:
// kInjectedFailure waits for that one.
inline constexpr long kInjectedFailure = -1;
bool WaitForCall(const ChildRun& run, long nr, int timeoutMs = 20000);
