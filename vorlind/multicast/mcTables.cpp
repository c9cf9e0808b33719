// Multicast tables: the flood table and the port forwarding tables built
// from MDB entries, one merge path per table through the table's group index,
// and what full tables refuse.
#include "mcTables.h"

#include <array>
#include <bit>

#include <net/if.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "counters.h"
#include "netd.h"
#include "tesselcommon.h"

namespace {

// ---- log texts -------------------------------------------------------------
// Texts the tests and log readers match, or that several calls share; the rest
// are written where they are logged. All are kept as they are, odd spelling and
// stray newlines included.
constexpr char kGroupNull[] = "%s: error, group is null\n";
constexpr char kFloodFull[] = "%s: flood table is full";
constexpr char kFloodIfFull[] = "%s: flood interface table is full";
constexpr char kIfTableFull[] = "%s: if table is full!!";
constexpr char kIfNodeFull[] = "%s: if node table is full";
constexpr char kIfNotUpdated[] = "%s: Not Update IF table\n";
// Follows the first refusal of a kind in a pass: the table operation, how many
// more it refused, the bridge.
constexpr char kRefusedMore[] = "%s: and %u more on %s in this pass";
// The merge helpers log under the public updaters they stand in for.
constexpr char kFloodTUpdateName[] = "mcManagerFloodTUpdate";
constexpr char kIFTUpdateName[] = "mcManagerIFTUpdate";
constexpr char kNoIfName[] = "Can't Find ifName for\tiif:%d";
constexpr char kDeviceFound[] = "device found:%s";

// The tables are the manager's: their lines go to its module.
constexpr char kLogModule[] = "mcManager";
dbgModule *mcLog()
{
    static dbgModule *const log = dbgModuleFind(kLogModule);
    return log;
}

// Inlined: called for every MDB entry, twice.
inline __attribute__((always_inline)) bool sameGroup(const McGroup &a, const McGroup &b)
{
    return memcmp(&a, &b, sizeof(McGroup)) == 0;
}

void fillNode(McIfNode *node, const McMdbEntry *entry)
{
    memcpy(node->mac, entry->mac, sizeof(node->mac));
    node->filterMode = entry->filterMode;
    node->nsrcs = static_cast<uint8_t>(entry->nsrcs);
    memcpy(node->sources, entry->sources, sizeof(node->sources));
}

// A node's MAC is compared as one 8-byte word of which the mask keeps the
// 6 address bytes (the node's next two bytes are its mode and count).
constexpr uint64_t kMacMask =
    std::bit_cast<uint64_t>(std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0});
static_assert(offsetof(McIfNode, mac) + 8 <= sizeof(McIfNode));

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint64_t entryMac(const McMdbEntry *entry)
{
    uint8_t key[8] = {};
    memcpy(key, entry->mac, sizeof(entry->mac));
    return load64(key);
}

// The bit a MAC sets in a group's listener filter (see PortCache).
uint64_t macBit(uint64_t mac)
{
    return uint64_t{1} << ((mac * 0x9E3779B97F4A7C15u) >> 58);
}

// Where each group sits in a table built during a pass: a table holds up to
// 16 groups and every MDB entry looks its group up twice (flood table, port
// table), so a small hash index replaces the scans. A slot holds the group's
// position + 1, 0 when free; linear probing, never full (16 of 64 slots).
constexpr uint32_t kGroupIndexSlots = 64;
struct GroupIndex {
    uint8_t slot[kGroupIndexSlots];
};
static_assert(kGroupIndexSlots >= 2 * MC_FLOOD_ENTRY_MAX && kGroupIndexSlots >= 2 * MC_IF_GROUP_MAX);

uint32_t groupHash(const McGroup &g)
{
    uint32_t w[sizeof(McGroup) / 4];
    memcpy(w, &g, sizeof w);
    return ((w[0] ^ w[1] ^ w[2] ^ w[3] ^ w[4]) * 0x9E3779B1u) >> 26;
}
static_assert(kGroupIndexSlots == 1u << (32 - 26));

// Position of group among entries (found through the index, h being the
// group's groupHash), or -1; *free is then the index slot the group takes
// when it is added.
template <class Entry>
int groupIndexFind(const GroupIndex &index, const Entry *entries, const McGroup &group, uint32_t h,
                   uint32_t *free)
{
    while (index.slot[h]) {
        uint32_t pos = index.slot[h] - 1u;
        if (sameGroup(entries[pos].group, group))
            return static_cast<int>(pos);
        h = (h + 1) & (kGroupIndexSlots - 1);
    }
    *free = h;
    return -1;
}

