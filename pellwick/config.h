// Process-wide settings of pellwick and the reader of its configuration file.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

struct station;

// One RADIUS server as configured; strings are heap copies, null when unset.
struct radius_server {
    char *server;     // host name or dotted-quad IPv4 address
    char *secret;     // shared secret
    char *password;   // password sent in every Access-Request
    int16_t port;     // UDP port, 0 when unset
    uint32_t sent_to; // IPv4 address (network order) the last request went to, 0 before
};

// Action run when an authenticated reply carries a matching vendor attribute.
struct vsa_action {
    int32_t attr_type; // vendor attribute type
    int32_t vendor_id; // vendor identifier
    char *action;      // shell command line, null when none was given
    vsa_action *next;
};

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
    int ioctl_sock;                        // datagram socket for driver requests
    int netlink_sock;                      // routing-netlink socket for wireless events
    int radius_sock;                       // UDP socket for RADIUS traffic
    uint32_t log_level;                    // mask of log classes emitted
    uint8_t log_syslog;                    // copy messages to the system log
    uint8_t log_stdout;                    // copy messages to standard output
    FILE *log_file;                        // copy messages to this file when open
    uint32_t ifindex;                      // kernel index of the served interface
    const char *ifname;                    // served interface, from the command line
    uint8_t require_message_authenticator; // refuse replies without one
};

extern pellwick_config config;

// 1 when the daemon detached from its terminal.
extern int run_as_daemon;

// Reads "/etc/pellwick.conf" into config. Returns: 0 on success, -1 when the
// file cannot be opened.
int read_config(void);

// Reads settings from an open stream (the body of read_config); the stream is
// left open. Returns: 0.
int read_config_stream(FILE *file);

// True when server, secret and password are set and the port is not 0.
bool server_complete(const radius_server *server);

} // extern "C"
