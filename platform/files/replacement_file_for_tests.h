// The test seam of the new file: named from the start, as where the file system has no unnamed
// files.
#pragma once

// New files are made under a name of their run from the start, as on a file system
// without unnamed files (false: the usual).
void SetNamedFromTheStartForTests(bool named);
