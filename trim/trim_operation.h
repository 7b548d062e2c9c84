// The trim operation: reduces the file named by TargetName to its last KeepLines lines behind a
// three-line header.
#pragma once

// Trims TargetName to its last KeepLines lines, showing every stage in boxes; with a wildcard, lets
// the user pick the file first, or, without a terminal, trims every regular file it matches, one
// after another. A choice in the picker replaces TargetName and KeepLines; PickerLoop tells whether
// another cycle is due. Foreseen problems end in an error box with the target untouched; other
// input/output failures end the program through RuntimeStop. Returns false when an error box was
// shown (the run then ends with exit code 1).
[[nodiscard]] bool TrimFile();
