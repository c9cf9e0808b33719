// Multicast table records shared by the multicast manager, the snooper
// channel, the hardware updaters and the display commands.
//
// The tables are byte-exact: MDB entries arrive from the bridge snooper in
// this form, the flood table goes back to it in this form, and the interface
// forwarding table is the block handed to the WLAN driver and read by the
// switch programming. Integers are in host byte order (the snooper and the
// drivers run on the same processor); addresses are in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "strMap.h"

extern "C" {

// Table limits.
constexpr uint32_t MC_FLOOD_ENTRY_MAX = 16;  // groups per flood table
constexpr uint32_t MC_FLOOD_IF_MAX = 16;     // bridge ports per flood entry
constexpr uint32_t MC_IF_GROUP_MAX = 16;     // groups per interface forwarding table
constexpr uint32_t MC_IF_NODE_MAX = 8;       // listener nodes per group of one port
constexpr uint32_t MC_ENCAP_ENTRY_MAX = 16;  // groups per encapsulation table
constexpr uint32_t MC_ENCAP_DEVICE_MAX = 16; // devices per encapsulation entry

// Group protocol values: the EtherType in network byte order, zero-extended.
// Written out for a little-endian host as well as for a big-endian one.
constexpr uint32_t mcEtherTypeToProtocol(uint16_t etherType)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>((etherType >> 8) | (etherType << 8));
#else
    return etherType;
#endif
}
constexpr uint32_t MC_PROTOCOL_IPV4 = mcEtherTypeToProtocol(0x0800);
constexpr uint32_t MC_PROTOCOL_IPV6 = mcEtherTypeToProtocol(0x86DD);

// Source filter modes of a listener.
enum : uint8_t {
    MC_FILTER_NONE = 0,
    MC_FILTER_INCLUDE = 1, // sources are the ones the listener wants
    MC_FILTER_EXCLUDE = 2, // sources are the ones it refuses
};

// Source area of an MDB entry and of an interface node: 64 bytes.
//
// Layout decision (binding for the display and the switch programming
// alike): every source, IPv4 or IPv6, sits in its own 16-byte slot, as the
// bridge keeps a source address (IPv4 in the slot's first 4 bytes, the other
// 12 bytes zero). The area therefore holds at most 4 sources of either
// family, and source j starts at byte 16 * j.
constexpr std::size_t MC_SOURCE_AREA_SIZE = 64;
constexpr std::size_t MC_SOURCE_SLOT_SIZE = 16;
constexpr uint32_t MC_SOURCE_SLOT_MAX = MC_SOURCE_AREA_SIZE / MC_SOURCE_SLOT_SIZE;

// Group address. Two groups are the same when all 20 bytes are equal.
struct __attribute__((packed)) McGroup {
    uint32_t protocol;   // MC_PROTOCOL_IPV4 or MC_PROTOCOL_IPV6
    uint8_t address[16]; // IPv4: bytes 0..3, rest zero; IPv6: all 16
};
static_assert(sizeof(McGroup) == 20);
static_assert(offsetof(McGroup, address) == 4);

// One (group, bridge port, listener node) as the snooper reports it.
struct __attribute__((packed)) McMdbEntry {
    McGroup group;
    uint32_t ifindex;                     // bridge port behind which the listener was seen
    uint32_t nsrcs;                       // number of sources in sources
    uint8_t sources[MC_SOURCE_AREA_SIZE]; // 16-byte slots, see above
    uint8_t reserved1[4];                 // unused padding the snooper's layout has; kept so offsets match
    uint8_t filterMode;                   // MC_FILTER_*
    uint8_t reserved2;
    uint8_t mac[6]; // listener node
};
static_assert(sizeof(McMdbEntry) == 104);
static_assert(offsetof(McMdbEntry, ifindex) == 20);
static_assert(offsetof(McMdbEntry, nsrcs) == 24);
static_assert(offsetof(McMdbEntry, sources) == 28);
static_assert(offsetof(McMdbEntry, filterMode) == 96);
static_assert(offsetof(McMdbEntry, mac) == 98);

// Which bridge ports need one group.
struct __attribute__((packed)) McFloodEntry {
    McGroup group;
    uint32_t ifCount;                  // valid elements of ifIndex (1..16)
    uint32_t ifIndex[MC_FLOOD_IF_MAX]; // bridge-port interface indexes
};
static_assert(sizeof(McFloodEntry) == 88);
static_assert(offsetof(McFloodEntry, ifCount) == 20);
static_assert(offsetof(McFloodEntry, ifIndex) == 24);

struct __attribute__((packed)) McFloodTable {
    uint32_t count; // meaningful entries (0..16)
    McFloodEntry entries[MC_FLOOD_ENTRY_MAX];
};
static_assert(sizeof(McFloodTable) == 1412);
static_assert(offsetof(McFloodTable, entries) == 4);

// One listener node behind a port.
struct __attribute__((packed)) McIfNode {
    uint8_t mac[6];
    uint8_t filterMode;                   // as in McMdbEntry
    uint8_t nsrcs;                        // low 8 bits of the MDB entry's nsrcs
    uint8_t sources[MC_SOURCE_AREA_SIZE]; // the MDB entry's source area, unchanged
};
static_assert(sizeof(McIfNode) == 72);
static_assert(offsetof(McIfNode, filterMode) == 6);
static_assert(offsetof(McIfNode, nsrcs) == 7);
static_assert(offsetof(McIfNode, sources) == 8);

