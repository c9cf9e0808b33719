// The RADIUS codec of every packet kind pellwick sends or answers:
// attribute building, the one indexed walk of a received packet, the
// authenticators, password hiding and the text forms of a MAC address that
// servers key on.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Packet codes (RFC 2865, 2866, 5176, 5997).
enum radius_code : uint8_t {
    RADIUS_ACCESS_REQUEST = 1,
    RADIUS_ACCESS_ACCEPT = 2,
    RADIUS_ACCESS_REJECT = 3,
    RADIUS_ACCOUNTING_REQUEST = 4,
    RADIUS_ACCOUNTING_RESPONSE = 5,
    RADIUS_ACCESS_CHALLENGE = 11,
    RADIUS_STATUS_SERVER = 12,
    RADIUS_DISCONNECT_REQUEST = 40,
    RADIUS_DISCONNECT_ACK = 41,
    RADIUS_DISCONNECT_NAK = 42,
    RADIUS_COA_REQUEST = 43,
    RADIUS_COA_ACK = 44,
    RADIUS_COA_NAK = 45,
};

// Attribute types.
enum radius_attr : uint8_t {
    RADIUS_ATTR_USER_NAME = 1,
    RADIUS_ATTR_USER_PASSWORD = 2,
    RADIUS_ATTR_NAS_IP_ADDRESS = 4,
    RADIUS_ATTR_NAS_PORT = 5,
    RADIUS_ATTR_SERVICE_TYPE = 6,
    RADIUS_ATTR_REPLY_MESSAGE = 18,
    RADIUS_ATTR_STATE = 24,
    RADIUS_ATTR_SESSION_TIMEOUT = 27,
    RADIUS_ATTR_VENDOR_SPECIFIC = 26,
    RADIUS_ATTR_CALLED_STATION_ID = 30,
    RADIUS_ATTR_CALLING_STATION_ID = 31,
    RADIUS_ATTR_NAS_IDENTIFIER = 32,
    RADIUS_ATTR_PROXY_STATE = 33,
    RADIUS_ATTR_ACCT_STATUS_TYPE = 40,
    RADIUS_ATTR_ACCT_DELAY_TIME = 41,
    RADIUS_ATTR_ACCT_SESSION_ID = 44,
    RADIUS_ATTR_ACCT_SESSION_TIME = 46,
    RADIUS_ATTR_ACCT_TERMINATE_CAUSE = 49,
    RADIUS_ATTR_EVENT_TIMESTAMP = 55,
    RADIUS_ATTR_NAS_PORT_TYPE = 61,
    RADIUS_ATTR_MESSAGE_AUTHENTICATOR = 80,
    RADIUS_ATTR_NAS_IPV6_ADDRESS = 95,
    RADIUS_ATTR_ERROR_CAUSE = 101,
};

constexpr size_t RADIUS_HEADER_BYTES = 20;
constexpr size_t RADIUS_AUTHENTICATOR_BYTES = 16;
// Largest datagram RFC 2865 allows.
constexpr size_t RADIUS_PACKET_MAX = 4096;
constexpr size_t RADIUS_ATTR_VALUE_MAX = 253;
constexpr uint32_t RADIUS_NAS_PORT_TYPE_WIRELESS = 19; // IEEE 802.11
// Message-Authenticator attribute: type, length and a 16-byte HMAC-MD5.
constexpr size_t RADIUS_MESSAGE_AUTHENTICATOR_BYTES = 18;
// User-Password is hidden in blocks of this many bytes.
constexpr size_t RADIUS_PASSWORD_BLOCK = 16;

// A datagram being built: header first, attributes appended.
struct radius_packet {
    uint8_t data[RADIUS_PACKET_MAX];
    size_t len;
    bool overflow; // an attribute did not fit; the packet must not be sent
};

// Starts a packet with the code and identifier and a zero authenticator.
void radius_packet_begin(radius_packet *pkt, uint8_t code, uint8_t identifier);
// Appends one attribute; a value over 253 bytes or past the packet's end
// sets overflow instead.
void radius_put(radius_packet *pkt, uint8_t type, const void *value, size_t len);
void radius_put_u32(radius_packet *pkt, uint8_t type, uint32_t value);
void radius_put_text(radius_packet *pkt, uint8_t type, const char *text);
// Appends a zeroed Message-Authenticator and returns its value's offset,
// for radius_sign_message_authenticator once the packet is complete.
size_t radius_put_message_authenticator(radius_packet *pkt);
// Writes the Length field from pkt->len.
void radius_packet_finish(radius_packet *pkt);

