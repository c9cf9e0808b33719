// The "mc" shell menu: text forms of the multicast manager's tables.
#include "mcShow.h"

#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>

#include "bytes.h"
#include "mcManager.h"
#include "mcTypes.h"

namespace {

// ---- texts -----------------------------------------------------------------
constexpr char kIpv4Fmt[] = "%03d.%03d.%03d.%03d";
// Each 16-bit group is printed as four digits with no zero compression, so an IPv6 address takes 8
// * 4 + 7 = 39 characters and fits the 42-column group field of kGroupStart.
constexpr char kIpv6Fmt[] = "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x";
// A 6-column index and a 42-column group fill 48 columns after the tab. kIndent48 repeats that
// width, so later rows of the same group line up under the first. There is no newline here: the
// caller must finish the line.
constexpr char kGroupStart[] = "\t%-6d%-42s";
constexpr char kNewline[] = "\n";
constexpr char kIndent48[] = "\t                                                ";
constexpr char kIndent49[] = "\t                                                 ";
constexpr char kIndent50[] = "\t                                                  ";
constexpr char kIndent52[] = "\t                                                    ";
constexpr char kIndent53[] = "\t                                                     ";
// The list printers put this mark before every row except the last one printed, which gets
// kLastBar to close the branch.
constexpr char kBar[] = "|";
constexpr char kLastBar[] = "`";

constexpr char kIfFwdHeader[] =
    "\n\n------------------------Interface Forwarding Table[%s]-------------------------\n";
constexpr char kIfFwdNoPorts[] = "Table %-10s forwarding table is empty\n";
constexpr char kIfFwdPortEmpty[] = "Interface %-10s forwarding table is empty\n";
constexpr char kIfFwdPortCount[] = "Interface %-10ss forwarding table contains %d entries\n";
constexpr char kIfFwdIgmpHead[] = "\tIndex IGMP-Group                                Listen-Node-MAC-List\n";
constexpr char kIfFwdMldHead[] = "\n\tIndex MLD-Group                                 Listen-Node-MAC-List\n";
constexpr char kNodeLine[] = "Node %d of %d:%02x:%02x:%02x:%02x:%02x:%02x\n";
constexpr char kSourceMode[] = "--Source Mode:%s\n";
constexpr char kModeInclude[] = "Nonblock Listed Sources";
constexpr char kModeExclude[] = "Block Listed Sources";
constexpr char kSourceCount[] = "--Num of Sources:%d\n";
constexpr char kSourceLine[] = "%s--Source %d of %d:%s\n";

constexpr char kFloodHeader[] =
    "\n\n---------------------------Multicast Flood Table[%s]--------------------\n";
constexpr char kFloodEmpty[] = "Flood table is empty!\n\n";
constexpr char kFloodCount[] = "Flood table contains %d entries\n";
constexpr char kFloodIgmpHead[] = "\tIndex IGMP-Group                                Flood-Interface-List\n";
constexpr char kFloodMldHead[] = "\n\tIndex MLD-Group                                 Flood-Interface-List\n";
constexpr char kFloodPort[] = "%s\n";
// A port index that no longer names an interface is shown by its number.
constexpr char kFloodPortGone[] = "ifindex %u (gone)\n";
constexpr char kTableEnd[] = "\n\n";

constexpr char kEncapHeader[] =
    "\n\n---------------------------Multicast Encapsulation Table[%s]--------------------\n";
constexpr char kEncapEmpty[] = "Encap table is empty!\n\n";
constexpr char kEncapCount[] = "Encap table contains %d entries\n";
constexpr char kEncapIgmpHead[] = "\tIndex IGMP-Group                                ZNQ-DEV-LIST\n";
constexpr char kEncapDevCount[] = "--Num of ZNQ device:%d\n";
constexpr char kEncapDevMac[] = "--ZNQ device MAC %d of %d:%02x:%02x:%02x:%02x:%02x:%02x\n";
constexpr char kEncapNonBlockedCount[] = "--Num of Non blocked sources:%d\n";
constexpr char kEncapNonBlocked[] = "%s--Non blocked sources %d of %d:%s\n";
constexpr char kEncapBlockedNone[] = "--Num of blocked sources:0\n";
constexpr char kEncapBlockedCount[] = "--Num of blocked sources:%d\n";
constexpr char kEncapBlocked[] = "%s--Blocked sources %d of %d:%s\n";

// Most blocked addresses an encapsulation device lists.
constexpr uint32_t kEncapBlockedListMax = 8;
// Stride of the packed address lists in an encapsulation device. Interface nodes use
// MC_SOURCE_SLOT_SIZE instead, even for IPv4, so the two must not be exchanged.
constexpr uint32_t kIpv4Len = 4;

// ---- output ----------------------------------------------------------------
void outf(const McShowOut *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void outf(const McShowOut *out, const char *format, ...)
{
    // vsnprintf cuts longer text to 511 characters and still terminates it, so one call can never
    // overrun the buffer. A new format that may grow longer has to be split over several calls.
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // The text lives on this stack frame, so a write callback that needs it after returning has to
    // copy it.
    out->write(out->cookie, text);
}

// Returned by value, so several texts can be alive in one expression without sharing a static
// buffer. The longest, an IPv6 address, needs 39 characters and the terminator.
struct AddrText {
    char text[48];
};

AddrText ipv4Text(const uint8_t *a)
{
    AddrText t;
    snprintf(t.text, sizeof(t.text), kIpv4Fmt, a[0], a[1], a[2], a[3]);
    return t;
}

AddrText ipv6Text(const uint8_t *a)
{
    AddrText t;
    // Group i comes from bytes 2 * i and 2 * i + 1 in network order: ff 02 at the start gives
    // "ff02", and w(7) reads bytes 14 and 15.
    auto w = [a](int i) { return get_be16(a + 2 * i); };
    snprintf(t.text, sizeof(t.text), kIpv6Fmt, w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7));
    return t;
}

AddrText groupText(const McGroup &g)
{
    // Any protocol other than IPv4 falls through to the IPv6 form. The callers filter by protocol
    // first, so an unknown value does not get here.
    return g.protocol == MC_PROTOCOL_IPV4 ? ipv4Text(g.address) : ipv6Text(g.address);
}

// Bounds a loop by its array when a record's count is larger. Counts are mostly printed as stored,
// while the loops run to the capped value.
uint32_t capped(uint32_t n, uint32_t max)
{
    return n < max ? n : max;
}

// ---- iffwd -----------------------------------------------------------------
void printNodeSources(const McShowOut *out, const McIfNode &node, bool ipv4)
{
    outf(out, "%s", kIndent49);
    // The caller skips MC_FILTER_NONE, so whatever is not INCLUDE here is shown as a block list.
    outf(out, kSourceMode, node.filterMode == MC_FILTER_INCLUDE ? kModeInclude : kModeExclude);
    outf(out, "%s", kIndent49);
    outf(out, kSourceCount, node.nsrcs);
    // One 16-byte slot per source, whatever the family (see mcTypes.h).
    uint32_t shown = capped(node.nsrcs, MC_SOURCE_SLOT_MAX);
    // With nsrcs 6 the count line says 6, but the area has four slots, so the rows run from "1 of
    // 6" to "4 of 6". Testing against shown puts the closing mark on the fourth row. With nsrcs 0
    // no row is printed.
    for (uint32_t j = 0; j < shown; ++j) {
        const uint8_t *slot = node.sources + j * MC_SOURCE_SLOT_SIZE;
        AddrText src = ipv4 ? ipv4Text(slot) : ipv6Text(slot);
        outf(out, "%s", kIndent50);
        outf(out, kSourceLine, j + 1 == shown ? kLastBar : kBar, static_cast<int>(j + 1), node.nsrcs,
             src.text);
    }
}

// Prints the groups of one family. The caller runs it once per family over the same table and
// passes the same index, so numbering carries on from the IPv4 rows to the IPv6 rows.
void printIfGroups(const McShowOut *out, const McIfTable &table, uint32_t protocol, int *index)
{
    uint32_t n = capped(table.count, MC_IF_GROUP_MAX);
    for (uint32_t g = 0; g < n; ++g) {
        const McIfGroup &group = table.groups[g];
        // Skipped groups do not advance the index, which keeps the printed numbers consecutive.
        if (group.group.protocol != protocol)
            continue;
        outf(out, kGroupStart, (*index)++, groupText(group.group).text);
        uint32_t nodes = capped(group.nodeCount, MC_IF_NODE_MAX);
        // The first node normally ends the line that kGroupStart opened; without nodes it has to
        // be ended here.
        if (nodes == 0)
            outf(out, kNewline);
        for (uint32_t k = 0; k < nodes; ++k) {
            const McIfNode &node = group.nodes[k];
            if (k > 0)
                outf(out, "%s", kIndent48);
            outf(out, kNodeLine, static_cast<int>(k + 1), static_cast<int>(nodes), node.mac[0], node.mac[1],
                 node.mac[2], node.mac[3], node.mac[4], node.mac[5]);
            // A listener without a filter mode gets its MAC row only, with no mode or source rows.
            if (node.filterMode != MC_FILTER_NONE)
                printNodeSources(out, node, protocol == MC_PROTOCOL_IPV4);
        }
    }
}

// ---- flood -----------------------------------------------------------------
void printFloodEntries(const McShowOut *out, const McFloodTable &table, uint32_t protocol, int *index)
{
    uint32_t n = capped(table.count, MC_FLOOD_ENTRY_MAX);
    for (uint32_t e = 0; e < n; ++e) {
        const McFloodEntry &entry = table.entries[e];
        if (entry.group.protocol != protocol)
            continue;
        outf(out, kGroupStart, (*index)++, groupText(entry.group).text);
        uint32_t ports = capped(entry.ifCount, MC_FLOOD_IF_MAX);
        if (ports == 0)
            outf(out, kNewline);
        for (uint32_t p = 0; p < ports; ++p) {
            if (p > 0)
                outf(out, "%s", kIndent48);
            // The table stores only the index, so the name is looked up at print time and a
            // renamed port appears under its current name.
            uint32_t ifindex = entry.ifIndex[p];
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(ifindex, name))
                outf(out, kFloodPort, name);
            else
                outf(out, kFloodPortGone, ifindex);
        }
    }
}

