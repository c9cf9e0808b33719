// The "mc" printers against golden text: two bridges, one without ports,
// one with an empty port, IPv4 and IPv6 groups, include and exclude sources.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mcManager.h"
#include "mcShow.h"
#include "mcTypes.h"

namespace {

// Indentations: a tab followed by N spaces.
#define T48 "\t                                                "
// Deeper levels of the tree: T49 and T50 carry a node's source mode, source count and single
// sources in the forwarding text, T52 and T53 the counts and sources under a device in the
// encapsulation text.
#define T49 "\t                                                 "
#define T50 "\t                                                  "
#define T52 "\t                                                    "
#define T53 "\t                                                     "
// Fills an IPv4 address up to the IPv6 width: 15 characters plus 27 spaces make 42, the same as 39
// characters plus 3 spaces. With the 6 characters of the index column that gives the 48 of T48, so
// continuation lines start under the list column.
#define PAD27 "                           "

// Writes four bytes in network order and leaves what follows alone, so the rest of a 16-byte
// address or source slot is zero only because the records start zeroed.
void setIpv4(uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
}

McGroup ipv4Group(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    McGroup g{};
    g.protocol = htons(0x0800);
    setIpv4(g.address, a, b, c, d);
    return g;
}

// ff0e::1:3
McGroup ipv6Group()
{
    McGroup g{};
    g.protocol = htons(0x86DD);
    g.address[0] = 0xff;
    g.address[1] = 0x0e;
    g.address[13] = 0x01;
    g.address[15] = 0x03;
    return g;
}

// The middle four bytes are zero, so 0x02 and 0x01 print as 02:00:00:00:00:01.
void setMac(uint8_t *mac, uint8_t first, uint8_t last)
{
    const uint8_t m[6] = {first, 0, 0, 0, 0, last};
    memcpy(mac, m, 6);
}

// The records the printers walk; released by the fixture.
struct Fixture {
    // The maps are given the address of the Node inside these records, so a Fixture has to stay in
    // place from build to release.
    McSnooper guest{};
    McSnooper lan{};
    McInterface eth9{}, lan1{}, vap{};
    // One per port in the order eth9, lan1, vap. The first stays zeroed, which produces the
    // "forwarding table is empty" line of eth9.
    McIfTable tables[3]{};
    McIfTable spares[3]{};
    // Both pointers stay null when build is skipped, and free accepts null, so release needs no
    // case of its own.
    McFloodTable *flood = nullptr;
    McEncapTable *encap = nullptr;
};

void addPort(McSnooper &s, McInterface &iface, const char *name, McIfTable *table, McIfTable *spare)
{
    snprintf(iface.Node.Name, sizeof(iface.Node.Name), "%s", name);
    iface.table = table;
    iface.spare = spare;
    // The map looks records up by name, so the name has to be written before the insert.
    strMapInsert(&s.interfaces, &iface.Node);
}

// Fills the global snooper map as well as the fixture, so each call needs a matching release
// before another case starts.
void build(Fixture &f)
{
    strMapInit(&mcManagerS.SnooperMap, 10);
    snprintf(f.guest.Node.Name, sizeof(f.guest.Node.Name), "br-guest");
    snprintf(f.lan.Node.Name, sizeof(f.lan.Node.Name), "br-lan");
    strMapInit(&f.guest.interfaces, 10);
    strMapInit(&f.lan.interfaces, 10);
    // br-lan goes in first, yet the golden texts start with br-guest: the printed order is not the
    // order of insertion.
    strMapInsert(&mcManagerS.SnooperMap, &f.lan.Node);
    strMapInsert(&mcManagerS.SnooperMap, &f.guest.Node);

    addPort(f.lan, f.eth9, "eth9", &f.tables[0], &f.spares[0]);
    addPort(f.lan, f.lan1, "lan1", &f.tables[1], &f.spares[1]);
    addPort(f.lan, f.vap, "wlan0-vap12", &f.tables[2], &f.spares[2]);

    // lan1: 239.1.2.3 with a plain node and an include-mode node, then an
    // IPv6 group with an exclude-mode node. Sources sit in 16-byte slots.
    McIfTable &t = f.tables[1];
    t.count = 2;
    t.groups[0].group = ipv4Group(239, 1, 2, 3);
    t.groups[0].nodeCount = 2;
    setMac(t.groups[0].nodes[0].mac, 0x02, 0x01);
    // Node 0 keeps zero for mode and source count, so its MAC line stands alone; this one adds the
    // source lines, with include mode shown as "Nonblock Listed Sources".
    McIfNode &inc = t.groups[0].nodes[1];
    setMac(inc.mac, 0x02, 0x02);
    inc.filterMode = MC_FILTER_INCLUDE;
    inc.nsrcs = 2;
    setIpv4(inc.sources, 10, 0, 0, 1);
    setIpv4(inc.sources + 16, 10, 0, 0, 2);
    t.groups[1].group = ipv6Group();
    t.groups[1].nodeCount = 1;
    McIfNode &exc = t.groups[1].nodes[0];
    setMac(exc.mac, 0x02, 0x04);
    exc.filterMode = MC_FILTER_EXCLUDE;
    exc.nsrcs = 1;
    const uint8_t src6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    memcpy(exc.sources, src6, 16);

    // This group prints with index 2 because numbering runs on across the ports of a bridge: lan1
    // used 0 and 1.
    McIfTable &v = f.tables[2];
    v.count = 1;
    v.groups[0].group = ipv4Group(239, 0, 0, 9);
    v.groups[0].nodeCount = 1;
    setMac(v.groups[0].nodes[0].mac, 0x02, 0x05);

    // Zeroed memory leaves the unset counts at 0; release frees it.
    f.flood = static_cast<McFloodTable *>(calloc(1, sizeof(McFloodTable)));
    f.flood->count = 2;
    // The IPv6 entry sits in slot 0 but prints second, with index 1: rows are numbered as they are
    // printed, IPv4 first.
    f.flood->entries[0].group = ipv6Group();
    f.flood->entries[0].ifCount = 1;
    f.flood->entries[0].ifIndex[0] = 1; // lo
    f.flood->entries[1].group = ipv4Group(239, 1, 2, 3);
    f.flood->entries[1].ifCount = 2;
    f.flood->entries[1].ifIndex[0] = 1;
    f.flood->entries[1].ifIndex[1] = 999999; // no such interface
    f.lan.floodTable = f.flood;

    f.encap = static_cast<McEncapTable *>(calloc(1, sizeof(McEncapTable)));
    // Both entries count in "contains 2 entries", though only the IPv4 one gets a row, and that
    // row has index 0.
    f.encap->count = 2;
    f.encap->entries[0].group = ipv6Group(); // not printed
    f.encap->entries[0].deviceCount = 1;
    McEncapEntry &e = f.encap->entries[1];
    e.group = ipv4Group(239, 5, 5, 5);
    e.deviceCount = 2;
    setMac(e.devices[0].mac, 0x0a, 0x01);
    e.devices[0].nonBlockedCount = 2;
    setIpv4(e.devices[0].nonBlocked, 192, 168, 1, 10);
    // Addresses are packed 4 bytes apart here, unlike the 16-byte source slots of a forwarding
    // node.
    setIpv4(e.devices[0].nonBlocked + 4, 192, 168, 1, 11);
    e.devices[0].blockedCount = 1;
    setIpv4(e.devices[0].blocked, 192, 168, 1, 99);
    setMac(e.devices[1].mac, 0x0a, 0x02);
    // The marker must print as a count of 0, not as its own value.
    e.devices[1].blockedCount = MC_ENCAP_BLOCKED_UNUSED;
    f.lan.encapTable = f.encap;
}

// Runs after the cases without bridges too, where the interface maps were never initialised and
// are still zeroed.
void release(Fixture &f)
{
    strMapDestroy(&f.guest.interfaces);
    strMapDestroy(&f.lan.interfaces);
    strMapDestroy(&mcManagerS.SnooperMap);
    free(f.flood);
    free(f.encap);
}

// Matches the printers' output callback; the cookie is the test's string, so text may arrive in
// pieces of any size.
void appendText(void *cookie, const char *text)
{
    static_cast<std::string *>(cookie)->append(text);
}

// Port names are padded to 10 characters but not cut: the 11 of wlan0-vap12 push the rest of the
// line along. The last source of a list is marked with a backquote, earlier ones with a bar.
const char kIfFwdGolden[] =
    "\n\n------------------------Interface Forwarding Table[br-guest]-------------------------\n"
    "Table br-guest   forwarding table is empty\n"
    "\n\n------------------------Interface Forwarding Table[br-lan]-------------------------\n"
    "Interface eth9       forwarding table is empty\n"
    "Interface lan1      s forwarding table contains 2 entries\n"
    "\tIndex IGMP-Group                                Listen-Node-MAC-List\n"
    "\t0     239.001.002.003" PAD27 "Node 1 of 2:02:00:00:00:00:01\n" T48
    "Node 2 of 2:02:00:00:00:00:02\n" T49 "--Source Mode:Nonblock Listed Sources\n" T49
    "--Num of Sources:2\n" T50 "|--Source 1 of 2:010.000.000.001\n" T50 "`--Source 2 of 2:010.000.000.002\n"
    "\n\tIndex MLD-Group                                 Listen-Node-MAC-List\n"
    "\t1     ff0e:0000:0000:0000:0000:0000:0001:0003   Node 1 of 1:02:00:00:00:00:04\n" T49
    "--Source Mode:Block Listed Sources\n" T49 "--Num of Sources:1\n" T50
    "`--Source 1 of 1:2001:0db8:0000:0000:0000:0000:0000:0001\n"
    "\n"
    "Interface wlan0-vap12s forwarding table contains 1 entries\n"
    "\tIndex IGMP-Group                                Listen-Node-MAC-List\n"
    "\t2     239.000.000.009" PAD27 "Node 1 of 1:02:00:00:00:00:05\n"
    "\n\tIndex MLD-Group                                 Listen-Node-MAC-List\n"
    "\n"
    "\n";

const char kFloodGolden[] =
    "\n\n---------------------------Multicast Flood Table[br-guest]--------------------\n"
    "Flood table is empty!\n\n"
    "\n\n---------------------------Multicast Flood Table[br-lan]--------------------\n"
    "Flood table contains 2 entries\n"
    "\tIndex IGMP-Group                                Flood-Interface-List\n"
    "\t0     239.001.002.003" PAD27 "lo\n" T48 "ifindex 999999 (gone)\n"
    "\n\tIndex MLD-Group                                 Flood-Interface-List\n"
    "\t1     ff0e:0000:0000:0000:0000:0000:0001:0003   lo\n"
    "\n\n";

const char kEncapGolden[] =
    "\n\n---------------------------Multicast Encapsulation Table[br-guest]--------------------\n"
    "Encap table is empty!\n\n"
    "\n\n---------------------------Multicast Encapsulation Table[br-lan]--------------------\n"
    "Encap table contains 2 entries\n"
    "\tIndex IGMP-Group                                ZNQ-DEV-LIST\n"
    "\t0     239.005.005.005" PAD27 "--Num of ZNQ device:2\n" T48
    "--ZNQ device MAC 1 of 2:0a:00:00:00:00:01\n" T52 "--Num of Non blocked sources:2\n" T53
    "|--Non blocked sources 1 of 2:192.168.001.010\n" T53
    "`--Non blocked sources 2 of 2:192.168.001.011\n" T52 "--Num of blocked sources:1\n" T53
    "`--Blocked sources 1 of 1:192.168.001.099\n" T48 "--ZNQ device MAC 2 of 2:0a:00:00:00:00:02\n" T52
    "--Num of Non blocked sources:0\n" T52 "--Num of blocked sources:0\n"
    "\n\n";

struct PrinterCase {
    const char *name;
    void (*printer)(const McShowOut *);
    // When false the snooper map is empty and the printer must write nothing, not even a heading.
    bool withBridges;
    const char *golden;
};

// Short, stable test names in the test list instead of the record's raw bytes.
void PrintTo(const PrinterCase &c, std::ostream *os)
{
    *os << c.name;
}

class Printers : public ::testing::TestWithParam<PrinterCase> {};

TEST_P(Printers, PrintExactly)
{
    const PrinterCase &c = GetParam();
    Fixture f;
    if (c.withBridges)
        build(f);
    else
        strMapInit(&mcManagerS.SnooperMap, 10);
    std::string text;
    // Holds a pointer to text, which therefore has to outlive the printer call.
    McShowOut out{appendText, &text};
    c.printer(&out);
    // The output is already copied into text, so the global map can be emptied before the
    // comparison.
    release(f);
    EXPECT_EQ(text, c.golden);
}

INSTANTIATE_TEST_SUITE_P(Golden, Printers,
                         ::testing::Values(PrinterCase{"iffwd", mcShowIfFwd, true, kIfFwdGolden},
                                           PrinterCase{"flood", mcShowFlood, true, kFloodGolden},
                                           PrinterCase{"encap", mcShowEncap, true, kEncapGolden},
                                           PrinterCase{"iffwd_no_bridge", mcShowIfFwd, false, ""},
                                           PrinterCase{"flood_no_bridge", mcShowFlood, false, ""},
                                           PrinterCase{"encap_no_bridge", mcShowEncap, false, ""}),
                         [](const ::testing::TestParamInfo<PrinterCase> &info) {
                             // Googletest requires these names to be unique within the suite.
                             return std::string(info.param.name);
                         });

} // namespace
