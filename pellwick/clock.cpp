// The daemon's clock is the monotonic clock.
#include "clock.h"

extern "C" int64_t clock_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

extern "C" time_t clock_seconds(void)
{
    return static_cast<time_t>(clock_ms() / 1000);
}
