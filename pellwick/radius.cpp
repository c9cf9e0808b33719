// RADIUS client of pellwick: MAC-address Access-Requests and reply checks.
#include "radius.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <unordered_map>

#include "clock.h"
#include "counters.h"
#include "log.h"
#include "mactext.h"
#include "net.h"
#include "radius_transport.h"
#include "radius_udp.h"

namespace {

constexpr uint32_t kNasPort = 1;
// Room for a Reply-Message value and its terminator.
constexpr size_t kValueBuffer = 256;

constexpr const char *kMsgCantLookup = "Can't lookup %s!\n";
constexpr const char *kMsgInvalid = "Completely invalid radius packet\n";
constexpr const char *kMsgFakedReply = "Received faked radius-reply %d!\n";
constexpr const char *kMsgNotExpecting = "station %s not expecting any radius reply\n";
constexpr const char *kMsgBadLength = "Invalid packet received. Given length (%d) != real length (%d)!\n";
constexpr const char *kMsgUnknownSource = "received from unknown source address %s";
constexpr const char *kMsgFakedResponse = "Faked radius response (wrong response-authenticator!)\n";
constexpr const char *kMsgBadAttributes = "Error decoding attributes...\n";
constexpr const char *kMsgFoundAttribute = "Found attribute %d, length: %d\n";
constexpr const char *kMsgReplyMessage = "Reply-Message: %s\n";
constexpr const char *kMsgFakedMessageAuth = "Faked radius response (wrong message-authenticator!)\n";
constexpr const char *kMsgMissingMessageAuth = "radius response without message-authenticator refused\n";
constexpr const char *kMsgRadiusDatagram = "received radius messege.\n";
constexpr const char *kMsgMoreUnexpected = "%u more unexpected RADIUS datagrams\n";
constexpr const char *kMsgMoreDatagrams = "%u more radius messages received\n";

// An early boot may not have the kernel's pool ready; wait this long for it
// per request rather than stall the daemon.
constexpr int kRandomWaitMs = 1000;

// Lines per kind and second caused by datagrams from outside.
constexpr unsigned kLinesLoggedPerSecond = 10;

radius_settings settings;
// How each server is reached; the client knows no sockets.
radius_transport transports[RADIUS_SERVERS];

radius_outcome_handler outcome_handler = nullptr;
void *outcome_context = nullptr;

// Outstanding requests by identifier; a free one has no owner.
radius_request outstanding[RADIUS_OUTSTANDING_MAX];
unsigned outstanding_count;

// The station each identifier was last used for, to tell a late reply from
// a faked one. A copy of the MAC: the owner may be long gone.
struct past_use {
    uint8_t mac[6];
    bool used;
};
past_use last_use[RADIUS_OUTSTANDING_MAX];

// What the client holds for one owner: its outstanding identifier and the
// request that waits for a free one.
struct owner_state {
    int identifier = -1;
    bool queued = false;
    bool queued_retry = false; // waits in waiting_retry, not waiting_first
    uint8_t queued_server = 0;
    uint8_t queued_mac[6] = {};
};
std::unordered_map<const void *, owner_state> owners;
// Owners whose request waits for a free identifier, oldest first: first
// requests of a round, and retransmissions, which go only when no first
// request waits, so that stations nobody answers cannot starve a new one.
std::deque<void *> waiting_first;
std::deque<void *> waiting_retry;

// Outstanding retransmissions, and which identifiers carry one. They may hold
// at most this many identifiers, so that a first request finds one free.
constexpr unsigned kRetriesInFlightMax = RADIUS_IN_FLIGHT_MAX * 3 / 4;
unsigned retries_in_flight;
bool retry_at[RADIUS_OUTSTANDING_MAX];

// Free identifiers, the longest free first: a server still holding a request
// it has just answered takes a new one with the same identifier for a
// conflicting duplicate and drops it. Starts 1, 2, ..., 255, 0.
struct identifier_ring {
    uint8_t ids[RADIUS_OUTSTANDING_MAX];
    unsigned head;
    unsigned count;
    bool filled;
};
identifier_ring free_ids;

bool take_identifier(uint8_t *id)
{
    if (!free_ids.filled) {
        for (unsigned i = 0; i < RADIUS_OUTSTANDING_MAX; ++i)
            free_ids.ids[i] = static_cast<uint8_t>(i + 1);
        free_ids.head = 0;
        free_ids.count = RADIUS_OUTSTANDING_MAX;
        free_ids.filled = true;
    }
    if (free_ids.count == 0)
        return false;
    *id = free_ids.ids[free_ids.head];
    free_ids.head = (free_ids.head + 1) % RADIUS_OUTSTANDING_MAX;
    --free_ids.count;
    return true;
}

void release_identifier(uint8_t id)
{
    radius_request &req = outstanding[id];
    if (req.owner == nullptr)
        return;
    auto found = owners.find(req.owner);
    if (found != owners.end() && found->second.identifier == id)
        found->second.identifier = -1;
    req.owner = nullptr;
    --outstanding_count;
    if (retry_at[id]) {
        retry_at[id] = false;
        --retries_in_flight;
    }
    free_ids.ids[(free_ids.head + free_ids.count) % RADIUS_OUTSTANDING_MAX] = id;
    ++free_ids.count;
}

void drop_owner_if_idle(const void *owner)
{
    auto found = owners.find(owner);
    if (found != owners.end() && found->second.identifier < 0 && !found->second.queued)
        owners.erase(found);
}

int send_now(const uint8_t *mac, unsigned server, void *owner, bool retry);

// Sends the head of a wait queue. Returns: false when the queue is empty.
bool send_next(std::deque<void *> &queue, bool retry)
{
    if (queue.empty())
        return false;
    void *owner = queue.front();
    queue.pop_front();
    auto found = owners.find(owner);
    if (found == owners.end() || !found->second.queued)
        return true;
    found->second.queued = false;
    uint8_t mac[6];
    memcpy(mac, found->second.queued_mac, sizeof mac);
    if (send_now(mac, found->second.queued_server, owner, retry) < 0)
        drop_owner_if_idle(owner);
    return true;
}

// Hands free identifiers to waiting requests, first requests before
// retransmissions.
void send_queued(void)
{
    while (outstanding_count < RADIUS_IN_FLIGHT_MAX && send_next(waiting_first, false)) {}
    while (outstanding_count < RADIUS_IN_FLIGHT_MAX && retries_in_flight < kRetriesInFlightMax &&
           waiting_first.empty() && send_next(waiting_retry, true)) {}
}

void enqueue(owner_state &state, void *owner, const uint8_t *mac, unsigned server, bool retry)
{
    state.queued = true;
    state.queued_retry = retry;
    state.queued_server = static_cast<uint8_t>(server);
    memcpy(state.queued_mac, mac, sizeof state.queued_mac);
    (retry ? waiting_retry : waiting_first).push_back(owner);
}

void unqueue(std::deque<void *> &queue, const void *owner)
{
    for (auto it = queue.begin(); it != queue.end(); ++it)
        if (*it == owner) {
            queue.erase(it);
            return;
        }
}

// Lines a datagram from outside causes, bounded per second.
log_bound unexpected = {LOG_CLASS_CRIT, kMsgMoreUnexpected, kLinesLoggedPerSecond, 0, 0, 0};
log_bound arrivals = {LOG_CLASS_INFO, kMsgMoreDatagrams, kLinesLoggedPerSecond, 0, 0, 0};

bool unexpected_may_log(int log_class)
{
    return log_bound_admit(&unexpected, log_class, clock_seconds());
}

// The kernel's random source (RFC 2865 asks for unpredictable, unique
// authenticators). Returns: true when all bytes were filled.
bool random_bytes(uint8_t *out, size_t len)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t got = getrandom(out, len, GRND_NONBLOCK);
        if (got == static_cast<ssize_t>(len))
            return true;
        if (got >= 0 || errno != EAGAIN)
            return false;
        // Not initialised yet: /dev/random turns readable when it is.
        int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        pollfd ready = {fd, POLLIN, 0};
        poll(&ready, 1, kRandomWaitMs);
        close(fd);
    }
    return false;
}

