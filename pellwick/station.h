// Station table and the authentication state machine.
#pragma once

#include <cstdint>
#include <ctime>

#include "config.h"
#include "radius.h"

extern "C" {

enum station_state : uint8_t {
    STA_REJECTED = 0,
    STA_ACCEPTED = 1,
    STA_WAITING = 2,
    STA_GAVE_UP = 3,
};

// Fields are ordered so that the record packs without holes, and timer times
// are 32-bit: a storm of unknown MACs keeps thousands of records.
struct station {
    uint8_t mac[6];            // key of the record
    uint8_t state;             // station_state
    uint8_t authorized;        // 1 while held authorized in the driver
    int16_t primary_retries;   // requests still allowed to the primary this round
    int16_t secondary_retries; // the same for the secondary
    int32_t reauth_period;     // seconds an accept lasts when the server set it, else 0
    station *next;             // registration order
    station *prev;
    station *mac_next; // next record in the same MAC index bucket
    // Place in the two timer queues: retransmission, and expiry.
    station *timer_next[2];
    station *timer_prev[2];
    // Low 32 bits of clock_ms() when the timer fires. The expiry fires a
    // whole period after the record's last activity, which it also tells.
    uint32_t due[2];
    uint8_t queue[2];    // which queue holds the record, 0 when none
    uint8_t round_cause; // station_stop_cause a reject in this round ends the session with
    uint8_t asked;       // server of the latest request handed to the client
    uint32_t order;      // rank in registration order, wrapping
};

// Why a station stopped being authorized, for the session it ends.
enum station_stop_cause : uint8_t {
    STATION_STOP_LEFT = 1,            // it was no longer associated
    STATION_STOP_DISCONNECTED = 2,    // a Disconnect-Request
    STATION_STOP_SESSION_TIMEOUT = 3, // rejected when its server-set period ran out
    STATION_STOP_REJECTED = 4,        // rejected at another re-authentication
};

// What the station table tells the optional services; every member may be null.
struct station_hooks {
    void *context;
    // The station became authorized (started) or stopped being so.
    void (*session_started)(void *context, const station *sta);
    void (*session_stopped)(void *context, const station *sta, int cause);
    // A request to the server (RADIUS_PRIMARY or _SECONDARY) went unanswered;
    // true when that made the server dead.
    bool (*server_unanswered)(void *context, unsigned server, const uint8_t *mac);
    // True while the server is to be skipped in favour of the other.
    bool (*server_dead)(void *context, unsigned server);
};

// Registers the hooks (copied); until then the table runs on its own.
void station_set_hooks(const station_hooks *hooks);

// A Disconnect-Request: the station is unauthorized, denied and kicked, and
// its record removed as for a station that left.
// Returns: false when there is no record of the MAC.
bool station_disconnect(const uint8_t *mac);

// A CoA-Request: a new round for the station at once.
// Returns: false when there is no record of the MAC.
bool station_reauthenticate(const uint8_t *mac);

// A station reported as newly registered (wireless event or start-up scan).
void station_registered(const uint8_t *mac);

// A station the driver listed after events were lost: registered when it
// has no record yet.
void station_listed(const uint8_t *mac);

// The RADIUS client's outcome handler for station requests: runs the vendor
// actions of the reply, then applies the outcome to the owner station.
void station_radius_outcome(void *context, void *owner, bool accepted, const radius_reply *reply);

// Outcome of a validated reply: accepted when the code was Access-Accept.
void apply_radius_result(station *sta, bool accepted);

// Returns: the record of a MAC, or null; the table owns it.
station *station_find(const uint8_t *mac);

// Retransmissions, give-ups, expiry and deletion; run after every wait. The
// records due are handled once each, in registration order; a tick with few
// due costs what they cost, one with many a walk of the table.
void process_timeouts(void);

// The record's times for a report, in milliseconds from now: *since_ms
// since its last activity (a request, an answer, a registration), which
// its state dates from, and *next_ms until its earliest timer; -1 for a
// time the record has none of.
void station_timing(const station *sta, int64_t now, int64_t *since_ms, int64_t *next_ms);

// Returns: the number of records in the table.
unsigned station_count(void);

// Frees every record without a word to the driver or the server, as at a
// fresh start; the client forgets their requests. The table is the only
// writer of config.stations.
void station_table_clear(void);

// Returns: clock_ms() of the earliest armed timer or log summary due, or -1 when none is.
int64_t station_next_due(void);

// Authenticates afresh every station the driver already has.
void scan_stations(void);

// Sets both retry budgets from request_retries, 0 for an incomplete server.
void reset_retries(station *sta);

} // extern "C"
