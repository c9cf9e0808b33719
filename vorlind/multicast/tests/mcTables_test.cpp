// Merge rules and limits of the flood and interface forwarding tables, fed
// with MDB entries as the snooper reports them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mcManager.h"
#include "mcTypes.h"

namespace {

McGroup ipv4Group(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    McGroup g{};
    g.protocol = htons(0x0800);
    g.address[0] = a;
    g.address[1] = b;
    g.address[2] = c;
    g.address[3] = d;
    return g;
}

McGroup ipv6Group(uint8_t last)
{
    McGroup g{};
    g.protocol = htons(0x86DD);
    g.address[0] = 0xff;
    g.address[1] = 0x0e;
    g.address[15] = last;
    return g;
}

McMdbEntry mdb(const McGroup &group, uint32_t ifindex, uint8_t macLast, uint8_t mode = 0, uint32_t nsrcs = 0,
               uint8_t sourceByte = 0)
{
    McMdbEntry e{};
    e.group = group;
    e.ifindex = ifindex;
    e.nsrcs = nsrcs;
    memset(e.sources, sourceByte, sizeof(e.sources));
    e.filterMode = mode;
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, macLast};
    memcpy(e.mac, mac, sizeof(mac));
    return e;
}

std::vector<McMdbEntry> distinctGroups(int n)
{
    std::vector<McMdbEntry> v;
    for (int i = 0; i < n; ++i)
        v.push_back(mdb(ipv4Group(239, 1, 1, static_cast<uint8_t>(i + 1)), 5, 1));
    return v;
}

std::vector<McMdbEntry> onePortsPerEntry(int n)
{
    std::vector<McMdbEntry> v;
    for (int i = 0; i < n; ++i)
        v.push_back(mdb(ipv4Group(239, 1, 1, 1), static_cast<uint32_t>(10 + i), 1));
    return v;
}

std::vector<McMdbEntry> distinctNodes(int n)
{
    std::vector<McMdbEntry> v;
    for (int i = 0; i < n; ++i)
        v.push_back(mdb(ipv4Group(239, 1, 1, 1), 5, static_cast<uint8_t>(i + 1)));
    return v;
}

struct NodeExpect {
    uint8_t macLast;
    uint8_t filterMode;
    uint8_t nsrcs;
    uint8_t sourceByte;
};

struct MergeCase {
    const char *name;
    std::vector<McMdbEntry> mdb;
    uint32_t floodCount;                   // entries in the flood table
    std::vector<uint32_t> firstFloodPorts; // ifIndex list of flood entry 0
    uint32_t ifCount;                      // groups in the port's spare table
    std::vector<NodeExpect> firstNodes;    // nodes of the spare's group 0
    uint32_t state;                        // port state after the merge
    std::vector<std::string> logs;         // lines that must be logged
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

class TableMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(TableMerge, MergesMdbEntries)
{
    const MergeCase &c = GetParam();
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_DETAIL;

    McFloodTable *flood = nullptr;
    McIfTable spare{};
    McIfTable table{};
    McInterface iface{};
    iface.table = &table;
    iface.spare = &spare;

    testing::internal::CaptureStderr();
    for (const McMdbEntry &e : c.mdb) {
        ASSERT_EQ(mcManagerFloodTUpdate(&e, &flood), 0);
        ASSERT_EQ(mcManagerIFTUpdate(&e, &iface), 0);
    }
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_NE(flood, nullptr);
    EXPECT_EQ(flood->count, c.floodCount);
    ASSERT_GE(flood->count, 1u);
    std::vector<uint32_t> ports;
    for (uint32_t p = 0; p < flood->entries[0].ifCount && p < MC_FLOOD_IF_MAX; ++p)
        ports.push_back(flood->entries[0].ifIndex[p]);
    EXPECT_EQ(ports, c.firstFloodPorts);

