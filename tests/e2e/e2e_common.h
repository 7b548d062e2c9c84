// Small values the end-to-end tests share: the tmux format for the terminal state the program must
// give back, and numbered log text.
#pragma once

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
