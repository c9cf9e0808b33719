// RADIUS client of pellwick: MAC-address Access-Requests and reply checks.
#include "radius.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "clock.h"
#include "log.h"
#include "mactext.h"
#include "md5.h"

namespace {

// Packet codes and attribute types.
constexpr uint8_t kCodeAccessRequest = 1;
constexpr uint8_t kCodeAccessAccept = 2;
constexpr uint8_t kAttrUserName = 1;
constexpr uint8_t kAttrUserPassword = 2;
constexpr uint8_t kAttrNasPort = 5;
constexpr uint8_t kAttrReplyMessage = 18;
constexpr uint8_t kAttrNasPortType = 61;
constexpr uint8_t kAttrMessageAuthenticator = 80;
constexpr size_t kMessageAuthenticatorLen = 18; // type, length, 16-byte HMAC-MD5
constexpr uint32_t kNasPort = 1;
constexpr uint32_t kNasPortTypeWireless = 19; // IEEE 802.11

constexpr size_t kHeaderSize = 20;
constexpr size_t kAuthenticatorSize = 16;
constexpr size_t kPasswordBlock = 16;
constexpr size_t kAttrValueMax = 253;
constexpr size_t kValueBuffer = 256;

constexpr const char *kFmtUserNew = "%2.2x%2.2x%2.2x-%2.2x%2.2x%2.2x";
constexpr const char *kFmtUserOld = "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X";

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

// Receive buffer sized for the replies of a burst.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024; // bytes

// Lines per kind and second caused by datagrams from outside.
constexpr unsigned kLinesLoggedPerSecond = 10;

uint8_t next_identifier = 1;

radius_settings settings;
// One socket per address family in use: IPv4, then IPv6.
constexpr unsigned kFamilyCount = 2;
int sockets[kFamilyCount] = {-1, -1};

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

// The address each server's requests last went to: a server named by host
// name is known by it.
sockaddr_storage sent_to[RADIUS_SERVERS];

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

void format_user(const uint8_t *m, char *user, size_t size)
{
    snprintf(user, size, settings.mac_format == 1 ? kFmtUserNew : kFmtUserOld, m[0], m[1], m[2], m[3], m[4],
             m[5]);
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
    while (outstanding_count < RADIUS_IN_FLIGHT_MAX && send_next(waiting_first, false)) {
    }
    while (outstanding_count < RADIUS_IN_FLIGHT_MAX && retries_in_flight < kRetriesInFlightMax &&
           waiting_first.empty() && send_next(waiting_retry, true)) {
    }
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

void sign_message_authenticator(uint8_t *packet, size_t len, size_t value_offset, const char *secret)
{
    memset(packet + value_offset, 0, kAuthenticatorSize);
    uint8_t digest[16];
    hmac_md5(secret, strlen(secret), packet, len, digest);
    memcpy(packet + value_offset, digest, kAuthenticatorSize);
}

enum class message_auth {
    absent,
    valid,
    invalid
};

// Checks a reply's Message-Authenticator: HMAC-MD5 over the reply with the
// request authenticator in its header and the attribute's value zeroed.
message_auth check_message_authenticator(const radius_reply *reply, const radius_request *req,
                                         const char *secret)
{
    if (reply->message_authenticator_bad)
        return message_auth::invalid;
    if (reply->message_authenticator < 0)
        return message_auth::absent;
    size_t found = reply->attributes[reply->message_authenticator].value_offset;
    size_t len = reply->size;
    // Any length a caller hands in, not only what one receive can hold.
    std::vector<uint8_t> copy(reply->data, reply->data + len);
    memcpy(copy.data() + 4, req->authenticator, kAuthenticatorSize);
    memset(copy.data() + found, 0, kAuthenticatorSize);
    uint8_t digest[16];
    hmac_md5(secret, strlen(secret), copy.data(), len, digest);
    uint8_t diff = 0;
    for (size_t i = 0; i < kAuthenticatorSize; ++i)
        diff |= digest[i] ^ reply->data[found + i];
    return diff == 0 ? message_auth::valid : message_auth::invalid;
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

size_t put_int_attribute(uint8_t *out, uint8_t type, uint32_t value)
{
    out[0] = type;
    out[1] = 6;
    put_be32(out + 2, value);
    return 6;
}

// Each 16-byte block is XORed with MD5(secret + previous cipher block), the
// first one chained on the request authenticator.
void hide_password(uint8_t *out, size_t padded, const char *secret, const uint8_t *authenticator)
{
    size_t secret_len = strlen(secret);
    const uint8_t *chain = authenticator;
    for (size_t offset = 0; offset < padded; offset += kPasswordBlock) {
        md5_context ctx;
        uint8_t digest[16];
        md5_init(&ctx);
        md5_update(&ctx, secret, secret_len);
        md5_update(&ctx, chain, kPasswordBlock);
        md5_final(&ctx, digest);
        for (size_t i = 0; i < kPasswordBlock; ++i)
            out[offset + i] ^= digest[i];
        chain = out + offset;
    }
}

unsigned family_slot(int family)
{
    return family == AF_INET6 ? 1 : 0;
}

// The family's socket, made on first use: bound to an ephemeral port on
// every local address of the family.
// Returns: the descriptor, or -1 (logged).
int socket_for(int family)
{
    int &sock = sockets[family_slot(family)];
    if (sock >= 0)
        return sock;
    sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log_crit("socket");
        return -1;
    }
    sockaddr_storage any = {};
    socklen_t any_len = sizeof(sockaddr_in);
    any.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
        // Only IPv6 here: IPv4 servers have their own socket.
        int only = 1;
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        any_len = sizeof(sockaddr_in6);
    }
    if (bind(sock, reinterpret_cast<sockaddr *>(&any), any_len) < 0) {
        log_crit("bind");
        close(sock);
        sock = -1;
        return -1;
    }
    // Room for the replies of a burst of thousands of requests.
    int size = kSocketReceiveBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    log_debug("config.radius_sock %d\n", sock);
    return sock;
}

// A server name as the resolver takes it: an IPv6 literal may stand in
// brackets, as in URLs.
std::string host_of(const char *server)
{
    size_t len = strlen(server);
    if (len >= 2 && server[0] == '[' && server[len - 1] == ']')
        return std::string(server + 1, len - 2);
    return server;
}

// Host names may resolve to either family; the resolver's first answer is
// taken.
bool resolve(const char *server, sockaddr_storage *address, socklen_t *address_len)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host_of(server).c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    bool usable =
        (found->ai_family == AF_INET || found->ai_family == AF_INET6) && found->ai_addrlen <= sizeof *address;
    if (usable) {
        memset(address, 0, sizeof *address);
        memcpy(address, found->ai_addr, found->ai_addrlen);
        *address_len = found->ai_addrlen;
    }
    freeaddrinfo(found);
    return usable;
}

