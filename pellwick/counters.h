// What the daemon counts for its status: per authentication server, for
// accounting and for Dynamic Authorization. The modules that see a packet
// count it here; the status writer only reads.
#pragma once

#include <cstdint>

#include "radius.h"

extern "C" {

// Round-trip times of one server's answers, in milliseconds.
struct rtt_counters {
    int64_t last_ms;     // -1 until the first answer
    int64_t smoothed_ms; // weighted 7/8 old, 1/8 new, as TCP smooths
};

struct auth_counters {
    uint32_t access_requests;     // first sends of a station's request
    uint32_t retransmissions;     // further sends of a round
    uint32_t accepts;             // validated Access-Accepts
    uint32_t rejects;             // validated Access-Rejects
    uint32_t challenges;          // validated Access-Challenges
    uint32_t malformed_responses; // from the server's address, length or attributes wrong
    uint32_t bad_authenticators;  // Response or Message-Authenticator wrong, or one missing when required
    uint32_t timeouts;            // requests that went unanswered for a whole timeout
    uint32_t unknown_types;       // validated, of a code an Access-Request is not answered with
    uint32_t packets_dropped;     // from the server's address, for no request outstanding
    rtt_counters rtt;
};

struct acct_counters {
    uint32_t requests;            // first sends
    uint32_t retransmissions;     // further sends
    uint32_t responses;           // validated Accounting-Responses
    uint32_t malformed_responses; // short, or a length past the datagram
    uint32_t bad_authenticators;  // Response or Message-Authenticator wrong
    uint32_t timeouts;            // sends that went unanswered for a whole timeout
    uint32_t unknown_types;       // of another code than Accounting-Response
    uint32_t packets_dropped;     // for no request in flight
    uint32_t lost;                // requests given up on or refused at the queue's bound
    rtt_counters rtt;
};

struct dae_counters {
    uint32_t disconnect_requests; // from the configured client
    uint32_t disconnect_acks;
    uint32_t disconnect_naks;
    uint32_t coa_requests;
    uint32_t coa_acks;
    uint32_t coa_naks;
    uint32_t unknown_clients;    // datagrams from another address
    uint32_t bad_authenticators; // Request or Message-Authenticator wrong, or one missing when required
    uint32_t malformed_requests; // short, bad length or attributes, not a request code
    uint32_t dropped_requests;   // left unanswered for another reason (out of time)
};

struct pellwick_counters {
    auth_counters auth[RADIUS_SERVERS];
    acct_counters acct;
    dae_counters dae;
    uint32_t station_drops; // records dropped because the table was full
};

extern pellwick_counters counters;

// Takes one round-trip sample into rtt.
void counters_rtt(rtt_counters *rtt, int64_t sample_ms);

// Sets every count to zero and forgets the round-trip times.
void counters_reset(void);

} // extern "C"
