/*
 * Blocks the ending signals, then on release drains those that arrived and turns them into one
 * break request. gOld carries the old mask across, so each hold needs its own release before the
 * next hold.
 */
#include "platform/signals.h"

#include <signal.h>

#include "platform/system_services.h"

namespace {
sigset_t gOld;
void Ending(sigset_t& set) {
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU})
        sigaddset(&set, sig);
}
} // namespace

void HoldEndingSignals() {
    sigset_t set;
    Ending(set);
    sigprocmask(SIG_BLOCK, &set, &gOld);
}

void ReleaseEndingSignals() {
    sigset_t set, pending;
    Ending(set);
    sigpending(&pending);
    bool any = false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&set, sig) && sigismember(&pending, sig)) any = true;
    if (any) {
        struct timespec zero {
            0, 0
        };
        // Drained while still blocked: restoring the mask first would deliver them.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        RequestBreak();
    }
    sigprocmask(SIG_SETMASK, &gOld, nullptr);
}
