// The status document: what the daemon's modules hold, as one JSON object.
// No secret or password is ever written into it.
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "accounting.h"
#include "config.h"
#include "counters.h"
#include "dead_servers.h"
#include "dynauth.h"
#include "mactext.h"
#include "radius.h"
#include "station.h"
#include "status.h"

namespace {

// Renders the daemon's settings and counters as one line of JSON. status_document clears the
// caller's string and works front to back, handing it to a helper for each server, service and
// station; those append their piece and leave the commas between pieces to their caller. Fixed
// names and numbers go through put, which escapes nothing, while configured text goes through
// status_json_string. Times that may be missing are negative and come out as null.
const char *const kServerRoles[RADIUS_SERVERS] = {"primary", "secondary"};

// The name is printed unescaped between quotes, so a new one must hold no quote, backslash or
// control byte.
const char *state_name(uint8_t state)
{
    switch (state) {
    case STA_REJECTED:
        return "rejected";
    case STA_ACCEPTED:
        return "accepted";
    case STA_WAITING:
        return "waiting";
    case STA_GAVE_UP:
        return "gave_up";
    default:
        return "unknown";
    }
}

// Appends formatted text; most pieces fit the stack buffer.
__attribute__((format(printf, 2, 3))) void put(std::string *out, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needs, terminator not counted: 255 still fits
    // the 256 bytes, 256 was cut and takes the second pass.
    if (static_cast<size_t>(n) < sizeof text) {
        out->append(text, static_cast<size_t>(n));
        return;
    }
    // The first pass used up args, so it is started again. The extra byte is for the terminator
    // vsnprintf writes, and the last resize takes it off: with 10 bytes held and n = 300 the
    // string grows to 311, then ends at 310.
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(n) + 1);
    va_start(args, format);
    vsnprintf(&(*out)[at], static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    out->resize(at + static_cast<size_t>(n));
}

// A time in milliseconds as whole seconds, null when there is none.
void put_seconds(std::string *out, const char *key, int64_t ms)
{
    // Zero is a real time and prints as 0. The division drops the fraction: 1999 ms prints as 1.
    if (ms < 0)
        put(out, "\"%s\":null", key);
    else
        put(out, "\"%s\":%" PRId64, key, ms / 1000);
}

void put_rtt(std::string *out, const rtt_counters *rtt)
{
    // last_ms decides for both keys, so they turn null together and are present either way.
    if (rtt->last_ms < 0)
        out->append("\"rtt_ms\":null,\"smoothed_rtt_ms\":null");
    else
        put(out, "\"rtt_ms\":%" PRId64 ",\"smoothed_rtt_ms\":%" PRId64, rtt->last_ms, rtt->smoothed_ms);
}

// i picks the role, the settings, the counters and the dead or up state alike, so it must stay
// below RADIUS_SERVERS.
void put_server(std::string *out, unsigned i, int64_t now)
{
    const radius_server &server = i == RADIUS_PRIMARY ? config.primary : config.secondary;
    const auth_counters &c = counters.auth[i];
    int64_t since = 0;
    bool dead = dead_servers_state(i, now, &since);
    put(out, "{\"role\":\"%s\",\"address\":", kServerRoles[i]);
    status_json_string(out, server.server);
    put(out, ",\"port\":%d,\"transport\":\"udp\",\"state\":\"%s\",", static_cast<int>(server.port),
        dead ? "dead" : "up");
    // since is a moment on the same clock as now: since 40000 and now 100000 print 60.
    put_seconds(out, "state_seconds", now - since);
    put(out,
        ",\"access_requests\":%u,\"retransmissions\":%u,\"accepts\":%u,\"rejects\":%u,\"challenges\":%u,"
        "\"malformed_responses\":%u,\"bad_authenticators\":%u,\"pending_requests\":%u,\"timeouts\":%u,"
        "\"unknown_types\":%u,\"packets_dropped\":%u,",
        c.access_requests, c.retransmissions, c.accepts, c.rejects, c.challenges, c.malformed_responses,
        c.bad_authenticators, radius_pending(i), c.timeouts, c.unknown_types, c.packets_dropped);
    put_rtt(out, &c.rtt);
    out->push_back('}');
}

void put_accounting(std::string *out)
{
    const service_settings &s = config.services;
    const acct_counters &c = counters.acct;
    // A service that is off is written as this one key, so a reader must check it before expecting
    // the others.
    if (!accounting_enabled()) {
        out->append("{\"enabled\":false}");
        return;
    }
    unsigned in_flight = 0;
    // Also fills in_flight, so it has to run before the put that prints both numbers.
    unsigned queued = accounting_queue_length(&in_flight);
    out->append("{\"enabled\":true,\"address\":");
    status_json_string(out, s.acct_server);
    put(out,
        ",\"port\":%d,\"requests\":%u,\"retransmissions\":%u,\"responses\":%u,\"malformed_responses\":%u,"
        "\"bad_authenticators\":%u,\"pending_requests\":%u,\"timeouts\":%u,\"unknown_types\":%u,"
        "\"packets_dropped\":%u,\"queue_length\":%u,\"requests_lost\":%u,",
        static_cast<int>(s.acct_port), c.requests, c.retransmissions, c.responses, c.malformed_responses,
        c.bad_authenticators, in_flight, c.timeouts, c.unknown_types, c.packets_dropped, queued, c.lost);
    put_rtt(out, &c.rtt);
    out->push_back('}');
}

void put_dynauth(std::string *out)
{
    const service_settings &s = config.services;
    const dae_counters &c = counters.dae;
    if (!dynauth_enabled()) {
        out->append("{\"enabled\":false}");
        return;
    }
    put(out, "{\"enabled\":true,\"port\":%d,\"client\":", static_cast<int>(s.dae_port));
    status_json_string(out, s.dae_client);
    put(out,
        ",\"disconnect_requests\":%u,\"disconnect_acks\":%u,\"disconnect_naks\":%u,\"coa_requests\":%u,"
        "\"coa_acks\":%u,\"coa_naks\":%u,\"unknown_clients\":%u,\"bad_authenticators\":%u,"
        "\"malformed_requests\":%u,\"dropped_requests\":%u}",
        c.disconnect_requests, c.disconnect_acks, c.disconnect_naks, c.coa_requests, c.coa_acks, c.coa_naks,
        c.unknown_clients, c.bad_authenticators, c.malformed_requests, c.dropped_requests);
}

// Requests of the station's current round: each server's budget less what is left of it.
int attempts_of(const station *sta)
{
    // With 3 retries configured, both servers complete, and 1 and 3 left, this gives 3 - 1 + 3 - 3
    // = 2. A server that is not complete has a budget of 0, so retries left on it could push the
    // sum below zero; that is reported as 0.
    int primary = server_complete(&config.primary) ? config.request_retries : 0;
    int secondary = server_complete(&config.secondary) ? config.request_retries : 0;
    int used = primary - sta->primary_retries + secondary - sta->secondary_retries;
    return used > 0 ? used : 0;
}

void put_station(std::string *out, const station *sta, int64_t now)
{
    int64_t since_ms = 0;
    int64_t next_ms = 0;
    // Both results are durations already, so they are printed without subtracting them from now as
    // put_server does.
    station_timing(sta, now, &since_ms, &next_ms);
    put(out, "{\"mac\":\"%s\",\"state\":\"%s\",", mac_text(sta->mac), state_name(sta->state));
    put_seconds(out, "state_seconds", since_ms);
    // An asked value outside the role table would read past its end, so it is shown as the first
    // role.
    put(out, ",\"server\":\"%s\",\"attempts\":%d,\"session_id\":",
        kServerRoles[sta->asked < RADIUS_SERVERS ? sta->asked : 0], attempts_of(sta));
    status_json_string(out, sta->authorized ? accounting_session_id(sta->mac) : nullptr);
    put(out, ",\"session_timeout\":%d,", static_cast<int>(sta->reauth_period));
    put_seconds(out, "next_check_seconds", next_ms);
    out->push_back('}');
}

} // namespace

