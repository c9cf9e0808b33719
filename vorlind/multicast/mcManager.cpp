// Multicast forwarding manager: keeps the flood table at the snooper and the
// forwarding table of every bridge port in step with each bridge's MDB.
#include "mcManager.h"

#include <array>
#include <bit>

#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interface.h"
#include "mcUpdaters.h"
#include "mcctl.h"
#include "module.h"
#include "netd.h"
#include "nlwalk.h"

extern "C" {
mcManagerState mcManagerS;
uint32_t mcManagerMdbCapacity = 64;
uint32_t mcManagerRxBufBase = MC_MSG_HEADER_LEN + 16 + 64 * sizeof(McMdbEntry);
}

namespace {

constexpr uint32_t kMapBuckets = 10;
constexpr char kLogModule[] = "mcManager";
// The receive socket's assertion names this fixed place.
constexpr int kReadbufAssertLine = 167;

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

constexpr char kReadbufDetail[] = "Failed to create Netlink socket for multicast snooping\n";

constexpr char kCmdFailed[] = "Failed to execute netlink command %d\n";
constexpr char kNoEnoughBuffer[] = "No enough buffer for mdb entries %d\n";
constexpr char kInvalidMdbEntries[] = "Invalid mdb entries %d/%d\n";
constexpr char kMdbFailed[] = "Failed to get mdb entries\n";
constexpr char kNoSnooperFor[] = "Can't find snooper for %s";
constexpr char kMdbTooMany[] =
    "Snooper asks room for %u mdb entries of %s, more than the %u it can hold: answer dropped";

// Most MDB entries an overflow answer may ask room for. The bridge's group
// database holds 4096 groups by default, and a query this size (426 KB) is
// already twice what a netlink socket sends by default; a larger count is a
// faulty answer, and obeying it would leave a buffer no answer can use.
constexpr uint32_t kMdbCapacityMax = 4096;
// The grown base size must stay an int for the reader: 52 + 16 + 4096 x 104.
static_assert(uint64_t{MC_MSG_HEADER_LEN} + 16 + uint64_t{kMdbCapacityMax} * sizeof(McMdbEntry) + 19 <=
              INT32_MAX);
constexpr char kBadMdbSize[] = "Invalid MDB message size max %d header %d data %d\n";
constexpr char kNumEntries[] = "num_entries: %d";

constexpr char kNoIfName[] = "Can't Find ifName for\tiif:%d";
constexpr char kDeviceFound[] = "device found:%s";
constexpr char kNewIfTable[] = "Alloc New IF Table for %s type:%d";
constexpr char kIfUpdateFailed[] = "%s: Failed to update interface %s forwarding table";
constexpr char kIfUpdated[] = "%s: Updated interface %s forwarding table successfully";

constexpr char kEnter[] = "%s:Enter";
constexpr char kLeave[] = "%s:Leave";
constexpr char kSnooperExists[] = "snooper[%s] exists in the list";
constexpr char kEnableReturn[] = "Enable snooper return:%d";
constexpr char kNoSnooperFound[] = "%s:No snooper found for [%s]";
constexpr char kStopSnooper[] = "%s:Stop snooper:%s";

// ---- updaters by interface type ---------------------------------------------
struct UpdaterRow {
    uint32_t type;
    McSetupFn setup;
    McUpdateFn update;
};

const UpdaterRow kUpdaters[] = {
    {INTERFACE_TYPE_WLAN2G, mcWlan2gInit, WLAN2G_UpdateForwardTable},
    {INTERFACE_TYPE_WLAN5G, mcWlan5gInit, WLAN5G_UpdateForwardTable},
    {INTERFACE_TYPE_ESWITCH, mcEswitchInit, ESWITCH_UpdateForwardTable},
};

const UpdaterRow *updaterFor(uint32_t type)
{
    for (const UpdaterRow &row : kUpdaters)
        if (row.type == type)
            return &row;
    return nullptr;
}

dbgModule *mcLog()
{
    return mcManagerS.DbgModule;
}

// Inlined: called for every MDB entry, twice.
inline __attribute__((always_inline)) bool sameGroup(const McGroup &a, const McGroup &b)
{
    return memcmp(&a, &b, sizeof(McGroup)) == 0;
}

// Copies an interface name into a map node's key, always NUL-terminated.
void setNodeName(strMapNode *node, const char *name)
{
    memset(node->Name, 0, sizeof(node->Name));
    memcpy(node->Name, name, strnlen(name, sizeof(node->Name) - 1));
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
// rest, only when the refused entries differ from the last pass's: a
// thousand listeners past the limit would otherwise cost a thousand lines on
// every MDB event, however unchanged.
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

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A fingerprint of the refused entry: its group, port and listener.
uint32_t refusalKey(const McMdbEntry *entry)
{
    const uint8_t *g = reinterpret_cast<const uint8_t *>(&entry->group);
    uint32_t key = load32(g) ^ load32(g + 4) ^ load32(g + 8) ^ load32(g + 12) ^ load32(g + 16);
    key ^= entry->ifindex * 0x9E3779B1u;
    key ^= load32(entry->mac) * 0x85EBCA77u;
    return key ^ (uint32_t{entry->mac[4]} << 8 | entry->mac[5]);
}

void refuse(McRefusals *tally, uint32_t kind, const McMdbEntry *entry)
{
    if (!tally) {
        Dbgf(mcLog(), DBG_LVL_INFO, kRefusalTexts[kind].format, kRefusalTexts[kind].function);
        return;
    }
    tally->count[kind]++;
    tally->digest[kind] = (tally->digest[kind] ^ refusalKey(entry)) * 0x01000193u;
}

// Logs the kinds whose refusals differ from the last pass's and keeps the
// pass's record for the next comparison.
void reportRefusals(McSnooper *snooper, const McRefusals &now)
{
    for (uint32_t kind = 0; kind < MC_REFUSAL_KINDS; ++kind) {
        uint32_t n = now.count[kind];
        if (n == 0 ||
            (n == snooper->refused.count[kind] && now.digest[kind] == snooper->refused.digest[kind]))
            continue;
        const RefusalText &text = kRefusalTexts[kind];
        Dbgf(mcLog(), DBG_LVL_INFO, text.format, text.function);
        if (kind == MC_REFUSED_IF_NODE)
            Dbgf(mcLog(), DBG_LVL_TRACE, kIfNotUpdated, kIFTUpdateName);
        if (n > 1)
            Dbgf(mcLog(), DBG_LVL_INFO, kRefusedMore, text.function, static_cast<unsigned>(n - 1),
                 snooper->Node.Name);
    }
    snooper->refused = now;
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
        refuse(tally, MC_REFUSED_FLOOD_GROUP, entry);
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
        refuse(tally, MC_REFUSED_FLOOD_PORT, entry);
        return;
    }
    flood->ifIndex[flood->ifCount] = entry->ifindex;
    flood->ifCount++;
}

void addIfGroup(const McMdbEntry *entry, McIfTable *table, McRefusals *tally)
{
    if (table->count >= MC_IF_GROUP_MAX) {
        refuse(tally, MC_REFUSED_IF_GROUP, entry);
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
        refuse(tally, MC_REFUSED_IF_NODE, entry);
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

McSnooper *findSnooper(const char *name)
{
    return reinterpret_cast<McSnooper *>(strMapFind(&mcManagerS.SnooperMap, name));
}

// Bytes that decide whether a table changed: the count and the used slots.
bool floodChanged(const McFloodTable *old, const McFloodTable *fresh)
{
    if (!old || !fresh)
        return old != fresh;
    if (old->count != fresh->count)
        return true;
    return memcmp(old->entries, fresh->entries, old->count * sizeof(McFloodEntry)) != 0;
}

// Only what a table holds counts: a spare table is reused without clearing,
// so node slots past a group's nodeCount keep bytes of an earlier pass.
bool ifTableChanged(const McIfTable *old, const McIfTable *fresh)
{
    if (old->count != fresh->count)
        return true;
    uint32_t groups = old->count < MC_IF_GROUP_MAX ? old->count : MC_IF_GROUP_MAX;
    for (uint32_t g = 0; g < groups; ++g) {
        const McIfGroup &a = old->groups[g];
        const McIfGroup &b = fresh->groups[g];
        if (a.nodeCount != b.nodeCount)
            return true;
        uint32_t nodes = a.nodeCount < MC_IF_NODE_MAX ? a.nodeCount : MC_IF_NODE_MAX;
        if (memcmp(&a, &b, offsetof(McIfGroup, nodes) + nodes * sizeof(McIfNode)) != 0)
            return true;
    }
    return false;
}

// The kept flood table, emptied, or null when none is kept.
McFloodTable *takeKeptFlood(void)
{
    McFloodTable *table = mcManagerS.KeptFlood;
    mcManagerS.KeptFlood = nullptr;
    if (table)
        table->count = 0;
    return table;
}

// Keeps a flood table no snooper holds for the next pass; one is enough.
void keepFlood(McFloodTable *table)
{
    if (!table)
        return;
    if (mcManagerS.KeptFlood)
        free(table);
    else
        mcManagerS.KeptFlood = table;
}

// Empties the bridge's flood table in the snooper. When that worked the
// snooper's copy is kept for a later pass; when not the copy stays, so the
// next pass compares against it and clears again.
void clearFlood(McSnooper *snooper)
{
    if (mcManagerEncapTableCLR(snooper->Node.Name, MC_TABLE_FLOOD, nullptr) != 0)
        return;
    keepFlood(snooper->floodTable);
    snooper->floodTable = nullptr;
}

// The flood set message for count entries of bridgeName: one buffer with room
// for a full table serves every send. Returns: its payload, or null when it
// cannot be allocated.
void *floodMessage(const char *bridgeName, uint32_t count)
{
    static void *message;
    if (!message) {
        message = mcctlAllocMsg(MC_FLOOD_ENTRY_MAX * sizeof(McFloodEntry), nullptr);
        if (!message)
            return nullptr;
    }
    McMsgHeader *hdr = mcctlMsgHeader(message);
    memset(hdr->bridgeName, 0, sizeof(hdr->bridgeName));
    memcpy(hdr->bridgeName, bridgeName, strnlen(bridgeName, sizeof(hdr->bridgeName)));
    hdr->bufLen = count * sizeof(McFloodEntry);
    return message;
}

// A released port record with its tables, zeroed where it was used, or null.
McInterface *takeKeptPort(void)
{
    if (mcManagerS.KeptPortCount == 0)
        return nullptr;
    McInterface *iface = mcManagerS.KeptPorts[--mcManagerS.KeptPortCount];
    mcManagerS.KeptPorts[mcManagerS.KeptPortCount] = nullptr;
    return iface;
}

// Keeps a released record for the next new port, or frees it when enough
// are kept. Only the groups it ever held are zeroed: for the usual port
// with a group or two that is a few hundred bytes instead of two tables.
void releasePort(McInterface *iface)
{
    if (mcManagerS.KeptPortCount == sizeof(mcManagerS.KeptPorts) / sizeof(mcManagerS.KeptPorts[0])) {
        free(iface->table);
        free(iface->spare);
        free(iface);
        return;
    }
    uint32_t groups = iface->usedGroups;
    if (iface->table->count > groups)
        groups = iface->table->count;
    if (groups > MC_IF_GROUP_MAX)
        groups = MC_IF_GROUP_MAX;
    size_t used = offsetof(McIfTable, groups) + groups * sizeof(McIfGroup);
    memset(iface->table, 0, used);
    memset(iface->spare, 0, used);
    McIfTable *table = iface->table;
    McIfTable *spare = iface->spare;
    memset(iface, 0, sizeof(*iface));
    iface->table = table;
    iface->spare = spare;
    mcManagerS.KeptPorts[mcManagerS.KeptPortCount++] = iface;
}

McInterface *createInterface(McSnooper *snooper, const char *name, uint32_t ifindex)
{
    McInterface *iface = takeKeptPort();
    if (!iface) {
        iface = static_cast<McInterface *>(calloc(1, sizeof(McInterface)));
        if (!iface) {
            Dbgf(mcLog(), DBG_LVL_TRACE, "Alloc failed");
            return nullptr;
        }
        iface->table = static_cast<McIfTable *>(calloc(1, sizeof(McIfTable)));
        if (!iface->table) {
            Dbgf(mcLog(), DBG_LVL_TRACE, "Alloc failed for table");
            free(iface);
            return nullptr;
        }
        iface->spare = static_cast<McIfTable *>(calloc(1, sizeof(McIfTable)));
        if (!iface->spare) {
            Dbgf(mcLog(), DBG_LVL_TRACE, "Alloc failed for temptable");
            free(iface->table);
            free(iface);
            return nullptr;
        }
    }
    setNodeName(&iface->Node, name);
    iface->ifindex = ifindex;
    iface->type = static_cast<uint32_t>(interface_getType(iface->Node.Name));
    Dbgf(mcLog(), DBG_LVL_TRACE, kNewIfTable, iface->Node.Name, iface->type);
    strMapInsert(&snooper->interfaces, &iface->Node);
    iface->state = MC_IF_STATE_ADDED;
    const UpdaterRow *row = updaterFor(iface->type);
    if (row && row->setup)
        row->setup(iface);
    return iface;
}

void destroyAllInterfaces(McSnooper *snooper)
{
    strMapNode *node = strMapFirst(&snooper->interfaces);
    while (node) {
        strMapNode *next = strMapNext(&snooper->interfaces, node);
        strMapRemove(&snooper->interfaces, node);
        McInterface *iface = reinterpret_cast<McInterface *>(node);
        mcManagerIFDestroy(&iface);
        node = next;
    }
}

void releaseSnooper(McSnooper *snooper)
{
    strMapDestroy(&snooper->interfaces);
    free(snooper->encapTable);
    free(snooper->floodTable);
    free(snooper);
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

// ---- snooper channel ----------------------------------------------------------

void mcManagerGetMDB(const char *bridgeName)
{
    // The query carries its room as zero bytes, which nothing writes into
    // (the answer arrives on the receive socket): one buffer serves every
    // query until the capacity grows, instead of clearing kilobytes per event.
    static void *query;
    static uint32_t queryCapacity;
    uint32_t count = mcManagerMdbCapacity;
    if (query && queryCapacity != count) {
        mcctlFreeMsg(query);
        query = nullptr;
    }
    if (!query) {
        query = mcctlAllocMsg(count * sizeof(McMdbEntry), bridgeName);
        if (!query) {
            Dbgf(mcLog(), DBG_LVL_ERR, "%s: can't alloc buffer of num_entries %d\n", __func__,
                 static_cast<int>(count));
            return;
        }
        queryCapacity = count;
    }
    McMsgHeader *hdr = mcctlMsgHeader(query);
    memset(hdr->bridgeName, 0, sizeof(hdr->bridgeName));
    memcpy(hdr->bridgeName, bridgeName, strnlen(bridgeName, sizeof(hdr->bridgeName)));
    if (bridgeTableAction(bridgeName, MC_TABLE_MDB, &count, query, 0) == -1)
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: failed to execute mdb command, num_entries %d\n", __func__,
             static_cast<int>(count));
}

int mcManagerEncapTableCLR(const char *bridgeName, uint32_t kind, void **copy)
{
    if (!bridgeName || (kind != MC_TABLE_ENCAP && kind != MC_TABLE_FLOOD))
        return -1;
    // An empty set is the header alone: it is built on the stack, as every
    // leave of a bridge's last listener sends two.
    McMsgHeader message{};
    memcpy(message.bridgeName, bridgeName, strnlen(bridgeName, sizeof(message.bridgeName)));
    void *payload = reinterpret_cast<char *>(&message) + MC_MSG_HEADER_LEN;
    uint32_t count = 0;
    int rc = bridgeTableAction(bridgeName, kind, &count, payload, 1);
    if (rc != 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Clear multicast table %d failed!", __func__, static_cast<int>(kind));
        return -1;
    }
    if (copy) {
        free(*copy);
        *copy = nullptr;
    }
    return 0;
}

int mcManagerCreateNLSock(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, MC_NETLINK_PROTO);
    if (fd < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Create netlink socket failed", __func__);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s fcntl() failed", __func__);
        close(fd);
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = mcctlPid();
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Bind netlink socket failed", __func__);
        close(fd);
        return -1;
    }
    return fd;
}

void mcManagerMCReadbufRegister(void)
{
    mcManagerS.MCNLSock = mcManagerCreateNLSock();
    if (mcManagerS.MCNLSock < 0) {
        mcManagerS.MCNLSock = -1;
        mdAssertFail(__FILE_NAME__, kReadbufAssertLine, __func__, "mcManagerS.MCNLSock >= 0", kReadbufDetail);
    }
    // Deliberately 16 bytes beyond the base, rounded up to 4 (6740 at start): slack for one
    // more netlink header, the size the snooper's peers expect.
    int size = static_cast<int>(nlwalk_msg_space(mcManagerRxBufBase));
    bufrdCreate(&mcManagerS.Reader, "mcManager-rd-mc", mcManagerS.MCNLSock, size, mcManagerMCReadBufCB,
                nullptr);
}

// Drops socket and reader and opens them again (after a read error, or to
// receive with a larger buffer).
static void reopenReceiveSocket(void)
{
    close(mcManagerS.MCNLSock);
    mcManagerS.MCNLSock = -1;
    bufrdDestroy(&mcManagerS.Reader);
    mcManagerMCReadbufRegister();
}

// Queries the MDB of every snooped bridge but `except`. Whatever the old
// receive socket still held (an event of another bridge queued behind the
// answer that made us reopen it) went with it; asking again loses nothing.
static void queryEverySnooperBut(const char *except)
{
    for (strMapNode *node = strMapFirst(&mcManagerS.SnooperMap); node;
         node = strMapNext(&mcManagerS.SnooperMap, node)) {
        if (!except || strncmp(node->Name, except, sizeof node->Name) != 0)
            mcManagerGetMDB(node->Name);
    }
}

// ---- processing ------------------------------------------------------------------

void mcManagerListenInitCB(void) {}

void mcManagerInit(void)
{
    if (mcManagerS.Initialised)
        return;
    memset(&mcManagerS, 0, sizeof(mcManagerS));
    mcManagerS.Initialised = 1;
    mcManagerS.MCNLSock = -1;
    mcManagerS.DbgModule = dbgModuleFind(kLogModule);
    Dbgf(mcLog(), DBG_LVL_TRACE, "ENTER %s", __func__);
    strMapInit(&mcManagerS.SnooperMap, kMapBuckets);
    mcctlRegisterPid();
    mcManagerMCReadbufRegister();
    mdListenInitCBRegister(mdModuleID_MC, mcManagerListenInitCB);
}

// Handles one MDB answer. Returns true when the reader was replaced (to grow
// its buffer), so that nothing of the old one may be consumed.
static bool handleMdbAnswer(const McMsgHeader *hdr, const char *buf, uint32_t nbytes)
{
    char name[sizeof(hdr->bridgeName) + 1] = {};
    memcpy(name, hdr->bridgeName, sizeof(hdr->bridgeName));
    if (hdr->status == MC_STATUS_BUFFER_OVERFLOW) {
        uint32_t needed = hdr->bytesNeeded / sizeof(McMdbEntry);
        Dbgf(mcLog(), DBG_LVL_INFO, kNoEnoughBuffer, static_cast<int>(needed));
        if (needed > kMdbCapacityMax) {
            // Capacity, buffer and socket stay as they are, so the next answer is handled as before.
            Dbgf(mcLog(), DBG_LVL_ERR, kMdbTooMany, static_cast<unsigned>(needed), name,
                 static_cast<unsigned>(kMdbCapacityMax));
            return false;
        }
        if (needed > mcManagerMdbCapacity) {
            // Capacity and buffer only grow, deliberately: an MDB that once needed the room
            // may need it again, and shrinking would cost an overflow round trip each time.
            // The buffer goes away with the reader: the name was copied above.
            uint64_t base = static_cast<uint64_t>(mcManagerRxBufBase) +
                            uint64_t{sizeof(McMdbEntry)} * (needed - mcManagerMdbCapacity);
            mcManagerRxBufBase = static_cast<uint32_t>(base);
            mcManagerMdbCapacity = needed;
            reopenReceiveSocket();
            mcManagerGetMDB(name);
            queryEverySnooperBut(name);
            return true;
        }
        Dbgf(mcLog(), DBG_LVL_ERR, kInvalidMdbEntries, static_cast<int>(needed),
             static_cast<int>(mcManagerMdbCapacity));
        return false;
    }
    if (hdr->status != MC_STATUS_SUCCESS) {
        Dbgf(mcLog(), DBG_LVL_ERR, kMdbFailed);
        return false;
    }
    McSnooper *snooper = findSnooper(name);
    if (!snooper) {
        Dbgf(mcLog(), DBG_LVL_ERR, kNoSnooperFor, name);
        return false;
    }
    if (static_cast<uint64_t>(nbytes) < static_cast<uint64_t>(hdr->bytesReturned) + MC_MSG_HEADER_LEN) {
        Dbgf(mcLog(), DBG_LVL_ERR, kBadMdbSize, static_cast<int>(nbytes), static_cast<int>(MC_MSG_HEADER_LEN),
             static_cast<int>(hdr->bytesReturned));
        return false;
    }
    uint32_t count = hdr->bytesReturned / sizeof(McMdbEntry);
    Dbgf(mcLog(), DBG_LVL_INFO, kNumEntries, static_cast<int>(count));
    mcManagerMCProcess(snooper, reinterpret_cast<const McMdbEntry *>(buf + MC_MSG_HEADER_LEN), count);
    return false;
}

void mcManagerMCReadBufCB(void *cookie)
{
    (void)cookie;
    Dbgf(mcLog(), DBG_LVL_DETAIL, "ENTER %s", __func__);
    bufrd *reader = &mcManagerS.Reader;
    if (reader->Error) {
        Dbgf(mcLog(), DBG_LVL_INFO, "%s: Read error!", __func__);
        // A read error means datagrams were lost: events among them.
        reopenReceiveSocket();
        queryEverySnooperBut(nullptr);
        return;
    }
    int nbytes = reader->NBytes;
    if (nbytes <= 0)
        return;
    if (static_cast<uint32_t>(nbytes) < MC_MSG_HEADER_LEN) {
        // Nothing of a header that did not arrive is read.
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Message of %d bytes is shorter than its header, dropped", __func__,
             nbytes);
        bufrdConsume(reader, nbytes);
        return;
    }
    McMsgHeader hdr;
    memcpy(&hdr, reader->Buf, sizeof(hdr));
    Dbgf(mcLog(), DBG_LVL_TRACE, "Get netlink MSG %d size %d\n", hdr.nlh.nlmsg_type, nbytes);
    char name[sizeof(hdr.bridgeName) + 1] = {};
    memcpy(name, hdr.bridgeName, sizeof(hdr.bridgeName));