// ---- encap -----------------------------------------------------------------
void printAddressList(const McShowOut *out, const char *format, const uint8_t *area, uint32_t count,
                      uint32_t shown)
{
    // count is the stored number shown after "of", shown is how many addresses may be read from
    // area. Both are needed because a count can exceed the list.
    for (uint32_t j = 0; j < shown; ++j) {
        outf(out, "%s", kIndent53);
        outf(out, format, j + 1 == shown ? kLastBar : kBar, static_cast<int>(j + 1), static_cast<int>(count),
             ipv4Text(area + j * kIpv4Len).text);
    }
}

// Addresses are printed as IPv4 with a 4-byte stride, so only entries of IPv4 groups may be passed
// in.
void printEncapEntry(const McShowOut *out, const McEncapEntry &entry, int *index)
{
    outf(out, kGroupStart, (*index)++, groupText(entry.group).text);
    outf(out, kEncapDevCount, static_cast<int>(entry.deviceCount));
    // The row above and the "of" numbers use the stored count; only the loop is limited to the 16
    // device records.
    uint32_t devices = capped(entry.deviceCount, MC_ENCAP_DEVICE_MAX);
    for (uint32_t d = 0; d < devices; ++d) {
        const McEncapDevice &dev = entry.devices[d];
        outf(out, "%s", kIndent48);
        outf(out, kEncapDevMac, static_cast<int>(d + 1), static_cast<int>(entry.deviceCount), dev.mac[0],
             dev.mac[1], dev.mac[2], dev.mac[3], dev.mac[4], dev.mac[5]);
        // Copied by value because the field sits at byte 6 of a packed record, where a uint32_t
        // reference or pointer would be misaligned.
        uint32_t nonBlocked = dev.nonBlockedCount;
        outf(out, "%s", kIndent52);
        outf(out, kEncapNonBlockedCount, static_cast<int>(nonBlocked));
        // The 64-byte area holds 16 IPv4 addresses, so a count of 20 lists 16 rows, the last one
        // reading "16 of 20".
        printAddressList(out, kEncapNonBlocked, dev.nonBlocked, nonBlocked,
                         capped(nonBlocked, sizeof(dev.nonBlocked) / kIpv4Len));
        uint32_t blocked = dev.blockedCount;
        outf(out, "%s", kIndent52);
        // 255 marks a list that is not in use, so it is reported as 0 blocked sources, like a real
        // zero.
        if (blocked == 0 || blocked == MC_ENCAP_BLOCKED_UNUSED) {
            outf(out, kEncapBlockedNone);
        } else {
            outf(out, kEncapBlockedCount, static_cast<int>(blocked));
            // Eight addresses take 32 of the 64 bytes, so the count can be passed as shown without
            // capping. A count of 9 or more prints its number but no rows.
            if (blocked <= kEncapBlockedListMax)
                printAddressList(out, kEncapBlocked, dev.blocked, blocked, blocked);
        }
    }
}

