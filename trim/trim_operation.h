// The trim operation: reduces the file named by TargetName to its last KeepLines lines behind a
// three-line header, and the program-wide variables of the trimming run.
#pragma once

#include <cstdint>
#include <string>

// The file name or wildcard pattern from /A= (CP437, upper case); after a choice in the picker, the
// chosen file's name.
extern std::string TargetName;
// The number of lines to keep.
extern int32_t KeepLines;
// Result of ReadSwitches in the current cycle.
extern bool BothSwitches;
// Another cycle is due after the current one.
extern bool PickerLoop;

// Trims TargetName to its last KeepLines lines, showing every stage in boxes; with a wildcard, lets
// the user pick the file first. Foreseen problems end in an error box with the target untouched;
// other input/output failures end the program through RuntimeStop.
void TrimFile();

// True when the free bytes where the temporary file goes are at least the size of the file.
bool HasRoom(const std::string& name);

// The error box: title " Error ", the message, two beeps and a pause of up to five seconds. Without
// a terminal the message also goes to standard error.
void ShowError(const std::string& message);