// Control bytes and backslashes of server text are written escaped, so a
// reply cannot forge log lines.
void escape_text(const uint8_t *in, size_t len, char *out, size_t out_size)
{
    static const char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (size_t i = 0; i < len && in[i] != 0; ++i) {
        uint8_t c = in[i];
        char escaped[5] = {static_cast<char>(c), 0};
        if (c == '\\') {
            escaped[1] = '\\';
            escaped[2] = 0;
        } else if (c < 0x20 || c == 0x7f) {
            escaped[0] = '\\';
            escaped[1] = 'x';
            escaped[2] = hex[c >> 4];
            escaped[3] = hex[c & 15];
            escaped[4] = 0;
        }
        size_t n = strlen(escaped);
        if (used + n >= out_size)
            break;
        memcpy(out + used, escaped, n);
        used += n;
    }
    out[used] = 0;
}

// The secret of the server whose transport the packet came through.
const char *secret_for_source(const sockaddr *source)
{
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        const radius_server *server = settings.servers[i];
        const radius_transport &t = transports[i];
        if (server != nullptr && t.ops != nullptr && t.ops->from(&t, source))
            return server->secret;
    }
    return nullptr;
}

// Returns: the index of the server a datagram from source is from, or -1.
int server_of_source(const sockaddr *source)
{
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        const radius_transport &t = transports[i];
        if (t.ops != nullptr && t.server != nullptr && t.ops->from(&t, source))
            return static_cast<int>(i);
    }
    return -1;
}

