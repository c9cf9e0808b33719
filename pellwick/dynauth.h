// The Dynamic Authorization service of the daemon, off unless a port is
// configured: its socket, and Disconnect- and CoA-Requests carried out on
// the station table.
#pragma once

#include <sys/select.h>

#include <cstdint>

extern "C" {

// Opens the socket when a port is configured.
// Returns: 0, or -1 when it cannot serve (said on standard error and in the log).
int dynauth_open(void);

// Adds the socket to wait on; *highest is raised to it.
void dynauth_fds(fd_set *readable, int *highest);

// Serves the socket when it is readable.
void dynauth_readable(const fd_set *readable);

// Writes the summary of dropped requests when one is due; now is clock_ms().
void dynauth_tick(int64_t now);

// Returns: true when the service runs.
bool dynauth_enabled(void);

// Returns: clock_ms() when a summary is due, or -1.
int64_t dynauth_next_due(void);

} // extern "C"
