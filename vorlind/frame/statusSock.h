// Status socket: a Unix stream socket on which root reads the daemon's state
// as one JSON document, and the client side that "vorlind -s" runs.
//
// A request is one line ("status"); the answer is the document followed by a
// newline, then the daemon closes the connection. The loop never waits for a
// client: it writes what the socket takes, keeps the rest (bounded) and
// tries again shortly; a client that has not been served within a few
// seconds is dropped.
#pragma once

#include <stddef.h>

#include "tesselcommon.h"

extern "C" {

// Where the daemon listens; its folder is made for root alone (0700).
constexpr char VORLIND_STATUS_SOCK[] = "/var/run/vorlind/status.sock";

// Text a document is built in. Append functions stop growing it at
// STATUS_TEXT_MAX and set Failed instead.
struct statusText {
    char *Data; // NUL-terminated, owned; null while empty
    size_t Len; // bytes held, without the NUL
    size_t Cap; // bytes allocated
    int Failed; // nonzero when an append did not fit or allocation failed
};

// Largest document the daemon answers with, in bytes.
constexpr size_t STATUS_TEXT_MAX = 1u << 20;

// Appends formatted text.
void statusTextAppend(statusText *Text, const char *Format, ...) __attribute__((format(printf, 2, 3)));
// Appends S as a JSON string, quotes included, with what JSON must escape escaped.
void statusTextString(statusText *Text, const char *S);
// Frees Data and empties the record.
void statusTextFree(statusText *Text);

// Builds the whole status document into Text (empty when called).
typedef void (*statusBuildFn)(statusText *Text);

// Client slots served at once; one more connection is closed at once.
constexpr int STATUS_CLIENTS_MAX = 4;
// A client is dropped this long after it connected, served or not.
constexpr unsigned STATUS_CLIENT_DEADLINE_MS = 3000;
// Pause before the next write while a client does not read.
constexpr unsigned STATUS_RETRY_MS = 20;
// Longest request line, in bytes, newline included.
constexpr size_t STATUS_REQUEST_MAX = 64;

// Makes Path's folder (0700, owned by this user: anything else is refused),
// binds Path and serves it from the event loop with Build.
// Returns: 0, or -1 with the reason logged (the daemon runs on without it).
int statusSockInit(const char *Path, statusBuildFn Build);
// Closes the socket, drops every client and removes Path. Safe to repeat.
void statusSockClose(void);

// The answer to one request line (without its newline), built into Text:
// the document for "status", an {"error":...} object otherwise.
void statusSockAnswer(const char *Line, size_t Len, statusBuildFn Build, statusText *Text);

// Client side: asks the daemon on Path, copies the document to standard
// output. Returns: the exit status, 0 when the daemon answered with a
// document; 1 otherwise, with the reason on standard error and an
// {"error":...} object on standard output.
int statusSockQuery(const char *Path);

} // extern "C"
