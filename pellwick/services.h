// The operator services of the daemon, each off unless configured: the
// Dynamic Authorization server, accounting, identification attributes in
// Access-Requests, and dead-server detection with Status-Server probes. The
// main program wires them between the station table, the RADIUS client and
// its loop.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "radius.h"

extern "C" {

// Adds the attribute hook to the RADIUS client's settings when identification
// attributes are configured.
void services_radius_settings(radius_settings *settings);

// Opens what the settings ask for, registers the station hooks and sends
// Accounting-On. Called after the driver is up, before the start-up scan.
// Returns: 0, or -1 when a configured service cannot run (said on standard
// error and in the log).
int services_init(const char *ifname);

// True when a clean stop has something to do (Accounting-Off).
bool services_want_clean_stop(void);

// The sockets to wait on; *highest is raised to the largest.
void services_fds(fd_set *readable, int *highest);

// Serves the sockets that are readable.
void services_readable(const fd_set *readable);

// Retransmissions, interim updates, probes and the summaries; after every wait.
void services_tick(void);

// Returns: clock_ms() when services_tick next has something to do, or -1.
int64_t services_next_due(void);

// A validated reply came from the server (RADIUS_PRIMARY or _SECONDARY).
void services_server_answered(unsigned server);

// Sends Accounting-Off and waits a little for its answer, before exiting.
void services_stop(void);

} // extern "C"
