// Walks of netlink messages, their attributes and the wireless events inside
// IFLA_WIRELESS, as ok/next pairs:
//
//     size_t left = len;
//     for (auto *m = (const nlmsghdr *)buf; nlwalk_msg_ok(m, left); m = nlwalk_msg_next(m, &left))
//
// ok says whether a whole record starts here within `left` bytes; next steps
// over it (with the kernel's padding) and leaves `left` at 0 when the step
// reaches or passes the end, so a cut record ends the walk. Fields are read
// byte-wise: the buffers handed in need no alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// net/if.h before the kernel's wireless.h, whose linux/if.h would clash with it.
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

#include "bytes.h"

namespace nlwalk_detail {

// Netlink is in host order, read here as little-endian: true of every
// machine this runs on.
static_assert(std::endian::native == std::endian::little);

inline const uint8_t *field(const void *record, size_t offset)
{
    return static_cast<const uint8_t *>(record) + offset;
}

template <typename T>
inline const T *advance(const T *record, size_t step, size_t *left)
{
    *left = step >= *left ? 0 : *left - step;
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(record) + step);
}

// A record of at least min bytes whose length field (read by lenOf once the
// header is known to be there) stays within left.
template <typename T, typename LenOf>
inline bool fits(const T *record, size_t left, size_t header, size_t min, LenOf lenOf)
{
    if (left < header)
        return false;
    size_t len = lenOf(record);
    return len >= min && len <= left;
}

} // namespace nlwalk_detail

// Messages.

inline uint32_t nlwalk_msg_len(const nlmsghdr *msg)
{
    return get_le32(nlwalk_detail::field(msg, offsetof(nlmsghdr, nlmsg_len)));
}

inline uint16_t nlwalk_msg_type(const nlmsghdr *msg)
{
    return get_le16(nlwalk_detail::field(msg, offsetof(nlmsghdr, nlmsg_type)));
}

inline bool nlwalk_msg_ok(const nlmsghdr *msg, size_t left)
{
    return nlwalk_detail::fits(msg, left, NLMSG_HDRLEN, NLMSG_HDRLEN, nlwalk_msg_len);
}

inline const nlmsghdr *nlwalk_msg_next(const nlmsghdr *msg, size_t *left)
{
    return nlwalk_detail::advance(msg, NLMSG_ALIGN(nlwalk_msg_len(msg)), left);
}

// Attributes.

inline uint16_t nlwalk_attr_len(const rtattr *attr)
{
    return get_le16(nlwalk_detail::field(attr, offsetof(rtattr, rta_len)));
}

inline uint16_t nlwalk_attr_type(const rtattr *attr)
{
    return get_le16(nlwalk_detail::field(attr, offsetof(rtattr, rta_type)));
}

inline const void *nlwalk_attr_data(const rtattr *attr)
{
    return reinterpret_cast<const char *>(attr) + RTA_LENGTH(0);
}

inline size_t nlwalk_attr_payload(const rtattr *attr)
{
    return nlwalk_attr_len(attr) - RTA_LENGTH(0);
}

// First attribute after the family header of familyLen bytes (ifinfomsg for
// link messages); *left becomes the bytes of the message from there on, 0
// when the message is too short to hold that header.
inline const rtattr *nlwalk_attr_first(const nlmsghdr *msg, size_t familyLen, size_t *left)
{
    size_t offset = NLMSG_SPACE(familyLen);
    uint32_t len = nlwalk_msg_len(msg);
    *left = len > offset ? len - offset : 0;
    return reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(msg) + offset);
}

inline bool nlwalk_attr_ok(const rtattr *attr, size_t left)
{
    return nlwalk_detail::fits(attr, left, RTA_LENGTH(0), RTA_LENGTH(0), nlwalk_attr_len);
}

inline const rtattr *nlwalk_attr_next(const rtattr *attr, size_t *left)
{
    return nlwalk_detail::advance(attr, RTA_ALIGN(nlwalk_attr_len(attr)), left);
}

// Wireless events: the packed length and command (IW_EV_LCP_PK_LEN bytes)
// and their data, one after the other without padding. An event with no data
// is malformed.

inline uint16_t nlwalk_event_len(const void *event)
{
    return get_le16(nlwalk_detail::field(event, offsetof(iw_event, len)));
}

inline uint16_t nlwalk_event_cmd(const void *event)
{
    return get_le16(nlwalk_detail::field(event, offsetof(iw_event, cmd)));
}

inline bool nlwalk_event_ok(const void *event, size_t left)
{
    return nlwalk_detail::fits(event, left, IW_EV_LCP_PK_LEN, IW_EV_LCP_PK_LEN + 1, nlwalk_event_len);
}

inline const uint8_t *nlwalk_event_next(const void *event, size_t *left)
{
    return nlwalk_detail::advance(static_cast<const uint8_t *>(event), nlwalk_event_len(event), left);
}

// Building, the walk's other half: a header put at the start of a buffer,
// attributes reserved after what nlmsg_len already covers, and the total size
// of a message around a payload. Like the readers, they write byte-wise.

// Header plus payload, padded to 4, in 32-bit arithmetic as nlmsg_len holds
// it: a payload within 19 bytes of the limit wraps to a small size, which a
// caller that compares it with its payload sees.
inline constexpr uint32_t nlwalk_msg_space(uint32_t payload)
{
    return (payload + static_cast<uint32_t>(NLMSG_HDRLEN) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1);
}

inline nlmsghdr *nlwalk_put_header(void *buf, uint32_t len, uint16_t type, uint16_t flags, uint32_t seq,
                                   uint32_t pid)
{
    const nlmsghdr header = {len, type, flags, seq, pid};
    std::memcpy(buf, &header, sizeof header);
    return static_cast<nlmsghdr *>(buf);
}

// Appends an attribute of payload bytes at the padded end of msg, zeroes its
// padding and grows nlmsg_len over both; returns where its payload goes. The
// caller's buffer must hold nlwalk_msg_len(msg) rounded up to 4 plus
// RTA_SPACE(payload) bytes.
inline void *nlwalk_attr_reserve(nlmsghdr *msg, uint16_t type, uint16_t payload)
{
    uint32_t at = NLMSG_ALIGN(nlwalk_msg_len(msg));
    char *attr = reinterpret_cast<char *>(msg) + at;
    const rtattr header = {static_cast<unsigned short>(RTA_LENGTH(payload)), type};
    std::memcpy(attr, &header, sizeof header);
    std::memset(attr + RTA_LENGTH(payload), 0, RTA_SPACE(payload) - RTA_LENGTH(payload));
    const uint32_t len = at + static_cast<uint32_t>(RTA_SPACE(payload));
    put_le32(reinterpret_cast<uint8_t *>(msg) + offsetof(nlmsghdr, nlmsg_len), len);
    return attr + RTA_LENGTH(0);
}
