// Dead-server detection for the authentication servers: a server that has
// left several different stations unanswered in a row is skipped for a
// while and probed with Status-Server (RFC 5997) until it answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nas_identity.h"

extern "C" {

// Unanswered requests of different stations, in a row, that make a server dead.
constexpr unsigned HEALTH_DEAD_AFTER = 5;
// Between Status-Server probes of a dead server.
constexpr int64_t HEALTH_PROBE_INTERVAL_MS = 2000;

struct server_health {
    unsigned unanswered;                  // different stations in a row
    uint8_t recent[HEALTH_DEAD_AFTER][6]; // their MACs
    int64_t dead_until;                   // clock_ms(), 0 while alive
    int64_t next_probe;                   // clock_ms()
    bool probe_out;
    uint8_t probe_identifier;
    uint8_t probe_authenticator[RADIUS_AUTHENTICATOR_BYTES];
};

void health_init(server_health *health);

// Times are clock_ms().

// A request for the station timed out on this server.
// Returns: true when this made the server dead (for dead_time seconds).
bool health_unanswered(server_health *health, const uint8_t mac[6], int64_t now, int dead_time);

// A valid reply came from the server: it is alive and the count starts again.
void health_answered(server_health *health);

// True while the server is dead; it comes back by itself when its time is up.
bool health_is_dead(server_health *health, int64_t now);

// True when a dead server is due for a probe.
bool health_probe_due(const server_health *health, int64_t now);

// Returns: when a dead server's next probe is due, or -1 while it is alive.
int64_t health_next_probe(const server_health *health);

// Builds the Status-Server probe with the identifier given (from the probe
// sockets' own count) and a random authenticator, signed with a
// Message-Authenticator, and notes it as outstanding.
// Returns: false when no random bytes were to be had (nothing to send).
bool health_build_probe(server_health *health, radius_packet *pkt, uint8_t identifier, const char *secret,
                        const nas_identity *nas, int64_t now);

// Checks a datagram from the server against the outstanding probe: its
// identifier, Response Authenticator and Message-Authenticator when present.
// Returns: true when it answers the probe; the server is then alive.
bool health_probe_answer(server_health *health, const uint8_t *data, size_t len, const char *secret);

} // extern "C"
