// Accounting client (RFC 2866): Accounting-Requests built from session
// events, queued and retransmitted on their own so that accounting never
// holds up authentication, and their Accounting-Responses checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>

#include "nas_identity.h"

extern "C" {

enum acct_status_type : uint32_t {
    ACCT_START = 1,
    ACCT_STOP = 2,
    ACCT_INTERIM_UPDATE = 3,
    ACCT_ON = 7,
    ACCT_OFF = 8,
};

enum acct_terminate_cause : uint32_t {
    ACCT_CAUSE_NONE = 0,
    ACCT_CAUSE_LOST_CARRIER = 2,
    ACCT_CAUSE_SESSION_TIMEOUT = 5,
    ACCT_CAUSE_ADMIN_RESET = 6,
    ACCT_CAUSE_NAS_REQUEST = 10,
};

// One session event. Accounting-On and -Off name no station (mac null).
struct acct_event {
    uint32_t status;
    const uint8_t *mac;
    const char *user_name;
    const char *session_id;
    uint32_t session_time; // seconds, Stop and Interim-Update
    uint32_t cause;        // Stop only
    time_t event_time;     // system clock when it happened
};

// Longest Acct-Session-Id text, terminator included.
constexpr size_t ACCT_SESSION_ID_SIZE = 20;

// A fresh Acct-Session-Id: a value drawn once per process, then a counter,
// "XXXXXXXX-XXXXXXXX", so sessions of one run and of runs before differ.
void acct_new_session_id(char out[ACCT_SESSION_ID_SIZE]);

// Writes the event's attributes (without Acct-Delay-Time) after the header.
void acct_put_event(radius_packet *pkt, const acct_event *event, const nas_identity *nas);

// Sends one datagram to the accounting server.
// Returns: the send result, below 0 on failure.
typedef int (*acct_send_fn)(void *context, const uint8_t *data, size_t len);

struct acct_settings {
    const char *secret;
    int64_t timeout_ms;     // before the first retransmission; doubled after each
    int64_t max_timeout_ms; // the doubling stops here
    unsigned tries;         // sends per request before it is lost
    unsigned capacity;      // requests waiting or in flight at most
    unsigned window;        // requests in flight at once
};

// Room for the longest event: every attribute above with a NAS-Identifier
// of 253 bytes takes under 400.
constexpr size_t ACCT_ATTRS_MAX = 512;

// Sends of one request whose answers are still accepted: a slow server
// answers an earlier one after the next has gone out.
constexpr unsigned ACCT_SENDS_KEPT = 8;

// One send of a request: what its answer is checked against.
struct acct_send_record {
    uint8_t identifier;
    uint8_t authenticator[RADIUS_AUTHENTICATOR_BYTES];
};

struct acct_request {
    uint8_t attrs[ACCT_ATTRS_MAX];
    size_t attrs_len;
    int64_t queued_at;  // clock_ms() of the event
    int64_t sent_at;    // clock_ms() of the latest send
    int64_t timeout_ms; // wait after the latest send
    unsigned sends;
    bool in_flight;
    acct_send_record sent[ACCT_SENDS_KEPT]; // the latest sends, sends % ACCT_SENDS_KEPT next
    uint32_t status;
};

struct acct_queue {
    acct_settings settings;
    acct_send_fn send;
    void *context;
    std::deque<acct_request> requests; // in order of the events
    unsigned in_flight;
    uint8_t next_identifier;
    uint8_t identifier_uses[256]; // sends kept per identifier, so none is taken twice
    unsigned lost;                // given up or refused at the bound, since the last take
    unsigned lost_full;           // of these, refused because the queue was full
};

void acct_init(acct_queue *queue, const acct_settings *settings, acct_send_fn send, void *context);

// Times are clock_ms().

// Queues the event and sends what the window allows.
// Returns: false when the queue is full; the event is then lost and counted.
bool acct_submit(acct_queue *queue, const acct_event *event, const nas_identity *nas, int64_t now);

// Retransmits what has waited a timeout, gives up on what has used its
// tries, and sends what the window allows.
void acct_tick(acct_queue *queue, int64_t now);

// Returns: when acct_tick next has something to do, or -1 when nothing is in flight.
int64_t acct_next_due(const acct_queue *queue);

// Checks one datagram from the accounting server.
// Returns: true when it answered any kept send of a request in flight,
// which is then done.
bool acct_handle_response(acct_queue *queue, const uint8_t *data, size_t len, int64_t now);

// Requests lost since the last call, for one log line.
// Returns: the count; *full says how many of them the bound refused.
unsigned acct_take_lost(acct_queue *queue, unsigned *full);

} // extern "C"