// ---- shell -----------------------------------------------------------------
void writeToClient(void *cookie, const char *text)
{
    // The text goes through "%s" because it is already formatted; a percent sign in an interface
    // name must not be taken as a conversion.
    cmdf(static_cast<cmdContext *>(cookie), "%s", text);
}

void cmdEncap(cmdContext *ctx, const char *)
{
    // The cookie carries the client's context to writeToClient. The record can live on the stack
    // because the printer finishes before this handler returns.
    McShowOut out{writeToClient, ctx};
    mcShowEncap(&out);
}

void cmdFlood(cmdContext *ctx, const char *)
{
    McShowOut out{writeToClient, ctx};
    mcShowFlood(&out);
}

void cmdIfFwd(cmdContext *ctx, const char *)
{
    McShowOut out{writeToClient, ctx};
    mcShowIfFwd(&out);
}

constexpr const char *kMenuHelp[] = {"mc (mcManager) -- Multicast manager service", nullptr};
constexpr const char *kEncapHelp[] = {"encap -- print encapsulation table", nullptr};
constexpr const char *kFloodHelp[] = {"flood -- print flood table", nullptr};
constexpr const char *kIfFwdHelp[] = {"iffwd-- print interface forwarding table", nullptr};

// The all-null row ends the table and has to stay last. The third column is null for plain
// commands; the "mc" item below uses it to point at this table.
const cmdMenuItem kMenuRows[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"encap", cmdEncap, nullptr, kEncapHelp},
    {"flood", cmdFlood, nullptr, kFloodHelp},       {"iffwd", cmdIfFwd, nullptr, kIfFwdHelp},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

