// RADIUS datagram pieces: attributes, authenticators, MAC texts.
#include "radius_wire.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "md5.h"

namespace {

// Builds RADIUS datagrams in a fixed buffer, walks and checks received ones, and converts MAC
// addresses to and from text. A packet is begun, given its attributes, finished so that its Length
// is right, and only then signed, because the HMAC covers the header too. The radius_packet
// carries the state between those steps: len is where the next attribute lands, and overflow stays
// set once an attribute has been dropped. The walks over received bytes keep no state and start
// just past the 20-byte header.
constexpr size_t kMessageAuthenticatorSize = 16;

int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 18 bytes fit the longest form used here: six pairs, five dashes and the terminator.
void put_mac(const uint8_t mac[6], const char *format, char out[18])
{
    snprintf(out, 18, format, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

} // namespace

extern "C" {

void radius_packet_begin(radius_packet *pkt, uint8_t code, uint8_t identifier)
{
    memset(pkt->data, 0, RADIUS_HEADER_BYTES);
    pkt->data[0] = code;
    pkt->data[1] = identifier;
    pkt->len = RADIUS_HEADER_BYTES;
    pkt->overflow = false;
}

void radius_put(radius_packet *pkt, uint8_t type, const void *value, size_t len)
{
    // A refused attribute writes nothing, so the packet still holds whole attributes only. The
    // value limit also keeps the length byte in range: 253 + 2 = 255.
    if (len > RADIUS_ATTR_VALUE_MAX || pkt->len + 2 + len > RADIUS_PACKET_MAX) {
        pkt->overflow = true;
        return;
    }
    pkt->data[pkt->len] = type;
    // The length counts its own two header bytes: a 4-byte value put at len 20 stores 6 and moves
    // len to 26.
    pkt->data[pkt->len + 1] = static_cast<uint8_t>(len + 2);
    if (len > 0)
        memcpy(pkt->data + pkt->len + 2, value, len);
    pkt->len += 2 + len;
}

void radius_put_u32(radius_packet *pkt, uint8_t type, uint32_t value)
{
    uint8_t bytes[4];
    put_be32(bytes, value);
    radius_put(pkt, type, bytes, sizeof bytes);
}

void radius_put_text(radius_packet *pkt, uint8_t type, const char *text)
{
    radius_put(pkt, type, text, strlen(text));
}

size_t radius_put_message_authenticator(radius_packet *pkt)
{
    static const uint8_t zero[kMessageAuthenticatorSize] = {};
    radius_put(pkt, RADIUS_ATTR_MESSAGE_AUTHENTICATOR, zero, sizeof zero);
    return pkt->len - kMessageAuthenticatorSize;
}

void radius_packet_finish(radius_packet *pkt)
{
    put_be16(pkt->data + 2, static_cast<uint16_t>(pkt->len));
}

bool radius_attributes_valid(const uint8_t *data, size_t len)
{
    if (len < RADIUS_HEADER_BYTES)
        return false;
    size_t off = RADIUS_HEADER_BYTES;
    while (off < len) {
        // Two bytes must remain before the length byte may be read. A length below 2 is refused
        // because 0 would keep the loop at the same offset forever.
        if (len - off < 2 || data[off + 1] < 2 || data[off + 1] > len - off)
            return false;
        off += data[off + 1];
    }
    return true;
}

bool radius_attr_find(const uint8_t *data, size_t len, uint8_t type, const uint8_t **value, size_t *vlen)
{
    size_t off = RADIUS_HEADER_BYTES;
    // A malformed record ends the search just as the end of the data does, so false alone does not
    // tell a cut packet from a missing attribute; radius_attributes_valid does.
    while (off + 2 <= len && data[off + 1] >= 2 && data[off + 1] <= len - off) {
        if (data[off] == type) {
            *value = data + off + 2;
            *vlen = data[off + 1] - 2u;
            return true;
        }
        off += data[off + 1];
    }
    return false;
}

bool radius_attr_find_u32(const uint8_t *data, size_t len, uint8_t type, uint32_t *value)
{
    const uint8_t *v;
    size_t vlen;
    if (!radius_attr_find(data, len, type, &v, &vlen) || vlen != 4)
        return false;
    *value = get_be32(v);
    return true;
}

void radius_authenticator(const uint8_t *data, size_t len, const uint8_t auth[16], const char *secret,
                          uint8_t out[16])
{
    md5_context ctx;
    md5_init(&ctx);
    // Bytes 4 to 19 of data are left out and auth is hashed in their place, so a reply can be
    // checked while its header still holds its own authenticator.
    md5_update(&ctx, data, 4);
    md5_update(&ctx, auth, RADIUS_AUTHENTICATOR_BYTES);
    if (len > RADIUS_HEADER_BYTES)
        md5_update(&ctx, data + RADIUS_HEADER_BYTES, len - RADIUS_HEADER_BYTES);
    md5_update(&ctx, secret, strlen(secret));
    md5_final(&ctx, out);
}

void radius_sign_message_authenticator(radius_packet *pkt, size_t at, const uint8_t *auth, const char *secret)
{
    // The header's authenticator is set aside and restored after hashing, so auth influences the
    // HMAC but never stays in the packet. A Response Authenticator has to be computed after this
    // step, since it covers the attributes, this value included.
    uint8_t saved[RADIUS_AUTHENTICATOR_BYTES];
    memcpy(saved, pkt->data + 4, sizeof saved);
    if (auth != nullptr)
        memcpy(pkt->data + 4, auth, sizeof saved);
    memset(pkt->data + at, 0, kMessageAuthenticatorSize);
    uint8_t mac[kMessageAuthenticatorSize];
    hmac_md5(secret, strlen(secret), pkt->data, pkt->len, mac);
    memcpy(pkt->data + 4, saved, sizeof saved);
    memcpy(pkt->data + at, mac, sizeof mac);
}

int radius_check_message_authenticator(const uint8_t *data, size_t len, const uint8_t *auth,
                                       const char *secret)
{
    size_t at = 0;
    size_t off = RADIUS_HEADER_BYTES;
    while (off + 2 <= len && data[off + 1] >= 2 && data[off + 1] <= len - off) {
        if (data[off] == RADIUS_ATTR_MESSAGE_AUTHENTICATOR) {
            // A value offset is at least 22, so a nonzero at means one was already found.
            if (at != 0 || data[off + 1] != 2 + kMessageAuthenticatorSize)
                return -1;
            at = off + 2;
        }
        off += data[off + 1];
    }
    if (at == 0)
        return 0;
    if (len > RADIUS_PACKET_MAX)
        return -1;
    // Signing overwrites the value being checked, so it runs on a copy and the received bytes stay
    // as they are.
    radius_packet copy;
    memcpy(copy.data, data, len);
    copy.len = len;
    uint8_t given[kMessageAuthenticatorSize];
    memcpy(given, data + at, sizeof given);
    radius_sign_message_authenticator(&copy, at, auth, secret);
    // Constant time: the comparison must not tell a forger how far it got.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof given; ++i)
        diff |= static_cast<uint8_t>(given[i] ^ copy.data[at + i]);
    return diff == 0 ? 1 : -1;
}

void radius_mac_dashes(const uint8_t mac[6], char out[18])
{
    put_mac(mac, "%02X-%02X-%02X-%02X-%02X-%02X", out);
}

void radius_mac_user_name(const uint8_t mac[6], int mac_format, char out[18])
{
    if (mac_format == 1)
        put_mac(mac, "%02x%02x%02x-%02x%02x%02x", out);
    else
        radius_mac_dashes(mac, out);
}

bool radius_parse_mac(const uint8_t *text, size_t len, uint8_t mac[6])
{
    unsigned digits = 0;
    uint8_t bytes[6] = {};
    for (size_t i = 0; i < len; ++i) {
        int v = hex_value(text[i]);
        if (v >= 0) {
            if (digits == 12)
                return false;
            // Each digit shifts the earlier one up: 'a' gives 0x0a, then 'b' gives 0xab.
            bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | v);
            ++digits;
            continue;
        }
        // A separator sits between two whole bytes, never doubled or at an end.
        bool separator = text[i] == '-' || text[i] == ':' || text[i] == '.';
        // Only an even digit count is required, so a dash after six digits passes while one after
        // three fails. The end is tested before the next character is read.
        if (!separator || digits == 0 || digits % 2 != 0 || i + 1 == len || hex_value(text[i + 1]) < 0)
            return false;
    }
    if (digits != 12)
        return false;
    memcpy(mac, bytes, sizeof bytes);
    return true;
}

} // extern "C"
