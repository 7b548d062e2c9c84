// End-to-end harness: runs the built program inside a private tmux server on an 80x25 pane, types
// keys into it and reads the pane back, so that tests see what a person at the terminal would see.
//
// Typical use:
//
//     SKIP_WITHOUT_TMUX();
//     TmuxSession s(MakeTempDir());
//     s.Run("/A=app.log /L=10");
//     ASSERT_TRUE(s.Shows("Versión 1.0")); // waits; a failure prints the pane and the keys
//     s.SendKeys("Escape");
//     ASSERT_TRUE(s.ExitsWith(0));
//     EXPECT_EQ(s.Display("#{alternate_on}"), "0") << s.Diagnostics();
//
// A failure streamed with `<< s.Diagnostics()` (computed only when the assertion fails) shows the
// pane capture and everything sent to the session; gtest adds the test's file and line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// True when a tmux client can be started on this machine.
bool TmuxAvailable();

// A fresh, empty directory under the system's temporary directory. Every directory made here is
// removed when the test process ends (set PODAFILA_KEEP_TEMP=1 in the environment to keep them).
std::string MakeTempDir();

// Writes a file with exactly these bytes (a small fixture); false when it cannot.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// The whole content of a file ("" when it cannot be read).
std::string ReadFileBytes(const std::string& path);

// The program under test: PODAFILA_BIN of the test binary (registered by this header).
const std::string& ProgramPath();
void SetProgramPath(const std::string& path);

// Skips the current test (not a failure) where tmux is missing.
#define SKIP_WITHOUT_TMUX()                                                                        \
    do {                                                                                           \
        if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not available";                             \
    } while (0)

// One cell of a pane row read with its colours: the glyph (UTF-8) and the colours as numbers 0-15
// in ANSI order (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white, 8-15
// bright); -1 is the terminal's default colour.
struct PaneCell {
    std::string glyph;
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
};
// Splits a row of capture-pane -e output into its cells, padded up to width with blanks in the
// terminal's default colours (cells tmux never saw written). The colours start from the defaults.
std::vector<PaneCell> ParseColoredRow(const std::string& rowWithColors, int width = 80);
// Splits a whole capture-pane -e output into rows of cells. tmux writes a colour change only where
// it happens, so the colours in force at the end of one row carry into the next: always read rows
// through this (or TmuxSession::Cells), never one line of the capture alone.
std::vector<std::vector<PaneCell>> ParseColoredScreen(const std::string& capture, int width = 80);
// The ANSI colour number for a DOS colour number (0 black, 1 blue, ... 14 yellow, 15 white).
int AnsiFromDos(int dosColor);

class TmuxSession {
public:
    // Starts a private tmux server with one 80x25 pane running /bin/sh in workDir, whatever the
    // user's login shell, with TERM=term, LANG=LC_ALL=C.UTF-8 and a bare "$ " prompt. The shell
    // keeps the pane alive, so the pane can still be read after the program ends.
    explicit TmuxSession(const std::string& workDir, const std::string& term = "xterm-256color");
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // False when the server could not be started (every other call then fails softly).
    bool Started() const { return started_; }

    // Runs the program with these arguments, written in shell syntax ("/A='my log' /L=10", and
    // redirections such as "< /dev/null" are fine; no pipes). The pane is cleared first; the
    // program's pid and exit code are recorded for ProgramPid and WaitExit.
    void Run(const std::string& commandLine);
    // Runs any shell command line in the pane, its exit code recorded for WaitExit (ProgramPid then
    // gives the pid of the shell that runs the line). $PODAFILA holds the program's path:
    // RunShell("\"$PODAFILA\" /A=x.log /L=5 | cat") runs it with standard output into a pipe.
    void RunShell(const std::string& shellLine);

    // Gives the pane another size, as a person resizing the terminal window does (the program gets
    // SIGWINCH). Screen and the capture calls then read the whole pane of that size.
    void Resize(int cols, int rows);

    // Polls the pane every ~20 ms until utf8Text is on it; false when timeoutMs pass first.
    bool WaitFor(const std::string& utf8Text, int timeoutMs = 10000);
    // Polls until the text is no longer on the pane.
    bool WaitForGone(const std::string& utf8Text, int timeoutMs = 10000);
    // Polls until the predicate holds for the pane's text (Screen()).
    bool WaitUntil(const std::function<bool(const std::string& screen)>& ready,
                   int timeoutMs = 10000);

    // WaitFor and WaitExit as assertion results whose failure message carries the diagnostics.
    ::testing::AssertionResult Shows(const std::string& utf8Text, int timeoutMs = 10000);
    ::testing::AssertionResult ExitsWith(int expectedCode, int timeoutMs = 10000);

    // The visible pane: 25 lines joined by "\n", trailing blanks dropped by tmux.
    std::string Screen();
    // The same with SGR escape sequences for the colours, trailing blanks kept (capture-pane -e
    // -N).
    std::string ScreenWithColors();
    // One row (1-25) of the pane, without trailing blanks.
    std::string Row(int row);
    // One row with its colour sequences (capture-pane -e).
    std::string RowWithColors(int row);
    // One row as cells with their colours (read from the whole capture, see ParseColoredScreen).
    std::vector<PaneCell> Cells(int row);

    // tmux key names separated by blanks: "Escape", "Down Down Enter", "C-c", "F1", "Space".
    void SendKeys(const std::string& tmuxKeyNames);
    // Text typed as it stands (send-keys -l).
    void SendLiteral(const std::string& text);
    // Raw bytes as hexadecimal pairs separated by blanks: "1b 5b 3c 30 3b 31 30 3b 35 4d".
    void SendHex(const std::string& hexBytes);

    // Polls for the exit code of the last Run; -1 when timeoutMs pass first.
    int WaitExit(int timeoutMs = 10000);
    // tmux display -p FORMAT, trailing line end dropped: "#{alternate_on} #{cursor_flag}".
    std::string Display(const std::string& format);
    // The pid of the program of the last Run (waits up to 5 s for it to start); -1 if unknown.
    int ProgramPid();

    // Everything sent to the session, one line per action.
    std::string Log() const { return log_; }
    // The pane capture and the log, for failure messages.
    std::string Diagnostics();

    const std::string& WorkDir() const { return workDir_; }

private:
    int Tmux(const std::vector<std::string>& args, std::string* output = nullptr);
    void TypeScript(const std::string& scriptBody);

    std::string socket_;
    std::string socketPath_;
    std::string target_;
    std::string workDir_;
    std::string controlDir_;
    std::string log_;
    int runNumber_ = 0;
    bool started_ = false;
};

// Runs the program with no terminal, as under cron: a session of its own with no controlling
// terminal, standard input from /dev/null, standard output and standard error into pipes, TERM
// unset (extraEnv entries such as "TERM=xterm" are added), in workDir, with the given arguments
// (each one a word, not shell syntax). Waits up to timeoutMs; a run still going then is killed and
// reported with timedOut and exitCode -1.
struct BatchResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out; // standard output
    std::string err; // standard error
};
BatchResult RunWithoutTerminal(const std::string& workDir, const std::vector<std::string>& args,
                               int timeoutMs = 10000,
                               const std::vector<std::string>& extraEnv = {});

#ifdef PODAFILA_BIN
namespace {
// Each test binary tells the harness where the program is; internal linkage keeps one per file.
[[maybe_unused]] const bool kProgramPathRegistered = (SetProgramPath(PODAFILA_BIN), true);
} // namespace
#endif
