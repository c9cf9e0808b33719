// The link attribute walk, on hand-made messages: no socket needed.
#include "nlrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A link message: headers, then attributes given as (type, payload bytes).
struct Attr {
    uint16_t type;
    std::vector<uint8_t> payload;
    // A value other than 0 goes into the length field alone; the payload is still laid out in
    // full, so the following attribute keeps its place.
    uint16_t lenOverride = 0;
};

// Shortens nlmsg_len by lenDelta but keeps the bytes, so a walk past the stated end would still
// find an attribute.
std::vector<uint8_t> linkMessage(const std::vector<Attr> &attrs, uint32_t lenDelta = 0)
{
    // Room for the 16-byte netlink header and the 16-byte link header, so the first attribute
    // starts at 32.
    std::vector<uint8_t> buf(32, 0);
    for (const auto &a : attrs) {
        uint16_t len = a.lenOverride ? a.lenOverride : static_cast<uint16_t>(4 + a.payload.size());
        size_t at = buf.size();
        buf.resize(at + RTA_ALIGN(4 + a.payload.size()), 0);
        std::memcpy(&buf[at], &len, 2);
        std::memcpy(&buf[at + 2], &a.type, 2);
        std::memcpy(&buf[at + 4], a.payload.data(), a.payload.size());
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(buf.size()) - lenDelta;
    h.nlmsg_type = RTM_NEWLINK;
    std::memcpy(buf.data(), &h, sizeof h);
    return buf;
}

// Gives the offset in the message, or -1 if nothing was found.
int foundAt(std::vector<uint8_t> &msg, int type)
{
    rtattr *a = nlrdFindAttr(reinterpret_cast<nlmsghdr *>(msg.data()), type);
    return a ? static_cast<int>(reinterpret_cast<uint8_t *>(a) - msg.data()) : -1;
}

// Five payload bytes make a length of 9 and a slot of 12, so the next attribute starts at 44.
// Cutting 4 from the total of 52 leaves 48, too short for the 8 bytes at 44.
TEST(NlrdFindAttr, WalksAlignedAttributesAndStopsAtBadLengths)
{
    const std::vector<uint8_t> name = {'b', 'r', '0', 0};
    const std::vector<uint8_t> odd = {1, 2, 3, 4, 5}; // padded to 8
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        int type;
        int offset;
    } cases[] = {
        {"first attribute", linkMessage({{3, name}}), 3, 32},
        {"after a padded one", linkMessage({{1, odd}, {3, name}}), 3, 32 + 12},
        {"absent", linkMessage({{1, odd}, {4, name}}), 3, -1},
        {"no attributes", linkMessage({}), 3, -1},
        {"length 2 ends the walk", linkMessage({{1, odd, 2}, {3, name}}), 3, -1},
        {"length past the message", linkMessage({{1, odd, 200}, {3, name}}), 3, -1},
        {"attribute cut by nlmsg_len", linkMessage({{1, odd}, {3, name}}, 4), 3, -1},
        {"header shorter than the headers", linkMessage({}, 20), 3, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(foundAt(c.msg, c.type), c.offset) << c.what;
}

} // namespace
