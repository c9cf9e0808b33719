// Snooper channel requests that are refused before anything is sent, and the
// message buffer a request is built in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mcctl.h"

namespace {

TEST(MessageBuffer, HeaderZeroedWithNameAndRoom)
{
    void *payload = mcctlAllocMsg(264, "br-0123456789ab");
    ASSERT_NE(payload, nullptr);
    const McMsgHeader *hdr = mcctlMsgHeader(payload);
    EXPECT_EQ(hdr->bufLen, 264u);
    EXPECT_EQ(std::string(hdr->bridgeName, 16), std::string("br-0123456789ab\0", 16));
    EXPECT_EQ(hdr->nlh.nlmsg_len, 0u);
    EXPECT_EQ(hdr->status, 0u);
    const unsigned char *p = static_cast<const unsigned char *>(payload);
    for (int i = 0; i < 264; ++i)
        ASSERT_EQ(p[i], 0) << "payload byte " << i;
    mcctlFreeMsg(payload);
    mcctlFreeMsg(nullptr);

    void *anonymous = mcctlAllocMsg(4, nullptr);
    ASSERT_NE(anonymous, nullptr);
    EXPECT_EQ(std::string(mcctlMsgHeader(anonymous)->bridgeName, 16), std::string(16, '\0'));
    mcctlFreeMsg(anonymous);
}

struct RefusedCase {
    const char *name;
    uint32_t kind;
    uint32_t count;
    uint32_t room; // payload room of the buffer, or none
    bool noBuffer;
    int set;
    const char *stdoutText;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, PrintsAndSendsNothing)
{
    const RefusedCase &c = GetParam();
    void *payload = c.noBuffer ? nullptr : mcctlAllocMsg(c.room, "br-lan");
    uint32_t count = c.count;
    testing::internal::CaptureStdout();
    int rc = bridgeTableAction("br-lan", c.kind, &count, payload, c.set);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.stdoutText);
    EXPECT_EQ(count, c.count); // left as it was: nothing went out
    if (payload) {
        EXPECT_EQ(mcctlMsgHeader(payload)->nlh.nlmsg_len, 0u);
        mcctlFreeMsg(payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, RefusedRequest,
    ::testing::Values(RefusedCase{"kind_5", 5, 0, 0, false, 1, "bridgeTableAction: Invalid request\n"},
                      RefusedCase{"no_buffer", MC_TABLE_FLOOD, 0, 0, true, 1,
                                  "bridgeTableAction: Invalid request\n"},
                      RefusedCase{"flood_larger_than_buffer", MC_TABLE_FLOOD, 4, 264, false, 1,
                                  "bridgeTableAction: Buffer too small (requested 352, allocated 264)\n"},
                      RefusedCase{"mdb_larger_than_buffer", MC_TABLE_MDB, 65, 64 * 104, false, 0,
                                  "bridgeTableAction: Buffer too small (requested 6760, allocated 6656)\n"},
                      // The encapsulation and flood tables can only be set, the MDB only queried.
                      RefusedCase{"query_of_set_only_kind", MC_TABLE_FLOOD, 0, 0, false, 0,
                                  "bridgeTableAction: Invalid request\n"},
                      RefusedCase{"set_of_query_only_kind", MC_TABLE_MDB, 0, 0, false, 1,
                                  "bridgeTableAction: Invalid request\n"},
                      // The room is checked before the message type is looked at.
                      RefusedCase{"query_of_set_only_kind_larger_than_buffer", MC_TABLE_ENCAP, 1, 0, false, 0,
                                  "bridgeTableAction: Buffer too small (requested 2296, allocated 0)\n"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

} // namespace
