#include "platform/system/clock_for_tests.h"
// The local date and time, settable for tests, and the one sleep.
#include "platform/system/clock.h"

#include <time.h>

namespace {

std::time_t gTestClock = 0;

std::tm LocalNow() {
    std::time_t t = gTestClock != 0 ? gTestClock : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

void StartClock() {
    // The time zone is read now, while descriptors are free: a run left with few would otherwise
    // date its header in UTC.
    tzset();
}

DateParts GetDate() {
    std::tm tm = LocalNow();
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

TimeParts GetTime() {
    std::tm tm = LocalNow();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 10000000)};
}

void SetClockForTests(std::time_t t) {
    gTestClock = t;
}

void SleepMicroseconds(int64_t us) {
    if (us <= 0) return;
    struct timespec ts {
        static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L
    };
    nanosleep(&ts, nullptr);
}
