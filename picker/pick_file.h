// The file picker's entry point.
#pragma once

#include <cstdint>
#include <string>

// Shows the entries that match pattern in a window and lets the user choose one. Returns the chosen
// name (directory part from the pattern, or the current directory, then the entry's real name) and
// sets status: 0 chosen, 1 left with Esc or the right button, 2 not enough memory, 3 nothing to
// list, 99 an input/output error pending at the start. The screen and cursor are restored as found.
std::string PickFile(const std::string& pattern, uint16_t& status);

// The picker module's start-up: fills PickerSettings with their defaults and sets
// MouseThresholdX 3.
void StartPicker();
