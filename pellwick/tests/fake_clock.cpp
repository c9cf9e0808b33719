#include "clock.h"
#include "fakes.h"

time_t fake_now = 1000;

extern "C" time_t clock_now(void)
{
    return fake_now;
}
