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
#include <vector>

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
constexpr uint8_t kAttrVendorSpecific = 26;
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
constexpr size_t kCommandBuffer = 256;

constexpr const char *kFmtUserNew = "%2.2x%2.2x%2.2x-%2.2x%2.2x%2.2x";
constexpr const char *kFmtUserOld = "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X";
constexpr const char *kFmtCommand = "%s %d > /dev/null 2>&1";

constexpr const char *kMsgSending = "sending access-request %s to %s, avail retries p-%d,s-%d\n";
constexpr const char *kMsgCantLookup = "Can't lookup %s!\n";
constexpr const char *kMsgPasswordTooLong = "password too long for server %s\n";
constexpr const char *kMsgRequestId = "radius-request id: %d\n";
constexpr const char *kMsgInvalid = "Completely invalid radius packet\n";
constexpr const char *kMsgFakedReply = "Received faked radius-reply %d!\n";
constexpr const char *kMsgNotExpecting = "station %s not expecting any radius reply\n";
constexpr const char *kMsgBadLength = "Invalid packet received. Given length (%d) != real length (%d)!\n";
constexpr const char *kMsgUnknownSource = "received from unknown source address %s";
constexpr const char *kMsgFakedResponse = "Faked radius response (wrong response-authenticator!)\n";
constexpr const char *kMsgBadAttributes = "Error decoding attributes...\n";
constexpr const char *kMsgFoundAttribute = "Found attribute %d, length: %d\n";
constexpr const char *kMsgReplyMessage = "Reply-Message: %s\n";
constexpr const char *kMsgReceivedVsp = "received VSP\n";
constexpr const char *kMsgVendorId = "vendor_id %d\n";
constexpr const char *kMsgAction = "attribute action %s\n";
constexpr const char *kMsgActionTooLong = "attribute action for vendor %d type %d too long, skipped\n";
constexpr const char *kMsgNoRandom =
    "no random bytes for the request authenticator, request to %s not sent\n";
constexpr const char *kMsgFakedMessageAuth = "Faked radius response (wrong message-authenticator!)\n";
constexpr const char *kMsgMissingMessageAuth = "radius response without message-authenticator refused\n";
constexpr const char *kMsgRadiusDatagram = "received radius messege.\n";
constexpr const char *kMsgMoreUnexpected = "%u more unexpected RADIUS datagrams\n";

// An early boot may not have the kernel's pool ready; wait this long for it
// per request rather than stall the daemon.
constexpr int kRandomWaitMs = 1000;

// Unexpected datagrams: the first ones of each second are logged one by one,
// the rest only counted, so a flood cannot fill the flash.
constexpr unsigned kUnexpectedLoggedPerSecond = 10;

uint8_t next_identifier = 1;

// Outstanding requests by identifier, and the last station that used each
// one (to tell a late reply from a faked one).
radius_result_handler result_handler = nullptr;
void *result_context = nullptr;

station *outstanding[RADIUS_OUTSTANDING_MAX];
unsigned outstanding_count;
station *last_user[RADIUS_OUTSTANDING_MAX];
// Stations whose request waits for a free identifier, oldest first.
std::deque<station *> waiting_queue;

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

void release_identifier(station *sta)
{
    if (outstanding[sta->request_id] != sta)
        return;
    outstanding[sta->request_id] = nullptr;
    --outstanding_count;
    free_ids.ids[(free_ids.head + free_ids.count) % RADIUS_OUTSTANDING_MAX] = sta->request_id;
    ++free_ids.count;
}

void format_user(const station *sta, char *user, size_t size)
{
    const uint8_t *m = sta->mac;
    snprintf(user, size, config.mac_format == 1 ? kFmtUserNew : kFmtUserOld, m[0], m[1], m[2], m[3], m[4],
             m[5]);
}

void send_now(station *sta, const radius_server *server)
{
    char user[32];
    format_user(sta, user, sizeof user);
    radius_send_request(server->server, server->port, user, server->password, server->secret, sta);
}

