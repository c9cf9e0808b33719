// The daemon's clock is the system clock in seconds.
#include "clock.h"

extern "C" time_t clock_now(void)
{
    return time(nullptr);
}