    switch (hdr.nlh.nlmsg_type) {
    case MC_MSG_SET_ENCAP_TABLE:
    case MC_MSG_SET_FLOOD_TABLE:
        if (hdr.status != MC_STATUS_SUCCESS)
            Dbgf(mcLog(), DBG_LVL_ERR, kCmdFailed, hdr.nlh.nlmsg_type);
        break;
    case MC_MSG_GET_MDB:
        if (handleMdbAnswer(&hdr, reader->Buf, static_cast<uint32_t>(nbytes)))
            return;
        break;
    case MC_EVENT_MDB_UPDATED:
        // Queried even for a bridge without a snooper, on purpose: the answer then logs
        // which bridge nobody handles.
        Dbgf(mcLog(), DBG_LVL_TRACE, "%s: Receive mdb updated event from device[%s]\n", __func__, name);
        mcManagerGetMDB(name);
        break;
    default:
        Dbgf(mcLog(), DBG_LVL_INFO, "%s: Unknown netlink message type %d", __func__, hdr.nlh.nlmsg_type);
        break;
    }
    // One callback handles one message; anything buffered with it is dropped.
    bufrdConsume(reader, nbytes);
}

int mcManagerMergeMdb(McSnooper *snooper, const McMdbEntry *entries, uint32_t count, McFloodTable **fresh)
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
                iface = createInterface(snooper, ifname, ifindex);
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
            *fresh = takeKeptFlood();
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
    reportRefusals(snooper, refused);
    return rc;
}

