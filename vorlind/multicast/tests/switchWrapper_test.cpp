// Switch programming: the group entries derived from a port's table, and the
// clear/set requests that bring the switch from one entry set to the next.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "switchWrapper.h"

namespace {

// ---------------------------------------------------------------- fixtures

struct NodeIn {
    uint8_t macLast;                  // node MAC is 02:00:00:00:00:<macLast>
    // Set by hand, so a case can pair any mode with any source list; makeTable copies it
    // unchecked.
    uint8_t mode;                     // MC_FILTER_*
    std::vector<std::string> sources; // "" puts an all-zero slot
    // With -1 the count follows the sources given. A case that sets 9 beside four sources builds a
    // node whose count claims more than its slots hold.
    int nsrcs = -1;                   // overrides the count when >= 0
};

struct GroupIn {
    std::string group;
    std::vector<NodeIn> nodes;
};

// Turns address text into 16 bytes in network order. An IPv4 address takes the first four and
// leaves twelve zeros, so both families fit one field. The function returns void because ASSERT_EQ
// may only be used in such functions.
void putAddress(const std::string &text, uint8_t *out16, bool *v6 = nullptr)
{
    std::memset(out16, 0, 16);
    // A colon occurs in IPv6 text only, so it is enough to tell the families apart. Empty text
    // counts as IPv4.
    bool six = text.find(':') != std::string::npos;
    if (v6)
        *v6 = six;
    // Empty text must leave here with the zeros already written, since inet_pton would reject it
    // and fail the test.
    if (text.empty())
        return;
    ASSERT_EQ(inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), out16), 1) << text;
}

// Builds the builder's input from the short case notation. Groups and nodes are appended without a
// bounds check, so a case must stay within the arrays of McIfTable.
McIfTable makeTable(const std::vector<GroupIn> &groups)
{
    McIfTable t{};
    for (const GroupIn &g : groups) {
        McIfGroup &out = t.groups[t.count++];
        bool v6 = false;
        putAddress(g.group, out.group.address, &v6);
        // The protocol comes from the group alone. Sources are written as raw bytes, so a case has
        // to give them in the group's family.
        out.group.protocol = v6 ? MC_PROTOCOL_IPV6 : MC_PROTOCOL_IPV4;
        for (const NodeIn &n : g.nodes) {
            McIfNode &node = out.nodes[out.nodeCount++];
            const uint8_t mac[6] = {0x02, 0, 0, 0, 0, n.macLast};
            std::memcpy(node.mac, mac, 6);
            node.filterMode = n.mode;
            // The count is stored even when it exceeds the slots, while the loop below stops at
            // MC_SOURCE_SLOT_MAX. That lets a case offer a count the builder must not trust
            // without writing past the node here.
            node.nsrcs = static_cast<uint8_t>(n.nsrcs >= 0 ? n.nsrcs : static_cast<int>(n.sources.size()));
            for (size_t s = 0; s < n.sources.size() && s < MC_SOURCE_SLOT_MAX; s++)
                putAddress(n.sources[s], node.sources + s * MC_SOURCE_SLOT_SIZE);
        }
    }
    return t;
}

// Ports behind each node MAC, keyed by the MAC's last byte.
struct PortPlan {
    std::map<uint8_t, uint32_t> ports;
    // Look-ups append and nothing clears the list, so a plan used for two builds would hold the
    // VLANs of both.
    std::vector<uint32_t> vlans; // vlan of every look-up, in order
};

// Stands in for the switch's MAC look-up. It compares the last MAC byte only, which is enough
// because makeTable gives the other five the same values in each node.
uint32_t planLookup(const uint8_t *mac, uint32_t vlan, void *cookie)
{
    auto *plan = static_cast<PortPlan *>(cookie);
    plan->vlans.push_back(vlan);
    auto it = plan->ports.find(mac[5]);
    // An unknown MAC yields an empty port map rather than an error; the case with node 9 depends
    // on this.
    return it == plan->ports.end() ? 0 : it->second;
}

