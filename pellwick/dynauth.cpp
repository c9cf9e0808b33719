// The Dynamic Authorization service: its socket, its server record and the
// station table's side of each request.
#include "dynauth.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "counters.h"
#include "config.h"
#include "dae.h"
#include "identity.h"
#include "log.h"
#include "mactext.h"
#include "net.h"
#include "radius_wire.h"
#include "station.h"

namespace {

constexpr const char *kMsgBadSetting = "pellwick: %s: value not usable\n";
constexpr const char *kMsgDaeSocket = "dae: cannot serve port %d: %s\n";
constexpr const char *kMsgDaeDropped =
    "dae: %u requests dropped (%u from unknown sources, %u malformed, "
    "%u bad authenticator, %u bad message-authenticator, %u out of time, %u replayed, "
    "%u beyond the replay memory)\n";
constexpr const char *kMsgMoreLines = "dae: %u more request lines\n";
// Lines per second for requests and answers: a replayed or flooded valid
// request must not fill the flash either.
constexpr unsigned kLinesLoggedPerSecond = 10;
// Datagrams read per wake-up.
constexpr int kReadsPerWake = 32;

const char *radius_code_name(uint8_t code)
{
    switch (code) {
    case RADIUS_DISCONNECT_ACK:
        return "Disconnect-ACK";
    case RADIUS_DISCONNECT_NAK:
        return "Disconnect-NAK";
    case RADIUS_COA_ACK:
        return "CoA-ACK";
    case RADIUS_COA_NAK:
        return "CoA-NAK";
    default:
        return "?";
    }
}

struct dae_state {
    bool enabled;
    int sock;
    dae_server server;
};
dae_state dynauth = {false, -1, {}};
log_bound request_lines = {LOG_CLASS_INFO, kMsgMoreLines, kLinesLoggedPerSecond, 0, 0, 0};

bool admit_line(void)
{
    return log_bound_admit(&request_lines, LOG_CLASS_INFO, clock_seconds());
}

bool on_dae_request(void *, int kind, const uint8_t mac[6])
{
    bool known = kind == DAE_DISCONNECT ? station_disconnect(mac) : station_reauthenticate(mac);
    if (admit_line())
        log_info("dae: %s for STA %s%s\n", kind == DAE_DISCONNECT ? "Disconnect-Request" : "CoA-Request",
                 mac_text(mac), known ? "" : " (unknown)");
    return known;
}

int dae_open(void)
{
    const service_settings &s = config.services;
    dae_settings settings = {};
    if (!net_parse_literal(s.dae_client, 0, &settings.client)) {
        fprintf(stderr, kMsgBadSetting, "radius_dae_client");
        log_crit(kMsgBadSetting, "radius_dae_client");
        return -1;
    }
    settings.secret = s.dae_secret;
    settings.require_message_authenticator = s.dae_require_message_authenticator != 0;
    settings.time_window = s.dae_time_window;
    settings.mac_format = config.mac_format;
    settings.nas_identifier = s.nas_identifier;
    settings.require_event_timestamp = s.dae_require_event_timestamp != 0;
    static char called[RADIUS_CALLED_STATION_SIZE];
    settings.called_station = identity_called_station(called) ? called : nullptr;
    dae_init(&dynauth.server, &settings, on_dae_request, nullptr);

    dynauth.sock =
        net_udp_socket(settings.client.ss_family, static_cast<uint16_t>(s.dae_port), true, nullptr);
    if (dynauth.sock < 0) {
        const char *why = strerror(errno);
        fprintf(stderr, kMsgDaeSocket, s.dae_port, why);
        log_crit(kMsgDaeSocket, s.dae_port, why);
        return -1;
    }
    dynauth.enabled = true;
    return 0;
}

// Counts one datagram by what the server made of it: the drops it added
// to the summary's counts, else the request and its answer.
void count_request(const dae_drops *before, const dae_drops *after, const uint8_t *data, size_t len,
                   const uint8_t *answer, size_t answer_len)
{
    dae_counters &c = counters.dae;
    if (after->unknown_source != before->unknown_source) {
        ++c.unknown_clients;
        return;
    }
    if (len > 0 && data[0] == RADIUS_DISCONNECT_REQUEST)
        ++c.disconnect_requests;
    else if (len > 0 && data[0] == RADIUS_COA_REQUEST)
        ++c.coa_requests;
    c.malformed_requests += after->malformed - before->malformed;
    c.bad_authenticators += after->bad_authenticator - before->bad_authenticator +
                            after->bad_message_authenticator - before->bad_message_authenticator;
    c.dropped_requests += after->stale - before->stale;
    if (answer_len == 0)
        return;
    switch (answer[0]) {
    case RADIUS_DISCONNECT_ACK:
        ++c.disconnect_acks;
        break;
    case RADIUS_DISCONNECT_NAK:
        ++c.disconnect_naks;
        break;
    case RADIUS_COA_ACK:
        ++c.coa_acks;
        break;
    case RADIUS_COA_NAK:
        ++c.coa_naks;
        break;
    default:
        break;
    }
}

void dae_receive(void)
{
    static uint8_t buffer[RADIUS_PACKET_MAX];
    static uint8_t answer[DAE_ANSWER_MAX];
    for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_storage source = {};
        socklen_t source_len = sizeof source;
        ssize_t n = recvfrom(dynauth.sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source),
                             &source_len);
        if (n < 0)
            return;
        dae_drops before = dynauth.server.drops;
        size_t len =
            dae_handle(&dynauth.server, buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&source),
                       clock_ms(), time(nullptr), answer, sizeof answer);
        count_request(&before, &dynauth.server.drops, buffer, static_cast<size_t>(n), answer, len);
        if (len == 0)
            continue;
        if (admit_line()) {
            uint32_t cause = 0;
            static radius_reply sent;
            radius_reply_parse(answer, len, &sent);
            const char *again = dynauth.server.last_outcome == DAE_DUPLICATE ? " again" : "";
            if (radius_reply_u32(&sent, RADIUS_ATTR_ERROR_CAUSE, &cause))
                log_info("dae: answered %s%s, Error-Cause %u\n", radius_code_name(answer[0]), again, cause);
            else
                log_info("dae: answered %s%s\n", radius_code_name(answer[0]), again);
        }
        sendto(dynauth.sock, answer, len, 0, reinterpret_cast<sockaddr *>(&source), source_len);
    }
}