int mcManagerSendFlood(McSnooper *snooper, McFloodTable **fresh)
{
    if (!floodChanged(snooper->floodTable, *fresh))
        return 0;
    Dbgf(mcLog(), DBG_LVL_TRACE, "%s: Flood table is changed, update multicast flood table",
         "mcManagerMCProcess");
    if (!*fresh || (*fresh)->count == 0) {
        Dbgf(mcLog(), DBG_LVL_TRACE, "%s: Flood table is empty, flush multicast flood table",
             "mcManagerMCProcess");
        clearFlood(snooper);
        return 0;
    }
    void *payload = floodMessage(snooper->Node.Name, (*fresh)->count);
    if (!payload)
        return -1;
    uint32_t n = (*fresh)->count;
    Dbgf(mcLog(), DBG_LVL_TRACE,
         "%s: Flood table is non-empty, update multicast flood table, entry count is %d",
         "mcManagerMCProcess", static_cast<int>(n));
    memcpy(payload, (*fresh)->entries, n * sizeof(McFloodEntry));
    if (bridgeTableAction(snooper->Node.Name, MC_TABLE_FLOOD, &n, payload, 1) == -1) {
        Dbgf(mcLog(), DBG_LVL_ERR, "%s: Update multicast flood table failed", "mcManagerMCProcess");
        return -1;
    }
    keepFlood(snooper->floodTable);
    snooper->floodTable = *fresh;
    *fresh = nullptr;
    return 0;
}