// Indexes what a table already holds (nothing, unless an earlier pass ended
// early and left it filled).
template <class Entry>
void groupIndexBuild(GroupIndex *index, const Entry *entries, uint32_t count)
{
    memset(index, 0, sizeof(*index));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t free;
        if (groupIndexFind(*index, entries, entries[i].group, groupHash(entries[i].group), &free) < 0)
            index->slot[free] = static_cast<uint8_t>(i + 1);
    }
}

// Ports already resolved in this pass, by the index MDB entries name them
// with: a bridge has few ports and an MDB many entries per port, so most
// entries skip the name look-up and the map. Within a pass an index always
// resolves to the same record. Each cached port carries the index of its
// spare table's groups and, per group, a filter of its listeners: one bit
// per MAC hash, so that a listener the group does not hold (every one a full
// group refuses) skips the scan of its nodes.
constexpr uint32_t kPortCacheSize = 8;
struct PortCache {
    uint32_t count;
    uint32_t ifindex[kPortCacheSize];
    McInterface *iface[kPortCacheSize];
    GroupIndex groups[kPortCacheSize];
    uint64_t listeners[kPortCacheSize][MC_IF_GROUP_MAX];
};

// Cache position of the port with that index, or -1.
int portCacheFind(const PortCache *cache, uint32_t ifindex)
{
    for (uint32_t i = 0; i < cache->count; ++i)
        if (cache->ifindex[i] == ifindex)
            return static_cast<int>(i);
    return -1;
}

// Returns the new position, or -1 when the cache is full (later ports then
// take the full look-up and the scan every time).
int portCacheAdd(PortCache *cache, uint32_t ifindex, McInterface *iface)
{
    if (cache->count == kPortCacheSize)
        return -1;
    uint32_t i = cache->count++;
    cache->ifindex[i] = ifindex;
    cache->iface[i] = iface;
    const McIfTable *spare = iface->spare;
    groupIndexBuild(&cache->groups[i], spare->groups, spare->count);
    uint32_t groups = spare->count < MC_IF_GROUP_MAX ? spare->count : MC_IF_GROUP_MAX;
    for (uint32_t g = 0; g < groups; ++g) {
        const McIfGroup &group = spare->groups[g];
        uint32_t nodes = group.nodeCount < MC_IF_NODE_MAX ? group.nodeCount : MC_IF_NODE_MAX;
        uint64_t bits = 0;
        for (uint32_t k = 0; k < nodes; ++k)
            bits |= macBit(load64(group.nodes[k].mac) & kMacMask);
        cache->listeners[i][g] = bits;
    }
    return static_cast<int>(i);
}

// ---- what full tables refuse --------------------------------------------------
// Outside a pass a refusal is logged where it happens. Inside one it is
// counted, and the pass logs the first of each kind with the number of the
// rest when that number differs from the one last logged: a thousand
// listeners past the limit would otherwise cost a thousand lines on every MDB
// event, however unchanged. A count that changes on every event is logged at
// most kRefusalReportsPerSecond times a second per kind and bridge; one held
// back is logged by a later pass that still has it.
constexpr uint32_t kRefusalReportsPerSecond = 5;

struct RefusalText {
    const char *format;   // the line of the first refusal, with the function's name
    const char *function; // the table operation that refuses
};
const RefusalText kRefusalTexts[MC_REFUSAL_KINDS] = {
    {kFloodFull, "mcManagerAddFloodEntry"},
    {kFloodIfFull, "mcManagerUpdateFloodEntry"},
    {kIfTableFull, "mcManagerAddIFEntry"},
    {kIfNodeFull, "mcManagerUpdateIFEntry"},
};

void refuse(McRefusals *tally, uint32_t kind)
{
    if (!tally) {
        Dbgf(mcLog(), DBG_LVL_INFO, kRefusalTexts[kind].format, kRefusalTexts[kind].function);
        return;
    }
    tally->count[kind]++;
}

// Read only when a count is to be logged, so an unchanged pass costs no call.
int64_t monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Whether another report of the kind fits this second's bound; counts it if so.
bool reportFits(McRefusalLog *log, uint32_t kind)
{
    int64_t second = monotonicSeconds();
    if (second != log->second[kind]) {
        log->second[kind] = second;
        log->reports[kind] = 0;
    }
    if (log->reports[kind] >= kRefusalReportsPerSecond)
        return false;
    log->reports[kind]++;
    return true;
}

