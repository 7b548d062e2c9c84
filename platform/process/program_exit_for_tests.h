// The test seam of the program's exits: an exit that a test can catch.
#pragma once

// When set, the program's exits call this instead of ending the process (it must not
// return normally; tests throw from it). Receives the exit code.
void SetExitHookForTests(void (*hook)(int code));
