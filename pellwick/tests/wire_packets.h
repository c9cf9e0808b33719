// RADIUS datagrams written out independently of the code under test, for
// the tests of the request kinds beyond Access-Request.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "md5.h"

using bytes = std::vector<uint8_t>;

inline bytes text_bytes(const std::string &s)
{
    return {s.begin(), s.end()};
}

inline bytes attr(uint8_t type, const bytes &value)
{
    bytes out = {type, static_cast<uint8_t>(value.size() + 2)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline bytes attr_text(uint8_t type, const std::string &value)
{
    return attr(type, text_bytes(value));
}

inline bytes attr_u32(uint8_t type, uint32_t v)
{
    return attr(type, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

inline bytes md5_of(const bytes &data)
{
    bytes out(16);
    md5_digest(data.data(), data.size(), out.data());
    return out;
}

inline bytes hmac_of(const std::string &secret, const bytes &data)
{
    bytes out(16);
    hmac_md5(secret.data(), secret.size(), data.data(), data.size(), out.data());
    return out;
}

// MD5(Code+Identifier+Length+auth+Attributes+secret) of a whole datagram.
inline bytes authenticator_of(const bytes &packet, const bytes &auth, const std::string &secret)
{
    bytes in(packet.begin(), packet.begin() + 4);
    in.insert(in.end(), auth.begin(), auth.end());
    in.insert(in.end(), packet.begin() + 20, packet.end());
    in.insert(in.end(), secret.begin(), secret.end());
    return md5_of(in);
}

// Attributes of a datagram as (type, value), in order.
inline std::vector<std::pair<uint8_t, bytes>> attributes_of(const bytes &packet)
{
    std::vector<std::pair<uint8_t, bytes>> out;
    for (size_t off = 20; off + 2 <= packet.size() && packet[off + 1] >= 2; off += packet[off + 1])
        out.emplace_back(packet[off],
                         bytes(packet.begin() + off + 2, packet.begin() + off + packet[off + 1]));
    return out;
}

inline const bytes *find_attr(const std::vector<std::pair<uint8_t, bytes>> &attrs, uint8_t type)
{
    for (const auto &a : attrs)
        if (a.first == type)
            return &a.second;
    return nullptr;
}

inline uint32_t u32_of(const bytes &v)
{
    return v.size() == 4 ? static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3] : 0xffffffffu;
}

// True when the datagram's Message-Authenticator is the HMAC-MD5 of it with
// the value zeroed and auth in the header.
inline bool message_authenticator_ok(const bytes &packet, const bytes &auth, const std::string &secret)
{
    for (size_t off = 20; off + 18 <= packet.size(); off += packet[off + 1]) {
        if (packet[off + 1] < 2)
            return false;
        if (packet[off] != 80)
            continue;
        bytes copy = packet;
        std::copy(auth.begin(), auth.end(), copy.begin() + 4);
        std::fill(copy.begin() + off + 2, copy.begin() + off + 18, 0);
        return hmac_of(secret, copy) == bytes(packet.begin() + off + 2, packet.begin() + off + 18);
    }
    return false;
}

// A request whose authenticator is computed like an Accounting-Request's
// (over 16 zero bytes); with sign, a Message-Authenticator goes last,
// computed over the zero authenticator first.
inline bytes signed_request(uint8_t code, uint8_t id, const bytes &attrs, const std::string &secret,
                            bool sign = false)
{
    bytes packet = {code, id, 0, 0};
    packet.resize(20, 0);
    packet.insert(packet.end(), attrs.begin(), attrs.end());
    size_t ma = 0;
    if (sign) {
        ma = packet.size() + 2;
        bytes zero(16, 0);
        bytes a = attr(80, zero);
        packet.insert(packet.end(), a.begin(), a.end());
    }
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    if (sign) {
        bytes h = hmac_of(secret, packet);
        std::copy(h.begin(), h.end(), packet.begin() + ma);
    }
    bytes auth = authenticator_of(packet, bytes(16, 0), secret);
    std::copy(auth.begin(), auth.end(), packet.begin() + 4);
    return packet;
}