// Counts one dropped reply against the server it came from.
void count_against(int server, uint32_t auth_counters::*count)
{
    if (server >= 0)
        ++(counters.auth[server].*count);
}

// Every packet a transport receives: its arrival is logged within the
// per-second bound, then it is handled.
void deliver_arrival(const uint8_t *data, size_t len, const sockaddr *source)
{
    if (log_bound_admit(&arrivals, LOG_CLASS_INFO, clock_seconds()))
        log_info(kMsgRadiusDatagram);
    radius_handle_reply(data, len, source);
}

// Descriptors of every transport, each once.
// Returns: how many were written, at most max.
unsigned transport_fds(int *fds, unsigned max, unsigned *owner)
{
    unsigned count = 0;
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        const radius_transport &t = transports[i];
        if (t.ops == nullptr)
            continue;
        int found[RADIUS_SOCKETS_MAX];
        unsigned n = t.ops->fds(&t, found, RADIUS_SOCKETS_MAX);
        for (unsigned k = 0; k < n; ++k) {
            bool seen = false;
            for (unsigned j = 0; j < count; ++j)
                seen = seen || fds[j] == found[k];
            if (seen || count == max)
                continue;
            if (owner != nullptr)
                owner[count] = i;
            fds[count++] = found[k];
        }
    }
    return count;
}

