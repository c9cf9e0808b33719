// Process-wide settings of pellwick and the reader of its configuration file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "radius.h"

extern "C" {

struct station;

// Action run when an authenticated reply carries a matching vendor attribute.
struct vsa_action {
    int32_t attr_type; // vendor attribute type
    int32_t vendor_id; // vendor identifier
    char *action;      // shell command line, null when none was given
    vsa_action *next;
};

// Operator services, each off unless its settings are given. Integers are
// kept as read and checked by config_check_services.
struct service_settings {
    int32_t dae_port; // 0: no Dynamic Authorization server
    char *dae_client; // the one address answered
    char *dae_secret;
    uint8_t dae_require_message_authenticator;
    int32_t dae_time_window;             // seconds
    uint8_t dae_require_event_timestamp; // 1: a request without Event-Timestamp is dropped
    char *acct_server;                   // null: no accounting
    int32_t acct_port;
    char *acct_secret;
    int32_t acct_interim_interval; // seconds, 0 for none
    int32_t acct_timeout;          // seconds before the first retransmission
    uint8_t station_attributes;    // identification attributes in Access-Requests
    char *nas_identifier;
    uint8_t session_timeout; // Session-Timeout of an accept sets the re-check period
    int32_t dead_time;       // seconds a silent server is skipped, 0: never
};

// Defaults of the service settings that are not 0.
constexpr int32_t SERVICE_DAE_TIME_WINDOW = 300;
constexpr int32_t SERVICE_ACCT_PORT = 1813;
constexpr int32_t SERVICE_ACCT_TIMEOUT = 2;
// Longest first accounting timeout, seconds: the back-off doubles it.
constexpr int32_t SERVICE_ACCT_TIMEOUT_MAX = 60;
// Shortest interim interval accepted (RFC 2869 section 5.16).
constexpr int32_t SERVICE_INTERIM_MIN = 60;

struct pellwick_config {
    vsa_action *vsa_list; // in file order
    station *stations;    // in order of first registration
    radius_server primary;
    radius_server secondary;
    int16_t mac_format;                    // 1: "aabbcc-ddeeff", 0: "AA-BB-CC-DD-EE-FF"
    int16_t reauth_time;                   // seconds an accept or reject lasts
    int16_t retry_time;                    // seconds a pending or abandoned round lasts
    int16_t request_timeout;               // seconds to wait before retransmitting
    int16_t request_retries;               // requests per server and round
    uint32_t log_level;                    // mask of log classes emitted
    uint8_t log_syslog;                    // copy messages to the system log
    uint8_t log_stdout;                    // copy messages to standard output
    FILE *log_file;                        // copy messages to this file when open
    const char *ifname;                    // served interface, from the command line
    uint8_t require_message_authenticator; // refuse replies without one
    int32_t station_max;                   // station records kept at most
    service_settings services;             // operator services, all off by default
};

extern pellwick_config config;

// 1 when the daemon detached from its terminal.
extern int run_as_daemon;

// Reads "/etc/pellwick.conf" into config. Returns: 0 on success, -1 when the
// file cannot be opened or a value is refused.
int read_config(void);

// Reads settings from an open stream (the body of read_config); the stream is
// left open. A numeric value outside its field's range, or an on/off value
// other than 0 or 1, leaves the field as it was and is reported on standard
// error and in the log, naming the key. Each unknown key is named on standard
// error and skipped.
// Returns: 0, or -1 when a value was refused.
int read_config_stream(FILE *file);

// Returns: the path read when no other is given, "/etc/pellwick.conf".
const char *config_default_path(void);

// Checks the service settings read: ports in range, intervals allowed, and
// what a configured service needs.
// Returns: null when they hold, else the key at fault.
const char *config_check_services(void);

// True when server, secret and password are set and the port is not 0.
bool server_complete(const radius_server *server);

// Hands the log settings read so far to the logger.
void config_apply_log_settings(void);

// The RADIUS client's view of the settings: both servers and the request
// and reply options.
// Returns: the settings; the server records stay in config.
radius_settings config_radius_settings(void);

} // extern "C"
