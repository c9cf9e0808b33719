/*
 * Serves both clock functions from two plain variables that a test sets directly.
 */
#include "clock.h"
#include "fakes.h"

time_t fake_now = 1000;
int fake_now_ms = 0;

extern "C" int64_t clock_ms(void)
{
    return static_cast<int64_t>(fake_now) * 1000 + fake_now_ms;
}

extern "C" time_t clock_seconds(void)
{
    return fake_now;
}
