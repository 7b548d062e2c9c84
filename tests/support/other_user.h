// Test support: another user for the tests that run the program as someone other than root, and
// the skip where there is none.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

// Why the program cannot be run as another user here ("" when it can): the test must be root, the
// user nobody must exist, and root must be able to become it (a container may forbid it).
const std::string& WhyNoOtherUser();
// nobody's user and group ids, meaningful when WhyNoOtherUser() is "".
uid_t OtherUserId();
gid_t OtherGroupId();

// Skips the current test (not a failure), saying why, where there is no other user to run as.
#define SKIP_WITHOUT_OTHER_USER()                                                                  \
    do {                                                                                           \
        if (const std::string& why = WhyNoOtherUser(); !why.empty()) GTEST_SKIP() << why;          \
    } while (0)

// A process of another user that exchanges two names (RENAME_EXCHANGE) as fast as it can, until
// it is stopped (at the end of its scope).
class SwapLoop {
public:
    SwapLoop(uid_t uid, gid_t gid, const std::string& a, const std::string& b);
    ~SwapLoop();
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;
    // Still swapping (it has not failed to become that user).
    bool Running() const;

private:
    pid_t pid_ = -1;
};
