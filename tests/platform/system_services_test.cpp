// The console on the virtual screen, waits and bells, batch reports, program exits, stop signals,
// number conversion, arguments, the clock and the memory budget.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/process/batch_reports.h"
#include "platform/process/memory_budget.h"
#include "platform/process/program_exit.h"
#include "platform/process/system_services.h"
#include "platform/screen/console.h"
#include "platform/system/arguments.h"
#include "platform/system/clock.h"
#include "platform/system/clock_for_tests.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/terminal/virtual_screen.h"
#include "tests/support/test_platform.h"

namespace {

// Runs fn, which must end the program; returns the exit code, and what went to standard output
// and to standard error.
template <typename Fn> int ExitCodeOf(Fn fn, std::string& out, std::string* err = nullptr) {
    // Both captures start before fn runs, so text printed on the way out is caught as well.
    // GoogleTest allows one capture per stream at a time, so fn must not start its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Stays -1 when fn returns normally, so a call that should have ended the program fails the
    // comparison with the expected code. Another exception type is not caught here.
    int code = -1;
    try {
        fn();
    } catch (const ProgramExit& e) {
        code = e.code;
    }
    out = testing::internal::GetCapturedStdout();
    // Fetched even when the caller passes no err, because fetching is what ends the capture; left
    // open, it would collide with the next one.
    const std::string errText = testing::internal::GetCapturedStderr();
    if (err) *err = errText;
    return code;
}

// Exit cleanups are plain functions without arguments, so what they observe has to go through
// globals. Tests clear this log before they register a cleanup.
std::vector<std::string> gCleanupLog;
int gRestoresSeenByCleanup = -1;
MemoryTerminal* gTerminal = nullptr;

// Reads the terminal's restore count at the moment the cleanup runs, which shows whether the
// restore came before it. Without a terminal set it records -1.
void FirstCleanup() {
    gCleanupLog.push_back("first");
    gRestoresSeenByCleanup = gTerminal ? gTerminal->restores : -1;
}
void SecondCleanup() {
    gCleanupLog.push_back("second");
}

// Takes blanks off the end only. Leading blanks stay, as they prove the column where text began: "
// cd" means that c stands in column 5.
std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

// ---- Console ------------------------------------------------------------------------------------

TEST(Console, TakesItsColourFromTheCellUnderTheCursorWithoutBlink) {
    StartTestPlatform();
    // The cursor and the cell under it are prepared before StartConsole, which takes its colour
    // from them. 0x80 is the blink bit: the cell holds 0x9E and the console must keep 0x1E.
    TheScreen().cursorCol = 10;
    TheScreen().cursorRow = 4;
    TheScreen().At(10, 4).attr = 0x80 | 0x1E; // blinking yellow on blue
    StartConsole();
    EXPECT_EQ(ConsoleTextAttr, 0x1E);
    // Clearing fills the screen with the current colour, checked at two opposite corners, and puts
    // the cursor back at column 1, row 1.
    ConsoleClear();
    EXPECT_EQ(AttrAt(1, 1), 0x1E);
    EXPECT_EQ(AttrAt(80, 25), 0x1E);
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), 1);
}