// Logs the kinds whose count differs from the one last logged, within the
// bound, and records what it logged for the next pass.
void reportRefusals(McSnooper *snooper, const McRefusals &now)
{
    McRefusalLog &log = snooper->refused;
    for (uint32_t kind = 0; kind < MC_REFUSAL_KINDS; ++kind) {
        uint32_t n = now.count[kind];
        if (n == 0) {
            log.count[kind] = 0; // a refusal after a pass without is news again
            continue;
        }
        if (n == log.count[kind] || !reportFits(&log, kind))
            continue;
        log.count[kind] = n;
        const RefusalText &text = kRefusalTexts[kind];
        Dbgf(mcLog(), DBG_LVL_INFO, text.format, text.function);
        if (kind == MC_REFUSED_IF_NODE)
            Dbgf(mcLog(), DBG_LVL_TRACE, kIfNotUpdated, kIFTUpdateName);
        if (n > 1)
            Dbgf(mcLog(), DBG_LVL_INFO, kRefusedMore, text.function, static_cast<unsigned>(n - 1),
                 snooper->Node.Name);
    }
}

// ---- table primitives ----------------------------------------------------------
// tally: the pass's refusal record, or null to log a refusal at once.

// Returns: 0, also when a full table refuses the entry; -1 when *table is
// null and cannot be allocated.
int addFloodEntry(const McMdbEntry *entry, McFloodTable **table, McRefusals *tally)
{
    if (!*table) {
        *table = static_cast<McFloodTable *>(calloc(1, sizeof(McFloodTable)));
        if (!*table) {
            Dbgf(mcLog(), DBG_LVL_ERR, "%s: error, no memory for FloodTable\n", "mcManagerAddFloodEntry");
            return -1;
        }
    }
    McFloodTable *t = *table;
    if (t->count >= MC_FLOOD_ENTRY_MAX) {
        refuse(tally, MC_REFUSED_FLOOD_GROUP);
        return 0;
    }
    // The whole entry is compared and sent: port slots past ifCount are zero,
    // also in a table kept from an earlier pass.
    McFloodEntry &slot = t->entries[t->count];
    memset(&slot, 0, sizeof(slot));
    slot.group = entry->group;
    slot.ifCount = 1;
    slot.ifIndex[0] = entry->ifindex;
    t->count++;
    return 0;
}

void updateFloodEntry(McFloodEntry *flood, const McMdbEntry *entry, McRefusals *tally)
{
    if (flood->ifCount == 0) {
        flood->ifIndex[0] = entry->ifindex;
        flood->ifCount = 1;
        return;
    }
    uint32_t n = flood->ifCount < MC_FLOOD_IF_MAX ? flood->ifCount : MC_FLOOD_IF_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (flood->ifIndex[i] == entry->ifindex)
            return;
    if (flood->ifCount >= MC_FLOOD_IF_MAX) {
        refuse(tally, MC_REFUSED_FLOOD_PORT);
        return;
    }
    flood->ifIndex[flood->ifCount] = entry->ifindex;
    flood->ifCount++;
}

void addIfGroup(const McMdbEntry *entry, McIfTable *table, McRefusals *tally)
{
    if (table->count >= MC_IF_GROUP_MAX) {
        refuse(tally, MC_REFUSED_IF_GROUP);
        return;
    }
    McIfGroup &slot = table->groups[table->count];
    slot.group = entry->group;
    slot.nodeCount = 1;
    fillNode(&slot.nodes[0], entry);
    table->count++;
}

// listeners: the group's listener filter, kept up to date, or null.
// Returns: 0, or -1 when the group has no room for another node.
inline __attribute__((always_inline)) int updateIfNode(McIfGroup *group, const McMdbEntry *entry,
                                                       McRefusals *tally, uint64_t *listeners)
{
    uint64_t mac = entryMac(entry);
    uint64_t bit = macBit(mac);
    if (group->nodeCount == 0) {
        fillNode(&group->nodes[0], entry);
        group->nodeCount = 1;
        if (listeners)
            *listeners = bit;
        return 0;
    }
    if (!listeners || (*listeners & bit)) {
        uint32_t n = group->nodeCount < MC_IF_NODE_MAX ? group->nodeCount : MC_IF_NODE_MAX;
        for (uint32_t i = 0; i < n; ++i) {
            if (((load64(group->nodes[i].mac) ^ mac) & kMacMask) == 0) {
                // The latest MDB entry for a node wins.
                fillNode(&group->nodes[i], entry);
                return 0;
            }
        }
    }
    if (group->nodeCount >= MC_IF_NODE_MAX) {
        refuse(tally, MC_REFUSED_IF_NODE);
        return -1;
    }
    fillNode(&group->nodes[group->nodeCount], entry);
    group->nodeCount++;
    if (listeners)
        *listeners |= bit;
    return 0;
}