void send_queued(void)
{
    while (outstanding_count < RADIUS_IN_FLIGHT_MAX && !waiting_queue.empty()) {
        station *sta = waiting_queue.front();
        waiting_queue.pop_front();
        const radius_server *server = sta->queued_to;
        sta->queued_to = nullptr;
        send_now(sta, server);
    }
}

struct unexpected_limiter {
    time_t second;       // second the counts below belong to
    unsigned logged;     // lines written in that second
    unsigned suppressed; // datagrams counted but not logged
};
unexpected_limiter unexpected;

// Writes the summary of a finished second, if anything was held back.
void flush_unexpected(time_t now)
{
    if (now == unexpected.second)
        return;
    if (unexpected.suppressed > 0)
        log_crit(kMsgMoreUnexpected, unexpected.suppressed);
    unexpected = {now, 0, 0};
}

bool unexpected_may_log(void)
{
    flush_unexpected(clock_now());
    if (unexpected.logged < kUnexpectedLoggedPerSecond) {
        ++unexpected.logged;
        return true;
    }
    ++unexpected.suppressed;
    return false;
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
message_auth check_message_authenticator(const uint8_t *data, size_t len, const station *sta,
                                         const char *secret)
{
    size_t found = 0;
    for (size_t offset = kHeaderSize; len - offset >= 2;) {
        size_t attr_len = data[offset + 1];
        if (attr_len < 2 || attr_len > len - offset)
            break;
        if (data[offset] == kAttrMessageAuthenticator) {
            if (attr_len != kMessageAuthenticatorLen || found != 0)
                return message_auth::invalid;
            found = offset + 2;
        }
        offset += attr_len;
    }
    if (found == 0)
        return message_auth::absent;
    // Any length a caller hands in, not only what one receive can hold.
    std::vector<uint8_t> copy(data, data + len);
    memcpy(copy.data() + 4, sta->request_authenticator, kAuthenticatorSize);
    memset(copy.data() + found, 0, kAuthenticatorSize);
    uint8_t digest[16];
    hmac_md5(secret, strlen(secret), copy.data(), len, digest);
    uint8_t diff = 0;
    for (size_t i = 0; i < kAuthenticatorSize; ++i)
        diff |= digest[i] ^ data[found + i];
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

void put_be32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get_be32(const uint8_t *in)
{
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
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

bool resolve(const char *server, in_addr *address)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A server named by host name is known by the address its requests went to.
const char *secret_for_source(in_addr source)
{
    if (config.primary.server != nullptr && config.primary.sent_to != 0 &&
        source.s_addr == config.primary.sent_to)
        return config.primary.secret;
    if (config.secondary.server != nullptr && config.secondary.sent_to != 0 &&
        source.s_addr == config.secondary.sent_to)
        return config.secondary.secret;
    return nullptr;
}

bool response_authentic(const uint8_t *data, size_t len, const station *sta, const char *secret)
{
    md5_context ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, data, 4);
    md5_update(&ctx, sta->request_authenticator, kAuthenticatorSize);
    md5_update(&ctx, data + kHeaderSize, len - kHeaderSize);
    md5_update(&ctx, secret, strlen(secret));
    md5_final(&ctx, digest);
    return memcmp(digest, data + 4, kAuthenticatorSize) == 0;
}

// Only the decimal number reaches the shell; the command text is the local
// configuration's. A command that does not fit is skipped, never cut.
void run_vendor_actions(const uint8_t *value)
{
    int32_t vendor_id = static_cast<int32_t>(get_be32(value));
    log_debug(kMsgVendorId, vendor_id);
    uint8_t vendor_type = value[4];
    int32_t number = static_cast<int32_t>(get_be32(value + 6));
    for (const vsa_action *entry = config.vsa_list; entry != nullptr && entry->vendor_id == vendor_id;
         entry = entry->next) {
        if (entry->attr_type != vendor_type || entry->action == nullptr)
            continue;
        char command[kCommandBuffer];
        int needed = snprintf(command, sizeof command, kFmtCommand, entry->action, number);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            log_info(kMsgActionTooLong, vendor_id, vendor_type);
            continue;
        }
        log_info(kMsgAction, command);
        if (system(command) == -1)
            perror("system");
    }
}

void walk_attributes(const uint8_t *data, size_t len)
{
    size_t offset = kHeaderSize;
    while (offset < len) {
        size_t remaining = len - offset;
        uint8_t type = data[offset];
        size_t attr_len = remaining >= 2 ? data[offset + 1] : 0;
        if (attr_len < 2 || attr_len > remaining) {
            log_debug(kMsgBadAttributes);
            return;
        }
        log_debug(kMsgFoundAttribute, type, static_cast<int>(attr_len));
        const uint8_t *value = data + offset + 2;
        size_t value_len = attr_len - 2;
        if (type == kAttrReplyMessage) {
            // Escaping may quadruple a byte.
            char text[kValueBuffer * 4] = {};
            escape_text(value, value_len, text, sizeof text);
            log_debug(kMsgReplyMessage, text);
        } else if (type == kAttrVendorSpecific) {
            uint8_t copy[kValueBuffer] = {};
            memcpy(copy, value, value_len);
            log_debug(kMsgReceivedVsp);
            run_vendor_actions(copy);
        }
        offset += attr_len;
    }
}

} // namespace

