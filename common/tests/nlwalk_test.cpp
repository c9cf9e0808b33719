// The ok/next walks on malformed and padded buffers: each case lists the
// lengths the walk visits before it stops.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nlwalk.h"

namespace {

using bytes = std::vector<uint8_t>;

void put_u16(bytes &b, size_t at, uint16_t v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

void put_u32(bytes &b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

struct Case {
    const char *name;
    size_t size;                   // bytes handed to the walk
    std::vector<uint32_t> lengths; // length fields written back to back, each step padded
    std::vector<uint32_t> visited; // lengths the walk accepts
};

// Writes each case's length fields where a walk stepping by align reaches
// them, walks the first size bytes with ok/next and compares the lengths seen.
template <typename Rec, typename Ok, typename Next, typename Len, typename Align>
void check(const std::vector<Case> &cases, size_t field_size, Align align, Ok ok, Next next, Len len)
{
    for (const Case &c : cases) {
        bytes b(c.size + 64, 0xEE);
        size_t at = 0;
        for (uint32_t n : c.lengths) {
            if (field_size == 4)
                put_u32(b, at, n);
            else
                put_u16(b, at, static_cast<uint16_t>(n));
            at += align(n);
        }
        std::vector<uint32_t> seen;
        size_t left = c.size;
        for (auto *r = reinterpret_cast<const Rec *>(b.data()); ok(r, left); r = next(r, &left))
            seen.push_back(len(r));
        EXPECT_EQ(seen, c.visited) << c.name;
    }
}

TEST(NlwalkTest, MessagesStopAtTheFirstBadOrCutHeader)
{
    check<nlmsghdr>(
        {
            {"empty", 0, {}, {}},
            {"short header", 15, {16}, {}},
            {"length below header", 32, {16, 12}, {16}},
            {"zero length", 32, {0}, {}},
            {"length past the end", 40, {16, 28}, {16}},
            {"exact fit", 36, {16, 20}, {16, 20}},
            {"padding at the end", 44, {17, 21}, {17, 21}},
            {"last message without its padding", 41, {17, 21}, {17, 21}},
            {"padding cut inside a message", 40, {17, 21}, {17}},
            {"trailing bytes shorter than a header", 30, {16, 16}, {16}},
        },
        4, [](uint32_t n) { return NLMSG_ALIGN(n); }, nlwalk_msg_ok, nlwalk_msg_next, nlwalk_msg_len);
}

TEST(NlwalkTest, AttributesStopAtTheFirstBadOrCutHeader)
{
    check<rtattr>(
        {
            {"empty", 0, {}, {}},
            {"short header", 3, {4}, {}},
            {"length below header", 12, {8, 3}, {8}},
            {"zero length", 8, {0}, {}},
            {"length past the end", 12, {8, 5}, {8}},
            {"padding at the end", 16, {5, 6}, {5, 6}},
            {"padding cut at the end", 14, {5, 6}, {5, 6}},
        },
        2, [](uint32_t n) { return RTA_ALIGN(n); }, nlwalk_attr_ok, nlwalk_attr_next, nlwalk_attr_len);
}

TEST(NlwalkTest, EventsAreUnpaddedAndNeedData)
{
    check<uint8_t>(
        {
            {"empty", 0, {}, {}},
            {"short header", 3, {5}, {}},
            {"header only", 8, {4}, {}},
            {"zero length", 8, {0}, {}},
            {"length past the end", 11, {5, 7}, {5}},
            {"unpadded neighbours", 11, {5, 6}, {5, 6}},
        },
        2, [](uint32_t n) { return n; }, nlwalk_event_ok, nlwalk_event_next, nlwalk_event_len);
}

TEST(NlwalkTest, AttributesOfALinkMessageStartAfterItsFamilyHeader)
{
    bytes b(NLMSG_SPACE(sizeof(ifinfomsg)) + 8, 0);
    put_u32(b, 0, static_cast<uint32_t>(b.size()));
    put_u16(b, NLMSG_SPACE(sizeof(ifinfomsg)), 8);
    put_u16(b, NLMSG_SPACE(sizeof(ifinfomsg)) + 2, IFLA_IFNAME);
    auto *msg = reinterpret_cast<const nlmsghdr *>(b.data());
    size_t left = 0;
    const rtattr *a = nlwalk_attr_first(msg, sizeof(ifinfomsg), &left);
    EXPECT_EQ(left, 8u);
    ASSERT_TRUE(nlwalk_attr_ok(a, left));
    EXPECT_EQ(nlwalk_attr_type(a), IFLA_IFNAME);
    EXPECT_EQ(nlwalk_attr_payload(a), 4u);

    // A message too short for the family header has no attributes.
    put_u32(b, 0, NLMSG_HDRLEN + 4);
    nlwalk_attr_first(msg, sizeof(ifinfomsg), &left);
    EXPECT_EQ(left, 0u);
}

} // namespace