    EXPECT_EQ(spare.count, c.ifCount);
    ASSERT_EQ(spare.groups[0].nodeCount, c.firstNodes.size());
    for (size_t k = 0; k < c.firstNodes.size(); ++k) {
        const McIfNode &node = spare.groups[0].nodes[k];
        SCOPED_TRACE("node " + std::to_string(k));
        EXPECT_EQ(node.mac[5], c.firstNodes[k].macLast);
        EXPECT_EQ(node.filterMode, c.firstNodes[k].filterMode);
        EXPECT_EQ(node.nsrcs, c.firstNodes[k].nsrcs);
        EXPECT_EQ(node.sources[0], c.firstNodes[k].sourceByte);
        EXPECT_EQ(node.sources[63], c.firstNodes[k].sourceByte);
    }
    EXPECT_EQ(iface.state, c.state);
    for (const std::string &line : c.logs)
        EXPECT_NE(log.find(line), std::string::npos) << "missing log line: " << line << "\nlog:\n" << log;
    // The slot after the last used one stays untouched.
    if (flood->count < MC_FLOOD_ENTRY_MAX) {
        McFloodEntry zero{};
        EXPECT_EQ(memcmp(&flood->entries[flood->count], &zero, sizeof(zero)), 0);
    }
    free(flood);
}

std::vector<McMdbEntry> concat(std::vector<McMdbEntry> a, const std::vector<McMdbEntry> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint32_t> portRange(uint32_t first, uint32_t n)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(first + i);
    return v;
}

const McGroup kG1 = ipv4Group(239, 1, 1, 1);

McGroup paddedIpv4()
{
    McGroup g = ipv4Group(239, 1, 1, 1);
    g.address[15] = 1;
    return g;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TableMerge,
    ::testing::Values(
        MergeCase{"one_entry", {mdb(kG1, 5, 1)}, 1, {5}, 1, {{1, 0, 0, 0}}, MC_IF_STATE_ADDED, {}},
        MergeCase{"seventeenth_group_dropped",
                  distinctGroups(17),
                  16,
                  {5},
                  16,
                  {{1, 0, 0, 0}},
                  MC_IF_STATE_ADDED,
                  {"mcManagerAddFloodEntry: flood table is full", "mcManagerAddIFEntry: if table is full!!"}},
        MergeCase{"same_port_listed_once",
                  {mdb(kG1, 5, 1), mdb(kG1, 5, 2)},
                  1,
                  {5},
                  1,
                  {{1, 0, 0, 0}, {2, 0, 0, 0}},
                  MC_IF_STATE_UPDATED,
                  {}},
        MergeCase{"seventeenth_port_dropped",
                  onePortsPerEntry(17),
                  1,
                  portRange(10, 16),
                  1,
                  {{1, 0, 0, 0}},
                  MC_IF_STATE_UPDATED,
                  {"mcManagerUpdateFloodEntry: flood interface table is full"}},
        MergeCase{"later_entry_of_a_node_wins",
                  {mdb(kG1, 5, 1, MC_FILTER_INCLUDE, 2, 0xAA), mdb(kG1, 5, 1, MC_FILTER_EXCLUDE, 1, 0xBB)},
                  1,
                  {5},
                  1,
                  {{1, MC_FILTER_EXCLUDE, 1, 0xBB}},
                  MC_IF_STATE_UPDATED,
                  {}},
        MergeCase{
            "ninth_node_refused",
            distinctNodes(9),
            1,
            {5},
            1,
            {{1, 0, 0, 0},
             {2, 0, 0, 0},
             {3, 0, 0, 0},
             {4, 0, 0, 0},
             {5, 0, 0, 0},
             {6, 0, 0, 0},
             {7, 0, 0, 0},
             {8, 0, 0, 0}},
            MC_IF_STATE_UPDATED,
            {"mcManagerUpdateIFEntry: if node table is full", "mcManagerIFTUpdate: Not Update IF table"}},
        MergeCase{"source_count_keeps_low_byte",
                  {mdb(kG1, 5, 1, MC_FILTER_INCLUDE, 259, 0x11)},
                  1,
                  {5},
                  1,
                  {{1, MC_FILTER_INCLUDE, 3, 0x11}},
                  MC_IF_STATE_ADDED,
                  {}},
        MergeCase{"nonzero_ipv4_padding_is_another_group",
                  {mdb(kG1, 5, 1), mdb(paddedIpv4(), 6, 1)},
                  2,
                  {5},
                  2,
                  {{1, 0, 0, 0}},
                  MC_IF_STATE_ADDED,
                  {}},
        MergeCase{"ipv4_and_ipv6_groups_apart",
                  concat({mdb(ipv6Group(1), 5, 1)}, {mdb(kG1, 5, 2), mdb(ipv6Group(1), 7, 3)}),
                  2,
                  {5, 7},
                  2,
                  {{1, 0, 0, 0}, {3, 0, 0, 0}},
                  MC_IF_STATE_UPDATED,
                  {}}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

TEST(TableLookup, MissingGroupOrTableFindsNothing)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_DETAIL;
    McFloodTable flood{};
    McIfTable table{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(mcManagerFindFloodEntryByGroup(nullptr, &flood), nullptr);
    EXPECT_EQ(mcManagerFindIFEntryByGroup(nullptr, &table), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("mcManagerFindFloodEntryByGroup: error, group is null"), std::string::npos) << log;
    EXPECT_NE(log.find("mcManagerFindIFEntryByGroup: error, group is null"), std::string::npos) << log;
    EXPECT_EQ(mcManagerFindFloodEntryByGroup(&kG1, nullptr), nullptr);
    McIfGroup dummy{};
    EXPECT_EQ(mcManagerUpdateIFEntry(&dummy, nullptr, &table), -1);
}

// The processing pass merges through its own group index; what it builds for
// a port must be what the table functions build, byte for byte, whatever the
// mix: full tables, groups seen again far apart, a node reported twice, a
// group with more nodes than it holds, IPv4 and IPv6 groups.
TEST(ProcessingPass, BuildsThePortTableTheTableFunctionsBuild)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_ERR;
    uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    std::vector<McMdbEntry> answer;
    for (int i = 0; i < 20; ++i) // 4 more groups than a table holds
        answer.push_back(mdb(ipv4Group(239, 1, static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i)), lo, 1));
    for (int i = 0; i < 10; ++i) { // back to group 3 and an IPv6 group, nodes beyond 8
        answer.push_back(mdb(ipv4Group(239, 1, 0, 3), lo, static_cast<uint8_t>(2 + i), 1, 1, 7));
        answer.push_back(mdb(ipv6Group(static_cast<uint8_t>(i % 2)), lo, static_cast<uint8_t>(20 + i)));
    }
    answer.push_back(mdb(ipv4Group(239, 1, 0, 3), lo, 4, 2, 2, 9)); // a node again: the latest wins

    McIfTable want{};
    McInterface ref{};
    ref.spare = &want;
    for (const McMdbEntry &e : answer)
        mcManagerIFTUpdate(&e, &ref);

    McSnooper snooper{};
    strncpy(snooper.Node.Name, "br-test", sizeof(snooper.Node.Name) - 1);
    strMapInit(&snooper.interfaces, 10);
    mcManagerMCProcess(&snooper, answer.data(), static_cast<uint32_t>(answer.size()));
    char name[IF_NAMESIZE] = {};
    ASSERT_NE(if_indextoname(lo, name), nullptr);
    auto *iface = reinterpret_cast<McInterface *>(strMapFind(&snooper.interfaces, name));
    ASSERT_NE(iface, nullptr);
    // Without a snooper to take the flood table the pass ends before the
    // swap and the merge is in spare; with one it has become the table.
    const McIfTable *got = snooper.floodTable ? iface->table : iface->spare;
    EXPECT_EQ(got->count, MC_IF_GROUP_MAX);
    EXPECT_EQ(memcmp(got, &want, sizeof want), 0);
    mcManagerFlushSnooper(&snooper);
    strMapDestroy(&snooper.interfaces);
    free(snooper.floodTable);
}

// A snooper record on the loopback port for passes that need no snooper
// behind them: the flood table cannot be sent, so each pass ends after the
// merge with the port tables in spare.
struct LoopbackSnooper {
    McSnooper snooper{};
    uint32_t lo = if_nametoindex("lo");
    LoopbackSnooper()
    {
        strncpy(snooper.Node.Name, "br-test", sizeof(snooper.Node.Name) - 1);
        strMapInit(&snooper.interfaces, 10);
    }
    ~LoopbackSnooper()
    {
        mcManagerFlushSnooper(&snooper);
        strMapDestroy(&snooper.interfaces);
        free(snooper.floodTable);
    }
    McInterface *port()
    {
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(lo, name))
            return nullptr;
        return reinterpret_cast<McInterface *>(strMapFind(&snooper.interfaces, name));
    }
    std::string pass(const std::vector<McMdbEntry> &answer)
    {
        testing::internal::CaptureStderr();
        mcManagerMCProcess(&snooper, answer.data(), static_cast<uint32_t>(answer.size()));
        return testing::internal::GetCapturedStderr();
    }
};

