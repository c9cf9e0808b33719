// The library's handling of one received request datagram, apart from the
// socket it came from.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Hands the request of len bytes to the table claiming it (or answers error
// 19) on the calling thread; the answer goes back to peer (peer_len bytes of
// address; 0 when the sender has none and nothing is answered).
void diag_handle_datagram(const uint8_t *datagram, size_t len, const sockaddr_storage &peer,
                          socklen_t peer_len);