// ---- merging: one path per table, through the table's group index ----------------

// Merges one MDB entry, whose group has groupHash hash, into a flood table.
// Returns: 0, or -1 when *table had to be allocated and could not be.
inline __attribute__((always_inline)) int
floodMerge(const McMdbEntry *entry, uint32_t hash, McFloodTable **table, GroupIndex *index, McRefusals *tally)
{
    uint32_t free = hash; // with no table the index is empty: the home slot is free
    int pos = *table ? groupIndexFind(*index, (*table)->entries, entry->group, hash, &free) : -1;
    if (pos >= 0) {
        updateFloodEntry(&(*table)->entries[pos], entry, tally);
        return 0;
    }
    uint32_t before = *table ? (*table)->count : 0;
    if (addFloodEntry(entry, table, tally) == -1) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Add Flood Entry failed\n", kFloodTUpdateName);
        return -1;
    }
    if ((*table)->count > before)
        index->slot[free] = static_cast<uint8_t>(before + 1);
    return 0;
}

// Merges one MDB entry, whose group has groupHash hash, into the port's spare
// table and sets its state. listeners: the filters of the spare's groups
// (PortCache), or null.
inline __attribute__((always_inline)) void ifMerge(const McMdbEntry *entry, uint32_t hash, McInterface *iface,
                                                   GroupIndex *index, uint64_t *listeners, McRefusals *tally)
{
    McIfTable *spare = iface->spare;
    uint32_t free = 0;
    int pos = groupIndexFind(*index, spare->groups, entry->group, hash, &free);
    if (pos >= 0) {
        // In a pass the refusal report logs this line with the first refusal.
        if (updateIfNode(&spare->groups[pos], entry, tally, listeners ? &listeners[pos] : nullptr) == -1 &&
            !tally)
            Dbgf(mcLog(), DBG_LVL_TRACE, kIfNotUpdated, kIFTUpdateName);
        iface->state = MC_IF_STATE_UPDATED;
        return;
    }
    uint32_t before = spare->count;
    addIfGroup(entry, spare, tally);
    if (spare->count > before) {
        index->slot[free] = static_cast<uint8_t>(before + 1);
        if (listeners)
            listeners[before] = macBit(entryMac(entry));
        if (spare->count > iface->usedGroups)
            iface->usedGroups = spare->count;
    }
    iface->state = MC_IF_STATE_ADDED;
}

} // namespace

