// The ways out of the program, each with the terminal given back first and the exit cleanups run.
#include "platform/process/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process/batch_reports.h"
#include "platform/process/program_exit_for_tests.h"
#include "platform/system/cp437.h"
#include "platform/system/dos_errors.h"
#include "platform/system/signals.h"
#include "platform/terminal/terminal.h"

namespace {

constexpr int kMaxCleanups = 8;

void (*gExitHook)(int) = nullptr;
void (*gCleanups[kMaxCleanups])() = {};
int gCleanupCount = 0;
bool gRestoring = false;
std::string gStopName;
FileAtStop gFileAtStop = FileAtStop::AsItWas;
std::string gStopNote;

// Everything printed while ending goes to the user's own screen, so the terminal comes back first;
// then the cleanups run, each once, the latest registered first. Each is taken off the list before
// it runs, so one that fails and stops the program leaves only the others to the second pass.
void ShutDown() {
    // An allocation that fails while the terminal is restored stops the program again; that stop
    // must not restore once more.
    if (!gRestoring) {
        struct Guard {
            Guard() { gRestoring = true; }
            ~Guard() { gRestoring = false; }
        } guard;
        Terminal().Restore();
    }
    PrintLinesAfterTerminal();
    while (gCleanupCount > 0) {
        void (*fn)() = gCleanups[--gCleanupCount];
        gCleanups[gCleanupCount] = nullptr;
        if (fn) fn();
    }
}

[[noreturn]] void Leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (gExitHook) gExitHook(code);
    std::exit(code);
}

} // namespace

void StartProgramExit() {
    gCleanupCount = 0;
    gRestoring = false;
    gStopName.clear();
    gFileAtStop = FileAtStop::AsItWas;
    gStopNote.clear();
}

void AddExitCleanup(void (*fn)()) {
    if (!fn) return;
    for (int i = 0; i < gCleanupCount; ++i)
        if (gCleanups[i] == fn) return;
    if (gCleanupCount < kMaxCleanups) gCleanups[gCleanupCount++] = fn;
}

void RemoveExitCleanup(void (*fn)()) {
    for (int i = 0; i < gCleanupCount; ++i) {
        if (gCleanups[i] != fn) continue;
        for (int j = i + 1; j < gCleanupCount; ++j)
            gCleanups[j - 1] = gCleanups[j];
        gCleanups[--gCleanupCount] = nullptr;
        return;
    }
}

void ExitProgram(int code) {
    ShutDown();
    Leave(code);
}

void RuntimeStop(int code, uint32_t site) {
    ShutDown();
    char text[64];
    std::snprintf(text, sizeof text, "Runtime error %03d at %04X:%04X.\r\n", code,
                  static_cast<unsigned>(site >> 16), static_cast<unsigned>(site & 0xFFFF));
    // Standard error: a job whose output is redirected or thrown away must still report it. Where
    // even that cannot be written the exit code alone tells the stop.
    (void)PrintOn(stderr, text);
    const std::string cause = CauseOfFailure(code);
    // Memory is no matter of the file.
    const bool named = !gStopName.empty() && code != kOutOfMemory;
    (void)PrintLine(
        stderr,
        "podafila: " + Utf8FromCp437((named ? Cp437("«") + gStopName + Cp437("»: ") : "") + cause));
    if (!gStopNote.empty()) (void)PrintLine(stderr, "podafila: " + Utf8FromCp437(gStopNote));
    Leave(code);
}

void SetRuntimeStopName(const std::string& name) {
    gStopName = name;
    gFileAtStop = FileAtStop::AsItWas;
    gStopNote.clear();
}

void SetFileAtStop(FileAtStop state) {
    gFileAtStop = state;
}

void SetRuntimeStopNote(const std::string& note) {
    gStopNote = note;
}

void CheckBreak() {
    if (!TakeBreak()) return;
    ShutDown();
    if (TerminalInteractive()) {
        // The exit code tells the stop where the screen cannot.
        (void)PrintOn(stdout, "^C\r\n");
    } else {
        // Standard output may be a pipeline's data, and a job's log wants the reason.
        std::string line = Cp437("detenido por la señal ") + SignalName(BreakSignal());
        if (!gStopName.empty() && gFileAtStop != FileAtStop::Told)
            line += Cp437("; «") + gStopName +
                    Cp437(gFileAtStop == FileAtStop::Trimmed ? "» quedó recortado"
                                                             : "» quedó como estaba");
        ReportAfterTerminal(line);
    }
    Leave(255);
}

void SetExitHookForTests(void (*hook)(int code)) {
    gExitHook = hook;
}
