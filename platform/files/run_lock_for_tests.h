// The test seam of the run lock: the places a lock may live in.
#pragma once

#include <string>

// Directories that stand for /tmp (or /run, for root: the place every run finds), the
// runtime directory and the home; the places are then <shared>/podafila-UID,
// <runtime>/podafila and <home>/.cache/podafila for any user, a field left "" dropping its place.
// All three "" for the usual places.
struct LockRootsForTests {
    std::string shared;
    std::string runtime;
    std::string home;
};
void SetLockRootsForTests(const LockRootsForTests& roots);
