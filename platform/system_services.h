// Console and operating-system services: the console on the virtual screen, sound and waits, batch
// reports, names and directory searches, the clock, the arguments, memory and program exit. Names
// cross to the system as UTF-8; every text here is code page 437.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Start-up of the services: console colour from the cell under the cursor (blink bit cleared),
// memory budget set, error state cleared. The signals are caught before, by StartSignals.
void StartSystemServices();

// ---- Console -----------------------------------------------------------------------------------
// The console text colour (an Attr).
extern uint8_t ConsoleTextAttr;
// Blanks the whole screen in ConsoleTextAttr and puts the cursor at 1, 1.
void ConsoleClear();
// Moves the cursor; ignored when off the screen.
void ConsoleGotoXY(int col, int row);
int ConsoleWhereX();
int ConsoleWhereY();
// Writes at the cursor in ConsoleTextAttr, wrapping after column 80 and scrolling at the bottom.
// CR goes to column 1, LF to the next row, BS one cell back, 7 rings the bell. Checks Ctrl-Break.
void ConsoleWrite(const std::string& text);
// ConsoleWrite(text) and then CR LF.
void ConsoleWriteLine(const std::string& text = "");

// ---- Sound and time ----------------------------------------------------------------------------
// A terminal plays no tone: Tone rings the bell once per call; the waits serve a viewer only and
// return at once without a terminal.
void Tone(int hz);
void Silence();
void WaitMs(int ms);
void Bell();
// The beep of an error: 800 Hz for 150 ms, 600 Hz for 100 ms, then silence.
void TwoToneBeep();
// Sleeps ms whatever the terminal: for work that waits on other processes, not on a viewer.
void WaitBriefly(int ms);

// ---- Batch reports -----------------------------------------------------------------------------
// With no terminal, writes "podafila: " + message (converted to UTF-8) as one line to standard
// error; on a terminal that shows something else in the screen's place (the size notice), the
// same line once the terminal is given back (ReportAfterTerminal); on a screen a person sees,
// nothing (the message is on the screen).
void ReportWithoutTerminal(const std::string& message);
// Writes "podafila: " + message (UTF-8) as one line to standard error once the terminal is given
// back, on the user's own screen where it stays readable: on the way out of the program, before
// anything else it prints there (a runtime error, "^C"). Without a terminal the line goes at once.
// Lines keep their order.
void ReportAfterTerminal(const std::string& message);
// With no terminal, writes the screen's rows to standard output as UTF-8 text, trailing blanks
// dropped. False when they could not be written whole (a full disk, a closed pipe): the reason is
// then reported on standard error. True with a terminal, where nothing is written.
bool WriteScreenWithoutTerminal();

// ---- Errors and program end --------------------------------------------------------------------
// DOS error numbers.
enum DosError : int {
    kOk = 0,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotSameDevice = 17,
    kNoMoreFiles = 18,
    kReadFault = 100,
    kWriteFault = 101,
    kFileNotOpen = 103,
    kDriveNotReady = 152,
    kDataError = 154,
    kPathTooLong = 206, // a name or path longer than the system allows
};
// The nearest DOS error number for an errno value (or one of the kCause values below, all access
// denied); the value is noted as the cause of the failure (NoteFailureCause).
int DosErrorFromErrno(int err);

// An input/output error left pending for the next step to look at (set by SetIoError); returns
// and clears it. The picker refuses to start while one is pending.
int IoResult();
void SetIoError(int code);

// Registers a step that must run on every way out of the program (normal end, runtime error,
// Ctrl-Break, out of memory), after the terminal is restored: the trim removes its temporary file.
void AddExitCleanup(void (*fn)());
void RemoveExitCleanup(void (*fn)());

// Ends the program with a code: the terminal restored first, then the cleanups, then exit.
[[noreturn]] void ExitProgram(int code);

// The immediate stop on an unchecked input/output failure: terminal restored, cleanups run, then
// "Runtime error NNN at SSSS:OOOO." and CR LF on standard error, exit code NNN. site is a fixed
// identification of the failing step: its high 16 bits print as SSSS, its low 16 bits as OOOO. A
// second line follows with the name of the file at work (SetRuntimeStopName) and the cause in
// Spanish: "podafila: «/var/log/x»: permiso denegado". The cause is the one this thread noted last
// (NoteFailureCause) when it gives the stop's own number, so that an older failure handled since
// can never name a wrong one; otherwise the meaning of the number itself ("error de lectura").
[[noreturn]] void RuntimeStop(int code, uint32_t site);

// Causes of a refusal that the system names with no error number of its own, beside the errno
// values; each is access denied (5) to the program.
constexpr int kCauseNotRegularFile = -1; // a device, a pipe, a socket
constexpr int kCauseKernelFile = -2;     // a file of the kernel's own file systems (/proc, /sys)
constexpr int kCauseNameMoved = -3;      // the name leads to another file than the one opened
// Notes why a file operation of this thread failed, cause giving the DOS number dos. A failure
// notes its cause through DosErrorFromErrno, which maps an errno value or one of the causes above.
void NoteFailureCause(int cause, int dos);
// Forgets the causes noted so far: a new piece of work starts.
void ForgetFailureCauses();
// The cause as the line after a runtime error says it, in Spanish (CP437).
std::string CauseText(int cause);
// Why a failure with the DOS number code happened, as the line after a runtime error says it: the
// cause this thread noted last when it gave code, otherwise the meaning of the number itself.
std::string CauseOfFailure(int code);
// The name (CP437) of the file the program works on, for the line after a runtime error; "" for
// none, and the line names the cause alone.
void SetRuntimeStopName(const std::string& name);

