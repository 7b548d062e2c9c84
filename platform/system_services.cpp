// The console on the virtual screen, sound and waits, batch reports, program exit and its cleanups,
// the act on a break, the arguments, number conversion, the clock and the memory budget.
#include "platform/system_services.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/virtual_screen.h"

uint8_t ConsoleTextAttr = 7;

namespace {

// Site of the stop when an allocation fails (printed as 0000:0203).
constexpr uint32_t kOutOfMemorySite = 0x00000203;
constexpr int kMaxCleanups = 8;

void (*gExitHook)(int) = nullptr;
void (*gCleanups[kMaxCleanups])() = {};
int gCleanupCount = 0;
int gIoError = 0;
bool gRestoring = false;
std::vector<std::string> gArguments;
std::time_t gTestClock = 0;
int64_t gBudget = kDefaultMemoryBudget;
int64_t gAvailable = kDefaultMemoryBudget;

void OnAllocationFailure() {
    RuntimeStop(203, kOutOfMemorySite);
}

// False when the text could not be written whole; errno then tells why (0 when the write took
// nothing and gave no reason).
bool WriteAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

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

// Whatever the C library still buffers for the stream goes first, so the order of the output holds.
bool PrintOn(std::FILE* stream, const std::string& text) {
    if (std::fflush(stream) != 0) return false;
    return WriteAllTo(fileno(stream), text);
}

void ScrollUp() {
    VirtualScreen& s = TheScreen();
    for (int row = 1; row < ScreenRows; ++row)
        for (int col = 1; col <= kScreenCols; ++col)
            s.At(col, row) = s.At(col, row + 1);
    for (int col = 1; col <= kScreenCols; ++col)
        s.At(col, ScreenRows) = Cell{' ', ConsoleTextAttr};
}

void NextRow(VirtualScreen& s) {
    if (s.cursorRow >= ScreenRows) {
        ScrollUp();
        s.cursorRow = ScreenRows;
    } else {
        ++s.cursorRow;
    }
}

std::tm LocalNow() {
    std::time_t t = gTestClock != 0 ? gTestClock : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

void StartSystemServices() {
    // The time zone is read now, while descriptors are free: a run left with few would otherwise
    // date its header in UTC.
    tzset();
    const VirtualScreen& s = TheScreen();
    int col = s.cursorCol >= 1 && s.cursorCol <= kScreenCols ? s.cursorCol : 1;
    int row = s.cursorRow >= 1 && s.cursorRow <= ScreenRows ? s.cursorRow : 1;
    ConsoleTextAttr = s.At(col, row).attr & 0x7F;
    Silence();
    std::set_new_handler(OnAllocationFailure);
    gBudget = gAvailable = kDefaultMemoryBudget;
    gIoError = 0;
    gCleanupCount = 0;
    gRestoring = false;
}

// ---- Console -----------------------------------------------------------------------------------

void ConsoleClear() {
    VirtualScreen& s = TheScreen();
    for (int row = 1; row <= ScreenRows; ++row)
        for (int col = 1; col <= kScreenCols; ++col)
            s.At(col, row) = Cell{' ', ConsoleTextAttr};
    s.cursorCol = 1;
    s.cursorRow = 1;
}

void ConsoleGotoXY(int col, int row) {
    if (col < 1 || col > kScreenCols || row < 1 || row > ScreenRows) return;
    TheScreen().cursorCol = col;
    TheScreen().cursorRow = row;
}

int ConsoleWhereX() {
    return TheScreen().cursorCol;
}
int ConsoleWhereY() {
    return TheScreen().cursorRow;
}

void ConsoleWrite(const std::string& text) {
    CheckBreak();
    VirtualScreen& s = TheScreen();
    // The window kit may have left the cursor anywhere; the console writes only on the screen.
    if (s.cursorCol < 1 || s.cursorCol > kScreenCols) s.cursorCol = 1;
    if (s.cursorRow < 1 || s.cursorRow > ScreenRows) s.cursorRow = ScreenRows;
    for (char c : text) {
        switch (c) {
        case 7:
            Terminal().Bell();
            break;
        case '\r':
            s.cursorCol = 1;
            break;
        case '\n':
            NextRow(s);
            break;
        case 8:
            if (s.cursorCol > 1) --s.cursorCol;
            break;
        default:
            s.At(s.cursorCol, s.cursorRow) = Cell{static_cast<uint8_t>(c), ConsoleTextAttr};
            if (++s.cursorCol > kScreenCols) {
                s.cursorCol = 1;
                NextRow(s);
            }
        }
    }
}

void ConsoleWriteLine(const std::string& text) {
    ConsoleWrite(text + "\r\n");
}

// ---- Sound and time ----------------------------------------------------------------------------

namespace {
// A terminal cannot change pitch: the bell rings when a tone starts out of silence, so a melody of
// several tones rings once and keeps its duration through the waits between them.
bool gToneSounding = false;
} // namespace

void Tone(int hz) {
    if (hz <= 18) return;
    if (!gToneSounding) Terminal().Bell();
    gToneSounding = true;
}

void Silence() {
    gToneSounding = false;
}

void WaitMs(int ms) {
    if (!TerminalInteractive()) return;
    PresentScreen();
    if (ms > 0) Terminal().Sleep(ms);
}

void Bell() {
    Terminal().Bell();
}

void TwoToneBeep() {
    Tone(800);
    WaitMs(150);
    Tone(600);
    WaitMs(100);
    Silence();
}

void WaitBriefly(int ms) {
    if (ms <= 0) return;
    struct timespec ts {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    nanosleep(&ts, nullptr);
}

// ---- Batch reports -----------------------------------------------------------------------------

void ReportWithoutTerminal(const std::string& message) {
    if (TerminalInteractive()) return;
    PrintOn(stderr, "podafila: " + Utf8FromCp437(message) + "\n");
}

bool WriteScreenWithoutTerminal() {
    if (TerminalInteractive()) return true;
    std::string out;
    for (int row = 1; row <= ScreenRows; ++row) {
        std::string line;
        size_t kept = 0;
        for (int col = 1; col <= kScreenCols; ++col) {
            char32_t glyph = Cp437Glyph(TheScreen().At(col, row).ch);
            AppendUtf8(line, glyph);
            if (glyph != U' ') kept = line.size();
        }
        line.resize(kept);
        out += line;
        out += '\n';
    }
    if (PrintOn(stdout, out)) return true;
    std::string message = Cp437("Error de escritura en la salida estándar");
    if (errno != 0) message += ": " + std::string(std::strerror(errno));
    ReportWithoutTerminal(message);
    return false;
}

// ---- Errors and program end --------------------------------------------------------------------

int IoResult() {
    int rc = gIoError;
    gIoError = 0;
    return rc;
}

void SetIoError(int code) {
    gIoError = code;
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
    // Standard error: a job whose output is redirected or thrown away must still report it.
    PrintOn(stderr, text);
    Leave(code);
}

void CheckBreak() {
    if (!TakeBreak()) return;
    ShutDown();
    PrintOn(stdout, "^C\r\n");
    Leave(255);
}

void SetExitHookForTests(void (*hook)(int code)) {
    gExitHook = hook;
}

// ---- Arguments and numbers ---------------------------------------------------------------------

int ParamCount() {
    return static_cast<int>(gArguments.size());
}

std::string ParamStr(int n) {
    if (n < 1 || n > ParamCount()) return "";
    return gArguments[static_cast<size_t>(n - 1)];
}

void SetArguments(const std::vector<std::string>& args) {
    gArguments = args;
}

char UpCase(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ---- Clock -------------------------------------------------------------------------------------

DateParts GetDate() {
    std::tm tm = LocalNow();
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

TimeParts GetTime() {
    std::tm tm = LocalNow();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 10000000)};
}

void SetClockForTests(std::time_t t) {
    gTestClock = t;
}

// ---- Memory ------------------------------------------------------------------------------------

int64_t MaxAvail() {
    return gAvailable;
}

void Reserve(int64_t bytes) {
    if (bytes <= 0) return;
    if (bytes > gAvailable) RuntimeStop(203, kOutOfMemorySite);
    gAvailable -= bytes;
}

void Release(int64_t bytes) {
    if (bytes <= 0) return;
    gAvailable = std::min(gBudget, gAvailable + bytes);
}

void SetMemoryBudget(int64_t bytes) {
    gBudget = gAvailable = bytes < 0 ? 0 : bytes;
}
