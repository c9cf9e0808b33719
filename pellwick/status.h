// The daemon's status for operators: one JSON document, answered on a Unix
// stream socket only root can reach, and read by "pellwick -s IFNAME".
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// Folder of the sockets, one per interface served.
constexpr const char *STATUS_DIR = "/var/run/pellwick";

// What a request line asks for.
enum status_request_kind {
    STATUS_REQUEST_BAD = 0,    // anything else: answered with an error
    STATUS_REQUEST_STATUS = 1, // "status"
};

// Reads one request line (without its newline; a trailing carriage
// return is ignored). The data stays the caller's.
// Returns: the kind asked for.
int status_parse_request(const char *line, size_t len);

// Opens the socket for the interface. The status is an addition to the
// daemon: when it cannot be served the daemon still runs (logged).
// Returns: 0, or -1 when there is no socket.
int status_open(const char *ifname);

// Takes a connected client (non-blocking, close-on-exec) to read one
// request from; a client not allowed (its peer is not root) has it answered
// with a refusal. Refused at once when every place is taken.
void status_adopt(int fd, bool allowed);

// Adds the listening socket and the clients to wait on: readable ones in
// *readable, those with a rest to write in *writable.
void status_fds(fd_set *readable, fd_set *writable, int *highest);

// Accepts, reads requests, and writes what the clients' sockets take.
void status_serve(const fd_set *readable, const fd_set *writable);

// Drops clients whose time is up; now is clock_ms().
void status_tick(int64_t now);

// Returns: clock_ms() when the first client's time is up, or -1 when none is connected.
int64_t status_next_due(void);

// The daemon's start (clock_ms()), for its uptime.
extern int64_t status_started_ms;

// Writes the document of the running daemon into *out (replacing what was
// there); now is clock_ms().
void status_document(std::string *out, int64_t now);

// Appends text as a JSON string (quotes, backslashes and control bytes
// escaped, other bytes as they are), or null for a null pointer.
void status_json_string(std::string *out, const char *text);

// Writes the error document {"error":"..."} of a reason into *out.
void status_error_document(std::string *out, const char *reason);

// The command line "pellwick -s IFNAME": asks the daemon serving the
// interface and prints its answer on standard output.
// Returns: the exit status, 0 when the daemon answered, else 1 with the
// reason on standard error and an error document on standard output.
int status_query(const char *ifname);

} // extern "C"
