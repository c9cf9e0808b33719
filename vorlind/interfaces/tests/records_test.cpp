// Byte-level behaviour that needs no socket: channel numbers, the WLAN
// message header and the link attribute walk.
#include "nlrd.h"
#include "wlanManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(WlanFreqToChannel, MapsEveryBandRule)
{
    struct Case {
        uint32_t mhz;
        int channel;
    } cases[] = {
        {2412, 1},   {2437, 6},   {2472, 13},  {2484, 14},             // 2.4 GHz, Japan's 14
        {2512, 15},  {4900, 134},                                      // between the bands
        {4920, 184}, {4940, 188},                                      // 4.9 GHz public safety
        {4942, 5},   {4947, 15},  {4989, 98},                          // 4.9 GHz half/quarter steps
        {5000, 0},   {5180, 36},  {5745, 149}, {5825, 165}, {6295, 3}, // result wraps modulo 256 (259)
    };
    for (const auto &c : cases)
        EXPECT_EQ(wlanFreqToChannel(c.mhz), c.channel) << c.mhz << " MHz";
}

TEST(WlanManagerTriggerMsgWrap, PadsLengthAndAddressesTheKernel)
{
    struct Case {
        uint32_t payload;
        uint32_t len;
    } cases[] = {
        {0, 16}, {1, 20}, {4, 20}, {5, 24}, {9604, 9620},
    };
    for (const auto &c : cases) {
        nlmsghdr h;
        std::memset(&h, 0xAB, sizeof h);
        sockaddr_nl a;
        std::memset(&a, 0xAB, sizeof a);
        wlanManager_TriggerMsgWrap(&h, &a, c.payload);
        EXPECT_EQ(h.nlmsg_len, c.len) << c.payload;
        EXPECT_EQ(h.nlmsg_type, 0);
        EXPECT_EQ(h.nlmsg_flags, 0);
        EXPECT_EQ(h.nlmsg_seq, 0xABABABABu) << "sequence is the sender's";
        EXPECT_EQ(h.nlmsg_pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(a.nl_family, AF_NETLINK);
        EXPECT_EQ(a.nl_pid, 0u);
        EXPECT_EQ(a.nl_groups, 0u);
    }
}

TEST(WlanManagerTriggerMsgWrap, NullArgumentsChangeNothing)
{
    nlmsghdr h{};
    sockaddr_nl a{};
    wlanManager_TriggerMsgWrap(nullptr, &a, 4);
    wlanManager_TriggerMsgWrap(&h, nullptr, 4);
    EXPECT_EQ(a.nl_family, 0);
    EXPECT_EQ(h.nlmsg_len, 0u);
}

// A link message: headers, then attributes given as (type, payload bytes).
struct Attr {
    uint16_t type;
    std::vector<uint8_t> payload;
    uint16_t lenOverride = 0;
};

std::vector<uint8_t> linkMessage(const std::vector<Attr> &attrs, uint32_t lenDelta = 0)
{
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

int foundAt(std::vector<uint8_t> &msg, int type)
{
    rtattr *a = nlrdFindAttr(reinterpret_cast<nlmsghdr *>(msg.data()), type);
    return a ? static_cast<int>(reinterpret_cast<uint8_t *>(a) - msg.data()) : -1;
}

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
