// The RADIUS codec: attributes, the indexed walk, authenticators, MAC texts.
#include "radius_wire.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bytes.h"
#include "md5.h"

namespace {

// Builds RADIUS packets in a fixed buffer and indexes and verifies received ones. A packet is
// begun, gets its attributes, then its Length, and is signed last, because the hashes cover the
// Length and the attributes. A received packet is walked once into a table of offsets, which the
// lookups and the Message-Authenticator check then read against the original bytes. Signing and
// checking that attribute share one digest routine and a static table of keyed secrets that lives
// across calls.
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

// The format must take exactly six byte values. Eighteen bytes hold the longest text used here, 17
// characters with separators, and its terminator.
void put_mac(const uint8_t mac[6], const char *format, char out[18])
{
    snprintf(out, 18, format, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Constant time: the comparison must not tell a forger how far it got.
bool same_digest(const uint8_t *a, const uint8_t *b)
{
    // Each differing bit stays set in diff whatever follows: 0x5A against 0x5B leaves 0x01, so the
    // result is false even when the other 15 bytes agree.
    uint8_t diff = 0;
    for (size_t i = 0; i < RADIUS_AUTHENTICATOR_BYTES; ++i)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// Keyed HMAC states of the few secrets in use (the servers', accounting's,
// Dynamic Authorization's), so that a packet's HMAC does not hash the pad
// blocks of its key again: two of the five MD5 blocks of a short packet.
struct keyed_secret {
    std::string text;
    hmac_md5_key key;
};
constexpr size_t kKeyedSecrets = 8;
keyed_secret keyed[kKeyedSecrets];
size_t keyed_used;
// Slot the next new secret takes. It runs level with keyed_used until the table is full, then
// wraps, so a ninth distinct secret overwrites slot 0.
size_t keyed_next;

// Returns: the keyed states of the secret, made when it is new; the table keeps them.
const hmac_md5_key *key_of(const char *secret)
{
    // Secrets are matched by content, not by pointer, so a text changed in place gets a new key.
    // The returned pointer holds good only until its slot is reused, so callers use it at once.
    size_t len = strlen(secret);
    for (size_t i = 0; i < keyed_used; ++i)
        if (keyed[i].text.size() == len && memcmp(keyed[i].text.data(), secret, len) == 0)
            return &keyed[i].key;
    // A changed secret takes the place of the oldest one.
    keyed_secret &slot = keyed[keyed_next];
    keyed_next = (keyed_next + 1) % kKeyedSecrets;
    if (keyed_used < kKeyedSecrets)
        ++keyed_used;
    slot.text.assign(secret, len);
    hmac_md5_key_init(&slot.key, secret, len);
    return &slot.key;
}

// HMAC-MD5 of the first len bytes of a packet whose Message-Authenticator
// value starts at `at`, hashed as zeros, with `auth` (null: the packet's own)
// in place of the header's authenticator. The packet itself is not changed.
void message_authenticator_of(const uint8_t *data, size_t len, size_t at, const uint8_t *auth,
                              const char *secret, uint8_t digest[16])
{
    static const uint8_t zero[kMessageAuthenticatorSize] = {};
    const hmac_md5_key *key = key_of(secret);
    md5_context ctx;
    hmac_md5_begin(key, &ctx);
    // Code, Identifier and Length come first, so the Length must already be final when a packet is
    // signed.
    md5_update(&ctx, data, 4);
    md5_update(&ctx, auth != nullptr ? auth : data + 4, RADIUS_AUTHENTICATOR_BYTES);
    // Covers what precedes the value, including the attribute's own type and length bytes. With
    // the attribute first in the packet, at is 22 and two bytes are hashed here.
    md5_update(&ctx, data + RADIUS_HEADER_BYTES, at - RADIUS_HEADER_BYTES);
    md5_update(&ctx, zero, sizeof zero);
    size_t after = at + kMessageAuthenticatorSize;
    // When the attribute is the last one, after equals len and nothing remains to hash.
    if (len > after)
        md5_update(&ctx, data + after, len - after);
    hmac_md5_end(key, &ctx, digest);
}

} // namespace

extern "C" {

void radius_packet_begin(radius_packet *pkt, uint8_t code, uint8_t identifier)
{
    // Only the header is cleared; bytes beyond pkt->len are undefined until an attribute is
    // written there. The Length stays zero until radius_packet_finish.
    memset(pkt->data, 0, RADIUS_HEADER_BYTES);
    pkt->data[0] = code;
    pkt->data[1] = identifier;
    pkt->len = RADIUS_HEADER_BYTES;
    pkt->overflow = false;
}

void radius_put(radius_packet *pkt, uint8_t type, const void *value, size_t len)
{
    // The length byte counts itself and the type, so 253 value bytes give 255, the most it can
    // hold. A refused attribute leaves the data as it was, and overflow stays set until the next
    // radius_packet_begin, even if a later, shorter attribute fits.
    if (len > RADIUS_ATTR_VALUE_MAX || pkt->len + 2 + len > RADIUS_PACKET_MAX) {
        pkt->overflow = true;
        return;
    }
    pkt->data[pkt->len] = type;
    pkt->data[pkt->len + 1] = static_cast<uint8_t>(len + 2);
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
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
    // The terminator is not sent; the attribute's length byte alone marks the end of the text.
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
    // Call it after the last attribute and before signing, since both kinds of authenticator hash
    // these two bytes.
    put_be16(pkt->data + 2, static_cast<uint16_t>(pkt->len));
}

void radius_put_user_password(radius_packet *pkt, const char *password, const char *secret)
{
    size_t password_len = strlen(password);
    // Rounds up to whole blocks: 20 characters give (20 + 15) / 16 * 16 = 32. The longest password
    // that fits is 240 bytes, as 241 would pad to 256.
    size_t padded =
        (password_len + RADIUS_PASSWORD_BLOCK - 1) / RADIUS_PASSWORD_BLOCK * RADIUS_PASSWORD_BLOCK;
    if (padded > RADIUS_ATTR_VALUE_MAX) {
        pkt->overflow = true;
        return;
    }
    uint8_t hidden[RADIUS_ATTR_VALUE_MAX] = {};
    memcpy(hidden, password, password_len);
    size_t secret_len = strlen(secret);
    // The first block is chained on the header's authenticator, so that must be written before
    // this call; changing it later would make the password unrecoverable for the server.
    const uint8_t *chain = pkt->data + 4;
    for (size_t offset = 0; offset < padded; offset += RADIUS_PASSWORD_BLOCK) {
        md5_context ctx;
        uint8_t digest[16];
        md5_init(&ctx);
        md5_update(&ctx, secret, secret_len);
        md5_update(&ctx, chain, RADIUS_PASSWORD_BLOCK);
        md5_final(&ctx, digest);
        for (size_t i = 0; i < RADIUS_PASSWORD_BLOCK; ++i)
            hidden[offset + i] ^= digest[i];
        // Moves on only after the XOR, so the next digest takes the hidden block and not the clear
        // text.
        chain = hidden + offset;
    }
    radius_put(pkt, RADIUS_ATTR_USER_PASSWORD, hidden, padded);
}

int radius_reply_parse(const uint8_t *data, size_t len, radius_reply *out)
{
    if (len < RADIUS_HEADER_BYTES)
        return -1;
    out->data = data;
    out->size = len;
    out->code = data[0];
    out->identifier = data[1];
    // The header's Length is only recorded; the walk is bounded by len, so the caller chooses how
    // many bytes count.
    out->length = get_be16(data + 2);
    out->count = 0;
    out->malformed = false;
    out->message_authenticator = -1;
    out->message_authenticator_bad = false;
    out->server = 0;
    for (size_t offset = RADIUS_HEADER_BYTES; offset < len;) {
        size_t remaining = len - offset;
        // A single leftover byte has no length byte to read; it counts as length 0 and ends the
        // walk as malformed.
        size_t attr_len = remaining >= 2 ? data[offset + 1] : 0;
        // A length below 2 could not cover its own two header bytes, and 0 would keep the loop in
        // place forever. The attributes indexed before the stop stay usable, and the function
        // still returns 0, so callers must look at malformed themselves.
        if (attr_len < 2 || attr_len > remaining || out->count == RADIUS_ATTRIBUTES_MAX) {
            out->malformed = true;
            break;
        }
        uint8_t type = data[offset];
        if (type == RADIUS_ATTR_MESSAGE_AUTHENTICATOR) {
            // A second one sets the bad flag but leaves the index on the first. One of a wrong
            // length is never indexed, yet still appears in attributes[].
            if (attr_len != RADIUS_MESSAGE_AUTHENTICATOR_BYTES || out->message_authenticator >= 0)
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

int radius_reply_find(const radius_reply *reply, uint8_t type)
{
    for (size_t i = 0; i < reply->count; ++i)
        if (reply->attributes[i].type == type)
            return static_cast<int>(i);
    return -1;
}

bool radius_reply_u32(const radius_reply *reply, uint8_t type, uint32_t *value)
{
    int i = radius_reply_find(reply, type);
    // The stored length includes type and length bytes, so a 4-byte value has length 6. On false,
    // *value is left untouched.
    if (i < 0 || reply->attributes[i].length != 6)
        return false;
    *value = get_be32(radius_attribute_value(reply, static_cast<size_t>(i)));
    return true;
}

void radius_authenticator(const uint8_t *data, size_t len, const uint8_t auth[16], const char *secret,
                          uint8_t out[16])
{
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, 4);
    md5_update(&ctx, auth, RADIUS_AUTHENTICATOR_BYTES);
    if (len > RADIUS_HEADER_BYTES)
        md5_update(&ctx, data + RADIUS_HEADER_BYTES, len - RADIUS_HEADER_BYTES);
    // The secret is simply appended after the attributes; this is plain MD5, not the HMAC of the
    // Message-Authenticator.
    md5_update(&ctx, secret, strlen(secret));
    md5_final(&ctx, out);
}

bool radius_verify_response(const uint8_t *data, size_t len, const uint8_t auth[16], const char *secret)
{
    // The authenticator compared below lies in bytes 4 to 19, so a shorter packet cannot be read.
    if (len < RADIUS_HEADER_BYTES)
        return false;
    uint8_t expected[RADIUS_AUTHENTICATOR_BYTES];
    radius_authenticator(data, len, auth, secret, expected);
    return same_digest(expected, data + 4);
}

void radius_sign_message_authenticator(radius_packet *pkt, size_t at, const uint8_t *auth, const char *secret)
{
    uint8_t digest[kMessageAuthenticatorSize];
    // The value is hashed as zeros whatever it holds, so signing again gives the same digest. Any
    // later change to the hashed bytes makes it wrong.
    message_authenticator_of(pkt->data, pkt->len, at, auth, secret, digest);
    memcpy(pkt->data + at, digest, sizeof digest);
}

int radius_reply_check_message_authenticator(const radius_reply *reply, const uint8_t *auth,
                                             const char *secret)
{
    // Tested before absence: a lone attribute of a wrong length leaves the index at -1 and would
    // otherwise pass as absent.
    if (reply->message_authenticator_bad)
        return -1;
    if (reply->message_authenticator < 0)
        return 0;
    size_t at = reply->attributes[reply->message_authenticator].value_offset;
    uint8_t digest[kMessageAuthenticatorSize];
    message_authenticator_of(reply->data, reply->size, at, auth, secret, digest);
    return same_digest(digest, reply->data + at) ? 1 : -1;
}

int radius_check_message_authenticator(const uint8_t *data, size_t len, const uint8_t *auth,
                                       const char *secret)
{
    radius_reply reply;
    // A packet shorter than a header has no room for attributes, so it is reported as absent.
    if (radius_reply_parse(data, len, &reply) < 0)
        return 0;
    return radius_reply_check_message_authenticator(&reply, auth, secret);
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
            // A thirteenth digit is refused before it could be written past bytes[5].
            if (digits == 12)
                return false;
            // The first digit of a pair moves up when the second arrives: 'a' then 'b' gives 0x0A,
            // then 0xAB.
            bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | v);
            ++digits;
            continue;
        }
        // A separator sits between two whole bytes, never doubled or at an end.
        bool separator = text[i] == '-' || text[i] == ':' || text[i] == '.';
        // In "aabbcc-ddeeff" the dash comes after 6 digits and before a digit, so it passes;
        // "aab-" fails on the odd count. The test for the end must precede the look at text[i +
        // 1]. Each separator is judged alone, so different ones may be mixed.
        if (!separator || digits == 0 || digits % 2 != 0 || i + 1 == len || hex_value(text[i + 1]) < 0)
            return false;
    }
    if (digits != 12)
        return false;
    // Copied only on success, so the caller's mac keeps its old content when the text is refused.
    memcpy(mac, bytes, sizeof bytes);
    return true;
}

} // extern "C"