bool same_address(const sockaddr_storage &sent, const sockaddr *source)
{
    if (sent.ss_family != source->sa_family)
        return false;
    if (sent.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(sent).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(source)->sin_addr.s_addr;
    if (sent.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 &>(sent).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(source)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// A server named by host name is known by the address its requests went to.
const char *secret_for_source(const sockaddr *source)
{
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        const radius_server *server = settings.servers[i];
        if (server != nullptr && server->server != nullptr && same_address(sent_to[i], source))
            return server->secret;
    }
    return nullptr;
}

bool response_authentic(const uint8_t *data, size_t len, const radius_request *req, const char *secret)
{
    md5_context ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, data, 4);
    md5_update(&ctx, req->authenticator, kAuthenticatorSize);
    md5_update(&ctx, data + kHeaderSize, len - kHeaderSize);
    md5_update(&ctx, secret, strlen(secret));
    md5_final(&ctx, digest);
    return memcmp(digest, data + 4, kAuthenticatorSize) == 0;
}

// Builds and sends one Access-Request; the owner's earlier request is
// released only once the new one has left.
int send_now(const uint8_t *mac, unsigned server_index, void *owner, bool retry)
{
    const radius_server *server = server_index < RADIUS_SERVERS ? settings.servers[server_index] : nullptr;
    const char *name = server != nullptr ? server->server : nullptr;
    sockaddr_storage to;
    socklen_t to_len = 0;
    if (name == nullptr || !resolve(name, &to, &to_len)) {
        log_info(kMsgCantLookup, name != nullptr ? name : "(null)");
        return -1;
    }
    char user[32];
    format_user(mac, user, sizeof user);
    const char *password = server->password;
    const char *secret = server->secret != nullptr ? server->secret : "";
    size_t user_len = strlen(user);
    size_t password_len = password != nullptr ? strlen(password) : 0;
    size_t padded = (password_len + kPasswordBlock - 1) / kPasswordBlock * kPasswordBlock;
    // An attribute carries at most 253 bytes; the configuration line length
    // keeps real passwords well below that.
    if (user_len > kAttrValueMax || padded > kAttrValueMax) {
        log_info("password too long for server %s\n", name);
        return -1;
    }
    uint8_t packet[RADIUS_BUFFER] = {};
    if (!random_bytes(packet + 4, kAuthenticatorSize)) {
        log_crit("no random bytes for the request authenticator, request to %s not sent\n", name);
        return -1;
    }
    uint16_t port = htons(static_cast<uint16_t>(server->port));
    if (to.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(to).sin6_port = port;
    else
        reinterpret_cast<sockaddr_in &>(to).sin_port = port;
    // Room left after the fixed attributes and the Message-Authenticator.
    size_t fixed = 36 + user_len + padded + kMessageAuthenticatorLen;
    uint8_t extra[RADIUS_BUFFER];
    size_t extra_len = 0;
    if (settings.extra_attributes != nullptr)
        extra_len =
            settings.extra_attributes(settings.extra_context, mac, reinterpret_cast<const sockaddr *>(&to),
                                      extra, RADIUS_BUFFER - fixed);
    uint8_t identifier;
    if (!take_identifier(&identifier))
        return -1;
    size_t length = fixed + extra_len;
    packet[0] = kCodeAccessRequest;
    packet[1] = identifier;
    put_be16(packet + 2, static_cast<uint16_t>(length));
    size_t offset = kHeaderSize;
    packet[offset++] = kAttrUserName;
    packet[offset++] = static_cast<uint8_t>(user_len + 2);
    memcpy(packet + offset, user, user_len);
    offset += user_len;
    offset += put_int_attribute(packet + offset, kAttrNasPort, kNasPort);
    offset += put_int_attribute(packet + offset, kAttrNasPortType, kNasPortTypeWireless);
    packet[offset++] = kAttrUserPassword;
    packet[offset++] = static_cast<uint8_t>(padded + 2);
    if (password_len > 0)
        memcpy(packet + offset, password, password_len);
    hide_password(packet + offset, padded, secret, packet + 4);
    offset += padded;
    memcpy(packet + offset, extra, extra_len);
    offset += extra_len;
    packet[offset++] = kAttrMessageAuthenticator;
    packet[offset++] = static_cast<uint8_t>(kMessageAuthenticatorLen);
    sign_message_authenticator(packet, length, offset, secret);

    int sock = socket_for(to.ss_family);
    if (sock < 0) {
        free_ids.ids[(free_ids.head + free_ids.count) % RADIUS_OUTSTANDING_MAX] = identifier;
        ++free_ids.count;
        return -1;
    }
    sendto(sock, packet, length, 0, reinterpret_cast<const sockaddr *>(&to), to_len);
    sent_to[server_index] = to;

    owner_state &state = owners[owner];
    if (state.identifier >= 0)
        release_identifier(static_cast<uint8_t>(state.identifier));
    radius_request &req = outstanding[identifier];
    req.owner = owner;
    memcpy(req.mac, mac, sizeof req.mac);
    req.server = static_cast<uint8_t>(server_index);
    req.identifier = identifier;
    memcpy(req.authenticator, packet + 4, kAuthenticatorSize);
    req.sent_at = clock_ms();
    ++outstanding_count;
    retry_at[identifier] = retry;
    if (retry)
        ++retries_in_flight;
    state.identifier = identifier;
    last_use[identifier] = {{}, true};
    memcpy(last_use[identifier].mac, mac, 6);
    log_info("radius-request id: %d\n", identifier);
    next_identifier = static_cast<uint8_t>(identifier + 1);
    return 1;
}

// Debug lines for the attributes of a validated reply, in their order.
void log_attributes(const radius_reply *reply)
{
    for (size_t i = 0; i < reply->count; ++i) {
        const radius_attribute &attr = reply->attributes[i];
        log_debug(kMsgFoundAttribute, attr.type, static_cast<int>(attr.length));
        if (attr.type == kAttrReplyMessage && log_enabled(LOG_CLASS_DEBUG)) {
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
    // Servers given as addresses have their family's socket from the start;
    // one named by host name gets it with its first request.
    bool any_literal = false;
    for (const radius_server *server : settings.servers) {
        if (server == nullptr || server->server == nullptr)
            continue;
        std::string host = host_of(server->server);
        in6_addr scratch;
        int family = inet_pton(AF_INET, host.c_str(), &scratch) == 1    ? AF_INET
                     : inet_pton(AF_INET6, host.c_str(), &scratch) == 1 ? AF_INET6
                                                                        : AF_UNSPEC;
        if (family == AF_UNSPEC)
            continue;
        any_literal = true;
        if (socket_for(family) < 0)
            return -1;
    }
    if (!any_literal && sockets[0] < 0 && sockets[1] < 0 && socket_for(AF_INET) < 0)
        return -1;
    return 0;
}

void radius_shutdown(void)
{
    for (int &sock : sockets) {
        if (sock >= 0)
            close(sock);
        sock = -1;
    }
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
    for (sockaddr_storage &to : sent_to)
        to = {};
    free_ids = {};
    next_identifier = 1;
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

unsigned radius_sockets(int *fds, unsigned max)
{
    unsigned count = 0;
    for (int sock : sockets)
        if (sock >= 0 && count < max)
            fds[count++] = sock;
    return count;
}

int radius_reply_parse(const uint8_t *data, size_t len, radius_reply *out)
{
    if (len < kHeaderSize)
        return -1;
    out->data = data;
    out->size = len;
    out->code = data[0];
    out->identifier = data[1];
    out->length = get_be16(data + 2);
    out->count = 0;
    out->malformed = false;
    out->message_authenticator = -1;
    out->message_authenticator_bad = false;
    for (size_t offset = kHeaderSize; offset < len;) {
        size_t remaining = len - offset;
        size_t attr_len = remaining >= 2 ? data[offset + 1] : 0;
        if (attr_len < 2 || attr_len > remaining || out->count == RADIUS_ATTRIBUTES_MAX) {
            out->malformed = true;
            break;
        }
        uint8_t type = data[offset];
        if (type == kAttrMessageAuthenticator) {
            if (attr_len != kMessageAuthenticatorLen || out->message_authenticator >= 0)
                out->message_authenticator_bad = true;
            else
                out->message_authenticator = static_cast<int>(out->count);
        }
        out->attributes[out->count++] = {type, static_cast<uint8_t>(attr_len),
                                         static_cast<uint16_t>(offset + 2)};
        offset += attr_len;
    }
    return 0;
}

const uint8_t *radius_attribute_value(const radius_reply *reply, size_t i)
{
    return reply->data + reply->attributes[i].value_offset;
}

void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr *source)
{
    // Anything shorter than a header is dropped before a request is looked at.
    radius_reply reply;
    if (radius_reply_parse(data, len, &reply) < 0) {
        if (unexpected_may_log(LOG_CLASS_INFO))
            log_info(kMsgInvalid);
        return;
    }
    uint8_t identifier = reply.identifier;
    // One outstanding request per identifier; an identifier that is not
    // outstanding may still name a station whose request was answered.
    radius_request *req = &outstanding[identifier];
    if (req->owner == nullptr) {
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
        if (unexpected_may_log(LOG_CLASS_INFO))
            log_info(kMsgBadLength, static_cast<int>(reply.length), static_cast<int>(len));
        return;
    }
    const char *secret = secret_for_source(source);
    if (secret == nullptr) {
        if (!unexpected_may_log(LOG_CLASS_INFO))
            return;
        char source_text[INET6_ADDRSTRLEN] = {};
        if (source->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(source)->sin6_addr, source_text,
                      sizeof source_text);
        else
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(source)->sin_addr, source_text,
                      sizeof source_text);
        log_info(kMsgUnknownSource, source_text);
        return;
    }
    if (!response_authentic(data, len, req, secret)) {
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgFakedResponse);
        return;
    }
    message_auth signature = check_message_authenticator(&reply, req, secret);
    if (signature == message_auth::invalid) {
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgFakedMessageAuth);
        return;
    }
    if (signature == message_auth::absent && settings.require_message_authenticator) {
        if (unexpected_may_log(LOG_CLASS_DEBUG))
            log_debug(kMsgMissingMessageAuth);
        return;
    }
    log_attributes(&reply);
    reply.server = req->server;
    void *owner = req->owner;
    release_identifier(identifier);
    drop_owner_if_idle(owner);
    if (outcome_handler != nullptr)
        outcome_handler(outcome_context, owner, reply.code == kCodeAccessAccept, &reply);
    send_queued();
}

void radius_receive(void)
{
    // Every waiting datagram: a reply left queued until the next wake-up
    // would be dropped by a full socket in a burst and cost a retransmission.
    uint8_t buffer[RADIUS_REPLY_MAX];
    for (int sock : sockets) {
        if (sock < 0)
            continue;
        for (;;) {
            sockaddr_storage source = {};
            socklen_t source_len = sizeof source;
            ssize_t received = recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&source), &source_len);
            if (received < 0)
                break;
            if (log_bound_admit(&arrivals, LOG_CLASS_INFO, clock_seconds()))
                log_info(kMsgRadiusDatagram);
            radius_handle_reply(buffer, static_cast<size_t>(received), reinterpret_cast<sockaddr *>(&source));
        }
    }
}

void radius_tick(void)
{
    time_t now = clock_seconds();
    log_bound_roll(&unexpected, now);
    log_bound_roll(&arrivals, now);
}

} // extern "C"
