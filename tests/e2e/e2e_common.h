// Small values the end-to-end tests share: the tmux format for the terminal state the program must
// give back, and numbered log text.
#pragma once

#include <cstdlib>
#include <string>

// tmux's alternate screen, cursor and mouse flags, in the form TmuxSession::Display reads them.
inline const char* const kPaneState = "#{alternate_on} #{cursor_flag} #{mouse_any_flag}";
// kPaneState once the terminal has been given back: main screen, cursor shown, no mouse reports.
inline const std::string kPaneRestored = "0 1 0";

// A log of `count` numbered lines, CR LF ended.
inline std::string NumberedLines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "linea " + std::to_string(i) + "\r\n";
    return text;
}

// Delaying reads with strace keeps each stage of a trim on the screen long enough to be seen.
inline bool StraceWorks() {
    static const bool works =
        std::system("strace -f -o /dev/null -e inject=read:delay_exit=1 true >/dev/null 2>&1") == 0;
    return works;
}

// The leak checker of a sanitized build cannot run under a tracer.
inline const std::string kUntraced = "ASAN_OPTIONS=detect_leaks=0 ";
