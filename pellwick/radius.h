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

// Identifiers of the socket: one per outstanding request; requests beyond
// RADIUS_IN_FLIGHT_MAX wait in order of sending.
constexpr unsigned RADIUS_OUTSTANDING_MAX = 256;
// Requests in flight at once: below the identifier space, so that a freed
// identifier rests a while before it is used again (a server still holding
// the answered request would take the new one for a conflicting duplicate).
constexpr unsigned RADIUS_IN_FLIGHT_MAX = 192;

// Receives the outcome of each validated reply: accepted when its code was
// Access-Accept. The station is the one the request was sent for.
typedef void (*radius_result_handler)(void *context, station *sta, bool accepted);

// Registers the one handler of outcomes, with a context passed back to it;
// until then validated replies only free their identifier.
// Returns: nothing; the context stays the caller's.
void radius_set_result_handler(radius_result_handler handler, void *context);

// Sends a request for the station now, or queues it while every identifier
// is outstanding (then the station's queued_to names the server).
// Returns: nothing; the client keeps sta until a reply, radius_cancel or radius_forget.
void send_access_request(station *sta, const radius_server *server);

// The station no longer waits for a reply (it gave up): frees its
// identifier and its place in the queue, and lets queued requests out.
// Returns: nothing.
void radius_cancel(station *sta);

// As radius_cancel, and forgets the record entirely before it is freed.
// Returns: nothing; the caller may free sta afterwards.
void radius_forget(station *sta);

// Sends one Access-Request for sta to the server and records its identifier
// and authenticator in sta.
// Returns: the send result, or -1 when the server name cannot be resolved.
int radius_send_request(const char *server, int port, const char *user, const char *password,
                        const char *secret, station *sta);

// Reads and handles every datagram waiting on config.radius_sock; the caller
// has logged the first one's arrival, each further one is logged here.
// Returns: nothing; it stops when the socket has nothing left.
void radius_receive(void);

// Writes the once-a-second summary of unexpected datagrams held back.
// Returns: nothing.
void radius_tick(void);

// Handles one datagram that came from the given IPv4 source; a validated one
// goes to the registered result handler.
// Returns: nothing; data stays the caller's and is not kept.
void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr_in *source);

} // extern "C"
