// Dynamic Authorization requests: checks in the order RFC 5176 gives them,
// silently dropping what cannot be trusted and answering the rest.
#include "dae.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "net.h"
#include "radius_wire.h"

namespace {

// Decides what becomes of each Dynamic Authorization datagram. After dae_init, dae_handle takes a
// datagram through checks of source, form, authenticators and time, then looks it up in two
// tables, reads its attributes into a request_view, calls the station handler and builds an ACK or
// NAK. The cache keeps recent answers for sending again, while the seen table remembers requests
// for the whole time window, even after their answer was overwritten. A return of 0 means that
// nothing is to be sent. Drops are counted by reason until dae_take_summary hands the counts out
// and clears them.
constexpr uint8_t kZeroAuthenticator[RADIUS_AUTHENTICATOR_BYTES] = {};
constexpr int64_t kMsPerSecond = 1000;

const sockaddr *as_sockaddr(const sockaddr_storage *address)
{
    return reinterpret_cast<const sockaddr *>(address);
}

// What the attributes of a verified request ask for.
struct request_view {
    bool has_mac;
    bool conflict; // identification that matches no session of ours
    uint8_t mac[6];
    uint32_t error; // 0 when the request can be carried out
};

// The first value that parses fixes the station's MAC. A later one must give the same six bytes,
// and anything else sets conflict, so a request naming two stations is refused instead of being
// applied to one of them.
void identify(request_view *view, const uint8_t *value, size_t vlen, bool user_name, int mac_format)
{
    uint8_t mac[6];
    bool ok = radius_parse_mac(value, vlen, mac);
    if (ok && user_name) {
        // The user name must be the very text this access point sends.
        char expected[18];
        radius_mac_user_name(mac, mac_format, expected);
        // The value has no terminator, so its length is compared first, which also rules out a
        // mere prefix. With mac_format 1 the expected text has 13 characters, so the 17-character
        // form fails even for the same MAC.
        ok = vlen == strlen(expected) &&
             strncasecmp(expected, reinterpret_cast<const char *>(value), vlen) == 0;
    }
    if (!ok || (view->has_mac && memcmp(view->mac, mac, 6) != 0)) {
        view->conflict = true;
        return;
    }
    memcpy(view->mac, mac, 6);
    view->has_mac = true;
}

// Whether a Called-Station-Id names this interface: its text as sent, or
// its MAC alone, as a server that keeps only the MAC part sends it back.
bool called_station_matches(const char *ours, const uint8_t *value, size_t vlen)
{
    // With no called station set, a request that carries the attribute cannot match and ends as a
    // conflict.
    if (ours == nullptr)
        return false;
    size_t len = strlen(ours);
    if (vlen == len && strncasecmp(ours, reinterpret_cast<const char *>(value), vlen) == 0)
        return true;
    uint8_t mine[6];
    uint8_t theirs[6];
    // The MAC is what stands before the first colon: "AA-BB-CC-DD-EE-FF:net" gives a mac_len of
    // 17. Without a colon the whole text is tried.
    const char *colon = strchr(ours, ':');
    size_t mac_len = colon != nullptr ? static_cast<size_t>(colon - ours) : len;
    return radius_parse_mac(reinterpret_cast<const uint8_t *>(ours), mac_len, mine) &&
           radius_parse_mac(value, vlen, theirs) && memcmp(mine, theirs, 6) == 0;
}

// Goes through all attributes before choosing an error, so their order in the request does not
// matter. The caller must pass a zeroed view, because error is written only when a check fails.
void examine(const dae_settings *settings, const radius_reply *request, request_view *view)
{
    dae_local_address is_local = settings->is_local != nullptr ? settings->is_local : net_is_local_address;
    bool identified = false;
    bool mismatch = false;
    bool unsupported = false;
    for (size_t i = 0; i < request->count; ++i) {
        const uint8_t *value = radius_attribute_value(request, i);
        uint8_t type = request->attributes[i].type;
        // The length octet also counts the type and length octets, so an attribute of length 19
        // has a value of 17 bytes.
        size_t vlen = request->attributes[i].length - 2u;
        switch (type) {
        case RADIUS_ATTR_USER_NAME:
        case RADIUS_ATTR_CALLING_STATION_ID:
            // Set even when the value does not parse, so an unreadable name ends as a session not
            // found and not as a missing attribute.
            identified = true;
            identify(view, value, vlen, type == RADIUS_ATTR_USER_NAME, settings->mac_format);
            break;
        case RADIUS_ATTR_NAS_IDENTIFIER:
            if (settings->nas_identifier == nullptr || vlen != strlen(settings->nas_identifier) ||
                memcmp(value, settings->nas_identifier, vlen) != 0)
                mismatch = true;
            break;
        case RADIUS_ATTR_NAS_IP_ADDRESS:
            // The length is tested first, so is_local gets a value of exactly the size its address
            // family needs.
            if (vlen != 4 || !is_local(AF_INET, value))
                mismatch = true;
            break;
        case RADIUS_ATTR_NAS_IPV6_ADDRESS:
            if (vlen != 16 || !is_local(AF_INET6, value))
                mismatch = true;
            break;
        case RADIUS_ATTR_CALLED_STATION_ID:
            // Names the session as much as the station does: another
            // interface's value is another access point's session.
            if (!called_station_matches(settings->called_station, value, vlen))
                view->conflict = true;
            break;
        // These do not affect the choice of error: build_answer echoes Proxy-State, and dae_handle
        // has already checked the other two.
        case RADIUS_ATTR_PROXY_STATE:
        case RADIUS_ATTR_EVENT_TIMESTAMP:
        case RADIUS_ATTR_MESSAGE_AUTHENTICATOR:
            break;
        default:
            // One attribute that is not handled here refuses the whole request, since carrying out
            // the rest would ignore part of what was asked. A CoA request with a Session-Timeout
            // gets a NAK this way.
            unsupported = true;
            break;
        }
    }
    // The first match wins. A request with a foreign NAS-IP-Address and no station attribute is
    // reported as DAE_MISSING_ATTRIBUTE, not as a mismatch.
    if (unsupported)
        view->error = DAE_UNSUPPORTED_ATTRIBUTE;
    else if (!identified)
        view->error = DAE_MISSING_ATTRIBUTE;
    else if (mismatch)
        view->error = DAE_NAS_IDENTIFICATION_MISMATCH;
    else if (view->conflict || !view->has_mac)
        view->error = DAE_SESSION_CONTEXT_NOT_FOUND;
}

// The longest answer the request can get (a NAK with its Error-Cause).
size_t answer_bound(const radius_reply *request)
{
    // The 6 are the Error-Cause: type, length and a 32-bit value. An unsigned request with one
    // Proxy-State of length 10 gives 20 + 6 + 10 = 36.
    size_t n = RADIUS_HEADER_BYTES + 6;
    for (size_t i = 0; i < request->count; ++i) {
        if (request->attributes[i].type == RADIUS_ATTR_PROXY_STATE)
            n += request->attributes[i].length;
        if (request->attributes[i].type == RADIUS_ATTR_MESSAGE_AUTHENTICATOR)
            n += RADIUS_MESSAGE_AUTHENTICATOR_BYTES;
    }
    return n;
}

// Assembles the reply in a local packet and copies it out only when complete, returning its
// length, or 0 when it does not fit. The request's identifier and authenticator tie the reply to
// it; error is used only for a NAK.
size_t build_answer(const dae_server *server, const radius_reply *request, bool ack, uint32_t error,
                    uint8_t *answer, size_t cap)
{
    const uint8_t *data = request->data;
    uint8_t code = data[0] == RADIUS_DISCONNECT_REQUEST
                       ? (ack ? RADIUS_DISCONNECT_ACK : RADIUS_DISCONNECT_NAK)
                       : (ack ? RADIUS_COA_ACK : RADIUS_COA_NAK);
    radius_packet pkt;
    radius_packet_begin(&pkt, code, data[1]);
    // Proxy-State goes back unchanged and in order (RFC 2865 section 5.33).
    bool signed_request = false;
    for (size_t i = 0; i < request->count; ++i) {
        uint8_t type = request->attributes[i].type;
        if (type == RADIUS_ATTR_PROXY_STATE)
            radius_put(&pkt, RADIUS_ATTR_PROXY_STATE, radius_attribute_value(request, i),
                       request->attributes[i].length - 2u);
        signed_request |= type == RADIUS_ATTR_MESSAGE_AUTHENTICATOR;
    }
    if (!ack)
        radius_put_u32(&pkt, RADIUS_ATTR_ERROR_CAUSE, error);
    // The answer carries a Message-Authenticator only if the request did. Its position is kept
    // because the HMAC covers the whole packet and can be filled in only after the last attribute
    // is placed.
    size_t at = signed_request ? radius_put_message_authenticator(&pkt) : 0;
    if (pkt.overflow || pkt.len > cap || pkt.len > DAE_ANSWER_MAX)
        return 0;
    radius_packet_finish(&pkt);
    const char *secret = server->settings.secret;
    if (signed_request)
        radius_sign_message_authenticator(&pkt, at, data + 4, secret);
    // Must come last: this hash covers the attributes, the Message-Authenticator among them, so
    // signing afterwards would make it wrong.
    radius_authenticator(pkt.data, pkt.len, data + 4, secret, pkt.data + 4);
    memcpy(answer, pkt.data, pkt.len);
    return pkt.len;
}

bool within_window(const dae_server *server, int64_t at, int64_t now)
{
    // The limit itself still counts: with a window of 300 seconds, an entry made at 1000 ms holds
    // up to and including 301000 ms. Widening before the multiplication avoids a 32-bit overflow.
    return now - at <= int64_t{server->settings.time_window} * kMsPerSecond;
}

// A replay is the same client address and Request Authenticator, from any
// port: the authenticator already covers the identifier.
bool same_request(const sockaddr_storage *seen_source, const uint8_t *seen_authenticator, const uint8_t *data,
                  const sockaddr *source)
{
    return memcmp(seen_authenticator, data + 4, RADIUS_AUTHENTICATOR_BYTES) == 0 &&
           net_same_address(source, as_sockaddr(seen_source));
}

// Frees expired entries as it meets them. The result points into the server's cache, so it holds
// only until remember reuses that slot.
dae_cached_answer *find_duplicate(dae_server *server, const uint8_t *data, const sockaddr *source,
                                  int64_t now)
{
    for (dae_cached_answer &entry : server->cache) {
        if (!entry.used)
            continue;
        if (!within_window(server, entry.at, now)) {
            entry.used = false;
            continue;
        }
        if (same_request(&entry.source, entry.authenticator, data, source))
            return &entry;
    }
    return nullptr;
}

// Looks the request up among those carried out within the window.
// Returns: true when it was seen; otherwise *room is a free entry for it,
// or null when every entry is still within the window.
bool seen_before(dae_server *server, const uint8_t *data, const sockaddr *source, int64_t now,
                 dae_seen_request **room)
{
    *room = nullptr;
    for (dae_seen_request &entry : server->seen) {
        if (entry.used && !within_window(server, entry.at, now))
            entry.used = false;
        if (!entry.used) {
            if (*room == nullptr)
                *room = &entry;
            // The scan goes on after a free entry is found, because a match may still follow it.
            continue;
        }
        if (same_request(&entry.source, entry.authenticator, data, source))
            return true;
    }
    return false;
}

void remember(dae_server *server, const uint8_t *data, const sockaddr *source, int64_t now,
              const uint8_t *answer, size_t len)
{
    // Slots are reused in turn, even if the old answer is still within the window. Its request
    // stays in the seen table, so a repeat is then dropped and not carried out again.
    dae_cached_answer &entry = server->cache[server->cache_next];
    server->cache_next = (server->cache_next + 1) % DAE_CACHE_SIZE;
    entry.used = true;
    // Cleared first because an IPv4 address fills only part of the storage and the slot may have
    // held a longer IPv6 one.
    memset(&entry.source, 0, sizeof entry.source);
    memcpy(&entry.source, source, net_address_size(source));
    memcpy(entry.authenticator, data + 4, 16);
    entry.at = now;
    entry.len = len;
    memcpy(entry.answer, answer, len);
}

} // namespace