void dae_summary(int64_t now)
{
    dae_drops d;
    if (dynauth.enabled && dae_take_summary(&dynauth.server, now, &d))
        log_info(kMsgDaeDropped, dae_drops_total(&d), d.unknown_source, d.malformed, d.bad_authenticator,
                 d.bad_message_authenticator, d.stale, d.replays, d.no_room);
    log_bound_roll(&request_lines, clock_seconds());
}

} // namespace

extern "C" {

int dynauth_open(void)
{
    return config.services.dae_port != 0 ? dae_open() : 0;
}

void dynauth_fds(fd_set *readable, int *highest)
{
    if (!dynauth.enabled)
        return;
    FD_SET(dynauth.sock, readable);
    if (dynauth.sock > *highest)
        *highest = dynauth.sock;
}

void dynauth_readable(const fd_set *readable)
{
    if (dynauth.enabled && FD_ISSET(dynauth.sock, readable))
        dae_receive();
}

void dynauth_tick(int64_t now)
{
    dae_summary(now);
}

bool dynauth_enabled(void)
{
    return dynauth.enabled;
}

int64_t dynauth_next_due(void)
{
    if (!dynauth.enabled)
        return -1;
    int64_t next = dae_next_summary(&dynauth.server);
    // Lines held back are summed up once their second is over.
    int64_t lines = (static_cast<int64_t>(request_lines.second) + 1) * 1000;
    if (request_lines.suppressed > 0 && (next < 0 || lines < next))
        next = lines;
    return next;
}

} // extern "C"
