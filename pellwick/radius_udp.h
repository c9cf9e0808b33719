// RADIUS over UDP (RFC 2865): one socket per address family, shared by the
// servers, each bound to an ephemeral port on every local address.
#pragma once

#include "radius_transport.h"

extern "C" {

// Sockets the UDP transport keeps at most: IPv4 and IPv6.
constexpr unsigned RADIUS_UDP_SOCKETS = 2;

// Makes each transport a UDP one for its server (null: not configured) and
// opens the sockets of the families the servers' addresses need (IPv4 when
// every server is a host name; a family's socket appears otherwise with its
// first packet). Sockets already open are kept.
// Returns: 0, or -1 when a socket could not be made (logged).
int radius_udp_init(radius_transport *transports, const radius_server *const *servers, unsigned count);

// Closes the sockets.
void radius_udp_shutdown(void);

} // extern "C"
