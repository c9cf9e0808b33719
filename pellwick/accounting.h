// The accounting service of the daemon, off unless a server is configured:
// Start, Stop and Interim-Update for the station table's sessions,
// Accounting-On at start and Accounting-Off at a clean stop.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "station.h"

extern "C" {

// Starts accounting when a server is configured: its socket, its session
// hooks in *hooks, and Accounting-On.
// Returns: true when accounting runs (a clean stop then has work to do).
bool accounting_open(station_hooks *hooks);

// Adds the socket to wait on; *highest is raised to it.
void accounting_fds(fd_set *readable, int *highest);

// Reads the server's answers when the socket is readable.
void accounting_readable(const fd_set *readable);

// Lookups, Interim-Updates, retransmissions and the lost-request line; now is clock_ms().
void accounting_tick(int64_t now);

// Returns: clock_ms() when accounting_tick next has something to do, or -1.
int64_t accounting_next_due(void);

// Returns: true when accounting runs.
bool accounting_enabled(void);

// Returns: the requests waiting or in flight; *in_flight (may be null) those sent and unanswered.
unsigned accounting_queue_length(unsigned *in_flight);

// Returns: the Acct-Session-Id of the station's session, or null when it
// has none; the text stays the service's and lasts until the session ends.
const char *accounting_session_id(const uint8_t *mac);

// Sends Accounting-Off and waits a little for its answer, before exiting.
void accounting_stop(void);

} // extern "C"