// Builds and sends one Access-Request; the owner's earlier request is
// released only once the new one has left.
int send_now(const uint8_t *mac, unsigned server_index, void *owner, bool retry)
{
    const radius_server *server = server_index < RADIUS_SERVERS ? settings.servers[server_index] : nullptr;
    const char *name = server != nullptr ? server->server : nullptr;
    radius_transport &transport = transports[server_index < RADIUS_SERVERS ? server_index : 0];
    sockaddr_storage to;
    // Host names may resolve to either family; the resolver's first answer is taken.
    if (name == nullptr || transport.ops == nullptr || !transport.ops->locate(&transport, &to)) {
        log_info(kMsgCantLookup, name != nullptr ? name : "(null)");
        return -1;
    }
    const char *secret = server->secret != nullptr ? server->secret : "";
    const char *password = server->password != nullptr ? server->password : "";
    // An attribute carries at most 253 bytes; the configuration line length
    // keeps real passwords well below that.
    size_t padded =
        (strlen(password) + RADIUS_PASSWORD_BLOCK - 1) / RADIUS_PASSWORD_BLOCK * RADIUS_PASSWORD_BLOCK;
    if (padded > RADIUS_ATTR_VALUE_MAX) {
        log_info("password too long for server %s\n", name);
        return -1;
    }
    radius_packet pkt;
    radius_packet_begin(&pkt, RADIUS_ACCESS_REQUEST, 0);
    if (!random_bytes(pkt.data + 4, RADIUS_AUTHENTICATOR_BYTES)) {
        log_crit("no random bytes for the request authenticator, request to %s not sent\n", name);
        return -1;
    }
    char user[18];
    radius_mac_user_name(mac, settings.mac_format, user);
    radius_put_text(&pkt, RADIUS_ATTR_USER_NAME, user);
    radius_put_u32(&pkt, RADIUS_ATTR_NAS_PORT, kNasPort);
    radius_put_u32(&pkt, RADIUS_ATTR_NAS_PORT_TYPE, RADIUS_NAS_PORT_TYPE_WIRELESS);
    radius_put_user_password(&pkt, password, secret);
    // The hook's attributes go between the password and the
    // Message-Authenticator, within the request's bound.
    if (settings.extra_attributes != nullptr) {
        size_t room = RADIUS_BUFFER - pkt.len - RADIUS_MESSAGE_AUTHENTICATOR_BYTES;
        pkt.len += settings.extra_attributes(
            settings.extra_context, mac, reinterpret_cast<const sockaddr *>(&to), pkt.data + pkt.len, room);
    }
    size_t at = radius_put_message_authenticator(&pkt);
    uint8_t identifier;
    if (!take_identifier(&identifier))
        return -1;
    pkt.data[1] = identifier;
    radius_packet_finish(&pkt);
    radius_sign_message_authenticator(&pkt, at, nullptr, secret);

    if (transport.ops->send(&transport, pkt.data, pkt.len) < 0) {
        free_ids.ids[(free_ids.head + free_ids.count) % RADIUS_OUTSTANDING_MAX] = identifier;
        ++free_ids.count;
        return -1;
    }

    owner_state &state = owners[owner];
    // A further send of the round to the same server is a retransmission;
    // the first to the other server is that one's request.
    auth_counters &count = counters.auth[server_index];
    if (state.identifier >= 0 && outstanding[state.identifier].server == server_index)
        ++count.retransmissions;
    else
        ++count.access_requests;
    if (state.identifier >= 0)
        release_identifier(static_cast<uint8_t>(state.identifier));
    radius_request &req = outstanding[identifier];
    req.owner = owner;
    memcpy(req.mac, mac, sizeof req.mac);
    req.server = static_cast<uint8_t>(server_index);
    req.identifier = identifier;
    memcpy(req.authenticator, pkt.data + 4, RADIUS_AUTHENTICATOR_BYTES);
    req.sent_at = clock_ms();
    ++outstanding_count;
    retry_at[identifier] = retry;
    if (retry)
        ++retries_in_flight;
    state.identifier = identifier;
    last_use[identifier] = {{}, true};
    memcpy(last_use[identifier].mac, mac, 6);
    log_info("radius-request id: %d\n", identifier);
    return 1;
}

// Debug lines for the attributes of a validated reply, in their order.
void log_attributes(const radius_reply *reply)
{
    for (size_t i = 0; i < reply->count; ++i) {
        const radius_attribute &attr = reply->attributes[i];
        log_debug(kMsgFoundAttribute, attr.type, static_cast<int>(attr.length));
        if (attr.type == RADIUS_ATTR_REPLY_MESSAGE && log_enabled(LOG_CLASS_DEBUG)) {
            // Escaping may quadruple a byte.
            char text[kValueBuffer * 4] = {};
            escape_text(radius_attribute_value(reply, i), attr.length - 2u, text, sizeof text);
            log_debug(kMsgReplyMessage, text);
        }
    }
    if (reply->malformed)
        log_debug(kMsgBadAttributes);
}

} // namespace

