// Start-up shared by the daemon's fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

// The daemon's start-up steps up to the run loop, the shell and the link
// watcher left out; the stand-in snooper answers the synchronous requests.
void daemonStart(void);
// Hands data to the daemon as one datagram on its newest netlink socket of
// the protocol and runs the event loop until the daemon has read it.
void daemonDeliver(int protocol, const uint8_t *data, size_t size);