extern "C" {

void radius_set_result_handler(radius_result_handler handler, void *context)
{
    result_handler = handler;
    result_context = context;
}

void send_access_request(station *sta, const radius_server *server)
{
    if (log_enabled(LOG_CLASS_INFO))
        log_info(kMsgSending, mac_text(sta->mac), server->server != nullptr ? server->server : "(null)",
                 sta->primary_retries, sta->secondary_retries);
    sta->last_activity = clock_now();
    if (sta->queued_to != nullptr) {
        sta->queued_to = server; // keeps its place
        return;
    }
    // A new request supersedes the station's outstanding one.
    release_identifier(sta);
    if (outstanding_count >= RADIUS_IN_FLIGHT_MAX) {
        sta->queued_to = server;
        waiting_queue.push_back(sta);
        return;
    }
    send_now(sta, server);
}

void radius_cancel(station *sta)
{
    release_identifier(sta);
    if (sta->queued_to != nullptr) {
        for (auto it = waiting_queue.begin(); it != waiting_queue.end(); ++it)
            if (*it == sta) {
                waiting_queue.erase(it);
                break;
            }
        sta->queued_to = nullptr;
    }
    send_queued();
}

void radius_forget(station *sta)
{
    radius_cancel(sta);
    if (last_user[sta->request_id] == sta)
        last_user[sta->request_id] = nullptr;
}

int radius_send_request(const char *server, int port, const char *user, const char *password,
                        const char *secret, station *sta)
{
    in_addr address;
    if (server == nullptr || !resolve(server, &address)) {
        log_info(kMsgCantLookup, server != nullptr ? server : "(null)");
        return -1;
    }
    size_t user_len = strlen(user);
    size_t password_len = password != nullptr ? strlen(password) : 0;
    size_t padded = (password_len + kPasswordBlock - 1) / kPasswordBlock * kPasswordBlock;
    // An attribute carries at most 253 bytes; the configuration line length
    // keeps real passwords well below that.
    if (user_len > kAttrValueMax || padded > kAttrValueMax) {
        log_info(kMsgPasswordTooLong, server);
        return -1;
    }
    uint8_t packet[RADIUS_BUFFER] = {};
    if (!random_bytes(packet + 4, kAuthenticatorSize)) {
        log_crit(kMsgNoRandom, server);
        return -1;
    }
    // The station's earlier identifier no longer names it.
    release_identifier(sta);
    if (last_user[sta->request_id] == sta)
        last_user[sta->request_id] = nullptr;
    // Every identifier outstanding only when called past the queue: reuse
    // the one after the last, as an unqueued client would.
    uint8_t identifier = next_identifier;
    bool tracked = take_identifier(&identifier);
    size_t length = 36 + user_len + padded + kMessageAuthenticatorLen;
    packet[0] = kCodeAccessRequest;
    packet[1] = identifier;
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
    size_t offset = kHeaderSize;
    packet[offset++] = kAttrUserName;
    packet[offset++] = static_cast<uint8_t>(user_len + 2);
    memcpy(packet + offset, user, user_len);
    offset += user_len;
    offset += put_int_attribute(packet + offset, kAttrNasPort, kNasPort);
    offset += put_int_attribute(packet + offset, kAttrNasPortType, kNasPortTypeWireless);
    packet[offset++] = kAttrUserPassword;
    packet[offset++] = static_cast<uint8_t>(padded + 2);
    memcpy(packet + offset, password, password_len);
    hide_password(packet + offset, padded, secret != nullptr ? secret : "", packet + 4);
    offset += padded;
    packet[offset++] = kAttrMessageAuthenticator;
    packet[offset++] = static_cast<uint8_t>(kMessageAuthenticatorLen);
    sign_message_authenticator(packet, length, offset, secret != nullptr ? secret : "");

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address;
    int sent = static_cast<int>(
        sendto(config.radius_sock, packet, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));

    sta->request_id = identifier;
    memcpy(sta->request_authenticator, packet + 4, kAuthenticatorSize);
    sta->last_server = server;
    if (server == config.primary.server) {
        sta->primary_sent = clock_now();
        config.primary.sent_to = address.s_addr;
    } else {
        sta->secondary_sent = clock_now();
        if (server == config.secondary.server)
            config.secondary.sent_to = address.s_addr;
    }
    if (tracked) {
        outstanding[identifier] = sta;
        ++outstanding_count;
    }
    last_user[identifier] = sta;
    log_info(kMsgRequestId, identifier);
    next_identifier = static_cast<uint8_t>(identifier + 1);
    return sent;
}

void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr_in *source)
{
    // Anything shorter than a header is dropped before a station is looked at.
    if (len < kHeaderSize) {
        log_info(kMsgInvalid);
        return;
    }
    char source_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source->sin_addr, source_text, sizeof source_text);
    uint8_t identifier = data[1];
    // One outstanding request per identifier; an identifier that is not
    // outstanding may still name a station whose request was answered.
    station *sta = outstanding[identifier];
    if (sta == nullptr || sta->state != STA_WAITING) {
        station *past = sta != nullptr ? sta : last_user[identifier];
        if (past == nullptr) {
            if (unexpected_may_log())
                log_crit(kMsgFakedReply, identifier);
        } else if (log_enabled(LOG_CLASS_DEBUG)) {
            log_debug(kMsgNotExpecting, mac_text(past->mac));
        }
        return;
    }
    size_t given = static_cast<size_t>(data[2]) << 8 | data[3];
    if (given != len) {
        log_info(kMsgBadLength, static_cast<int>(given), static_cast<int>(len));
        return;
    }
    const char *secret = secret_for_source(source->sin_addr);
    if (secret == nullptr) {
        log_info(kMsgUnknownSource, source_text);
        return;
    }
    if (!response_authentic(data, len, sta, secret)) {
        log_debug(kMsgFakedResponse);
        return;
    }
    message_auth signature = check_message_authenticator(data, len, sta, secret);
    if (signature == message_auth::invalid) {
        log_debug(kMsgFakedMessageAuth);
        return;
    }
    if (signature == message_auth::absent && config.require_message_authenticator) {
        log_debug(kMsgMissingMessageAuth);
        return;
    }
    walk_attributes(data, len);
    release_identifier(sta);
    if (result_handler != nullptr)
        result_handler(result_context, sta, data[0] == kCodeAccessAccept);
    send_queued();
}

void radius_receive(void)
{
    // Every waiting datagram: a reply left queued until the next wake-up
    // would be dropped by a full socket in a burst and cost a retransmission.
    uint8_t buffer[RADIUS_BUFFER];
    for (bool first = true;; first = false) {
        sockaddr_in source = {};
        socklen_t source_len = sizeof source;
        ssize_t received = recvfrom(config.radius_sock, buffer, sizeof buffer, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&source), &source_len);
        if (received < 0)
            return;
        if (!first)
            log_info(kMsgRadiusDatagram);
        radius_handle_reply(buffer, static_cast<size_t>(received), &source);
    }
}

void radius_tick(void)
{
    flush_unexpected(clock_now());
}

} // extern "C"
