// The clock: the local date and time (settable for tests), and the one sleep.
#pragma once

#include <cstdint>

// Start-up: the time zone read while descriptors are free.
void StartClock();

struct DateParts {
    int year, month, day, weekday; // weekday 0 = Sunday
};
struct TimeParts {
    int hour, minute, second, hundredths;
};
DateParts GetDate();
TimeParts GetTime();

// Sleeps the given microseconds whatever the terminal: for work that waits on other processes, not
// on a viewer. A signal ends the sleep early; the caller checks for a break.
void SleepMicroseconds(int64_t us);
