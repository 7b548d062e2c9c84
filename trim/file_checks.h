// Existence test for names and patterns.
#pragma once

#include <string>

void StartFileChecks();
// True when a directory search for name (a name or a wildcard pattern) with every attribute finds
// at least one entry. error, when given, receives the search's DOS error number (2 or 3 when
// nothing matches; 4, 100 or 206 when the search itself failed).
bool FileExists(const std::string& name, int* error = nullptr);
