// The builder half: sizes in nlmsg_len's own arithmetic, and messages built
// into unaligned buffers read back by the walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nlwalk.h"

namespace {

TEST(NlbuildTest, MessageSpaceIsHeaderAndPaddedPayloadIn32Bits)
{
    struct Case {
        uint32_t payload;
        uint32_t space;
    } cases[] = {
        {0, 16},
        {1, 20},
        {4, 20},
        {5, 24},
        {9604, 9620},
        // nlmsg_len is 32 bits wide on every target: a payload this close to
        // the limit wraps, which callers detect by comparing with the payload.
        {UINT32_MAX - 16, 0},
        {UINT32_MAX, 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nlwalk_msg_space(c.payload), c.space) << c.payload;
}

TEST(NlbuildTest, HeaderIsWrittenWholeAtAnyAlignment)
{
    for (size_t at = 0; at < 4; ++at) {
        std::vector<uint8_t> buf(at + sizeof(nlmsghdr) + 4, 0xEE);
        nlmsghdr *h =
            nlwalk_put_header(buf.data() + at, 0x01020304u, 0x0506, 0x0708, 0x090A0B0Cu, 0x0D0E0F10u);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(h), buf.data() + at);
        nlmsghdr expected{0x01020304u, 0x0506, 0x0708, 0x090A0B0Cu, 0x0D0E0F10u};
        EXPECT_EQ(std::memcmp(buf.data() + at, &expected, sizeof expected), 0) << "at " << at;
        // Nothing outside the header is touched.
        for (size_t i = 0; i < at; ++i)
            EXPECT_EQ(buf[i], 0xEE) << "at " << at;
        for (size_t i = at + sizeof(nlmsghdr); i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xEE) << "at " << at;
    }
}

TEST(NlbuildTest, ReservedAttributesAreFoundByTheWalk)
{
    struct Attr {
        uint16_t type;
        std::string payload;
    };
    const std::vector<Attr> attrs = {
        {IFLA_IFNAME, "br-lan"}, // 6 bytes: two of padding follow
        {IFLA_MTU, std::string("\x00\x05\x00\x00", 4)},
        {IFLA_QDISC, ""},
        {IFLA_ADDRESS, std::string("\x02\x00\x00\x00\x00\x01", 6)},
    };
    for (size_t at = 0; at < 4; ++at) {
        std::vector<uint8_t> buf(at + 128, 0xEE);
        nlmsghdr *msg =
            nlwalk_put_header(buf.data() + at, NLMSG_LENGTH(sizeof(ifinfomsg)), RTM_NEWLINK, 0, 0, 0);
        for (const Attr &a : attrs) {
            void *data = nlwalk_attr_reserve(msg, a.type, static_cast<uint16_t>(a.payload.size()));
            std::memcpy(data, a.payload.data(), a.payload.size());
        }
        // 16 + 16 family header, then 12 + 8 + 4 + 12 of attributes.
        ASSERT_EQ(nlwalk_msg_len(msg), 68u) << "at " << at;

        size_t msgLeft = buf.size() - at;
        ASSERT_TRUE(nlwalk_msg_ok(msg, msgLeft));
        size_t left = 0;
        size_t seen = 0;
        for (const rtattr *r = nlwalk_attr_first(msg, sizeof(ifinfomsg), &left); nlwalk_attr_ok(r, left);
             r = nlwalk_attr_next(r, &left), ++seen) {
            ASSERT_LT(seen, attrs.size());
            const Attr &a = attrs[seen];
            EXPECT_EQ(nlwalk_attr_type(r), a.type);
            ASSERT_EQ(nlwalk_attr_payload(r), a.payload.size());
            EXPECT_EQ(std::memcmp(nlwalk_attr_data(r), a.payload.data(), a.payload.size()), 0);
            // The padding goes out as zeroes, not as what the buffer held.
            const uint8_t *pad = static_cast<const uint8_t *>(nlwalk_attr_data(r)) + a.payload.size();
            for (size_t i = a.payload.size(); i < RTA_ALIGN(a.payload.size()); ++i)
                EXPECT_EQ(*pad++, 0) << "attribute " << seen;
        }
        EXPECT_EQ(seen, attrs.size()) << "at " << at;
        EXPECT_EQ(buf[at + 68], 0xEE) << "nothing written past the message";
    }
}

} // namespace