TEST(Console, WritesControlCharactersAsTheDosConsoleDid) {
    struct Case {
        int col, row;     // cursor before
        std::string text; // written
        std::string row1, row2;
        int endCol, endRow;
        int bells;
    };
    // Two cases traced. From column 79, "abcd" puts a and b in columns 79 and 80, then c and d in
    // columns 1 and 2 of row 2, leaving the cursor at 3. From column 3, "ab\ncd" reaches column 5,
    // the line feed keeps that column, and cd fills 5 and 6, so the cursor ends at 7.
    const Case cases[] = {
        {1, 1, "abc", "abc", "", 4, 1, 0},                           // plain text moves the cursor
        {79, 1, "abcd", std::string(78, ' ') + "ab", "cd", 3, 2, 0}, // wraps after column 80
        {1, 1, "ab\rX", "Xb", "", 2, 1, 0},                          // CR back to column 1
        {3, 1, "ab\ncd", "  ab", "    cd", 7, 2, 0},                 // LF down, column kept
        {1, 1, "ab\bX", "aX", "", 3, 1, 0},                          // BS one cell back
        {1, 1, "\bX", "X", "", 2, 1, 0},                             // not past column 1
        {1, 1, "a\ab", "ab", "", 3, 1, 1}, // 7 rings the bell, nothing written
        {5, 2, "", "", "", 5, 2, 0},       // nothing to write
    };
    for (const Case& c : cases) {
        // A new platform for each case gives a blank screen and a bell count of zero; the last
        // case expects no bells right after one that rang.
        MemoryTerminal& t = StartTestPlatform();
        ConsoleGotoXY(c.col, c.row);
        ConsoleWrite(c.text);
        // Prints control characters as escapes, so a failure message shows "\r" or "\b" instead of
        // acting on them.
        std::string in = testing::PrintToString(c.text);
        EXPECT_EQ(Trimmed(RowText(1)), c.row1) << in;
        EXPECT_EQ(Trimmed(RowText(2)), c.row2) << in;
        EXPECT_EQ(ConsoleWhereX(), c.endCol) << in;
        EXPECT_EQ(ConsoleWhereY(), c.endRow) << in;
        EXPECT_EQ(t.bells, c.bells) << in;
    }
}

TEST(Console, WritesInItsColourAndEndsLinesWithCrLf) {
    StartTestPlatform();
    ConsoleTextAttr = 0x4F;
    ConsoleGotoXY(5, 3);
    ConsoleWriteLine("hola");
    // The four letters fill columns 5 to 8. Column 9 keeps attribute 7, so ending the line colours
    // nothing beyond the text.
    EXPECT_EQ(RowAttrs(3, 5, 8), std::vector<uint8_t>(4, 0x4F));
    EXPECT_EQ(AttrAt(9, 3), 7);
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), 4);
}

TEST(Console, ScrollsTheWholeScreenUpAtTheBottom) {
    StartTestPlatform();
    ConsoleGotoXY(1, 1);
    ConsoleWrite("first row");
    ConsoleGotoXY(1, 2);
    ConsoleWrite("second row");
    // The colour changes before the scroll, so the row that opens at the bottom can be told from
    // the older ones. "new" covers columns 1 to 3; the other 77 cells show the colour the scroll
    // itself filled in.
    ConsoleTextAttr = 0x17;
    ConsoleGotoXY(1, 25);
    ConsoleWrite("bottom\r\nnew");
    EXPECT_EQ(Trimmed(RowText(1)), "second row");
    EXPECT_EQ(Trimmed(RowText(24)), "bottom");
    EXPECT_EQ(Trimmed(RowText(25)), "new");
    EXPECT_EQ(RowAttrs(25, 4, 80), std::vector<uint8_t>(77, 0x17)) << "new bottom row";

    // The last cell of the screen wraps at once, and so scrolls.
    ConsoleGotoXY(80, 25);
    // Z lands in column 80 of row 25, the wrap asks for a row 26, and the scroll lifts Z to row
    // 24. The cursor is left at the start of an empty row 25.
    ConsoleWrite("Z");
    EXPECT_EQ(CharAt(80, 24), 'Z');
    EXPECT_EQ(Trimmed(RowText(25)), "");
    EXPECT_EQ(ConsoleWhereX(), 1);
    EXPECT_EQ(ConsoleWhereY(), 25);
}

TEST(Console, IgnoresMovesOffTheScreen) {
    StartTestPlatform();
    ConsoleGotoXY(7, 8);
    // Each pair has at least one coordinate outside 1..80 or 1..25, and the whole move is dropped:
    // (81, 5) changes neither column nor row, where clamping would have given (80, 5). The first
    // element is written as std::pair because the type of the list is deduced from it.
    for (auto [col, row] : {std::pair{0, 5}, {81, 5}, {5, 0}, {5, 26}, {-1, -1}}) {
        ConsoleGotoXY(col, row);
        EXPECT_EQ(ConsoleWhereX(), 7) << col << "," << row;
        EXPECT_EQ(ConsoleWhereY(), 8) << col << "," << row;
    }
    // The far corner is still a legal position, and moving there does not scroll; only writing a
    // character there does.
    ConsoleGotoXY(80, 25);
    EXPECT_EQ(ConsoleWhereX(), 80);
    EXPECT_EQ(ConsoleWhereY(), 25);
}