// A const object at namespace scope would have internal linkage in C++; the extern declaration in
// mcShow.h makes it visible to other files, so that include is needed.
const cmdMenuItem mcManagerMenuItem = {"mc", cmdMenu, kMenuRows, kMenuHelp};

void mcShowIfFwd(const McShowOut *out)
{
    // Captured by reference and never reset, so numbering runs on across families, ports and
    // bridges: if the first port lists three groups as 0 to 2, the next one starts at 3.
    int index = 0;
    forEachSnooper([&](McSnooper &snooper) {
        outf(out, kIfFwdHeader, snooper.Node.Name);
        strMap *ports = &snooper.interfaces;
        strMapNode *node = strMapFirst(ports);
        if (!node) {
            outf(out, kIfFwdNoPorts, snooper.Node.Name);
            // Leaves the lambda only, so the walk goes on with the next bridge.
            return;
        }
        for (; node; node = strMapNext(ports, node)) {
            const McInterface &iface = *reinterpret_cast<McInterface *>(node);
            // Shows the table last handed to the port's updater, not the spare one being built. It
            // is never null, so only its count is checked.
            const McIfTable &table = *iface.table;
            if (table.count == 0) {
                outf(out, kIfFwdPortEmpty, iface.Node.Name);
                continue;
            }
            outf(out, kIfFwdPortCount, iface.Node.Name, static_cast<int>(table.count));
            outf(out, kIfFwdIgmpHead);
            printIfGroups(out, table, MC_PROTOCOL_IPV4, &index);
            outf(out, kIfFwdMldHead);
            printIfGroups(out, table, MC_PROTOCOL_IPV6, &index);
            outf(out, kNewline);
        }
        outf(out, kNewline);
    });
}

void mcShowFlood(const McShowOut *out)
{
    int index = 0;
    forEachSnooper([&](McSnooper &snooper) {
        outf(out, kFloodHeader, snooper.Node.Name);
        // This is the copy of what was last sent to the snooper; null and a zero count are both
        // shown as empty.
        const McFloodTable *table = snooper.floodTable;
        if (!table || table->count == 0) {
            outf(out, kFloodEmpty);
            return;
        }
        outf(out, kFloodCount, static_cast<int>(table->count));
        outf(out, kFloodIgmpHead);
        printFloodEntries(out, *table, MC_PROTOCOL_IPV4, &index);
        outf(out, kFloodMldHead);
        printFloodEntries(out, *table, MC_PROTOCOL_IPV6, &index);
        outf(out, kTableEnd);
    });
}

void mcShowEncap(const McShowOut *out)
{
    int index = 0;
    forEachSnooper([&](McSnooper &snooper) {
        outf(out, kEncapHeader, snooper.Node.Name);
        const McEncapTable *table = snooper.encapTable;
        if (!table || table->count == 0) {
            outf(out, kEncapEmpty);
            return;
        }
        // Counts all entries, while the loop below lists the IPv4 ones, so the number can be
        // higher than the rows that follow.
        outf(out, kEncapCount, static_cast<int>(table->count));
        outf(out, kEncapIgmpHead);
        uint32_t n = capped(table->count, MC_ENCAP_ENTRY_MAX);
        for (uint32_t e = 0; e < n; ++e)
            if (table->entries[e].group.protocol == MC_PROTOCOL_IPV4)
                printEncapEntry(out, table->entries[e], &index);
        outf(out, kTableEnd);
    });
}

} // extern "C"