// The reverse of the builder's conversion: host-order words go back to network-order bytes for
// inet_ntop. For example 0xEF010203 becomes EF 01 02 03 and prints as 239.1.2.3.
std::string wordsText(const uint32_t *words, uint32_t family)
{
    uint8_t bytes[16];
    for (int i = 0; i < 4; i++) {
        uint32_t w = htonl(words[i]);
        std::memcpy(bytes + 4 * i, &w, 4);
    }
    char text[INET6_ADDRSTRLEN];
    // For IPv4 inet_ntop reads the first four bytes only, so words 1 to 3 do not show in the text.
    // AddressWordsAreHostOrder checks separately that they are zero.
    inet_ntop(family == SWITCH_ADDR_IPV4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

// "source,group" with "*" for the any-source entry.
std::string pairText(const SwitchGroupEntry &e)
{
    // All four words must be zero, since an IPv6 source may well have zeros in its first words.
    bool wild = !e.src[0] && !e.src[1] && !e.src[2] && !e.src[3];
    return (wild ? std::string("*") : wordsText(e.src, e.srcType)) + "," + wordsText(e.group, e.groupType);
}

// Makes tables comparable whatever the order of their slots. Two slots with the same pair collapse
// into one key and the later port map wins, so a test that cares about duplicates must check cnt
// as well.
std::map<std::string, uint32_t> entriesOf(const SwitchGroupTable &t)
{
    std::map<std::string, uint32_t> out;
    for (uint32_t i = 0; i < t.cnt; i++)
        out[pairText(t.slots[i].entry)] = t.slots[i].entry.portMap;
    return out;
}

// Runs the builder on a case and returns the table by value. The plan is taken by reference so
// that the caller can read the recorded VLANs afterwards.
SwitchGroupTable build(const std::vector<GroupIn> &groups, PortPlan &plan, uint32_t vlan = 1)
{
    McIfTable in = makeTable(groups);
    SwitchGroupTable out;
    std::memset(&out, 0xA5, sizeof out); // the builder must start from empty
    switchBuildGroupTable(&in, vlan, planLookup, &plan, &out);
    return out;
}

// ------------------------------------------------------- building entries

struct BuildCase {
    const char *name;
    std::vector<GroupIn> groups;
    // Keys are in the form pairText gives. A value of 0 still demands an entry: an excluded source
    // with no other listener needs one without ports, or its traffic would match the any-source
    // entry.
    std::map<std::string, uint32_t> expected;
};

// Per group: the any-source entry carries the ports of every node that
// listens to all sources or excludes some; an (S, G) entry carries the ports
// of the nodes including S plus the any-source ports, minus the ports of the
// nodes excluding S. Node 1 sits behind port bit 1, node 2 behind bit 2,
// node 3 behind bit 3 (0x02, 0x04, 0x08).
const std::vector<BuildCase> kBuildCases = {
    {"single node without sources gives the any-source entry",
     {{"239.1.1.1", {{1, MC_FILTER_NONE, {}}}}},
     {{"*,239.1.1.1", 0x02}}},
    {"include mode gives one entry per source and no any-source entry",
     {{"239.1.1.1", {{1, MC_FILTER_INCLUDE, {"10.0.0.1", "10.0.0.2"}}}}},
     {{"10.0.0.1,239.1.1.1", 0x02}, {"10.0.0.2,239.1.1.1", 0x02}}},
    {"exclude mode keeps the node on any-source and off the excluded source",
     {{"239.1.1.1", {{1, MC_FILTER_EXCLUDE, {"10.0.0.1"}}}}},
     {{"*,239.1.1.1", 0x02}, {"10.0.0.1,239.1.1.1", 0}}},
    {"include then all-sources: the source entry carries both",
     {{"239.1.1.1", {{1, MC_FILTER_INCLUDE, {"10.0.0.1"}}, {2, MC_FILTER_NONE, {}}}}},
     {{"10.0.0.1,239.1.1.1", 0x06}, {"*,239.1.1.1", 0x04}}},
    {"all-sources then include: the source entry carries both",
     {{"239.1.1.1", {{2, MC_FILTER_NONE, {}}, {1, MC_FILTER_INCLUDE, {"10.0.0.1"}}}}},
     {{"10.0.0.1,239.1.1.1", 0x06}, {"*,239.1.1.1", 0x04}}},
    {"exclude then include of the same source",
     {{"239.1.1.1", {{1, MC_FILTER_EXCLUDE, {"10.0.0.1"}}, {2, MC_FILTER_INCLUDE, {"10.0.0.1"}}}}},
     {{"*,239.1.1.1", 0x02}, {"10.0.0.1,239.1.1.1", 0x04}}},
    {"include then exclude of the same source",
     {{"239.1.1.1", {{2, MC_FILTER_INCLUDE, {"10.0.0.1"}}, {1, MC_FILTER_EXCLUDE, {"10.0.0.1"}}}}},
     {{"*,239.1.1.1", 0x02}, {"10.0.0.1,239.1.1.1", 0x04}}},
    {"all-sources then exclude: the excluder leaves only its source entry",
     {{"239.1.1.1", {{2, MC_FILTER_NONE, {}}, {1, MC_FILTER_EXCLUDE, {"10.0.0.1"}}}}},
     {{"*,239.1.1.1", 0x06}, {"10.0.0.1,239.1.1.1", 0x04}}},
    {"two excluders of different sources",
     {{"239.1.1.1", {{1, MC_FILTER_EXCLUDE, {"10.0.0.1"}}, {2, MC_FILTER_EXCLUDE, {"10.0.0.2"}}}}},
     {{"*,239.1.1.1", 0x06}, {"10.0.0.1,239.1.1.1", 0x04}, {"10.0.0.2,239.1.1.1", 0x02}}},
    {"nodes without sources share one any-source entry",
     {{"239.1.1.1", {{1, MC_FILTER_NONE, {}}, {2, MC_FILTER_NONE, {}}, {3, MC_FILTER_NONE, {}}}}},
     {{"*,239.1.1.1", 0x0E}}},
    {"groups are kept apart",
     {{"239.1.1.1", {{1, MC_FILTER_NONE, {}}}}, {"239.1.1.2", {{2, MC_FILTER_INCLUDE, {"10.0.0.1"}}}}},
     {{"*,239.1.1.1", 0x02}, {"10.0.0.1,239.1.1.2", 0x04}}},
    {"IPv6 group and source",
     {{"ff0e::1:3", {{1, MC_FILTER_INCLUDE, {"2001:db8::7"}}, {2, MC_FILTER_NONE, {}}}}},
     {{"2001:db8::7,ff0e::1:3", 0x06}, {"*,ff0e::1:3", 0x04}}},
    {"an all-zero source slot is skipped, the next one is used",
     {{"239.1.1.1", {{1, MC_FILTER_INCLUDE, {"", "10.0.0.2"}}}}},
     {{"10.0.0.2,239.1.1.1", 0x02}}},
    {"no more sources than the area's four slots are read",
     {{"239.1.1.1", {{1, MC_FILTER_INCLUDE, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, 9}}}},
     {{"10.0.0.1,239.1.1.1", 0x02},
      {"10.0.0.2,239.1.1.1", 0x02},
      {"10.0.0.3,239.1.1.1", 0x02},
      {"10.0.0.4,239.1.1.1", 0x02}}},
    {"a MAC the switch does not know gives no ports",
     {{"239.1.1.1", {{9, MC_FILTER_NONE, {}}}}},
     {{"*,239.1.1.1", 0}}},
};

// Runs each case through the builder and compares the entries by content, then checks the fields
// that the map leaves out.
TEST(SwitchGroupEntries, FollowTheNodesOfEachGroup)
{
    for (const BuildCase &c : kBuildCases) {
        PortPlan plan{{{1, 0x02}, {2, 0x04}, {3, 0x08}}, {}};
        // VLAN 5 differs from the default of 1, so a builder that ignored its argument would be
        // noticed.
        SwitchGroupTable out = build(c.groups, plan, 5);
        EXPECT_EQ(entriesOf(out), c.expected) << c.name;
        // The map has already merged equal pairs, so only the raw count can reveal a pair that was
        // written twice.
        EXPECT_EQ(out.cnt, c.expected.size()) << c.name << ": duplicate (source, group) entries";
        for (uint32_t i = 0; i < out.cnt; i++) {
            const SwitchGroupEntry &e = out.slots[i].entry;
            EXPECT_EQ(e.vlan, 5u) << c.name;
            // This holds for any-source entries too: their source is all zeros but still carries
            // the group's address type.
            EXPECT_EQ(e.srcType, e.groupType) << c.name;
            const uint8_t zero[4] = {};
            // The output was filled with 0xA5 beforehand, so a reserved byte the builder did not
            // clear would show up here.
            EXPECT_EQ(std::memcmp(out.slots[i].reserved, zero, 4), 0) << c.name;
        }
        for (uint32_t vlan : plan.vlans)
            EXPECT_EQ(vlan, 5u) << c.name;
    }
}

// Checks the raw words, which the text comparison cannot do in full. The slots are read by index,
// so the test also relies on groups being written in input order.
TEST(SwitchGroupEntries, AddressWordsAreHostOrder)
{
    PortPlan plan{{{1, 0x02}}, {}};
    SwitchGroupTable out = build({{"239.1.2.3", {{1, MC_FILTER_INCLUDE, {"10.20.30.40"}}}},
                                  {"ff02::1:ff00:5", {{1, MC_FILTER_NONE, {}}}}},
                                 plan);
    ASSERT_EQ(out.cnt, 2);
    const SwitchGroupEntry &v4 = out.slots[0].entry;
    EXPECT_EQ(v4.groupType, SWITCH_ADDR_IPV4);
    EXPECT_EQ(v4.group[0], 0xEF010203u);
    EXPECT_EQ(v4.group[1] | v4.group[2] | v4.group[3], 0u);
    // 10, 20, 30 and 40 are 0A, 14, 1E and 28 in hex, with the first octet in the highest byte.
    EXPECT_EQ(v4.src[0], 0x0A141E28u);
    EXPECT_EQ(v4.src[1] | v4.src[2] | v4.src[3], 0u);
    const SwitchGroupEntry &v6 = out.slots[1].entry;
    EXPECT_EQ(v6.groupType, SWITCH_ADDR_IPV6);
    // The second group has no source, yet its source type must be IPv6 like the group's.
    EXPECT_EQ(v6.srcType, SWITCH_ADDR_IPV6);
    EXPECT_EQ(v6.group[0], 0xFF020000u);
    // Written out, ff02::1:ff00:5 is ff02:0:0:0:0:1:ff00:5. Two 16-bit parts make a word, so word
    // 2 is 0000:0001 and word 3 is ff00:0005.
    EXPECT_EQ(v6.group[2], 0x00000001u);
    EXPECT_EQ(v6.group[3], 0xFF000005u);
}

// Eight groups of four included sources fill the switch's 32 entries.
std::vector<GroupIn> fullTable()
{
    std::vector<GroupIn> groups;
    for (int g = 0; g < 8; g++) {
        GroupIn group{"239.0.0." + std::to_string(g + 1), {{1, MC_FILTER_INCLUDE, {}}}};
        for (int s = 0; s < 4; s++)
            group.nodes[0].sources.push_back("10.0." + std::to_string(g) + "." + std::to_string(s + 1));
        groups.push_back(group);
    }
    return groups;
}

// Adds a ninth group to a full table, once for each filter mode, because each mode asks for new
// entries in its own way. The exclude case needs two, an any-source and a source entry, and must
// get neither.
TEST(SwitchGroupEntries, TheThirtyThirdEntryIsRefused)
{
    struct {
        const char *name;
        GroupIn extra;
    } cases[] = {
        {"any-source entry", {"239.9.9.9", {{2, MC_FILTER_NONE, {}}}}},
        {"source entry", {"239.9.9.9", {{2, MC_FILTER_INCLUDE, {"10.9.9.9"}}}}},
        {"excluded source", {"239.9.9.9", {{2, MC_FILTER_EXCLUDE, {"10.9.9.9"}}}}},
    };
    for (auto &c : cases) {
        std::vector<GroupIn> groups = fullTable();
        groups.push_back(c.extra);
        PortPlan plan{{{1, 0x02}, {2, 0x04}}, {}};
        testing::internal::CaptureStderr();
        SwitchGroupTable out = build(groups, plan);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.cnt, 32) << c.name;
        std::map<std::string, uint32_t> entries = entriesOf(out);
        // The first and the last entry of the full table are looked up to show that the refused
        // one displaced nothing at either end.
        EXPECT_EQ(entries.count("10.0.0.1,239.0.0.1"), 1u) << c.name;
        EXPECT_EQ(entries.count("10.0.7.4,239.0.0.8"), 1u) << c.name;
        for (auto &[pair, ports] : entries)
            EXPECT_EQ(pair.find("239.9.9.9"), std::string::npos) << c.name << ": " << pair;
        EXPECT_NE(log.find("Out of the entry limitation of 32"), std::string::npos) << c.name;
    }
}

// Being full must stop new entries only, not port updates. Node 2 asks for one known and one new
// source on the last group: the first merges, the second is dropped.
TEST(SwitchGroupEntries, AFullTableStillMergesIntoExistingEntries)
{
    std::vector<GroupIn> groups = fullTable();
    // A second node on the last group includes a source already listed:
    // nothing new is needed, so its ports are still added.
    groups.back().nodes.push_back({2, MC_FILTER_INCLUDE, {"10.0.7.1", "10.9.9.9"}});
    PortPlan plan{{{1, 0x02}, {2, 0x04}}, {}};
    SwitchGroupTable out = build(groups, plan);
    std::map<std::string, uint32_t> entries = entriesOf(out);
    EXPECT_EQ(out.cnt, 32);
    // Node 1 gives 0x02 and node 2 adds 0x04. If the entry were missing, operator[] would create
    // it with 0 and the comparison would fail.
    EXPECT_EQ(entries["10.0.7.1,239.0.0.8"], 0x06u);
    EXPECT_EQ(entries.count("10.9.9.9,239.0.0.8"), 0u);
}

TEST(SwitchGroupEntries, EveryNodeIsLookedUpOnceInOrder)
{
    PortPlan plan{{{1, 0x02}, {2, 0x04}}, {}};
    std::vector<uint8_t> seen;
    McIfTable in = makeTable({{"239.1.1.1", {{2, MC_FILTER_NONE, {}}, {1, MC_FILTER_INCLUDE, {"10.0.0.1"}}}},
                              {"239.1.1.2", {{1, MC_FILTER_NONE, {}}}}});
    SwitchGroupTable out;
    switchBuildGroupTable(
        &in, 1,
        [](const uint8_t *mac, uint32_t, void *cookie) -> uint32_t {
            // The lambda captures nothing and reaches the vector through the cookie, in the same
            // way planLookup reaches its plan.
            static_cast<std::vector<uint8_t> *>(cookie)->push_back(mac[5]);
            return 0;
        },
        &seen, &out);
    // Node 2 comes first because it is listed first. Node 1 appears twice since it is in both
    // groups: a look-up is made per node entry, not once per MAC.
    EXPECT_EQ(seen, (std::vector<uint8_t>{2, 1, 1}));
}

// -------------------------------------------------- programming the switch

SwitchGroupEntry entry(const char *source, const char *group, uint32_t ports)
{
    // Zeroed first, so a null source is left as the any-source entry and the unused address words
    // compare equal.
    SwitchGroupEntry e{};
    uint8_t buf[16];
    bool v6 = false;
    putAddress(group, buf, &v6);
    // Both types follow the group, so the source passed in must be of the same family.
    e.groupType = e.srcType = v6 ? SWITCH_ADDR_IPV6 : SWITCH_ADDR_IPV4;
    for (int i = 0; i < (v6 ? 4 : 1); i++) {
        uint32_t w;
        // Copied with memcpy because a byte buffer need not be aligned for a 32-bit read.
        std::memcpy(&w, buf + 4 * i, 4);
        e.group[i] = ntohl(w);
    }
    if (source) {
        putAddress(source, buf);
        for (int i = 0; i < (v6 ? 4 : 1); i++) {
            uint32_t w;
            std::memcpy(&w, buf + 4 * i, 4);
            e.src[i] = ntohl(w);
        }
    }
    e.portMap = ports;
    e.vlan = 1;
    return e;
}

// Starts from a zeroed table so that unused slots are equal in any two tables. The memcmp in
// BringsTheSwitchFromKeptToNew depends on that.
SwitchGroupTable tableOf(const std::vector<SwitchGroupEntry> &entries)
{
    SwitchGroupTable t{};
    for (const SwitchGroupEntry &e : entries)
        t.slots[t.cnt++].entry = e;
    return t;
}

// Records every request; the request numbered failAt (from 0) fails.
struct FakeSwitch {
    std::vector<std::pair<uint32_t, std::string>> requests; // code, "pair=ports"
    // The default of -1 matches no request number, so all requests succeed.
    int failAt = -1;
};

int fakeRequest(uint32_t code, const SwitchGroupEntry *e, void *cookie)
{
    auto *sw = static_cast<FakeSwitch *>(cookie);
    sw->requests.emplace_back(code, pairText(*e) + "=" + std::to_string(e->portMap));
    // The request is recorded before this test, so a failing one is counted too. Its number is the
    // list size minus one: the third request makes the size 3 and fails when failAt is 2.
    return static_cast<int>(sw->requests.size()) - 1 == sw->failAt ? 1 : 0;
}

using Requests = std::vector<std::pair<uint32_t, std::string>>;

// A1 and A3 name the same entry with different ports, while B1 is a separate entry of the same
// group because it has a source. Comparisons must therefore use source and group together.
const SwitchGroupEntry A1 = entry(nullptr, "239.1.1.1", 1);
const SwitchGroupEntry A3 = entry(nullptr, "239.1.1.1", 3);
const SwitchGroupEntry B1 = entry("10.0.0.1", "239.1.1.1", 1);
const SwitchGroupEntry C1 = entry(nullptr, "239.1.1.3", 1);
const SwitchGroupEntry D1 = entry(nullptr, "ff0e::5", 1);

// Compares the exact request sequence, since order matters: clearing an old entry after setting
// its replacement could remove the new one, and clearing first frees room before entries are
// added.
TEST(SwitchProgramming, BringsTheSwitchFromKeptToNew)
{
    struct {
        const char *name;
        std::vector<SwitchGroupEntry> kept, next;
        Requests requests;
    } cases[] = {
        {"new entries are set in order",
         {},
         {A1, B1},
         {{624, "*,239.1.1.1=1"}, {624, "10.0.0.1,239.1.1.1=1"}}},
        {"an identical table sends nothing", {A1, B1}, {B1, A1}, {}},
        {"changed ports: clear the old entry before setting the new one",
         {A1, B1},
         {A3, B1},
         {{625, "*,239.1.1.1=1"}, {624, "*,239.1.1.1=3"}}},
        {"an entry gone is cleared", {A1, B1, C1}, {B1}, {{625, "*,239.1.1.1=1"}, {625, "*,239.1.1.3=1"}}},
        {"clears come before sets", {C1}, {D1}, {{625, "*,239.1.1.3=1"}, {624, "*,ff0e::5=1"}}},
        {"an empty table clears everything", {A1, D1}, {}, {{625, "*,239.1.1.1=1"}, {625, "*,ff0e::5=1"}}},
    };
    for (auto &c : cases) {
        SwitchGroupTable kept = tableOf(c.kept);
        SwitchGroupTable next = tableOf(c.next);
        FakeSwitch sw;
        EXPECT_EQ(switchApplyGroupTable(&kept, &next, fakeRequest, &sw), 0) << c.name;
        EXPECT_EQ(sw.requests, c.requests) << c.name;
        // Compares the whole table, slot order included. When {A1, B1} is followed by {B1, A1}
        // nothing is sent, yet the kept table must still take over the new order.
        EXPECT_EQ(std::memcmp(&kept, &next, sizeof kept), 0) << c.name << ": kept table not replaced";
    }
}

// After a failure the kept table may match neither the old nor the new one. In the last case C1 is
// cleared, A1 is set and D1 fails, which leaves B1 and A1.
TEST(SwitchProgramming, AFailedRequestEndsTheUpdateAndKeepsTrackOfTheSwitch)
{
    struct {
        const char *name;
        std::vector<SwitchGroupEntry> kept, next;
        int failAt;
        // One more than failAt, because the failing request counts and none may follow it.
        size_t requestsMade;
        std::map<std::string, uint32_t> keptAfter; // what the switch still holds
    } cases[] = {
        {"changed entry cannot be cleared",
         {A1, B1},
         {A3, B1},
         0,
         1,
         {{"*,239.1.1.1", 1}, {"10.0.0.1,239.1.1.1", 1}}},
        {"gone entry cannot be cleared",
         {A1, B1, C1},
         {B1},
         1,
         2,
         {{"10.0.0.1,239.1.1.1", 1}, {"*,239.1.1.3", 1}}},
        {"new entry cannot be set",
         {B1, C1},
         {B1, A1, D1},
         2,
         3,
         {{"10.0.0.1,239.1.1.1", 1}, {"*,239.1.1.1", 1}}},
    };
    for (auto &c : cases) {
        SwitchGroupTable kept = tableOf(c.kept);
        SwitchGroupTable next = tableOf(c.next);
        FakeSwitch sw;
        sw.failAt = c.failAt;
        EXPECT_EQ(switchApplyGroupTable(&kept, &next, fakeRequest, &sw), -1) << c.name;
        EXPECT_EQ(sw.requests.size(), c.requestsMade) << c.name;
        EXPECT_EQ(entriesOf(kept), c.keptAfter) << c.name;

        // The next update starts from what the switch really holds: nothing
        // stays programmed that the new table does not list.
        SwitchGroupTable empty{};
        // A fresh recorder without a failure. Applying an empty table makes the code clear
        // whatever it believes is programmed, which exposes the kept table through requests.
        FakeSwitch again;
        EXPECT_EQ(switchApplyGroupTable(&kept, &empty, fakeRequest, &again), 0) << c.name;
        std::map<std::string, uint32_t> cleared;
        for (auto &[code, text] : again.requests) {
            EXPECT_EQ(code, 625u) << c.name;
            // Cuts "=ports" off the text so that the key has the form used in keptAfter. The port
            // value itself is not compared here.
            cleared[text.substr(0, text.find('='))] = 1;
        }
        // Equal sizes together with the look-ups below prove both sets are the same, so nothing is
        // forgotten and nothing extra is cleared.
        EXPECT_EQ(cleared.size(), c.keptAfter.size()) << c.name;
        for (auto &[pair, ports] : c.keptAfter)
            EXPECT_EQ(cleared.count(pair), 1u) << c.name << ": " << pair << " left in the switch";
    }
}

// ------------------------------------------------------------------ misc

TEST(SwitchCpuPort, BitmapOfTheLowByte)
{
    // Only the low byte counts: 0x106 is treated as 6 and gives 0x40, while 0x120 is 32. A port of
    // 32 or more has no bit in a 32-bit map and must give 0, as a shift that wide is undefined in
    // C++.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {6, 0x40}, {0, 0x1}, {31, 0x80000000u}, {32, 0}, {255, 0}, {0x106, 0x40}, {0x120, 0},
    };
    for (auto [port, map] : cases)
        EXPECT_EQ(switchCpuPortBitmap(port), map) << port;
}

