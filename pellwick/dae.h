// Dynamic Authorization server side (RFC 5176): Disconnect- and
// CoA-Requests from one configured client, checked, answered and handed to
// the station table through a handler.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {

enum dae_request_kind {
    DAE_DISCONNECT = 1,
    DAE_COA = 2,
};

// Error-Cause values of a NAK.
enum dae_error_cause : uint32_t {
    DAE_UNSUPPORTED_ATTRIBUTE = 401,
    DAE_MISSING_ATTRIBUTE = 402,
    DAE_NAS_IDENTIFICATION_MISMATCH = 403,
    DAE_SESSION_CONTEXT_NOT_FOUND = 503,
};

// Carries out a request for the station.
// Returns: true when the station is known (and the request was done), false
// for a NAK "Session Context Not Found".
typedef bool (*dae_station_handler)(void *context, int kind, const uint8_t mac[6]);

// Whether an address (IPv4 4 bytes or IPv6 16 bytes) is one of this access
// point's; null means the addresses of the local interfaces.
typedef bool (*dae_local_address)(int family, const void *address);

struct dae_settings {
    sockaddr_storage client; // only its address counts, any source port
    const char *secret;
    bool require_message_authenticator;
    int time_window;            // seconds, for Event-Timestamp and duplicates
    int mac_format;             // as for the user names sent
    const char *nas_identifier; // null when none is configured
    dae_local_address is_local;
    // Called-Station-Id of the interface as Access-Requests carry it; null
    // when the interface's MAC is not known, so that none matches.
    const char *called_station;
    bool require_event_timestamp; // a request without one is dropped
};

// Requests dropped without an answer since the last summary.
struct dae_drops {
    unsigned unknown_source;
    unsigned malformed; // short, bad length or attributes, not a request code
    unsigned bad_authenticator;
    unsigned bad_message_authenticator; // wrong, or missing where required
    unsigned stale;                     // Event-Timestamp missing where required, or outside the window
    unsigned replays;                   // seen before, its answer no longer kept
    unsigned no_room;                   // no room to remember it for the window
};

// Answers kept for duplicates; the oldest makes way.
constexpr unsigned DAE_CACHE_SIZE = 16;
constexpr size_t DAE_ANSWER_MAX = 1024;
// Requests remembered for the time window, so that none is carried out
// twice; a request finding no free entry is dropped, the client retries.
constexpr unsigned DAE_SEEN_SIZE = 256;

struct dae_cached_answer {
    bool used;
    sockaddr_storage source; // the address counts, not the port
    uint8_t authenticator[16];
    int64_t at; // clock_ms() of the answer
    size_t len;
    uint8_t answer[DAE_ANSWER_MAX];
};

// A request acted on: the client's address and its Request Authenticator,
// which covers the identifier and every attribute but not the port.
struct dae_seen_request {
    bool used;
    sockaddr_storage source;
    uint8_t authenticator[16];
    int64_t at; // clock_ms() when it was carried out
};

// What dae_handle did with a datagram, for the caller's log.
enum dae_outcome {
    DAE_DROPPED = 0,
    DAE_ANSWERED = 1,  // checked and carried out or refused
    DAE_DUPLICATE = 2, // answered again from the cache
};

struct dae_server {
    dae_settings settings;
    dae_station_handler handler;
    void *context;
    dae_cached_answer cache[DAE_CACHE_SIZE];
    unsigned cache_next;
    dae_seen_request seen[DAE_SEEN_SIZE];
    int last_outcome; // dae_outcome of the latest dae_handle
    dae_drops drops;
    int64_t last_summary; // clock_ms() of the last summary taken
};

// Sets up the server record with its settings and handler.
// Settings' strings stay the caller's and must outlive it.
void dae_init(dae_server *server, const dae_settings *settings, dae_station_handler handler, void *context);

// Handles one datagram from source; now is clock_ms(), wall the system
// clock for Event-Timestamp.
// Returns: the length of the answer written to answer (at most cap), or 0
// when the datagram is dropped without one; last_outcome says which.
size_t dae_handle(dae_server *server, const uint8_t *data, size_t len, const sockaddr *source, int64_t now,
                  time_t wall, uint8_t *answer, size_t cap);

// At most once a second, and only when something was dropped: moves the
// counts to out and starts them again.
// Returns: true when out holds a summary to log.
bool dae_take_summary(dae_server *server, int64_t now, dae_drops *out);

// Returns: the clock_ms() from which a summary may be taken, or -1 while nothing was dropped.
int64_t dae_next_summary(const dae_server *server);

// Total of the counts.
unsigned dae_drops_total(const dae_drops *drops);

} // extern "C"
