// The daemon's clock for every timer.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {

// Milliseconds of the monotonic clock: timers neither jump with the date
// (an access point without a real-time clock boots at a fixed one and
// steps at its first time answer) nor round to whole seconds.
int64_t clock_ms(void);

// The same clock in whole seconds, for logged values and per-second counts.
// Returns: clock_ms() / 1000.
time_t clock_seconds(void);

} // extern "C"
