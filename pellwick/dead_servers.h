// Dead-server detection, on when radius_dead_time is set: a server that
// leaves several stations unanswered is skipped for a while and probed
// with Status-Server until it answers.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "station.h"

extern "C" {

// Starts detection when configured, with its hooks in *hooks.
void dead_servers_init(station_hooks *hooks);

// Adds the probe sockets to wait on; *highest is raised to the largest.
void dead_servers_fds(fd_set *readable, int *highest);

// Reads probe answers from the sockets that are readable.
void dead_servers_readable(const fd_set *readable);

// Sends the probes that are due; now is clock_ms().
void dead_servers_tick(int64_t now);

// Returns: clock_ms() of the next probe due, or -1.
int64_t dead_servers_next_due(void);

// Returns: true while the server (RADIUS_PRIMARY or _SECONDARY) is dead;
// *since is clock_ms() of its last change between alive and dead, 0 when it
// has been alive from the start.
bool dead_servers_state(unsigned server, int64_t now, int64_t *since);

// A validated reply came from the server (RADIUS_PRIMARY or _SECONDARY).
void dead_servers_answered(unsigned server);

} // extern "C"
