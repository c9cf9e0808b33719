// RADIUS client: Access-Request out, validated replies in.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "config.h"
#include "station.h"

extern "C" {

// Largest datagram built or read.
constexpr size_t RADIUS_BUFFER = 1025;

void send_access_request(station *sta, const radius_server *server);

// Returns: the send result, or -1 when the server name cannot be resolved.
int radius_send_request(const char *server, int port, const char *user, const char *password,
                        const char *secret, station *sta);

// Reads and handles one datagram from config.radius_sock.
void radius_receive(void);

// Handles one datagram that came from the given IPv4 source.
void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr_in *source);

}  // extern "C"
