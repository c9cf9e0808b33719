// Byte-level behaviour that needs no socket: channel numbers and the WLAN
// message header.
#include "wlanManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Rows sit at the edges of the formula's ranges: 4940 still takes the general 4 GHz step and gives
// 188, while 4942 takes the finer one, (49420 + 5 - 49400) / 5 = 5.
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
    // The expected length is the 16-byte header plus the payload, rounded up to 4: a payload of 5
    // gives 21, so 24, while 9604 gives 9620 and needs no padding.
    struct Case {
        uint32_t payload;
        uint32_t len;
    } cases[] = {
        {0, 16}, {1, 20}, {4, 20}, {5, 24}, {9604, 9620},
    };
    for (const auto &c : cases) {
        nlmsghdr h;
        // Filling both structures with 0xAB shows which fields the call writes: a skipped one
        // keeps the pattern, as only the sequence number may.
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
    // Zeroed structures reveal a partial write, since a filled header would have length 20 here.
    nlmsghdr h{};
    sockaddr_nl a{};
    wlanManager_TriggerMsgWrap(nullptr, &a, 4);
    wlanManager_TriggerMsgWrap(&h, nullptr, 4);
    EXPECT_EQ(a.nl_family, 0);
    EXPECT_EQ(h.nlmsg_len, 0u);
}

} // namespace
