// RADIUS client of pellwick: MAC-address Access-Requests and reply checks.
#include "radius.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "md5.h"

namespace {

// Packet codes and attribute types.
constexpr uint8_t code_access_request = 1;
constexpr uint8_t code_access_accept = 2;
constexpr uint8_t attr_user_name = 1;
constexpr uint8_t attr_user_password = 2;
constexpr uint8_t attr_nas_port = 5;
constexpr uint8_t attr_reply_message = 18;
constexpr uint8_t attr_vendor_specific = 26;
constexpr uint8_t attr_nas_port_type = 61;
constexpr uint32_t nas_port = 1;
constexpr uint32_t nas_port_type_wireless = 19;  // IEEE 802.11

constexpr size_t header_size = 20;
constexpr size_t authenticator_size = 16;
constexpr size_t password_block = 16;
constexpr size_t attr_value_max = 253;
constexpr size_t value_buffer = 256;
constexpr size_t command_buffer = 256;

constexpr const char *fmt_user_new = "%2.2x%2.2x%2.2x-%2.2x%2.2x%2.2x";
constexpr const char *fmt_user_old = "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X";
constexpr const char *fmt_command = "%s %d > /dev/null 2>&1";

constexpr const char *msg_sending = "sending access-request %s to %s, avail retries p-%d,s-%d\n";
constexpr const char *msg_cant_lookup = "Can't lookup %s!\n";
constexpr const char *msg_password_too_long = "password too long for server %s\n";
constexpr const char *msg_request_id = "radius-request id: %d\n";
constexpr const char *msg_invalid = "Completely invalid radius packet\n";
constexpr const char *msg_faked_reply = "Received faked radius-reply %d!\n";
constexpr const char *msg_not_expecting = "station %s not expecting any radius reply\n";
constexpr const char *msg_bad_length = "Invalid packet received. Given length (%d) != real length (%d)!\n";
constexpr const char *msg_unknown_source = "received from unknown source address %s";
constexpr const char *msg_faked_response = "Faked radius response (wrong response-authenticator!)\n";
constexpr const char *msg_bad_attributes = "Error decoding attributes...\n";
constexpr const char *msg_found_attribute = "Found attribute %d, length: %d\n";
constexpr const char *msg_reply_message = "Reply-Message: %s\n";
constexpr const char *msg_received_vsp = "received VSP\n";
constexpr const char *msg_vendor_id = "vendor_id %d\n";
constexpr const char *msg_action = "attribute action %s\n";
constexpr const char *msg_action_too_long = "attribute action for vendor %d type %d too long, skipped\n";

uint8_t next_identifier = 1;
bool generator_seeded = false;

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
    for (size_t offset = 0; offset < padded; offset += password_block) {
        md5_context ctx;
        uint8_t digest[16];
        md5_init(&ctx);
        md5_update(&ctx, secret, secret_len);
        md5_update(&ctx, chain, password_block);
        md5_final(&ctx, digest);
        for (size_t i = 0; i < password_block; ++i)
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

station *station_by_identifier(uint8_t identifier, station *after = nullptr, bool waiting = false)
{
    for (station *sta = after != nullptr ? after->next : config.stations; sta != nullptr; sta = sta->next)
        if (sta->request_id == identifier && (!waiting || sta->state == STA_WAITING))
            return sta;
    return nullptr;
}

const char *secret_for_source(const char *source)
{
    if (config.primary.server != nullptr && strcmp(source, config.primary.server) == 0)
        return config.primary.secret;
    if (config.secondary.server != nullptr && strcmp(source, config.secondary.server) == 0)
        return config.secondary.secret;
    return nullptr;
}

bool response_authentic(const uint8_t *data, size_t len, const station *sta, const char *secret)
{
    md5_context ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, data, 4);
    md5_update(&ctx, sta->request_authenticator, authenticator_size);
    md5_update(&ctx, data + header_size, len - header_size);
    md5_update(&ctx, secret, strlen(secret));
    md5_final(&ctx, digest);
    return memcmp(digest, data + 4, authenticator_size) == 0;
}

// Only the decimal number reaches the shell; the command text is the local
// configuration's. A command that does not fit is skipped, never cut.
void run_vendor_actions(const uint8_t *value)
{
    int32_t vendor_id = static_cast<int32_t>(get_be32(value));
    log_debug(msg_vendor_id, vendor_id);
    uint8_t vendor_type = value[4];
    int32_t number = static_cast<int32_t>(get_be32(value + 6));
    for (const vsa_action *entry = config.vsa_list; entry != nullptr && entry->vendor_id == vendor_id;
         entry = entry->next) {
        if (entry->attr_type != vendor_type || entry->action == nullptr)
            continue;
        char command[command_buffer];
        int needed = snprintf(command, sizeof command, fmt_command, entry->action, number);
        if (needed < 0 || static_cast<size_t>(needed) >= sizeof command) {
            log_info(msg_action_too_long, vendor_id, vendor_type);
            continue;
        }
        log_info(msg_action, command);
        if (system(command) == -1)
            perror("system");
    }
}

void walk_attributes(const uint8_t *data, size_t len)
{
    size_t offset = header_size;
    while (offset < len) {
        size_t remaining = len - offset;
        uint8_t type = data[offset];
        size_t attr_len = remaining >= 2 ? data[offset + 1] : 0;
        if (attr_len < 2 || attr_len > remaining) {
            log_debug(msg_bad_attributes);
            return;
        }
        log_debug(msg_found_attribute, type, static_cast<int>(attr_len));
        const uint8_t *value = data + offset + 2;
        size_t value_len = attr_len - 2;
        if (type == attr_reply_message) {
            char text[value_buffer] = {};
            memcpy(text, value, value_len);
            log_debug(msg_reply_message, text);
        } else if (type == attr_vendor_specific) {
            uint8_t copy[value_buffer] = {};
            memcpy(copy, value, value_len);
            log_debug(msg_received_vsp);
            run_vendor_actions(copy);
        }
        offset += attr_len;
    }
}

}  // namespace

