// Existence test for names and patterns, and the two-tone beep of the error box.
#pragma once

#include <string>

void StartFileChecks();
// True when a directory search for name (a name or a wildcard pattern) with every attribute finds
// at least one entry.
bool FileExists(const std::string& name);
// 800 Hz for 150 ms, 600 Hz for 100 ms, then silence.
void TwoToneBeep();
