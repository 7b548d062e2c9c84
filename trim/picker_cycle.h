// The wildcard branch of a trim: the picker over the banner, then the line-count prompt.
#pragma once

#include <cstdint>
#include <string>

// Lets the user choose a file for the pattern in TargetName and asks how many lines to keep:
// replaces TargetName (and TargetAsTyped) with the chosen name and KeepLines with the answer, and
// sets status as PickFile reports it (0: a file was chosen). Without a terminal nothing can be
// chosen: status 1, a line on standard error, and the run ends as failed.
void ChooseFromPattern(uint16_t& status);

// True when the name holds "*" or "?".
bool HasWildcard(const std::string& name);