// ---- Sound and waits ----------------------------------------------------------------------------

TEST(SoundAndWaits, RingTheBellForTonesAndWaitOnlyForAViewer) {
    MemoryTerminal& t = StartTestPlatform();
    // A tone this low counts as silence, so it must not mark a run as started; otherwise the 880
    // Hz tone below would not ring.
    Tone(18);
    EXPECT_EQ(t.bells, 0) << "no tone at 18 Hz or below";
    // 880 rings because it follows silence, 660 continues the same run without ringing, and
    // Silence ends the run so that the next tone rings again. Bell rings without regard to runs.
    Tone(880);
    Tone(660);
    Silence();
    EXPECT_EQ(t.bells, 1) << "a run of tones rings once, when it starts out of silence";
    Tone(880);
    Silence();
    EXPECT_EQ(t.bells, 2);
    Bell();
    EXPECT_EQ(t.bells, 3);
    ConsoleWrite("x");
    // The wait is recorded by the memory terminal. The character written just before must already
    // be in the last presented screen, or a viewer would wait in front of an old picture.
    WaitMs(250);
    EXPECT_EQ(t.sleeps, std::vector<int>{250});
    EXPECT_EQ(t.lastPresented.At(1, 1).ch, 'x') << "the screen is shown before waiting";

    MemoryTerminal& batch = StartTestPlatform({.interactive = false});
    WaitMs(250);
    EXPECT_TRUE(batch.sleeps.empty());
}

// ---- Batch reports ------------------------------------------------------------------------------

TEST(BatchReports, GoToStandardErrorAndOutputOnlyWithoutATerminal) {
    StartTestPlatform({.interactive = false});
    testing::internal::CaptureStderr();
    // Without a terminal the report is written at once: the program's prefix, the text turned from
    // CP437 into UTF-8, and a newline.
    ReportWithoutTerminal(Cp437("No encontré «app.log»"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "podafila: No encontré «app.log»\n");

    ConsoleGotoXY(1, 1);
    // The screen goes out as 25 lines with trailing blanks removed and leading ones kept. Row 1
    // gives its text and a newline, rows 2 to 24 give the 23 bare newlines, and row 25 gives "
    // end".
    ConsoleWrite(Cp437("Versión ═╗  "));
    ConsoleGotoXY(3, 25);
    ConsoleWrite("end");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(WriteScreenWithoutTerminal());
    std::string expected = "Versión ═╗\n" + std::string(23, '\n') + "  end\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    StartTestPlatform();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ReportWithoutTerminal("seen on the screen");
    // With a terminal there is nothing to write, and that counts as success, so the result is true
    // while both streams stay empty.
    EXPECT_TRUE(WriteScreenWithoutTerminal());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What nobody could read on the screen reaches standard error once the terminal is given back.
TEST(BatchReports, WaitForTheTerminalToComeBackWhenTheScreenWasNotShown) {
    MemoryTerminal& t = StartTestPlatform();
    // With the screen not shown, ReportWithoutTerminal keeps its line for later although there is
    // a terminal. It joins the same queue as ReportAfterTerminal, and the lines come out in the
    // order they were given.
    t.screenShown = false; // the size notice stands in for the screen
    testing::internal::CaptureStderr();
    ReportWithoutTerminal(Cp437("¡El archivo ═══► «nada.log» no existe!"));
    ReportAfterTerminal(Cp437("argumento desconocido «-x»"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "not while the terminal is ours";
    std::string out, err;
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(2); }, out, &err), 2);
    EXPECT_EQ(err, "podafila: ¡El archivo ═══► «nada.log» no existe!\n"
                   "podafila: argumento desconocido «-x»\n");
    EXPECT_EQ(t.restores, 1);

    // Written once: a second way out finds nothing left.
    StartTestPlatform();
    // This line is kept even though the screen is shown here, unlike one from
    // ReportWithoutTerminal, which prints nothing in that state.
    ReportAfterTerminal("once");
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(0); }, out, &err), 0);
    EXPECT_EQ(err, "podafila: once\n");
    // The platform is not started again before this second exit, so an empty result shows that the
    // first exit emptied the queue.
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(0); }, out, &err), 0);
    EXPECT_EQ(err, "");
}

