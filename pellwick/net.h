// Addresses and UDP sockets: the one place that parses, resolves and
// compares server and client addresses and opens per-family sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

extern "C" {

// Room for an address text, brackets and terminator included.
constexpr size_t NET_ADDRESS_TEXT = INET6_ADDRSTRLEN + 2;

// Reads a literal IPv4 or IPv6 address (an IPv6 one bare or in brackets,
// as in URLs) into out with the port.
// Returns: false when the text is no literal address.
bool net_parse_literal(const char *text, uint16_t port, sockaddr_storage *out);

// Returns: AF_INET or AF_INET6 for a literal address, AF_UNSPEC otherwise.
int net_literal_family(const char *text);

// A literal, or the resolver's first IPv4 or IPv6 answer for a host name,
// into out with the port.
// Returns: false when the name does not resolve.
bool net_resolve(const char *name, uint16_t port, sockaddr_storage *out);

// Returns: the size of the family's socket address (IPv6 or else IPv4).
socklen_t net_address_size(const sockaddr *address);

// Returns: true when both are of one family and carry the same address; ports do not count.
bool net_same_address(const sockaddr *a, const sockaddr *b);

// Returns: true when address and port are the same.
bool net_same_endpoint(const sockaddr *a, const sockaddr *b);

// Writes the address without its port; "?" for a family other than IPv4 and IPv6.
// Returns: out.
const char *net_address_text(const sockaddr *address, char out[NET_ADDRESS_TEXT]);

// Returns: true when the address (IPv4 4 bytes or IPv6 16 bytes, of the
// family) is one of the local interfaces'.
bool net_is_local_address(int family, const void *address);

// A close-on-exec UDP socket of the family bound to port on every local
// address (an IPv6 one takes IPv6 only), with SOCK_NONBLOCK when nonblocking.
// Port 0 binds an ephemeral port.
// Returns: the descriptor, or -1 with errno set and *failed (when not null)
// naming the call that failed, "socket" or "bind"; nothing is logged.
int net_udp_socket(int family, uint16_t port, bool nonblocking, const char **failed);

} // extern "C"