void mcManagerApplyPorts(McSnooper *snooper)
{
    strMapNode *node = strMapFirst(&snooper->interfaces);
    while (node) {
        strMapNode *next = strMapNext(&snooper->interfaces, node);
        McInterface *iface = reinterpret_cast<McInterface *>(node);
        if (iface->state == MC_IF_STATE_UNTOUCHED) {
            strMapRemove(&snooper->interfaces, node);
            mcManagerIFDestroy(&iface);
        } else {
            if (ifTableChanged(iface->table, iface->spare)) {
                const UpdaterRow *row = updaterFor(iface->type);
                int rc = (row && row->update) ? row->update(iface, iface->spare, MC_IF_TABLE_LEN) : 0;
                if (rc < 0)
                    Dbgf(mcLog(), DBG_LVL_ERR, kIfUpdateFailed, "mcManagerMCProcess", iface->Node.Name);
                else
                    Dbgf(mcLog(), DBG_LVL_TRACE, kIfUpdated, "mcManagerMCProcess", iface->Node.Name);
            }
            // Applied or not, the new table is now the port's: a failed
            // update is offered again only when the table changes.
            McIfTable *applied = iface->spare;
            iface->spare = iface->table;
            iface->table = applied;
            iface->state = MC_IF_STATE_UNTOUCHED;
            iface->spare->count = 0;
        }
        node = next;
    }
}