extern "C" {

int radius_init(const radius_settings *next)
{
    settings = *next;
    return radius_udp_init(transports, settings.servers, RADIUS_SERVERS);
}

void radius_shutdown(void)
{
    radius_udp_shutdown();
    for (radius_transport &t : transports)
        t = {};
    for (radius_request &req : outstanding)
        req = {};
    for (past_use &use : last_use)
        use = {};
    outstanding_count = 0;
    retries_in_flight = 0;
    for (bool &retry : retry_at)
        retry = false;
    owners.clear();
    waiting_first.clear();
    waiting_retry.clear();
    free_ids = {};
    log_bound_reset(&unexpected);
    log_bound_reset(&arrivals);
}

void radius_set_outcome_handler(radius_outcome_handler handler, void *context)
{
    outcome_handler = handler;
    outcome_context = context;
}

int radius_send(const uint8_t *mac, unsigned server, void *owner)
{
    owner_state &state = owners[owner];
    if (state.queued) {
        // Keeps its place in the queue.
        state.queued_server = static_cast<uint8_t>(server);
        memcpy(state.queued_mac, mac, sizeof state.queued_mac);
        return 0;
    }
    // An owner whose earlier request is still outstanding retransmits. It
    // waits behind first requests and earlier retransmissions that wait, and
    // while retransmissions hold their share of the window; waiting, it
    // gives up its earlier identifier to whoever may have it.
    bool retry = state.identifier >= 0;
    if (retry) {
        unsigned other_retries = retries_in_flight - (retry_at[state.identifier] ? 1u : 0u);
        if (!waiting_first.empty() || !waiting_retry.empty() || other_retries >= kRetriesInFlightMax) {
            release_identifier(static_cast<uint8_t>(state.identifier));
            enqueue(state, owner, mac, server, true);
            send_queued();
            return 0;
        }
    } else if (outstanding_count >= RADIUS_IN_FLIGHT_MAX) {
        enqueue(state, owner, mac, server, false);
        return 0;
    }
    int sent = send_now(mac, server, owner, retry);
    if (sent < 0)
        drop_owner_if_idle(owner);
    return sent;
}

void radius_cancel(void *owner)
{
    auto found = owners.find(owner);
    if (found == owners.end())
        return;
    if (found->second.identifier >= 0)
        release_identifier(static_cast<uint8_t>(found->second.identifier));
    if (found->second.queued)
        unqueue(found->second.queued_retry ? waiting_retry : waiting_first, owner);
    owners.erase(owner);
    send_queued();
}

void radius_forget(void *owner)
{
    radius_cancel(owner);
}

const radius_request *radius_find(const void *owner)
{
    auto found = owners.find(owner);
    if (found == owners.end() || found->second.identifier < 0)
        return nullptr;
    return &outstanding[found->second.identifier];
}

void radius_wait_behind(const void *owner)
{
    auto found = owners.find(owner);
    if (found == owners.end() || !found->second.queued || found->second.queued_retry)
        return;
    unqueue(waiting_first, owner);
    found->second.queued_retry = true;
    waiting_retry.push_back(const_cast<void *>(owner));
    send_queued();
}

bool radius_queued(const void *owner)
{
    auto found = owners.find(owner);
    return found != owners.end() && found->second.queued;
}

unsigned radius_pending(unsigned server)
{
    unsigned pending = 0;
    for (const radius_request &req : outstanding)
        pending += req.owner != nullptr && req.server == server ? 1 : 0;
    return pending;
}

unsigned radius_sockets(int *fds, unsigned max)
{
    return transport_fds(fds, max, nullptr);
}

void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr *source)
{
    // Anything shorter than a header is dropped before a request is looked at.
    int from = server_of_source(source);
    radius_reply reply;
    if (radius_reply_parse(data, len, &reply) < 0) {
        count_against(from, &auth_counters::malformed_responses);
        if (unexpected_may_log(LOG_CLASS_INFO))
            log_info(kMsgInvalid);
        return;
    }
    uint8_t identifier = reply.identifier;
    // One outstanding request per identifier; an identifier that is not
    // outstanding may still name a station whose request was answered.
    radius_request *req = &outstanding[identifier];
    if (req->owner == nullptr) {
        count_against(from, &auth_counters::packets_dropped);
        const past_use &past = last_use[identifier];
        if (!past.used) {
            if (unexpected_may_log(LOG_CLASS_CRIT))
                log_crit(kMsgFakedReply, identifier);
        } else if (unexpected_may_log(LOG_CLASS_DEBUG)) {
            log_debug(kMsgNotExpecting, mac_text(past.mac));
        }
        return;
    }
    if (reply.length != len) {
        count_against(from, &auth_counters::malformed_responses);
        if (unexpected_may_log(LOG_CLASS_INFO))
            log_info(kMsgBadLength, static_cast<int>(reply.length), static_cast<int>(len));
        return;
    }
    const char *secret = secret_for_source(source);
    if (secret == nullptr) {
        if (!unexpected_may_log(LOG_CLASS_INFO))
            return;
        char source_text[NET_ADDRESS_TEXT];
        log_info(kMsgUnknownSource, net_address_text(source, source_text));
        return;
    }
    if (!radius_verify_response(data, len, req->authenticator, secret)) {
        count_against(from, &auth_counters::bad_authenticators);
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgFakedResponse);
        return;
    }
    int signature = radius_reply_check_message_authenticator(&reply, req->authenticator, secret);
    if (signature < 0) {
        count_against(from, &auth_counters::bad_authenticators);
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgFakedMessageAuth);
        return;
    }
    if (signature == 0 && settings.require_message_authenticator) {
        count_against(from, &auth_counters::bad_authenticators);
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgMissingMessageAuth);
        return;
    }
    log_attributes(&reply);
    reply.server = req->server;
    auth_counters &count = counters.auth[req->server];
    if (reply.code == RADIUS_ACCESS_ACCEPT)
        ++count.accepts;
    else if (reply.code == RADIUS_ACCESS_REJECT)
        ++count.rejects;
    else if (reply.code == RADIUS_ACCESS_CHALLENGE)
        ++count.challenges;
    else
        ++count.unknown_types;
    counters_rtt(&count.rtt, clock_ms() - req->sent_at);
    void *owner = req->owner;
    release_identifier(identifier);
    drop_owner_if_idle(owner);
    if (outcome_handler != nullptr)
        outcome_handler(outcome_context, owner, reply.code == RADIUS_ACCESS_ACCEPT, &reply);
    send_queued();
}

void radius_receive(void)
{
    int fds[RADIUS_SOCKETS_MAX];
    unsigned owner[RADIUS_SOCKETS_MAX];
    unsigned count = transport_fds(fds, RADIUS_SOCKETS_MAX, owner);
    for (unsigned i = 0; i < count; ++i) {
        radius_transport &t = transports[owner[i]];
        t.ops->receive(&t, fds[i], deliver_arrival);
    }
}

int64_t radius_next_due(void)
{
    // A summary of lines held back is written once their second is over.
    int64_t next = -1;
    for (const log_bound *limiter : {&unexpected, &arrivals}) {
        int64_t due = (static_cast<int64_t>(limiter->second) + 1) * 1000;
        if (limiter->suppressed > 0 && (next < 0 || due < next))
            next = due;
    }
    return next;
}

void radius_tick(void)
{
    time_t now = clock_seconds();
    log_bound_roll(&unexpected, now);
    log_bound_roll(&arrivals, now);
}

} // extern "C"
