// The library's handling of one received request datagram, apart from the
// socket it came from.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Hands the request of len bytes to the table claiming it (or answers error
// 19) on the calling thread; the answer goes back to peer.
void diag_handle_datagram(const uint8_t *datagram, size_t len, const sockaddr_in &peer);