extern "C" {

void status_document(std::string *out, int64_t now)
{
    out->clear();
    // Records run to a little under 200 bytes each.
    out->reserve(1024 + static_cast<size_t>(station_count()) * 200);
    // This opening also tells the document from an error: status_query takes an answer starting
    // with {"error": as a refusal.
    out->append("{\"interface\":");
    status_json_string(out, config.ifname);
    put(out, ",\"pid\":%d,", static_cast<int>(getpid()));
    put_seconds(out, "uptime_seconds", now - status_started_ms);
    out->append(",\"servers\":[");
    // A server without an address is skipped, so the index cannot tell whether a comma is due:
    // with only the secondary set, none may be written.
    bool first = true;
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        const radius_server &server = i == RADIUS_PRIMARY ? config.primary : config.secondary;
        if (server.server == nullptr)
            continue;
        if (!first)
            out->push_back(',');
        first = false;
        put_server(out, i, now);
    }
    out->append("],\"accounting\":");
    put_accounting(out);
    out->append(",\"dynamic_authorization\":");
    put_dynauth(out);
    put(out, ",\"stations\":{\"count\":%u,\"max\":%d,\"dropped\":%u,\"list\":[", station_count(),
        static_cast<int>(config.station_max), counters.station_drops);
    for (const station *sta = config.stations; sta != nullptr; sta = sta->next) {
        put_station(out, sta, now);
        if (sta->next != nullptr)
            out->push_back(',');
    }
    // The newline is part of the protocol: status_query treats an answer that does not end in one
    // as cut short.
    out->append("]}}\n");
}

} // extern "C"
