// The lines for standard error and the help screen as text, for a run that nobody sees.
#include "platform/batch_reports.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/terminal.h"
#include "platform/virtual_screen.h"
#include "platform/write_loop.h"

namespace {

std::vector<std::string> gLinesAfterTerminal; // UTF-8, each with its line end
// A line for standard output could not be written: the rest would be lost as well.
bool gOutputLost = false;

} // namespace

void StartBatchReports() {
    gLinesAfterTerminal.clear();
    gOutputLost = false;
}

bool PrintOn(std::FILE* stream, const std::string& text) {
    if (std::fflush(stream) != 0) return false;
    const int err = WriteWhole(fileno(stream), text.data(), text.size());
    if (err == 0) return true;
    errno = err == kWroteNothing ? 0 : err;
    return false;
}

void PrintLinesAfterTerminal() {
    // Taken off the list before they are written, so that a stop on the way prints none twice.
    std::vector<std::string> lines;
    lines.swap(gLinesAfterTerminal);
    for (const std::string& line : lines)
        PrintOn(stderr, line);
}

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

bool PrintWithoutTerminal(const std::string& message) {
    if (TerminalInteractive()) return true;
    if (gOutputLost) return false;
    if (PrintOn(stdout, Utf8FromCp437(message) + "\n")) return true;
    gOutputLost = true;
    std::string why = Cp437("Error de escritura en la salida estándar");
    if (errno != 0) why += ": " + std::string(std::strerror(errno));
    ReportWithoutTerminal(why);
    return false;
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
