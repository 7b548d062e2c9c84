// The test seam of the descriptor writes: a look at the file after every write.
#pragma once

// Watch is called after every write of WriteFileAt and WriteInsideFile (nullptr: none),
// so that a test can look at the file at every moment a kill could leave it in.
void SetWriteWatchForTests(void (*watch)());
