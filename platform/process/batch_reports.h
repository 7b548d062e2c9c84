// What a person would have read on the screen, for a run without one: the lines for standard
// error (at once, or once the terminal is given back) and the help screen as text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Start-up: no line kept for the end.
void StartBatchReports();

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
// With no terminal, writes message (converted to UTF-8) and a line end as one line to standard
// output: what the run found out for its user (a dry run's line for each file). False when it could
// not be written whole (a full disk, a closed pipe): the reason is then reported on standard error,
// once, and later lines are not tried. True with a terminal, where nothing is written.
[[nodiscard]] bool PrintWithoutTerminal(const std::string& message);
// With no terminal, writes the screen's rows to standard output as UTF-8 text, trailing blanks
// dropped. False when they could not be written whole (a full disk, a closed pipe): the reason is
// then reported on standard error. True with a terminal, where nothing is written.
[[nodiscard]] bool WriteScreenWithoutTerminal();

// Writes the lines kept for the end (ReportAfterTerminal) to standard error and forgets them:
// called once the terminal is given back.
void PrintLinesAfterTerminal();

// The one form in which text leaves the program on standard error or standard output: UTF-8 text
// (one line's, without its end) with every byte that is not UTF-8, every control character (C0,
// DEL, C1: U+0080-U+009F) and every bidirectional embedding, override and isolate (U+202A-U+202E,
// U+2066-U+2069) escaped, "\x9b" for a byte or a C0 control, "\u009b" and "\u202e" for the
// others, so that a name can neither act on a terminal nor break or reorder the line. The result
// is valid UTF-8 and escapes to itself.
std::string EscapedForOutput(std::string_view text);
// Writes one line, text (UTF-8) escaped and then end, through PrintOn: the way to write a line
// that may carry a name.
[[nodiscard]] bool PrintLine(std::FILE* stream, std::string_view text, std::string_view end = "\n");
// Writes text whole to the stream's descriptor, after whatever the C library still buffers for
// it, so that the order of the output holds; every line of it escaped (EscapedForOutput), its end
// (LF, or CR LF) kept. False when it could not (errno tells why; 0 when the write took nothing and
// gave no reason).
[[nodiscard]] bool PrintOn(std::FILE* stream, const std::string& text);