// Appends User-Password: the password zero-padded to whole 16-byte blocks,
// each XORed with MD5(secret + previous hidden block), the first chained on
// the Request Authenticator already in the header (RFC 2865 section 5.2).
// A password whose padded length is over 253 bytes sets overflow.
void radius_put_user_password(radius_packet *pkt, const char *password, const char *secret);

// One attribute of a received packet: its type, its whole length (type and
// length bytes included) and where its value starts in the packet.
struct radius_attribute {
    uint8_t type;
    uint8_t length;
    uint16_t value_offset;
};

constexpr size_t RADIUS_ATTRIBUTES_MAX = (RADIUS_PACKET_MAX - RADIUS_HEADER_BYTES) / 2;

// A received packet as walked once by radius_reply_parse.
struct radius_reply {
    const uint8_t *data; // the datagram, the caller's
    size_t size;         // bytes walked
    uint8_t code;        // header fields
    uint8_t identifier;
    uint16_t length;
    size_t count;                   // attributes in attributes[]
    bool malformed;                 // the walk stopped at an attribute whose length is impossible
    int message_authenticator;      // index of the Message-Authenticator, -1 when absent
    bool message_authenticator_bad; // one of a wrong length, or more than one
    uint8_t server;                 // index of the server answering, once the reply is validated
    radius_attribute attributes[RADIUS_ATTRIBUTES_MAX];
};

// Walks the attributes of the first len bytes of a packet once. Nothing is
// logged; the packet stays the caller's and must outlive out.
// Returns: 0, or -1 when it is shorter than a header (out is then unusable).
int radius_reply_parse(const uint8_t *data, size_t len, radius_reply *out);

// Returns: the value bytes of attribute i of a parsed packet.
const uint8_t *radius_attribute_value(const radius_reply *reply, size_t i);

// Returns: the index of the first attribute of the type, or -1.
int radius_reply_find(const radius_reply *reply, uint8_t type);

// The first attribute of the type as a 4-byte integer.
// Returns: false when there is none or it is not 4 bytes long.
bool radius_reply_u32(const radius_reply *reply, uint8_t type, uint32_t *value);

// Checks a packet's authenticator field against MD5(Code, Identifier,
// Length, auth, attributes, secret) over its first len bytes, in constant
// time: auth is the request's for a response, 16 zero bytes for an
// Accounting or Dynamic Authorization request.
// Returns: true when it matches.
bool radius_verify_response(const uint8_t *data, size_t len, const uint8_t auth[16], const char *secret);

// Checks the Message-Authenticator of a parsed packet: HMAC-MD5 over it with
// `auth` in its header (null: the header as it stands) and the attribute's
// value zeroed, compared in constant time.
// Returns: 1 valid, 0 absent, -1 present but wrong (or more than one, or not 16 bytes).
int radius_reply_check_message_authenticator(const radius_reply *reply, const uint8_t *auth,
                                             const char *secret);

// MD5(Code, Identifier, Length, auth, attributes, secret): the Response
// Authenticator when auth is the request's, the Accounting and Dynamic
// Authorization request authenticator when auth is 16 zero bytes.
void radius_authenticator(const uint8_t *data, size_t len, const uint8_t auth[16], const char *secret,
                          uint8_t out[16]);

// Fills the Message-Authenticator at value offset `at` with the HMAC-MD5 of
// the packet, whose header carries `auth` in place of its authenticator while
// hashing (the request's for a response; null: the header as it stands).
void radius_sign_message_authenticator(radius_packet *pkt, size_t at, const uint8_t *auth,
                                       const char *secret);

// Parses the packet and checks its Message-Authenticator as
// radius_reply_check_message_authenticator does.
// Returns: 1 valid, 0 absent, -1 present but wrong (or more than one, or not 16 bytes).
int radius_check_message_authenticator(const uint8_t *data, size_t len, const uint8_t *auth,
                                       const char *secret);

// "AA-BB-CC-DD-EE-FF", the Calling-Station-Id form of RFC 3580.
void radius_mac_dashes(const uint8_t mac[6], char out[18]);
// The user name pellwick sends: "aabbcc-ddeeff" with mac_format 1, else the
// dashed upper-case form.
void radius_mac_user_name(const uint8_t mac[6], int mac_format, char out[18]);
// Reads a MAC written as 12 hex digits, in pairs optionally parted by one
// '-', ':' or '.', or as the "aabbcc-ddeeff" user name; either case.
// Returns: false for anything else.
bool radius_parse_mac(const uint8_t *text, size_t len, uint8_t mac[6]);

} // extern "C"