TEST(BatchReports, AScreenThatCannotReachStandardOutputFailsAndSaysWhyOnStandardError) {
    struct Case {
        const char* what;
        bool fullDisk; // else a pipe that nobody reads any more
        const char* reason;
    };
    const Case cases[] = {
        {"a full disk", true, "No space left on device"},
        {"a closed pipe: a failed write, not the end of the process", false, "Broken pipe"},
    };
    for (const Case& c : cases) {
        StartTestPlatform({.interactive = false});
        int target = -1;
        int fds[2] = {-1, -1};
        if (c.fullDisk) {
            // On Linux every write to this device fails with ENOSPC, so no real disk has to be
            // filled.
            target = open("/dev/full", O_WRONLY);
        } else {
            ASSERT_EQ(pipe(fds), 0);
            // With the read end closed, a write gives EPIPE. It would also raise SIGPIPE, which by
            // default ends the process, so reaching the checks below proves that the signal does
            // not.
            close(fds[0]);
            target = fds[1];
        }
        ASSERT_GE(target, 0) << c.what;
        // Descriptor 1 itself has to lead to the failing target, so the test redirects it by hand
        // instead of capturing it. The copy kept here is the only way back to the real output.
        const int savedOut = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
        // Descriptor 1 now holds the target open, so this extra descriptor is no longer needed.
        close(target);
        testing::internal::CaptureStderr();
        const bool written = WriteScreenWithoutTerminal();
        const std::string err = testing::internal::GetCapturedStderr();
        // Standard output is put back before any check runs, since a failure message from the test
        // framework would otherwise go to the full disk or the closed pipe. That is why the result
        // and the error text are stored first.
        dup2(savedOut, STDOUT_FILENO);
        close(savedOut);
        EXPECT_FALSE(written) << c.what;
        EXPECT_EQ(err, std::string("podafila: Error de escritura en la salida estándar: ") +
                           c.reason + "\n")
            << c.what;
    }
}

// ---- Exits --------------------------------------------------------------------------------------

TEST(ProgramEnd, RuntimeStopRestoresRunsCleanupsAndPrintsTheFailure) {
    struct Case {
        int code;
        uint32_t site;
        const char* message;
    };
    // The site is one 32-bit number printed as two halves: 0x0012ABCD has 0012 in its upper 16
    // bits and ABCD in its lower 16, giving "0012:ABCD".
    const Case cases[] = {
        // segment and offset in hex; a second line says what the number means
        {101, 0x0012ABCDu, "Runtime error 101 at 0012:ABCD.\r\npodafila: error de escritura\n"},
        // three digits always
        {2, 0x00000000u, "Runtime error 002 at 0000:0000.\r\npodafila: no existe el archivo\n"},
        {203, 0xFFFF0001u, "Runtime error 203 at FFFF:0001.\r\npodafila: memoria insuficiente\n"},
    };
    for (const Case& c : cases) {
        MemoryTerminal& t = StartTestPlatform();
        gTerminal = &t;
        gCleanupLog.clear();
        // Registered again in each pass, because a way out uses up the cleanups it runs.
        AddExitCleanup(&FirstCleanup);
        std::string out, err;
        EXPECT_EQ(ExitCodeOf([&] { RuntimeStop(c.code, c.site); }, out, &err), c.code);
        EXPECT_EQ(err, c.message) << "on standard error, which a redirected job still sees";
        EXPECT_EQ(out, "");
        EXPECT_EQ(gCleanupLog, std::vector<std::string>{"first"});
        EXPECT_EQ(gRestoresSeenByCleanup, 1) << "terminal restored before the cleanups";
    }
    // A later test registers FirstCleanup without setting a terminal; null makes it record -1
    // instead of reading the one left from this test.
    gTerminal = nullptr;
}