struct __attribute__((packed)) McIfGroup {
    McGroup group;
    uint32_t nodeCount; // valid nodes (1..8)
    McIfNode nodes[MC_IF_NODE_MAX];
};
static_assert(sizeof(McIfGroup) == 600);
static_assert(offsetof(McIfGroup, nodeCount) == 20);
static_assert(offsetof(McIfGroup, nodes) == 24);

// Interface forwarding table of one bridge port.
struct __attribute__((packed)) McIfTable {
    uint32_t count; // meaningful groups (0..16)
    McIfGroup groups[MC_IF_GROUP_MAX];
};
static_assert(sizeof(McIfTable) == 9604);
static_assert(offsetof(McIfTable, groups) == 4);

// Encapsulation table records (the snooper's table kind 2).
// Packed on purpose: the snooper puts the first count at byte 6, unaligned.
struct __attribute__((packed)) McEncapDevice {
    uint8_t mac[6];
    uint32_t nonBlockedCount; // addresses in nonBlocked
    uint8_t nonBlocked[64];   // packed: 4 bytes per IPv4, 16 per IPv6 address
    uint32_t blockedCount;    // addresses in blocked; 255 = list not in use
    uint8_t blocked[64];
};
static_assert(sizeof(McEncapDevice) == 142);
static_assert(offsetof(McEncapDevice, nonBlockedCount) == 6);
static_assert(offsetof(McEncapDevice, nonBlocked) == 10);
static_assert(offsetof(McEncapDevice, blockedCount) == 74);
static_assert(offsetof(McEncapDevice, blocked) == 78);

constexpr uint32_t MC_ENCAP_BLOCKED_UNUSED = 255;

struct __attribute__((packed)) McEncapEntry {
    McGroup group;
    uint32_t deviceCount; // valid devices (0..16)
    McEncapDevice devices[MC_ENCAP_DEVICE_MAX];
};
static_assert(sizeof(McEncapEntry) == 2296);
static_assert(offsetof(McEncapEntry, deviceCount) == 20);
static_assert(offsetof(McEncapEntry, devices) == 24);

struct __attribute__((packed)) McEncapTable {
    uint32_t count; // meaningful entries (0..16)
    McEncapEntry entries[MC_ENCAP_ENTRY_MAX];
};
static_assert(sizeof(McEncapTable) == 36740);
static_assert(offsetof(McEncapTable, entries) == 4);

// Port record states inside one processing pass.
enum : uint32_t {
    MC_IF_STATE_UNTOUCHED = 0, // no MDB entry of this pass named the port
    MC_IF_STATE_ADDED = 1,     // a group was added to spare in this pass
    MC_IF_STATE_UPDATED = 2,   // an existing group of spare was updated
};

// One bridge port that appeared in its bridge's MDB. Kept in the snooper's
// interfaces map; Node.Name is the port's interface name.
struct McInterface {
    strMapNode Node;
    uint32_t type;       // INTERFACE_TYPE_* of the port: picks the updater
    uint32_t ifindex;    // kernel index when the record was created
    uint32_t state;      // MC_IF_STATE_*
    McIfTable *table;    // last table handed to the updater (owned, never null)
    McIfTable *spare;    // table being built in the current pass (owned, never null)
    uint32_t usedGroups; // most groups either table ever held: what a reuse of the record must zero
};
// Map iteration casts a strMapNode* back to its record.
static_assert(offsetof(McInterface, Node) == 0);

// What full tables refused in one pass: how many MDB entries of each kind.
enum : uint32_t {
    MC_REFUSED_FLOOD_GROUP = 0, // a group past the flood table's 16
    MC_REFUSED_FLOOD_PORT = 1,  // a port past a flood entry's 16
    MC_REFUSED_IF_GROUP = 2,    // a group past a port table's 16
    MC_REFUSED_IF_NODE = 3,     // a listener past a group's 8 on one port
    MC_REFUSAL_KINDS = 4,
};
struct McRefusals {
    uint32_t count[MC_REFUSAL_KINDS];
};
// What a bridge's refusal report logged, per kind.
struct McRefusalLog {
    uint32_t count[MC_REFUSAL_KINDS];   // the count last logged; 0 after a pass without refusals
    int64_t second[MC_REFUSAL_KINDS];   // monotonic second of the last report
    uint32_t reports[MC_REFUSAL_KINDS]; // reports logged in that second
};

// One bridge on which snooping was enabled. Kept in the manager's snooper
// map; Node.Name is the bridge's interface name.
struct McSnooper {
    strMapNode Node;
    McEncapTable *encapTable; // owned, or null (nothing fills it)
    McFloodTable *floodTable; // owned copy of what was last sent, or null
    strMap interfaces;        // McInterface records keyed by port name
    McRefusalLog refused;     // what the refusal report last logged
    McMdbEntry *mdb;          // copy of the MDB as last read (owned), or null
    uint32_t mdbCount;        // entries in mdb
    uint32_t mdbRoom;         // entries mdb has room for
};
static_assert(offsetof(McSnooper, Node) == 0);

// Hardware updaters, one per interface type that has hardware behind it.
// update(iface, table, 9604) programs the port's table; update(iface, null, 0)
// clears it. A negative result is a failure. setup(iface) prepares the
// updater's module the first time a port of its type is seen; it returns 0
// or -1 and does nothing when already done.
typedef int (*McUpdateFn)(McInterface *iface, McIfTable *table, uint32_t length);
typedef int (*McSetupFn)(McInterface *iface);

} // extern "C"
