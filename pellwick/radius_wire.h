// RADIUS datagram pieces shared by the request kinds beyond Access-Request:
// attribute building and walking, the authenticators and the text forms of
// a MAC address that servers key on.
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
    RADIUS_ATTR_NAS_IP_ADDRESS = 4,
    RADIUS_ATTR_NAS_PORT = 5,
    RADIUS_ATTR_SERVICE_TYPE = 6,
    RADIUS_ATTR_REPLY_MESSAGE = 18,
    RADIUS_ATTR_STATE = 24,
    RADIUS_ATTR_SESSION_TIMEOUT = 27,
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

// True when the attributes from offset 20 to len are a whole sequence of
// type-length-value records, each at least 2 bytes long.
bool radius_attributes_valid(const uint8_t *data, size_t len);

// Finds the first attribute of a type; value and vlen describe it.
// Returns: false when there is none (the walk stops at a cut record).
bool radius_attr_find(const uint8_t *data, size_t len, uint8_t type, const uint8_t **value, size_t *vlen);
// The same for a 4-byte integer attribute; one of another length is absent.
bool radius_attr_find_u32(const uint8_t *data, size_t len, uint8_t type, uint32_t *value);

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

// Looks for a Message-Authenticator and checks it as above.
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
