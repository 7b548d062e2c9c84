// The trim operation: reduces the file named by TargetName to its last KeepLines lines behind a
// three-line header.
#pragma once

#include <cstdint>
#include <string>

struct TargetFile;

// Trims TargetName to its last KeepLines lines, showing every stage in boxes; with a wildcard, lets
// the user pick the file first, or, without a terminal, trims every regular file it matches, one
// after another. A choice in the picker replaces TargetName and KeepLines; PickerLoop tells whether
// another cycle is due. Foreseen problems end in an error box with the target untouched; other
// input/output failures end the program through RuntimeStop. Returns false when an error box was
// shown (the run then ends with exit code 1).
[[nodiscard]] bool TrimFile();

// True when the free bytes where the temporary file goes are at least what the open target takes
// on disk (its blocks: the holes of a sparse file take none).
bool HasRoom(const TargetFile& target);

// The progress bar of the dropping and copying boxes for line reached of total (row 19), and the
// count-down of the lines still to go, toGo, centred on the box's bottom row (21), where it leaves
// nothing of a wider count-down before it: only " G(toGo) " and blanks where that one stood.
void ShowProgress(int64_t reached, int64_t total, int64_t toGo);

// The error box: title " Error ", the message, two beeps and a pause of up to five seconds. Without
// a terminal the message also goes to standard error. The trim under way then reports its failure.
void ShowError(const std::string& message);
// The error box for a message about a name: before + name + after, the name shortened in the box
// (FitName) so that the message stays inside it; standard error gets the whole name.
void ShowError(const std::string& before, const std::string& name, const std::string& after);
