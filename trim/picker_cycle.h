// The wildcard branch of a trim: the picker over the banner, then the line-count prompt.
#pragma once

#include <cstdint>
#include <string>

// Lets the user choose a file for the pattern in TargetName and asks how many lines to keep: sets
// PickerLoop, replaces TargetName with the chosen name and KeepLines with the answer, and sets
// status as PickFile reports it (0: a file was chosen).
void ChooseFromPattern(uint16_t& status);

// True when the name holds "*" or "?".
bool HasWildcard(const std::string& name);
