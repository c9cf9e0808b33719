// The status document. Addresses are written as inet_ntop writes them, MACs
// as six colon-separated lower-case pairs, so scripts can compare them with
// what ip and bridge print.
#include "mcStatus.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include "counters.h"
#include "interface.h"
#include "mcManager.h"
#include "mcTypes.h"
#include "netd.h"
#include "switchWrapper.h"

namespace {

constexpr const char *kRefusalKeys[MC_REFUSAL_KINDS] = {"flood_group", "flood_port", "port_group",
                                                        "port_node"};
static_assert(VORLIND_REFUSAL_KINDS == MC_REFUSAL_KINDS);

uint32_t capped(uint32_t n, uint32_t max)
{
    return n < max ? n : max;
}

void putAddress(statusText *t, bool ipv4, const uint8_t *a)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(ipv4 ? AF_INET : AF_INET6, a, text, sizeof text);
    statusTextString(t, text);
}

void putGroup(statusText *t, const McGroup &g)
{
    putAddress(t, g.protocol == MC_PROTOCOL_IPV4, g.address);
}

void putMac(statusText *t, const uint8_t *m)
{
    statusTextAppend(t, "\"%02x:%02x:%02x:%02x:%02x:%02x\"", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// A port by its index: the name when the link is known, else null.
void putPortName(statusText *t, uint32_t ifindex)
{
    char name[IF_NAMESIZE] = {};
    if (netdIfIndexToName(ifindex, name) == 0)
        statusTextString(t, name);
    else
        statusTextAppend(t, "null");
}

const char *filterName(uint8_t mode)
{
    switch (mode) {
    case MC_FILTER_INCLUDE:
        return "include";
    case MC_FILTER_EXCLUDE:
        return "exclude";
    default:
        return "none";
    }
}

// Sources of an MDB entry or a node: one 16-byte slot each, at most four kept.
void putSources(statusText *t, bool ipv4, const uint8_t *area, uint32_t nsrcs)
{
    statusTextAppend(t, "[");
    uint32_t shown = capped(nsrcs, MC_SOURCE_SLOT_MAX);
    for (uint32_t j = 0; j < shown; ++j) {
        statusTextAppend(t, j ? "," : "");
        putAddress(t, ipv4, area + j * MC_SOURCE_SLOT_SIZE);
    }
    statusTextAppend(t, "]");
}

void putMdb(statusText *t, const McSnooper &s)
{
    statusTextAppend(t, "\"mdb\":[");
    for (uint32_t i = 0; i < s.mdbCount; ++i) {
        const McMdbEntry &e = s.mdb[i];
        bool ipv4 = e.group.protocol == MC_PROTOCOL_IPV4;
        statusTextAppend(t, "%s{\"group\":", i ? "," : "");
        putGroup(t, e.group);
        statusTextAppend(t, ",\"port\":");
        putPortName(t, e.ifindex);
        statusTextAppend(t, ",\"ifindex\":%u,\"node\":", e.ifindex);
        putMac(t, e.mac);
        statusTextAppend(t, ",\"filter\":\"%s\",\"sources\":", filterName(e.filterMode));
        putSources(t, ipv4, e.sources, e.nsrcs);
        statusTextAppend(t, "}");
    }
    statusTextAppend(t, "]");
}

void putFlood(statusText *t, const McSnooper &s)
{
    statusTextAppend(t, "\"flood\":[");
    const McFloodTable *table = s.floodTable;
    uint32_t n = table ? capped(table->count, MC_FLOOD_ENTRY_MAX) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const McFloodEntry &e = table->entries[i];
        statusTextAppend(t, "%s{\"group\":", i ? "," : "");
        putGroup(t, e.group);
        statusTextAppend(t, ",\"ports\":[");
        uint32_t ports = capped(e.ifCount, MC_FLOOD_IF_MAX);
        for (uint32_t p = 0; p < ports; ++p) {
            statusTextAppend(t, p ? "," : "");
            putPortName(t, e.ifIndex[p]);
        }
        statusTextAppend(t, "]}");
    }
    statusTextAppend(t, "]");
}

const char *hardwareName(uint32_t type)
{
    switch (type) {
    case INTERFACE_TYPE_ESWITCH:
        return "switch";
    case INTERFACE_TYPE_WLAN2G:
        return "radio 2.4 GHz";
    case INTERFACE_TYPE_WLAN5G:
        return "radio 5 GHz";
    default:
        return "none";
    }
}

// A port's table as last handed to its hardware: for a radio port that is
// the table the radio's driver was sent.
void putPortTable(statusText *t, const McIfTable &table)
{
    statusTextAppend(t, "\"groups\":[");
    uint32_t n = capped(table.count, MC_IF_GROUP_MAX);
    for (uint32_t g = 0; g < n; ++g) {
        const McIfGroup &group = table.groups[g];
        bool ipv4 = group.group.protocol == MC_PROTOCOL_IPV4;
        statusTextAppend(t, "%s{\"group\":", g ? "," : "");
        putGroup(t, group.group);
        statusTextAppend(t, ",\"nodes\":[");
        uint32_t nodes = capped(group.nodeCount, MC_IF_NODE_MAX);
        for (uint32_t k = 0; k < nodes; ++k) {
            const McIfNode &node = group.nodes[k];
            statusTextAppend(t, "%s{\"mac\":", k ? "," : "");
            putMac(t, node.mac);
            statusTextAppend(t, ",\"filter\":\"%s\",\"sources\":", filterName(node.filterMode));
            putSources(t, ipv4, node.sources, node.nsrcs);
            statusTextAppend(t, "}");
        }
        statusTextAppend(t, "]}");
    }
    statusTextAppend(t, "]");
}

void putPorts(statusText *t, McSnooper &s)
{
    statusTextAppend(t, "\"ports\":[");
    bool first = true;
    for (strMapNode *node = strMapFirst(&s.interfaces); node; node = strMapNext(&s.interfaces, node)) {
        const McInterface &iface = *reinterpret_cast<McInterface *>(node);
        statusTextAppend(t, "%s{\"name\":", first ? "" : ",");
        first = false;
        statusTextString(t, iface.Node.Name);
        statusTextAppend(t, ",\"ifindex\":%u,\"hardware\":\"%s\",", iface.ifindex, hardwareName(iface.type));
        putPortTable(t, *iface.table);
        statusTextAppend(t, "}");
    }
    statusTextAppend(t, "]");
}

// Group entries believed programmed in the switch, with their port maps.
void putSwitch(statusText *t)
{
    const SwitchGroupTable &kept = switchWrapperState.keptTable;
    statusTextAppend(t, "\"switch\":{\"open\":%s,\"entries\":[",
                     switchWrapperState.Fd >= 0 ? "true" : "false");
    uint32_t n = capped(kept.cnt, SWITCH_GROUP_ENTRY_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SwitchGroupEntry &e = kept.slots[i].entry;
        bool ipv4 = e.groupType == SWITCH_ADDR_IPV4;
        uint8_t group[16], source[16];
        for (int w = 0; w < 4; ++w) {
            uint32_t g = htonl(e.group[w]), s = htonl(e.src[w]);
            memcpy(group + 4 * w, &g, 4);
            memcpy(source + 4 * w, &s, 4);
        }
        static const uint8_t anySource[16] = {};
        statusTextAppend(t, "%s{\"group\":", i ? "," : "");
        putAddress(t, ipv4, group);
        statusTextAppend(t, ",\"source\":");
        if (memcmp(source, anySource, sizeof source) == 0)
            statusTextAppend(t, "null");
        else
            putAddress(t, ipv4, source);
        statusTextAppend(t, ",\"portmap\":\"0x%02x\",\"vlan\":%u}", e.portMap, e.vlan);
    }
    statusTextAppend(t, "]}");
}

void putCounters(statusText *t)
{
    const vorlindCounters &c = vorlindCountersS;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    statusTextAppend(t,
                     "\"counters\":{\"events\":%llu,\"passes\":%llu,\"mdb_queries\":%llu,"
                     "\"overflow_answers\":%llu,\"refused\":{",
                     u(c.Events), u(c.Passes), u(c.MdbQueries), u(c.MdbOverflows));
    for (uint32_t k = 0; k < MC_REFUSAL_KINDS; ++k)
        statusTextAppend(t, "%s\"%s\":%llu", k ? "," : "", kRefusalKeys[k], u(c.Refused[k]));
    statusTextAppend(t,
                     "},\"switch_requests\":%llu,\"switch_failed\":%llu,\"radio_requests\":%llu,"
                     "\"radio_failed\":%llu,\"ovs_vsctl_runs\":%llu,\"ovs_vsctl_timeouts\":%llu}",
                     u(c.SwitchSent), u(c.SwitchFailed), u(c.RadioSent), u(c.RadioFailed), u(c.OvsRuns),
                     u(c.OvsTimeouts));
}

} // namespace

extern "C" void mcStatusBuild(statusText *Text)
{
    statusTextAppend(Text, "{\"pid\":%d,\"bridges\":[", static_cast<int>(getpid()));
    bool first = true;
    forEachSnooper([&](McSnooper &s) {
        statusTextAppend(Text, "%s{\"name\":", first ? "" : ",");
        first = false;
        statusTextString(Text, s.Node.Name);
        statusTextAppend(Text, ",");
        putMdb(Text, s);
        statusTextAppend(Text, ",");
        putFlood(Text, s);
        statusTextAppend(Text, ",");
        putPorts(Text, s);
        statusTextAppend(Text, "}");
    });
    statusTextAppend(Text, "],");
    putSwitch(Text);
    statusTextAppend(Text, ",");
    putCounters(Text);
    statusTextAppend(Text, "}");
}
