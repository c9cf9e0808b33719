// The counts of the daemon's status.
#include "counters.h"

extern "C" {

// Holds the global counts, in which a last_ms of -1, set at load and on reset, marks that no
// round-trip sample has come yet.
pellwick_counters counters = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {-1, 0}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {-1, 0}}},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, {-1, 0}},
    {},
    0};

void counters_rtt(rtt_counters *rtt, int64_t sample_ms)
{
    if (sample_ms < 0)
        sample_ms = 0;
    // After 80, a sample of 160 gives (560 + 160) / 8 = 90.
    rtt->smoothed_ms = rtt->last_ms < 0 ? sample_ms : (7 * rtt->smoothed_ms + sample_ms) / 8;
    rtt->last_ms = sample_ms;
}

void counters_reset(void)
{
    counters = {};
    for (auth_counters &auth : counters.auth)
        auth.rtt.last_ms = -1;
    counters.acct.rtt.last_ms = -1;
}

} // extern "C"