extern "C" {

void dae_init(dae_server *server, const dae_settings *settings, dae_station_handler handler, void *context)
{
    memset(server, 0, sizeof *server);
    // The copy is shallow, so the text that nas_identifier points to must outlive the server's
    // use.
    server->settings = *settings;
    server->handler = handler;
    server->context = context;
    // Far enough back that the first summary is due at once, and halved so that subtracting it
    // from now does not overflow.
    server->last_summary = INT64_MIN / 2;
}

size_t dae_handle(dae_server *server, const uint8_t *data, size_t len, const sockaddr *source, int64_t now,
                  time_t wall, uint8_t *answer, size_t cap)
{
    const dae_settings &settings = server->settings;
    // Stays so on every early return below except that of a resent answer.
    server->last_outcome = DAE_DROPPED;
    if (source->sa_family != AF_INET && source->sa_family != AF_INET6) {
        ++server->drops.unknown_source;
        return 0;
    }
    if (!net_same_address(source, as_sockaddr(&settings.client))) {
        ++server->drops.unknown_source;
        return 0;
    }
    // Octets past Length are padding (RFC 2865 section 3); fewer is a cut packet.
    size_t length = len >= RADIUS_HEADER_BYTES ? get_be16(data + 2) : 0;
    radius_reply request;
    // The order guards the reads: the code and attributes are looked at only once a full header is
    // known to be there. A datagram of 50 bytes passes with a Length of 44 and is dropped with a
    // Length of 60.
    if (len < RADIUS_HEADER_BYTES || length < RADIUS_HEADER_BYTES || length > len ||
        (data[0] != RADIUS_DISCONNECT_REQUEST && data[0] != RADIUS_COA_REQUEST) ||
        radius_reply_parse(data, length, &request) < 0 || request.malformed) {
        ++server->drops.malformed;
        return 0;
    }
    // Padding is left out from here on, as the authenticator covers only the octets within Length.
    len = length;
    // The sender computes a request's authenticator with sixteen zero octets in its place, so the
    // check for responses works here when given zeros.
    if (!radius_verify_response(data, len, kZeroAuthenticator, settings.secret)) {
        ++server->drops.bad_authenticator;
        return 0;
    }
    // The request's own HMAC is taken with a zero authenticator, which the
    // authenticator above then covers.
    int signed_ok = radius_reply_check_message_authenticator(&request, kZeroAuthenticator, settings.secret);
    // Negative means present but wrong, 0 means absent, which is refused only when the setting
    // asks for it.
    if (signed_ok < 0 || (signed_ok == 0 && settings.require_message_authenticator)) {
        ++server->drops.bad_message_authenticator;
        return 0;
    }
    unsigned stamps = 0;
    for (size_t i = 0; i < request.count; ++i)
        stamps += request.attributes[i].type == RADIUS_ATTR_EVENT_TIMESTAMP ? 1u : 0u;
    // A second one could carry the time that passes while the first is stale.
    if (stamps > 1) {
        ++server->drops.malformed;
        return 0;
    }
    if (stamps == 0 && settings.require_event_timestamp) {
        ++server->drops.stale;
        return 0;
    }
    if (stamps == 1) {
        uint32_t stamp;
        if (!radius_reply_u32(&request, RADIUS_ATTR_EVENT_TIMESTAMP, &stamp)) {
            ++server->drops.malformed;
            return 0;
        }
        // Signed 64-bit values let a stamp ahead of the clock give a negative skew. With a window
        // of 300, stamps from 300 seconds behind to 300 ahead pass.
        long long skew = static_cast<long long>(wall) - static_cast<long long>(stamp);
        if (skew > settings.time_window || -skew > settings.time_window) {
            ++server->drops.stale;
            return 0;
        }
    }
    // A retransmission gets the stored answer without running the handler again. This must precede
    // seen_before, where the same request would count as a replay and get no answer.
    if (const dae_cached_answer *dup = find_duplicate(server, data, source, now)) {
        if (dup->len > cap)
            return 0;
        memcpy(answer, dup->answer, dup->len);
        server->last_outcome = DAE_DUPLICATE;
        return dup->len;
    }
    dae_seen_request *room = nullptr;
    if (seen_before(server, data, source, now, &room)) {
        ++server->drops.replays;
        return 0;
    }
    // Without an entry a repeat could not be recognised, so the request is dropped before anything
    // is done.
    if (room == nullptr) {
        ++server->drops.no_room;
        return 0;
    }
    // Refused before anything is done: a request acted on must be answered.
    if (answer_bound(&request) > cap || answer_bound(&request) > DAE_ANSWER_MAX) {
        ++server->drops.malformed;
        return 0;
    }
    // Recorded before the handler runs and whatever the outcome, so a refused request also takes
    // an entry until the window has passed.
    room->used = true;
    memset(&room->source, 0, sizeof room->source);
    memcpy(&room->source, source, net_address_size(source));
    memcpy(room->authenticator, data + 4, RADIUS_AUTHENTICATOR_BYTES);
    room->at = now;
    request_view view = {};
    examine(&settings, &request, &view);
    if (view.error == 0) {
        int kind = data[0] == RADIUS_DISCONNECT_REQUEST ? DAE_DISCONNECT : DAE_COA;
        // A missing handler, or one that returns false, turns the request into a NAK. That is why
        // error is settled before build_answer derives the ACK from it.
        if (server->handler == nullptr || !server->handler(server->context, kind, view.mac))
            view.error = DAE_SESSION_CONTEXT_NOT_FOUND;
    }
    size_t n = build_answer(server, &request, view.error == 0, view.error, answer, cap);
    if (n > 0) {
        remember(server, data, source, now, answer, n);
        server->last_outcome = DAE_ANSWERED;
    }
    return n;
}

int64_t dae_next_summary(const dae_server *server)
{
    // -1 means there is nothing to report. Before the first summary the time lies far in the past,
    // which makes it due at once.
    return dae_drops_total(&server->drops) == 0 ? -1 : server->last_summary + kMsPerSecond;
}

unsigned dae_drops_total(const dae_drops *drops)
{
    // This sum decides whether a summary is due, so a reason left out of it would not bring one
    // about by itself.
    return drops->unknown_source + drops->malformed + drops->bad_authenticator +
           drops->bad_message_authenticator + drops->stale + drops->replays + drops->no_room;
}

bool dae_take_summary(dae_server *server, int64_t now, dae_drops *out)
{
    // Limits summaries to one a second: after one at 5000 ms, drops gather until 6000 ms. When
    // false is returned, out is left untouched.
    if (dae_drops_total(&server->drops) == 0 || now - server->last_summary < kMsPerSecond)
        return false;
    *out = server->drops;
    server->drops = {};
    server->last_summary = now;
    return true;
}

} // extern "C"