extern "C" {

void send_access_request(station *sta, const radius_server *server)
{
    char user[32];
    const uint8_t *m = sta->mac;
    snprintf(user, sizeof user, config.mac_format == 1 ? fmt_user_new : fmt_user_old, m[0], m[1],
             m[2], m[3], m[4], m[5]);
    log_info(msg_sending, mac_text(sta->mac), server->server != nullptr ? server->server : "(null)",
             sta->primary_retries, sta->secondary_retries);
    sta->last_activity = clock_now();
    radius_send_request(server->server, server->port, user, server->password, server->secret, sta);
}

int radius_send_request(const char *server, int port, const char *user, const char *password,
                        const char *secret, station *sta)
{
    in_addr address;
    if (server == nullptr || !resolve(server, &address)) {
        log_info(msg_cant_lookup, server != nullptr ? server : "(null)");
        return -1;
    }
    size_t user_len = strlen(user);
    size_t password_len = password != nullptr ? strlen(password) : 0;
    size_t padded = (password_len + password_block - 1) / password_block * password_block;
    // An attribute carries at most 253 bytes; the configuration line length
    // keeps real passwords well below that.
    if (user_len > attr_value_max || padded > attr_value_max) {
        log_info(msg_password_too_long, server);
        return -1;
    }
    if (!generator_seeded) {
        srand(static_cast<unsigned>(time(nullptr)));
        generator_seeded = true;
    }
    uint8_t packet[RADIUS_BUFFER] = {};
    uint8_t identifier = next_identifier;
    size_t length = 36 + user_len + padded;
    packet[0] = code_access_request;
    packet[1] = identifier;
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < authenticator_size; ++i)
        packet[4 + i] = static_cast<uint8_t>(rand());
    size_t offset = header_size;
    packet[offset++] = attr_user_name;
    packet[offset++] = static_cast<uint8_t>(user_len + 2);
    memcpy(packet + offset, user, user_len);
    offset += user_len;
    offset += put_int_attribute(packet + offset, attr_nas_port, nas_port);
    offset += put_int_attribute(packet + offset, attr_nas_port_type, nas_port_type_wireless);
    packet[offset++] = attr_user_password;
    packet[offset++] = static_cast<uint8_t>(padded + 2);
    memcpy(packet + offset, password, password_len);
    hide_password(packet + offset, padded, secret != nullptr ? secret : "", packet + 4);

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address;
    int sent = static_cast<int>(sendto(config.radius_sock, packet, length, 0,
                                       reinterpret_cast<const sockaddr *>(&to), sizeof to));

    sta->request_id = identifier;
    memcpy(sta->request_authenticator, packet + 4, authenticator_size);
    sta->last_server = server;
    if (server == config.primary.server)
        sta->primary_sent = clock_now();
    else
        sta->secondary_sent = clock_now();
    log_info(msg_request_id, identifier);
    next_identifier = static_cast<uint8_t>(identifier + 1);
    return sent;
}

void radius_handle_reply(const uint8_t *data, size_t len, const sockaddr_in *source)
{
    // Anything shorter than a header is dropped before a station is looked at.
    if (len < header_size) {
        log_info(msg_invalid);
        return;
    }
    char source_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source->sin_addr, source_text, sizeof source_text);
    uint8_t identifier = data[1];
    station *sta = station_by_identifier(identifier);
    if (sta == nullptr) {
        log_crit(msg_faked_reply, identifier);
        return;
    }
    // The identifier is only 8 bits: a station that finished long ago may
    // still hold it, and in a large burst several waiting stations may share
    // it. The reply belongs to the waiting one whose request it signs.
    station *first_waiting = station_by_identifier(identifier, nullptr, true);
    if (first_waiting == nullptr) {
        log_debug(msg_not_expecting, mac_text(sta->mac));
        return;
    }
    sta = first_waiting;
    size_t given = static_cast<size_t>(data[2]) << 8 | data[3];
    if (given != len) {
        log_info(msg_bad_length, static_cast<int>(given), static_cast<int>(len));
        return;
    }
    const char *secret = secret_for_source(source_text);
    if (secret == nullptr) {
        log_info(msg_unknown_source, source_text);
        return;
    }
    while (sta != nullptr && !response_authentic(data, len, sta, secret))
        sta = station_by_identifier(identifier, sta, true);
    if (sta == nullptr) {
        log_debug(msg_faked_response);
        return;
    }
    walk_attributes(data, len);
    apply_radius_result(sta, data[0] == code_access_accept);
}

void radius_receive(void)
{
    uint8_t buffer[RADIUS_BUFFER];
    sockaddr_in source = {};
    socklen_t source_len = sizeof source;
    ssize_t received = recvfrom(config.radius_sock, buffer, sizeof buffer, 0,
                                reinterpret_cast<sockaddr *>(&source), &source_len);
    if (received < 0)
        return;
    radius_handle_reply(buffer, static_cast<size_t>(received), &source);
}

}  // extern "C"