extern "C" {

// ---- flood table -------------------------------------------------------------

McFloodEntry *mcManagerFindFloodEntryByGroup(const McGroup *group, McFloodTable *table)
{
    if (!group) {
        Dbgf(mcLog(), DBG_LVL_ERR, kGroupNull, __func__);
        return nullptr;
    }
    if (!table)
        return nullptr;
    uint32_t n = table->count < MC_FLOOD_ENTRY_MAX ? table->count : MC_FLOOD_ENTRY_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (sameGroup(table->entries[i].group, *group))
            return &table->entries[i];
    return nullptr;
}

int mcManagerAddFloodEntry(const McMdbEntry *entry, McFloodTable **table)
{
    return addFloodEntry(entry, table, nullptr);
}

int mcManagerUpdateFloodEntry(McFloodEntry *flood, const McMdbEntry *entry)
{
    updateFloodEntry(flood, entry, nullptr);
    return 0;
}

int mcManagerFloodTUpdate(const McMdbEntry *entry, McFloodTable **table)
{
    GroupIndex index;
    if (*table)
        groupIndexBuild(&index, (*table)->entries, (*table)->count);
    else
        memset(&index, 0, sizeof index);
    return floodMerge(entry, groupHash(entry->group), table, &index, nullptr);
}

// ---- interface forwarding table ----------------------------------------------

McIfGroup *mcManagerFindIFEntryByGroup(const McGroup *group, McIfTable *table)
{
    if (!group) {
        Dbgf(mcLog(), DBG_LVL_ERR, kGroupNull, __func__);
        return nullptr;
    }
    if (!table)
        return nullptr;
    uint32_t n = table->count < MC_IF_GROUP_MAX ? table->count : MC_IF_GROUP_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (sameGroup(table->groups[i].group, *group))
            return &table->groups[i];
    return nullptr;
}

int mcManagerAddIFEntry(const McMdbEntry *entry, McIfTable *table)
{
    addIfGroup(entry, table, nullptr);
    return 0;
}

int mcManagerUpdateIFEntry(McIfGroup *group, const McMdbEntry *entry, McIfTable *table)
{
    if (!group || !entry || !table)
        return -1;
    return updateIfNode(group, entry, nullptr, nullptr);
}

int mcManagerIFTUpdate(const McMdbEntry *entry, McInterface *iface)
{
    GroupIndex index;
    groupIndexBuild(&index, iface->spare->groups, iface->spare->count);
    ifMerge(entry, groupHash(entry->group), iface, &index, nullptr, nullptr);
    return 0;
}

// ---- merging a pass -------------------------------------------------------------

int mcTablesMerge(McSnooper *snooper, const McMdbEntry *entries, uint32_t count, McFloodTable **fresh,
                  const McMergeOwner *owner)
{
    PortCache ports;
    ports.count = 0;
    GroupIndex floodIndex;
    memset(&floodIndex, 0, sizeof floodIndex);
    McRefusals refused{};
    int rc = 0;
    // Tested once: the trace lines are per entry.
    const bool trace = dbgLevelOn(mcLog(), DBG_LVL_TRACE);
    for (uint32_t i = 0; i < count; ++i) {
        const McMdbEntry *entry = &entries[i];
        uint32_t ifindex = entry->ifindex;
        if (trace)
            Dbgf(mcLog(), DBG_LVL_TRACE, "ifindex:%u", ifindex);
        int cached = portCacheFind(&ports, ifindex);
        McInterface *iface = cached >= 0 ? ports.iface[cached] : nullptr;
        if (iface) {
            if (trace)
                Dbgf(mcLog(), DBG_LVL_TRACE, kDeviceFound, iface->Node.Name);
        } else {
            char ifname[IF_NAMESIZE];
            if (netdIfIndexToName(ifindex, ifname) != 0) {
                Dbgf(mcLog(), DBG_LVL_TRACE, kNoIfName, static_cast<int>(ifindex));
                continue;
            }
            Dbgf(mcLog(), DBG_LVL_TRACE, kDeviceFound, ifname);
            iface = reinterpret_cast<McInterface *>(strMapFind(&snooper->interfaces, ifname));
            if (!iface) {
                iface = owner->newPort(snooper, ifname, ifindex);
                if (!iface)
                    continue;
            }
            cached = portCacheAdd(&ports, ifindex, iface);
        }
        const uint8_t *mac = entry->mac;
        if (trace)
            Dbgf(mcLog(), DBG_LVL_TRACE,
                 "%s: Legacy node %d - %02X:%02X:%02X:%02X:%02X:%02X, add it to flood table",
                 "mcManagerMCProcess", static_cast<int>(i), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        if (!*fresh)
            *fresh = owner->floodTable();
        uint32_t hash = groupHash(entry->group);
        if (floodMerge(entry, hash, fresh, &floodIndex, &refused) == -1) {
            rc = -1;
            break;
        }
        if (trace)
            Dbgf(mcLog(), DBG_LVL_TRACE, "%s: Legacy node %d, update forwarding table", "mcManagerMCProcess",
                 static_cast<int>(i));
        if (cached >= 0) {
            ifMerge(entry, hash, iface, &ports.groups[cached], ports.listeners[cached], &refused);
        } else {
            // More ports than the cache holds: index this one for the entry alone.
            GroupIndex index;
            groupIndexBuild(&index, iface->spare->groups, iface->spare->count);
            ifMerge(entry, hash, iface, &index, nullptr, &refused);
        }
    }
    for (uint32_t kind = 0; kind < MC_REFUSAL_KINDS; ++kind)
        vorlindCountersS.Refused[kind] += refused.count[kind];
    reportRefusals(snooper, refused);
    return rc;
}

} // extern "C"