TEST(SwitchDump, FormatsOnlyAboveLevelTwo)
{
    dbgModule *log = dbgModuleFind("switchWrapper");
    // The dump is controlled through this module's level, so the state must point to the module
    // the test adjusts.
    switchWrapperState.DbgModule = log;
    const SwitchGroupEntry v4 = entry("192.168.1.20", "239.1.2.3", 0x46);
    const SwitchGroupEntry v6 = entry(nullptr, "ff0e::1:3", 0x10);

    log->Level = DBG_LVL_TRACE;
    testing::internal::CaptureStderr();
    switchDumpEntry(&v4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    log->Level = DBG_LVL_DETAIL;
    // The earlier capture has to be collected before this one starts, as googletest allows one
    // stderr capture at a time.
    testing::internal::CaptureStderr();
    switchDumpEntry(&v4);
    switchDumpEntry(&v6);
    std::string out = testing::internal::GetCapturedStderr();
    // The dump writes IPv6 as eight full groups of four digits, unlike the shortened form from
    // inet_ntop that the other tests compare. The port map is padded to eight hex digits.
    for (const char *text : {"group:239.1.2.3", "src:192.168.1.20", "PORTMAP:00000046",
                             "group:ff0e:0000:0000:0000:0000:0000:0001:0003",
                             "src:0000:0000:0000:0000:0000:0000:0000:0000", "PORTMAP:00000010"})
        EXPECT_NE(out.find(text), std::string::npos) << text << " in\n" << out;
    // The module outlives this test, so the level is lowered again to keep detailed output out of
    // later ones.
    log->Level = DBG_LVL_INFO;
}

TEST(SwitchRequests, RefusedWhileTheDeviceIsNotOpen)
{
    // A precondition rather than a result: with an open device the call below would issue a real
    // request, so the test stops here instead.
    ASSERT_LT(switchWrapperState.Fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(switchIoctl(SWITCH_REQ_GROUP_SET, 0, 0), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("IOCTL interface is not opened"), std::string::npos) << log;
}

} // namespace
