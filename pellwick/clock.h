// Wall-clock seconds for the station timers.
#pragma once

#include <ctime>

extern "C" {

// Current time in whole seconds.
time_t clock_now(void);

} // extern "C"
