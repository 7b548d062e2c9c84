// Test support, linked into every test binary: the stop and quit signals start at their defaults,
// whatever the shell that started the tests ignored (a background job of a shell without job
// control ignores SIGINT and SIGQUIT, nohup ignores SIGHUP). The program keeps a signal ignored at
// start ignored, so the runs and death tests that send one would otherwise see a user's choice the
// test never made; a test that wants one ignored sets it itself.
#include <signal.h>

#include <initializer_list>

namespace {
[[maybe_unused]] const bool kSignalsAtTheirDefaults = [] {
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        signal(sig, SIG_DFL);
    return true;
}();
} // namespace