size_t occurrences(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// n listeners of 239.1.1.1 behind the port: the 8 that fit are always 1..8
// (these passes end before the swap, so spare keeps what earlier ones merged),
// the refused ones count up from extraMac. Then groups - 1 more groups
// 239.2.0.x with one listener each.
std::vector<McMdbEntry> crowd(uint32_t ifindex, int listeners, int groups = 1, uint8_t extraMac = 9)
{
    std::vector<McMdbEntry> v;
    for (int i = 0; i < listeners; ++i) {
        int mac =
            i < static_cast<int>(MC_IF_NODE_MAX) ? i + 1 : extraMac + i - static_cast<int>(MC_IF_NODE_MAX);
        v.push_back(mdb(ipv4Group(239, 1, 1, 1), ifindex, static_cast<uint8_t>(mac)));
    }
    for (int g = 1; g < groups; ++g)
        v.push_back(mdb(ipv4Group(239, 2, 0, static_cast<uint8_t>(g)), ifindex, 1));
    return v;
}

// The same MDB with the refused listeners in the opposite order.
std::vector<McMdbEntry> refusedReversed(std::vector<McMdbEntry> v)
{
    std::reverse(v.begin() + MC_IF_NODE_MAX, v.end());
    return v;
}

// A full table refuses every further entry of a pass; the log gets the first
// refusal of each kind as it has always read and one line counting the rest,
// and nothing while the next passes refuse as many entries again, whichever
// they are and in whatever order the MDB lists them.
TEST(ProcessingPass, FullTablesLogTheirRefusalsOncePerChangeOfCount)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_INFO;
    LoopbackSnooper bed;
    ASSERT_NE(bed.lo, 0u);
    const char *node = "mcManagerUpdateIFEntry: if node table is full";
    const char *group = "mcManagerAddIFEntry: if table is full!!";
    const char *flood = "mcManagerAddFloodEntry: flood table is full";
    struct Step {
        const char *what;
        std::vector<McMdbEntry> answer;
        std::vector<std::string> once; // each logged exactly once
        std::vector<std::string> none; // not logged
    };
    const Step steps[] = {
        {"12 listeners: 4 refused",
         crowd(bed.lo, 12),
         {node, "mcManagerUpdateIFEntry: and 3 more on br-test in this pass"},
         {group, flood}},
        {"the same again", crowd(bed.lo, 12), {}, {node, "more on"}},
        {"the same, refused listeners reordered", refusedReversed(crowd(bed.lo, 12)), {}, {node, "more on"}},
        {"other listeners refused, as many", crowd(bed.lo, 12, 1, 101), {}, {node, "more on"}},
        {"one more refused", crowd(bed.lo, 13, 1, 101), {node, "and 4 more"}, {}},
        {"just one refused: no count line", crowd(bed.lo, 9), {node}, {"more on"}},
        {"nothing refused", crowd(bed.lo, 8), {}, {node}},
        {"refused again after a pass without", crowd(bed.lo, 9), {node}, {}},
        {"20 groups: both tables full, nodes fit",
         crowd(bed.lo, 1, 20),
         {group, "mcManagerAddIFEntry: and 3 more", flood, "mcManagerAddFloodEntry: and 3 more"},
         {node}},
        {"and the same", crowd(bed.lo, 1, 20), {}, {group, flood}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        std::string log = bed.pass(step.answer);
        for (const std::string &text : step.once)
            EXPECT_EQ(occurrences(log, text), 1u) << text << "\nlog:\n" << log;
        for (const std::string &text : step.none)
            EXPECT_EQ(occurrences(log, text), 0u) << text << "\nlog:\n" << log;
    }
    // What was refused is left out of the table all the same.
    ASSERT_NE(bed.port(), nullptr);
    EXPECT_EQ(bed.port()->spare->count, MC_IF_GROUP_MAX);
}

// A count that changes on every pass is not logged on every pass: each kind
// has a bound per second of the monotonic clock. However slow the machine,
// the passes span the seconds counted here, and no more.
TEST(ProcessingPass, ChangingRefusalCountsAreBoundedPerSecond)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_INFO;
    LoopbackSnooper bed;
    constexpr size_t kPasses = 40, kBoundPerSecond = 5;
    timespec first, last;
    clock_gettime(CLOCK_MONOTONIC, &first);
    size_t logged = 0;
    for (size_t i = 0; i < kPasses; ++i)
        logged += occurrences(bed.pass(crowd(bed.lo, i % 2 ? 10 : 9)), "if node table is full");
    clock_gettime(CLOCK_MONOTONIC, &last);
    size_t seconds = static_cast<size_t>(last.tv_sec - first.tv_sec) + 1;
    EXPECT_GE(logged, kBoundPerSecond);
    EXPECT_LE(logged, kBoundPerSecond * seconds);
}

