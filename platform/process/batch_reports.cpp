// The lines for standard error and the help screen as text, for a run that nobody sees.
#include "platform/process/batch_reports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/cp437.h"
#include "platform/system/write_loop.h"
#include "platform/terminal/terminal.h"
#include "platform/terminal/virtual_screen.h"

namespace {

std::vector<std::string> gLinesAfterTerminal; // UTF-8, each with its line end
// A line for standard output could not be written: the rest would be lost as well.
bool gOutputLost = false;

// The code point of the UTF-8 character of n bytes at s.
char32_t CodePointAt(std::string_view s, size_t n) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[0]) & kLeadBits[n];
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return cp;
}

// Characters that act on a terminal or reorder the text around them.
bool MustEscape(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void AppendEscape(std::string& out, const char* form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

} // namespace

void StartBatchReports() {
    gLinesAfterTerminal.clear();
    gOutputLost = false;
}

std::string EscapedForOutput(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8CharLength(text, i);
        if (n == 0) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t cp = CodePointAt(text.substr(i, n), n);
        if (!MustEscape(cp))
            out.append(text.substr(i, n));
        else
            AppendEscape(out, cp < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
        i += n;
    }
    return out;
}

bool PrintLine(std::FILE* stream, std::string_view text, std::string_view end) {
    std::string line = EscapedForOutput(text);
    line += end;
    return PrintOn(stream, line);
}

bool PrintOn(std::FILE* stream, const std::string& text) {
    if (std::fflush(stream) != 0) return false;
    // Line by line, so that the ends stay ends.
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            out += EscapedForOutput(std::string_view(text).substr(at));
            break;
        }
        const size_t cr = end > at && text[end - 1] == '\r' ? 1 : 0;
        out += EscapedForOutput(std::string_view(text).substr(at, end - cr - at));
        out.append(text, end - cr, cr + 1);
        at = end + 1;
    }
    const int err = WriteWhole(fileno(stream), out.data(), out.size());
    if (err == 0) return true;
    errno = err == kWroteNothing ? 0 : err;
    return false;
}

void PrintLinesAfterTerminal() {
    // Taken off the list before they are written, so that a stop on the way prints none twice.
    std::vector<std::string> lines;
    lines.swap(gLinesAfterTerminal);
    // A line standard error cannot take has nowhere else to go.
    for (const std::string& line : lines)
        (void)PrintOn(stderr, line);
}

void ReportWithoutTerminal(const std::string& message) {
    if (TerminalInteractive() && Terminal().ShowsScreen()) return;
    ReportAfterTerminal(message);
}

void ReportAfterTerminal(const std::string& message) {
    // Escaped before its end is added: a line end in a name stays in the line.
    const std::string line = "podafila: " + EscapedForOutput(Utf8FromCp437(message)) + "\n";
    if (TerminalInteractive())
        gLinesAfterTerminal.push_back(line);
    else
        (void)PrintOn(stderr, line); // nowhere else to go, as above
}

bool PrintWithoutTerminal(const std::string& message) {
    if (TerminalInteractive()) return true;
    if (gOutputLost) return false;
    // Escaped before its end is added: a line end in a name stays in the line.
    if (PrintLine(stdout, Utf8FromCp437(message))) return true;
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
