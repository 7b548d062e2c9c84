// The wildcard branch of a trim: the picker over the banner, then the line-count prompt.
#pragma once

#include <cstdint>
#include <string>

// Lets the user choose a file for the pattern in TargetName and asks how many lines to keep:
// replaces TargetName (and TargetAsTyped) with the chosen name and KeepLines with the answer, and
// sets status as PickFile reports it (0: a file was chosen). Meant for a terminal: without one the
// picker reads Esc and leaves at once (status 1).
void ChooseFromPattern(uint16_t& status);

// True when the name holds "*" or "?".
bool HasWildcard(const std::string& name);