TEST(ProcessingPass, RefusedNodeTraceFollowsTheFirstRefusalOnly)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_TRACE;
    LoopbackSnooper bed;
    std::string log = bed.pass(crowd(bed.lo, 11));
    EXPECT_EQ(occurrences(log, "mcManagerIFTUpdate: Not Update IF table"), 1u) << log;
    EXPECT_LT(log.find("if node table is full"), log.find("mcManagerIFTUpdate: Not Update IF table")) << log;
    EXPECT_EQ(occurrences(log, "mcManagerUpdateIFEntry: and 2 more on br-test in this pass"), 1u) << log;
}

// Tables kept from earlier passes and ports come back as clean as new ones:
// leftovers would be compared, sent to the snooper and handed to the drivers.
TEST(ProcessingPass, KeptTablesStartClean)
{
    mcManagerS.DbgModule = dbgModuleFind("mcManager");
    mcManagerS.DbgModule->Level = DBG_LVL_ERR;
    LoopbackSnooper bed;

    // A kept flood table full of old bytes.
    free(mcManagerS.KeptFlood);
    mcManagerS.KeptFlood = static_cast<McFloodTable *>(malloc(sizeof(McFloodTable)));
    ASSERT_NE(mcManagerS.KeptFlood, nullptr);
    memset(mcManagerS.KeptFlood, 0xAB, sizeof(McFloodTable));
    McFloodTable *kept = mcManagerS.KeptFlood;
    std::vector<McMdbEntry> one = {mdb(kG1, bed.lo, 1)};
    McFloodTable *fresh = nullptr;
    ASSERT_EQ(mcManagerMergeMdb(&bed.snooper, one.data(), 1, &fresh), 0);
    ASSERT_EQ(fresh, kept);
    McFloodTable want{};
    McFloodTable *wantPtr = &want;
    ASSERT_EQ(mcManagerAddFloodEntry(&one[0], &wantPtr), 0);
    EXPECT_EQ(fresh->count, 1u);
    EXPECT_EQ(memcmp(&fresh->entries[0], &want.entries[0], sizeof(McFloodEntry)), 0);
    free(fresh);

    // A port with many groups and nodes leaves, another pass brings it back
    // with one listener: its record is a kept one, and nothing of before shows.
    std::vector<McMdbEntry> big = crowd(bed.lo, 8, 16);
    bed.pass(big);
    bed.pass(big);
    ASSERT_NE(bed.port(), nullptr);
    bed.pass({});
    ASSERT_EQ(bed.port(), nullptr);
    ASSERT_GT(mcManagerS.KeptPortCount, 0u);
    McInterface *reused = mcManagerS.KeptPorts[mcManagerS.KeptPortCount - 1];
    bed.pass(one);
    ASSERT_EQ(bed.port(), reused);
    McIfTable expect{};
    ASSERT_EQ(mcManagerAddIFEntry(&one[0], &expect), 0);
    McIfTable zero{};
    EXPECT_EQ(memcmp(bed.port()->spare, &expect, sizeof expect), 0);
    EXPECT_EQ(memcmp(bed.port()->table, &zero, sizeof zero), 0);
    EXPECT_EQ(bed.port()->state, MC_IF_STATE_ADDED);
}

TEST(TableRecords, ProtocolValuesAreEtherTypesInNetworkOrder)
{
    EXPECT_EQ(MC_PROTOCOL_IPV4, static_cast<uint32_t>(htons(0x0800)));
    EXPECT_EQ(MC_PROTOCOL_IPV6, static_cast<uint32_t>(htons(0x86DD)));
}

} // namespace
