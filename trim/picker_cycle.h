// The wildcard branch of a trim: the picker over the banner, then the line-count prompt.
#pragma once

#include <cstdint>
#include <string>

// What the user chose in the picker and answered at the prompt.
struct PickerChoice {
    uint16_t status = 0;   // as PickFile reports it: 0 a file was chosen, 1 left, 2, 3, 99
    std::string name;      // the chosen file's name ("" unless a file was chosen)
    int32_t keepLines = 0; // the prompt's answer; the offered count when no file was chosen
};

// Lets the user choose a file for pattern (the name to look up, as typed) and asks how many lines
// to keep, the prompt offering keepLines. Meant for a terminal: without one the picker reads Esc
// and leaves at once (status 1).
PickerChoice ChooseFromPattern(const std::string& pattern, int32_t keepLines);

// True when the name holds "*" or "?".
bool HasWildcard(const std::string& name);
