// RADIUS client: Access-Requests out, validated replies in. The client owns
// its outstanding requests and the parse of each reply, and hands finished
// packets to each server's transport; who asks is an opaque owner pointer
// handed back with the outcome.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "radius_wire.h"

extern "C" {

// Largest request built.
constexpr size_t RADIUS_BUFFER = 1025;

// Identifiers of the socket: one per outstanding request; requests beyond
// RADIUS_IN_FLIGHT_MAX wait, first requests before retransmissions.
constexpr unsigned RADIUS_OUTSTANDING_MAX = 256;
// Requests in flight at once: below the identifier space, so that a freed
// identifier rests a while before it is used again (a server still holding
// the answered request would take the new one for a conflicting duplicate).
constexpr unsigned RADIUS_IN_FLIGHT_MAX = 192;

// One RADIUS server as configured; strings are heap copies, null when unset.
struct radius_server {
    char *server;   // host name, IPv4 address, or IPv6 address bare or in brackets
    char *secret;   // shared secret
    char *password; // password sent in every Access-Request
    int32_t port;   // UDP port, 0 when unset
};

// Servers by index, as radius_send takes them.
enum {
    RADIUS_PRIMARY = 0,
    RADIUS_SECONDARY = 1,
    RADIUS_SERVERS = 2,
};

// Writes further attributes for an Access-Request about mac that goes to
// the address `to`, into out (room bytes at most).
// Returns: the bytes written, whole attributes only.
typedef size_t (*radius_attributes_fn)(void *context, const uint8_t *mac, const sockaddr *to, uint8_t *out,
                                       size_t room);

struct radius_settings {
    // The records stay the caller's and are read at every request, so a
    // changed password or name applies to the next one. Null: not configured.
    const radius_server *servers[RADIUS_SERVERS];
    int mac_format;                        // 1: "aabbcc-ddeeff", 0: "AA-BB-CC-DD-EE-FF"
    bool require_message_authenticator;    // refuse replies without one
    radius_attributes_fn extra_attributes; // null: the request as always
    void *extra_context;
};

// An outstanding request, as the client keeps it.
struct radius_request {
    void *owner;               // null while the identifier is free
    uint8_t mac[6];            // station the request is about
    uint8_t server;            // index into the settings' servers
    uint8_t identifier;        // Identifier byte of the request
    uint8_t authenticator[16]; // Request Authenticator
    int64_t sent_at;           // clock_ms() when it left
};

// Receives the outcome of each validated reply: accepted when its code was
// Access-Accept; owner is the one given to radius_send, reply the parse.
typedef void (*radius_outcome_handler)(void *context, void *owner, bool accepted, const radius_reply *reply);

// Takes the settings (copied; the server records stay the caller's) and
// gives each server its transport, UDP, which opens the sockets of the
// families the servers' addresses need (IPv4 when every server is a host
// name). A second call replaces the settings and keeps the sockets and the
// requests.
// Returns: 0, or -1 when a socket could not be made (logged).
int radius_init(const radius_settings *settings);

// Closes the transports and forgets every request; radius_init starts afresh.
void radius_shutdown(void);

// Registers the one handler of outcomes, with a context passed back to it;
// until then validated replies only free their identifier.
// The context stays the caller's.
void radius_set_outcome_handler(radius_outcome_handler handler, void *context);

// Sends an Access-Request for the MAC to the server on behalf of owner, or
// queues it while every identifier is outstanding. A request from an owner
// whose earlier one is still outstanding is a retransmission: it waits while
// any other request waits or while retransmissions hold three quarters of the
// window, and then gives up its earlier identifier. Otherwise the earlier
// request stays valid (its reply still counts) until the new one leaves.
// Returns: 1 when sent, 0 when queued, -1 when it could not be built (the
// server name did not resolve, the server is incomplete or no random bytes).
int radius_send(const uint8_t *mac, unsigned server, void *owner);

// The owner no longer waits for a reply: frees its identifier and its place
// in the queue, and lets queued requests out. A late reply to it is logged
// as not expected.
void radius_cancel(void *owner);

// The same as radius_cancel, for an owner about to be freed (the client
// never keeps a pointer to an owner that is not outstanding or queued).
void radius_forget(void *owner);

// Returns: the owner's outstanding request, or null; the client keeps it.
const radius_request *radius_find(const void *owner);

// The owner's request has waited a whole timeout for an identifier, as long
// as an unanswered one: from now on it waits as a retransmission, behind the
// first requests of stations that came later.
void radius_wait_behind(const void *owner);

// Returns: true when the owner's latest request still waits for an identifier.
bool radius_queued(const void *owner);

// Returns: the requests outstanding at the server, waiting for its answer.
unsigned radius_pending(unsigned server);

// Fills fds with the descriptors of the servers' transports, each once, for
// the main loop to wait on (UDP: one socket per address family in use; a
// family's socket appears with its first request).
// Returns: how many were written, at most max.
unsigned radius_sockets(int *fds, unsigned max);

// Sockets radius_sockets may return at most.
constexpr unsigned RADIUS_SOCKETS_MAX = 2;

// Reads and handles every packet waiting on the transports, logging each
// arrival within the per-second bound of lines from outside.
// It stops when they have nothing left.
void radius_receive(void);

// Writes the once-a-second summary of unexpected datagrams held back.
void radius_tick(void);

// Returns: clock_ms() when radius_tick has a summary to write, or -1.
int64_t radius_next_due(void);

// Handles one datagram that came from the given source; a validated one
// goes to the registered outcome handler.
// Data stays the caller's and is not kept.
void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr *source);

} // extern "C"