// The line after a runtime error names the file at work and the cause the failure noted, never an
// older one that gives another number.
TEST(ProgramEnd, RuntimeStopSaysWhyWithTheNameAndTheCauseOfItsOwnFailure) {
    struct Case {
        std::vector<int> noted; // causes noted in this order, each through DosErrorFromErrno
        int code;
        const char* name; // CP437, as SetRuntimeStopName takes it
        const char* line; // UTF-8, the second line
    };
    // A noted cause is used only if it translates to the same number as the stop. EACCES then
    // ENOSPC with 101 picks ENOSPC; ENOSPC alone with 5 does not fit, so the general meaning of 5
    // is printed. An errno without a text of its own is given by number, an empty name leaves out
    // the quoted part, and 203 ignores both name and cause.
    const Case cases[] = {
        {{EACCES}, 5, "/var/log/x", "podafila: «/var/log/x»: permiso denegado\n"},
        {{EISDIR}, 5, "logs", "podafila: «logs»: es un directorio\n"},
        {{kCauseNotRegularFile}, 5, "fifo", "podafila: «fifo»: no es un archivo regular\n"},
        {{kCauseKernelFile},
         5,
         "/proc/cpuinfo",
         "podafila: «/proc/cpuinfo»: es un archivo virtual del núcleo\n"},
        {{EROFS}, 5, "a", "podafila: «a»: sistema de archivos de sólo lectura\n"},
        {{ENOSPC}, 101, "a", "podafila: «a»: no hay espacio en el dispositivo\n"},
        {{EIO}, 154, "a", "podafila: «a»: error de entrada/salida\n"},
        {{EMFILE}, 4, "a", "podafila: «a»: demasiados archivos abiertos\n"},
        {{EACCES, ENOSPC}, 101, "a", "podafila: «a»: no hay espacio en el dispositivo\n"},
        // An older cause that gives another number is not this failure's: the number's meaning.
        {{ENOSPC}, 5, "a", "podafila: «a»: acceso denegado\n"},
        {{EACCES}, 100, "a", "podafila: «a»: error de lectura\n"},
        {{EPROTO}, 5, "", "podafila: error del sistema número 71\n"},
        {{EACCES}, 203, "a", "podafila: memoria insuficiente\n"}, // memory is no matter of a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case counts on starting without causes: the one that pairs ENOSPC with 5 follows
        // one that noted EACCES, which would fit 5 and change the line.
        StartTestPlatform();
        SetRuntimeStopName(Cp437(c.name));
        // Called for its side effect of noting the cause; the number it returns is not needed
        // here.
        for (int cause : c.noted)
            DosErrorFromErrno(cause);
        std::string out, err;
        EXPECT_EQ(ExitCodeOf([&] { RuntimeStop(c.code, 0x00010124u); }, out, &err), c.code);
        // Builds the three-digit number by hand: 5 becomes "005" and 154 stays as it is. The site
        // 0x00010124 appears as "0001:0124".
        EXPECT_EQ(err, std::string("Runtime error ") +
                           (c.code < 10    ? "00"
                            : c.code < 100 ? "0"
                                           : "") +
                           std::to_string(c.code) + " at 0001:0124.\r\n" + c.line);
    }

    // Causes noted before are forgotten when a new piece of work starts.
    StartTestPlatform();
    DosErrorFromErrno(EROFS);
    // EROFS fits number 5, as the table above shows, so without this call the line would speak of
    // a read-only file system instead of denied access.
    ForgetFailureCauses();
    std::string out, err;
    ExitCodeOf([] { RuntimeStop(5, 0); }, out, &err);
    // Skips the first line, up to and including its newline, and compares only the explanation.
    EXPECT_EQ(err.substr(err.find('\n') + 1), "podafila: acceso denegado\n");
}

TEST(ProgramEnd, RunsEachCleanupOnceLatestFirstAndForgetsRemovedOnes) {
    StartTestPlatform();
    gCleanupLog.clear();
    AddExitCleanup(&FirstCleanup);
    AddExitCleanup(&SecondCleanup);
    // A second registration of the same function must not make it run twice: the log below holds
    // "second" once.
    AddExitCleanup(&SecondCleanup); // registered once
    std::string out;
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(0); }, out), 0);
    EXPECT_EQ(out, "");
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its argument.
    EXPECT_EQ(gCleanupLog, (std::vector<std::string>{"second", "first"}));

    // Only the log is cleared here and nothing is registered again, so an empty log after the next
    // exit shows that the first one consumed the list.
    gCleanupLog.clear();
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(3); }, out), 3);
    EXPECT_TRUE(gCleanupLog.empty()) << "cleanups run on one way out only";

    AddExitCleanup(&FirstCleanup);
    AddExitCleanup(&SecondCleanup);
    // Removal goes by function and works out of order: the cleanup registered earlier is taken out
    // and the later one still runs.
    RemoveExitCleanup(&FirstCleanup);
    EXPECT_EQ(ExitCodeOf([] { ExitProgram(0); }, out), 0);
    EXPECT_EQ(gCleanupLog, std::vector<std::string>{"second"});
}