void mcManagerMCProcess(McSnooper *snooper, const McMdbEntry *entries, uint32_t count)
{
    if (count == 0) {
        mcManagerFlushSnooper(snooper);
        return;
    }
    McFloodTable *fresh = nullptr;
    if (mcManagerMergeMdb(snooper, entries, count, &fresh) == 0 && mcManagerSendFlood(snooper, &fresh) == 0)
        mcManagerApplyPorts(snooper);
    keepFlood(fresh);
}

int mcManagerStart(const char *bridgeName)
{
    Dbgf(mcLog(), DBG_LVL_TRACE, kEnter, __func__);
    if (findSnooper(bridgeName)) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kSnooperExists, bridgeName);
        return 0;
    }
    McSnooper *snooper = static_cast<McSnooper *>(calloc(1, sizeof(McSnooper)));
    if (!snooper) {
        Dbgf(mcLog(), DBG_LVL_TRACE, "calloc failed");
        return -1;
    }
    setNodeName(&snooper->Node, bridgeName);
    int rc = mcctlSetSnooper(snooper->Node.Name, 1);
    Dbgf(mcLog(), DBG_LVL_TRACE, kEnableReturn, rc);
    if (rc != 0) {
        // Deliberately 0: the link watcher has nothing to undo; the next link event retries.
        free(snooper);
        return 0;
    }
    strMapInit(&snooper->interfaces, kMapBuckets);
    strMapInsert(&mcManagerS.SnooperMap, &snooper->Node);
    mcManagerGetMDB(snooper->Node.Name);
    Dbgf(mcLog(), DBG_LVL_TRACE, kLeave, __func__);
    return 0;
}

