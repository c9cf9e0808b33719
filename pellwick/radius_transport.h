// How the RADIUS client reaches one server: the client builds finished
// packets and hands them to the server's transport, which owns addresses,
// sockets and connections. UDP is the one transport (radius_udp.h).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct radius_server;
struct radius_transport;

// Hands one received packet to the client, with the address it came from.
// The data stays the transport's and is not kept.
typedef void (*radius_transport_deliver)(const uint8_t *data, size_t len, const sockaddr *source);

struct radius_transport_ops {
    // Finds where the next packet goes (a host name is resolved anew) and
    // keeps it in located.
    // Returns: false when the server cannot be reached (*peer unset).
    bool (*locate)(radius_transport *t, sockaddr_storage *peer);
    // Sends one finished packet to the peer located last, which then is
    // the peer whose packets count as the server's.
    // Returns: 0, or -1 when it could not leave (failure set, logged).
    int (*send)(radius_transport *t, const uint8_t *data, size_t len);
    // Returns: true when a packet from source is this server's.
    bool (*from)(const radius_transport *t, const sockaddr *source);
    // Writes the descriptors this server's packets may arrive on.
    // Returns: how many, at most max.
    unsigned (*fds)(const radius_transport *t, int *out, unsigned max);
    // Reads every packet waiting on fd (one of fds) and delivers each.
    void (*receive)(radius_transport *t, int fd, radius_transport_deliver deliver);
};

struct radius_transport {
    const radius_transport_ops *ops; // null: no transport
    const radius_server *server;     // the configured record, the caller's; null when unset
    sockaddr_storage located;        // where locate found the server last
    sockaddr_storage peer;           // where the last packet went
    int failure;                     // errno of the last failed open or send, 0 while usable
};

} // extern "C"
