// The trim operation: reduces the file named by TargetName to its last KeepLines lines behind a
// three-line header, and the program-wide variables of the trimming run.
#pragma once

#include <cstdint>
#include <string>

// The file name or wildcard pattern from /A= (CP437, upper case); after a choice in the picker, the
// chosen file's name.
extern std::string TargetName;
// The same name with the letters the user typed: a name is looked up as typed first, and shown so.
extern std::string TargetAsTyped;
// The number of lines to keep.
extern int32_t KeepLines;
// Result of ReadSwitches in the current cycle.
extern bool BothSwitches;
// Another cycle is due after the current one.
extern bool PickerLoop;
// An error box was shown in this run: the program then ends with exit code 1.
extern bool ErrorBoxShown;

struct TargetFile;

// Trims TargetName to its last KeepLines lines, showing every stage in boxes; with a wildcard, lets
// the user pick the file first, or, without a terminal, trims every regular file it matches, one
// after another. Foreseen problems end in an error box with the target untouched; other
// input/output failures end the program through RuntimeStop.
void TrimFile();

// The name to look up on disk: the letters as the user typed them when the name is the one from the
// command line, else TargetName as it stands (the picker's choice, a caller's own).
std::string TargetToLookUp();

// True when the free bytes where the temporary file goes are at least the size of the open target.
bool HasRoom(const TargetFile& target);

// The error box: title " Error ", the message, two beeps and a pause of up to five seconds. Without
// a terminal the message also goes to standard error. Sets ErrorBoxShown.
void ShowError(const std::string& message);
// The error box for a message about a name: before + name + after, the name shortened in the box
// (FitName) so that the message stays inside it; standard error gets the whole name.
void ShowError(const std::string& before, const std::string& name, const std::string& after);
