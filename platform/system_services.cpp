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
constexpr int kOutOfMemory = 203;
constexpr int kMaxCleanups = 8;

void (*gExitHook)(int) = nullptr;
void (*gCleanups[kMaxCleanups])() = {};
int gCleanupCount = 0;
int gIoError = 0;
bool gRestoring = false;
std::vector<std::string> gArguments;
std::vector<std::string> gLinesAfterTerminal; // UTF-8, each with its line end
std::string gStopName;

// The last failure's cause and the DOS number it gives, per thread: a worker's failures are handed
// back to the main thread as numbers, and the main thread then names them by the number alone.
struct NotedCause {
    int cause = 0;
    int dos = kOk;
};
thread_local NotedCause gNoted;

// What a DOS number means, for a stop whose failure noted no cause of its own.
std::string MeaningOf(int code) {
    switch (code) {
    case kFileNotFound:
        return "no existe el archivo";
    case kPathNotFound:
        return "no existe la ruta";
    case kTooManyOpenFiles:
        return "demasiados archivos abiertos";
    case kAccessDenied:
        return "acceso denegado";
    case kInvalidHandle:
        return Cp437("descriptor de archivo no válido");
    case kNotSameDevice:
        return "no es el mismo dispositivo";
    case kReadFault:
        return "error de lectura";
    case kWriteFault:
        return "error de escritura";
    case kFileNotOpen:
        return Cp437("el archivo no está abierto");
    case kDriveNotReady:
        return Cp437("la unidad no está lista");
    case kDataError:
        return "error de entrada/salida";
    case kOutOfMemory:
        return "memoria insuficiente";
    case kPathTooLong:
        return "ruta demasiado larga";
    default:
        return Cp437("error número ") + std::to_string(code);
    }
}
std::time_t gTestClock = 0;
int64_t gBudget = kDefaultMemoryBudget;
int64_t gAvailable = kDefaultMemoryBudget;

void OnAllocationFailure() {
    RuntimeStop(kOutOfMemory, kOutOfMemorySite);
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

// Whatever the C library still buffers for the stream goes first, so the order of the output holds.
bool PrintOn(std::FILE* stream, const std::string& text) {
    if (std::fflush(stream) != 0) return false;
    return WriteAllTo(fileno(stream), text);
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
    // Taken off the list before they are written, so that a stop on the way prints none twice.
    std::vector<std::string> lines;
    lines.swap(gLinesAfterTerminal);
    for (const std::string& line : lines)
        PrintOn(stderr, line);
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
    gLinesAfterTerminal.clear();
    gStopName.clear();
    ForgetFailureCauses();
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
    if (TerminalInteractive() && Terminal().ShowsScreen()) return;
    ReportAfterTerminal(message);
}

void ReportAfterTerminal(const std::string& message) {
    const std::string line = "podafila: " + Utf8FromCp437(message) + "\n";
    if (TerminalInteractive())
        gLinesAfterTerminal.push_back(line);
    else
        PrintOn(stderr, line);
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
    const std::string cause = CauseOfFailure(code);
    // Memory is no matter of the file.
    const bool named = !gStopName.empty() && code != kOutOfMemory;
    PrintOn(stderr,
            "podafila: " +
                Utf8FromCp437((named ? Cp437("«") + gStopName + Cp437("»: ") : "") + cause) + "\n");
    Leave(code);
}

void NoteFailureCause(int cause, int dos) {
    gNoted.cause = cause;
    gNoted.dos = dos;
}

void ForgetFailureCauses() {
    gNoted = NotedCause{};
}

std::string CauseOfFailure(int code) {
    return gNoted.dos == code && code != kOk ? CauseText(gNoted.cause) : MeaningOf(code);
}

void SetRuntimeStopName(const std::string& name) {
    gStopName = name;
}

std::string CauseText(int cause) {
    switch (cause) {
    case kCauseNotRegularFile:
        return "no es un archivo regular";
    case kCauseKernelFile:
        return Cp437("es un archivo virtual del núcleo");
    case kCauseNameMoved:
        return "su nombre ya lleva a otro archivo";
    case EACCES:
        return "permiso denegado";
    case EPERM:
        return Cp437("operación no permitida");
    case EISDIR:
        return "es un directorio";
    case ENOTDIR:
        return "no es un directorio";
    case EROFS:
        return Cp437("sistema de archivos de sólo lectura");
    case ENOSPC:
        return "no hay espacio en el dispositivo";
    case EDQUOT:
        return "cuota de disco excedida";
    case EFBIG:
        return "archivo demasiado grande";
    case EIO:
        return "error de entrada/salida";
    case EMFILE:
        return "demasiados archivos abiertos";
    case ENFILE:
        return "demasiados archivos abiertos en el sistema";
    case ENOENT:
        return "no existe el archivo o el directorio";
    case ENAMETOOLONG:
        return "nombre de archivo demasiado largo";
    case ELOOP:
        return Cp437("demasiados niveles de enlaces simbólicos");
    case ETXTBSY:
        return "archivo de texto ocupado";
    case EBUSY:
        return "dispositivo o recurso ocupado";
    case EEXIST:
        return "el archivo ya existe";
    case ENOTEMPTY:
        return Cp437("el directorio no está vacío");
    case EXDEV:
        return Cp437("enlace entre dispositivos no válido");
    case ENXIO:
        return Cp437("no existe el dispositivo o la dirección");
    case ENODEV:
        return "no existe el dispositivo";
    case ENOMEDIUM:
        return Cp437("no hay ningún medio en el dispositivo");
    case ESTALE:
        return "manejador de archivo NFS caducado";
    case ENOTCONN:
        return Cp437("el otro extremo no está conectado");
    case EUCLEAN:
        return Cp437("el sistema de archivos está dañado");
    case EBADF:
        return Cp437("descriptor de archivo no válido");
    case ENOMEM:
        return "memoria insuficiente";
    case EINVAL:
        return Cp437("argumento no válido");
    case EOVERFLOW:
        return "valor demasiado grande para el tipo de datos";
    case EOPNOTSUPP:
        return Cp437("operación no admitida");
    case EAGAIN:
        return "recurso no disponible temporalmente";
    case ENOLCK:
        return "no hay bloqueos disponibles";
    case ETIMEDOUT:
        return "se ha agotado el tiempo de espera";
    case EINTR:
        return Cp437("llamada al sistema interrumpida");
    case ENOSYS:
        return Cp437("función no implementada");
    default:
        return Cp437("error del sistema número ") + std::to_string(cause);
    }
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
    if (bytes > gAvailable) RuntimeStop(kOutOfMemory, kOutOfMemorySite);
    gAvailable -= bytes;
}

void Release(int64_t bytes) {
    if (bytes <= 0) return;
    gAvailable = std::min(gBudget, gAvailable + bytes);
}

void SetMemoryBudget(int64_t bytes) {
    gBudget = gAvailable = bytes < 0 ? 0 : bytes;
}
