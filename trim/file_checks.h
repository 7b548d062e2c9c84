// Existence test for names and patterns, and the files a pattern names for a run without a
// terminal.
#pragma once

#include <string>
#include <vector>

struct WalkedDirectory;

void StartFileChecks();
// True when a directory search for name (a name or a wildcard pattern) with every attribute finds
// at least one entry. error, when given, receives the search's DOS error number (2 or 3 when
// nothing matches; 4, 100 or 206 when the search itself failed).
bool FileExists(const std::string& name, int* error = nullptr);

// The entries of a pattern's directory that a run without a terminal trims, in name order (system
// bytes): the regular files the pattern matches, as the picker lists them, and the names it matches
// that the walk would not follow (a link of another user), whose trims then say why they cannot be
// made. Hidden names and the program's temporary names are no logs: they are left out. dir receives
// the pattern's directory, walked once: every entry is opened in it, never by a path again. Returns
// the search's DOS error number as FileExists has it, except that a match the walk would not follow
// is a match: 0 whenever anything matches, even when none of it is a file to trim.
[[nodiscard]] int ListMatchesToTrim(const std::string& pattern, WalkedDirectory& dir,
                                    std::vector<std::string>& entries);