TEST(ProgramEnd, AStopSignalEndsWith255AtTheNextCheck) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        StartTestPlatform();
        struct sigaction sa {};
        // A null new action only reads the installed one. Without SA_RESTART a blocked system call
        // returns with EINTR when the signal comes, so a wait gives the program a chance to reach
        // its next check.
        ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_flags & SA_RESTART, 0) << "waits must end when signal " << sig << " comes";

        gCleanupLog.clear();
        AddExitCleanup(&SecondCleanup);
        CheckBreak(); // nothing pending: returns
        // The handler has run by the time raise returns, and it has only noted the break: the
        // program goes on until CheckBreak turns the note into an exit.
        raise(sig);
        EXPECT_TRUE(BreakPending()) << sig;
        std::string out;
        EXPECT_EQ(ExitCodeOf([] { CheckBreak(); }, out), 255) << sig;
        EXPECT_EQ(out, "^C\r\n") << sig;
        EXPECT_EQ(gCleanupLog, std::vector<std::string>{"second"});
        // The stop consumes the pending break. If it stayed, the plain CheckBreak at the top of
        // the next pass would throw outside ExitCodeOf.
        EXPECT_FALSE(BreakPending());
    }
}

// Without a terminal standard output may be a pipeline's data: the stop says on standard error
// which signal came and, while a file is at work, what became of it.
TEST(ProgramEnd, AStopWithoutATerminalNamesTheSignalAndTheFileOnStandardError) {
    struct Case {
        void (*arrive)(); // how the break comes
        const char* file; // the file at work ("" for none)
        FileAtStop state;
        const char* err; // the whole of standard error
    };
    // Lambdas without captures convert to plain function pointers, so they can stand beside
    // RequestBreak, which is reported as SIGINT. The clause about the file appears only when a
    // name is set and the state is not Told.
    const Case cases[] = {
        {[] { raise(SIGTERM); }, "", FileAtStop::AsItWas,
         "podafila: detenido por la señal SIGTERM\n"},
        {[] { raise(SIGHUP); }, "/var/log/app.log", FileAtStop::AsItWas,
         "podafila: detenido por la señal SIGHUP; «/var/log/app.log» quedó como estaba\n"},
        {[] { raise(SIGINT); }, "app.log", FileAtStop::Trimmed,
         "podafila: detenido por la señal SIGINT; «app.log» quedó recortado\n"},
        {[] { raise(SIGTERM); }, "app.log", FileAtStop::Told,
         "podafila: detenido por la señal SIGTERM\n"}, // its error line told the rest
        {RequestBreak, "", FileAtStop::AsItWas, "podafila: detenido por la señal SIGINT\n"},
        // An ending signal that came while signals were held becomes a stop of its own name.
        {[] {
             // By default SIGUSR1 ends the process at once. While held it only waits, and the
             // release turns it into a pending break that remembers which signal it was.
             HoldEndingSignals();
             raise(SIGUSR1);
             ReleaseEndingSignals();
         },
         "", FileAtStop::AsItWas, "podafila: detenido por la señal SIGUSR1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        StartTestPlatform({.interactive = false});
        // Set after the platform starts and before the break arrives, so the name and the state
        // are in place when the stop composes its line. An empty name means no file is at work.
        SetRuntimeStopName(Cp437(c.file));
        SetFileAtStop(c.state);
        c.arrive();
        ASSERT_TRUE(BreakPending());
        std::string out, err;
        EXPECT_EQ(ExitCodeOf([] { CheckBreak(); }, out, &err), 255);
        // No "^C" here, unlike a stop with a terminal, because standard output may be carrying
        // data to another program.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.err);
    }
}

TEST(ProgramEnd, AConsoleWriteActsOnAPendingBreakBeforeWriting) {
    StartTestPlatform();
    // Makes a break pending without a real signal. Any console write can therefore end in
    // ProgramExit, and the blank first row shows that the check comes before the first character
    // is stored.
    RequestBreak();
    std::string out;
    EXPECT_EQ(ExitCodeOf([] { ConsoleWrite("never shown"); }, out), 255);
    EXPECT_EQ(out, "^C\r\n");
    EXPECT_EQ(Trimmed(RowText(1)), "");
}

// ---- Memory -------------------------------------------------------------------------------------

TEST(Memory, ReservingBeyondTheBudgetEndsWith203) {
    StartTestPlatform();
    EXPECT_EQ(MaxAvail(), kDefaultMemoryBudget);
    // The budget is only a count: 1000 less 600 leaves 400, less 400 leaves 0, and releasing 300
    // gives 300. Releasing 5000 stops at the full 1000, so too large a release cannot raise the
    // limit.
    SetMemoryBudget(1000);
    Reserve(600);
    EXPECT_EQ(MaxAvail(), 400);
    Reserve(400);
    EXPECT_EQ(MaxAvail(), 0);
    Release(300);
    EXPECT_EQ(MaxAvail(), 300);
    Release(5000);
    EXPECT_EQ(MaxAvail(), 1000) << "never more than the budget";
    std::string out, err;
    // One more than the whole budget, with everything free, so the limit itself is what refuses
    // it.
    EXPECT_EQ(ExitCodeOf([] { Reserve(1001); }, out, &err), 203);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the site open.
    EXPECT_EQ(err.rfind("Runtime error 203 at ", 0), 0u) << err;
}

TEST(Memory, AFailedAllocationEndsWith203) {
    StartTestPlatform();
    // Operator new calls this handler when it finds no memory. Calling it directly tests that path
    // without using up the machine's memory.
    std::new_handler handler = std::get_new_handler();
    ASSERT_NE(handler, nullptr);
    std::string out, err;
    EXPECT_EQ(ExitCodeOf([&] { handler(); }, out, &err), 203);
    EXPECT_EQ(err.rfind("Runtime error 203 at ", 0), 0u) << err;
}

// ---- Numbers and arguments ----------------------------------------------------------------------

TEST(UpCase, ChangesOnlyAToZ) {
    // The counter is an int because a char cannot count up to 256. Bytes above 127, accented CP437
    // letters among them, must come back unchanged.
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        char want = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
        EXPECT_EQ(UpCase(c), want) << "byte " << b;
    }
}

