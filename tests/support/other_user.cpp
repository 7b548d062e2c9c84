// Test support: nobody, found once and tried once.
#include "tests/support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Looks up an unprivileged account once per process and proves in a throwaway child that root can
// switch to it; the accessors below read that one cached result. An empty whyNot means the switch
// worked. The ids alone don't show this: they stay 0 after an early return, but are already filled
// in when the trial fails.
struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string whyNot;
};

const OtherUser& Nobody() {
    static const OtherUser user = [] {
        OtherUser u;
        if (geteuid() != 0) {
            u.whyNot = "needs root to run the program as another user";
            return u;
        }
        const passwd* entry = getpwnam("nobody");
        if (entry == nullptr || entry->pw_uid == 0) {
            u.whyNot = "needs a user nobody to run the program as";
            return u;
        }
        u.uid = entry->pw_uid;
        u.gid = entry->pw_gid;
        // The switch itself, tried in a child as the runs do it.
        const pid_t pid = fork();
        // Giving up root can't be undone, so the child does it and the test process keeps its
        // rights.
        if (pid == 0) {
            // The user id goes last: without root, the group calls before it would be refused.
            const bool switched = setgroups(0, nullptr) == 0 &&
                                  setresgid(u.gid, u.gid, u.gid) == 0 &&
                                  setresuid(u.uid, u.uid, u.uid) == 0;
            _exit(switched ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            u.whyNot = "root cannot become nobody here";
        return u;
    }();
    return user;
}

} // namespace

const std::string& WhyNoOtherUser() {
    return Nobody().whyNot;
}

uid_t OtherUserId() {
    return Nobody().uid;
}

gid_t OtherGroupId() {
    return Nobody().gid;
}

SwapLoop::SwapLoop(uid_t uid, gid_t gid, const std::string& a, const std::string& b) {
    pid_ = fork();
    if (pid_ == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(1);
        // The exchange is atomic, so both names exist throughout; a failed swap is simply tried
        // again.
        for (;;)
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
}

SwapLoop::~SwapLoop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Once this returns, no further swap can happen.
        waitpid(pid_, nullptr, 0);
    }
}

bool SwapLoop::Running() const {
    // WNOHANG gives 0 only while the child lives, so a failed switch of user soon reads as false.
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}