int mcManagerStop(const char *bridgeName)
{
    Dbgf(mcLog(), DBG_LVL_TRACE, kEnter, __func__);
    McSnooper *snooper = findSnooper(bridgeName);
    if (!snooper) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kNoSnooperFound, __func__, bridgeName);
        return 0;
    }
    Dbgf(mcLog(), DBG_LVL_TRACE, kStopSnooper, __func__, bridgeName);
    strMapRemove(&mcManagerS.SnooperMap, &snooper->Node);
    mcManagerFlushSnooper(snooper);
    // Snooping is deliberately left enabled: the link is gone, and with it the bridge's snooper.
    releaseSnooper(snooper);
    Dbgf(mcLog(), DBG_LVL_TRACE, kLeave, __func__);
    return 0;
}

int mcManagerStopAll(void)
{
    forEachSnooper([](McSnooper &snooper) {
        strMapRemove(&mcManagerS.SnooperMap, &snooper.Node);
        mcManagerFlushSnooper(&snooper);
        int rc = mcctlSetSnooper(snooper.Node.Name, 0);
        Dbgf(mcLog(), DBG_LVL_TRACE, "Disable snooper[%s] return:%d", snooper.Node.Name, rc);
        releaseSnooper(&snooper);
    });
    // Nothing is snooped any more: what was kept for the next pass goes too.
    free(takeKeptFlood());
    while (McInterface *iface = takeKeptPort()) {
        free(iface->table);
        free(iface->spare);
        free(iface);
    }
    return 0;
}

void mcManagerFlushSnooper(McSnooper *snooper)
{
    Dbgf(mcLog(), DBG_LVL_TRACE, "%s:Flush snooper[%s]", __func__, snooper->Node.Name);
    // Both clears are sent even without a copy here, on purpose: the snooper may hold
    // tables from an earlier run of the daemon.
    mcManagerEncapTableCLR(snooper->Node.Name, MC_TABLE_ENCAP,
                           reinterpret_cast<void **>(&snooper->encapTable));
    clearFlood(snooper);
    destroyAllInterfaces(snooper);
}

void mcManagerIFDestroy(McInterface **ref)
{
    McInterface *iface = ref ? *ref : nullptr;
    if (!iface)
        return;
    const UpdaterRow *row = updaterFor(iface->type);
    if (row && row->update)
        row->update(iface, nullptr, 0);
    releasePort(iface);
    *ref = nullptr;
}

} // extern "C"
