// The test seam of the clock: a fixed local time.
#pragma once

#include <ctime>

// Tests set the local clock to a fixed moment (seconds since the epoch, read in local time); 0
// returns to the system clock.
void SetClockForTests(std::time_t t);