// Acts on a pending break (a stop signal or Ctrl-C, see platform/signals): terminal restored,
// cleanups run, "^C" and CR LF on standard output, exit code 255. Returns when none is pending.
// Called at every key read and console write, and at the next line of a running trim.
void CheckBreak();

// Test seam: when set, the program's exits call this instead of ending the process (it must not
// return normally; tests throw from it). Receives the exit code.
void SetExitHookForTests(void (*hook)(int code));

// ---- Arguments and numbers ---------------------------------------------------------------------
int ParamCount();
// The n-th argument (1-based) in code page 437; "" when there is none.
std::string ParamStr(int n);
// Sets the arguments (CP437) as the program sees them: the driver passes argv converted with
// Cp437FromSystemName, so that no word is lost or changed; tests set their own.
void SetArguments(const std::vector<std::string>& args);

// "a".."z" to "A".."Z"; every other byte unchanged.
char UpCase(char c);

// ---- Clock -------------------------------------------------------------------------------------
struct DateParts {
    int year, month, day, weekday; // weekday 0 = Sunday
};
struct TimeParts {
    int hour, minute, second, hundredths;
};
DateParts GetDate();
TimeParts GetTime();
// Tests set the local clock to a fixed moment (seconds since the epoch, read in local time); 0
// returns to the system clock.
void SetClockForTests(std::time_t t);

// ---- Memory ------------------------------------------------------------------------------------
// The memory budget: MaxAvail reports what remains; Reserve takes from it (runtime error 203 when
// it cannot), Release gives back. Tests lower the budget to reach the out-of-memory paths.
int64_t MaxAvail();
void Reserve(int64_t bytes);
void Release(int64_t bytes);
void SetMemoryBudget(int64_t bytes);
constexpr int64_t kDefaultMemoryBudget = 64LL * 1024 * 1024;

// ---- Files and directories ---------------------------------------------------------------------
// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file of the trim
// can take one of their numbers: a message meant for standard error must never land in a log.
// The first thing the program does.
void KeepStandardFilesTaken();

// True when two names (both CP437, or both the system's bytes) are equal ignoring the case of a-z:
// the only letters whose case DOS names ignore.
bool SameNameIgnoringCase(const std::string& a, const std::string& b);

// The current directory as the system reports it (absolute; CP437, every byte kept as
// Cp437FromSystemName keeps it). An unreadable one gives "/".
std::string CurrentDir();

// Unpacked and packed DOS date-times.
struct DosDateTime {
    int year, month, day, hour, minute, second;
};
uint32_t PackDateTime(const DosDateTime& dt);
DosDateTime UnpackDateTime(uint32_t packed);

// Attribute bits.
constexpr uint8_t kAttrReadOnly = 1;
constexpr uint8_t kAttrHidden = 2;
constexpr uint8_t kAttrSystem = 4;
constexpr uint8_t kAttrVolume = 8;
constexpr uint8_t kAttrDirectory = 16;
constexpr uint8_t kAttrArchive = 32;

struct SearchRec {
    uint8_t attr = 0;
    uint32_t time = 0; // packed date-time of the modification time, local time
    int64_t size = 0;
    std::string name; // the entry's real, full name in CP437 (every byte kept)
    // The directory searched: its path as typed, each component in its real spelling.
    std::string dirShown;
    // False for a name the mask matches that the walk would not follow (a link of another user):
    // listed only when the search is asked to keep such names, with the hidden bit alone.
    bool reached = true;
    // The search's own state.
    std::vector<SearchRec> pending;
    size_t next = 0;
};
struct WalkedDirectory;
// Searches a directory: pattern is "dir/mask" or "mask" (CP437; "*" and "?" wildcards, "?" one
// character, case of a-z ignored). The directory is reached by the trim's own walk (links of this
// user or root only, ".." the real parent), and an entry is listed only when that walk would reach
// it: a link of another user, or one that leads nowhere, is not. A new file of a run of this
// program (IsRunTemporaryName) is never listed. Returns 0 with the first entry, 2 when nothing
// matches, 3 when the directory does not exist, 5 when it may not be reached or read.
int FindFirst(const std::string& pattern, uint8_t attrMask, SearchRec& rec);
// Walks to the directory part of a pattern ("" for the current directory) as FindFirst does;
// returns FindFirst's DOS error number for a directory it cannot search.
int OpenSearchedDirectory(const std::string& dirPart, WalkedDirectory& dir);
// The same search in a directory the walk holds open already (mask CP437). With keepUnreached, the
// names the walk would not follow are listed too, in their place in the order, with reached false,
// so that a caller that would trim them can say why it does not.
int FindFirstIn(const WalkedDirectory& dir, const std::string& mask, uint8_t attrMask,
                SearchRec& rec, bool keepUnreached = false);
// The next entry: 0, or 18 when there are no more.
int FindNext(SearchRec& rec);