TEST(Arguments, AreTheWordsAsGivenCountedFromOne) {
    SetArguments({"/A=my app.log", "/L=5"});
    EXPECT_EQ(ParamCount(), 2);
    EXPECT_EQ(ParamStr(1), "/A=my app.log");
    EXPECT_EQ(ParamStr(2), "/L=5");
    // Index 0 is not the program's name, and an index past the last word gives an empty string
    // instead of failing.
    EXPECT_EQ(ParamStr(0), "");
    EXPECT_EQ(ParamStr(3), "");
    SetArguments({});
    EXPECT_EQ(ParamCount(), 0);
}

// ---- Clock --------------------------------------------------------------------------------------

TEST(Clock, ReadsTheLocalTimeOfTheMomentTestsSet) {
    // The value is copied because a pointer from getenv may stop being valid after setenv. The
    // separate flag tells a variable that was unset from one that was empty.
    std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
    bool hadTz = getenv("TZ") != nullptr;
    // With this zone local time equals UTC, so the expected hour does not depend on the machine.
    // tzset makes the C library read the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    SetClockForTests(1709214330); // 2024-02-29 13:45:30 UTC, a Thursday
    DateParts d = GetDate();
    TimeParts t = GetTime();
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 29);
    // Weekdays count from Sunday as 0, so Thursday is 4.
    EXPECT_EQ(d.weekday, 4);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 45);
    EXPECT_EQ(t.second, 30);
    EXPECT_GE(t.hundredths, 0);
    EXPECT_LE(t.hundredths, 99);

    // Zero does not mean the start of 1970: it returns the clock to real time, so the year is
    // compared with the one the C library reports now.
    SetClockForTests(0);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    EXPECT_EQ(GetDate().year, tm.tm_year + 1900);
    // The environment is shared by the whole test process, so the zone is put back as it was,
    // including not being set at all, and then read again.
    if (hadTz)
        setenv("TZ", oldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
