// Multicast forwarding manager: keeps the flood table at the snooper and the
// forwarding table of every bridge port in step with each bridge's MDB.
#include "mcManager.h"

#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interface.h"
#include "mcShow.h"
#include "mcUpdaters.h"
#include "mcctl.h"
#include "module.h"
#include "netd.h"

extern "C" {
mcManagerState mcManagerS;
uint32_t mcManagerMdbCapacity = 64;
uint32_t mcManagerRxBufBase = MC_MSG_HEADER_LEN + 16 + 64 * sizeof(McMdbEntry);
}

namespace {

constexpr uint32_t kMapBuckets = 10;
constexpr char kLogModule[] = "mcManager";
constexpr char kReaderName[] = "mcManager-rd-mc";
// The receive socket's assertion names this fixed place.
constexpr int kReadbufAssertLine = 167;

// ---- log texts -------------------------------------------------------------
// Kept as they are, odd spelling and stray newlines included: log readers match them.
constexpr char kGroupNull[] = "%s: error, group is null\n";
constexpr char kFloodNoMemory[] = "%s: error, no memory for FloodTable\n";
constexpr char kFloodFull[] = "%s: flood table is full";
constexpr char kFloodIfFull[] = "%s: flood interface table is full";
constexpr char kFloodAddFailed[] = "%s: Add Flood Entry failed\n";
constexpr char kIfTableFull[] = "%s: if table is full!!";
constexpr char kIfNodeFull[] = "%s: if node table is full";
constexpr char kIfNotUpdated[] = "%s: Not Update IF table\n";
// The merge helpers log under the public updaters they stand in for.
constexpr char kFloodTUpdateName[] = "mcManagerFloodTUpdate";
constexpr char kIFTUpdateName[] = "mcManagerIFTUpdate";

constexpr char kGetMdbNoBuffer[] = "%s: can't alloc buffer of num_entries %d\n";
constexpr char kGetMdbFailed[] = "%s: failed to execute mdb command, num_entries %d\n";
constexpr char kClearFailed[] = "%s: Clear multicast table %d failed!";
constexpr char kSockCreateFailed[] = "%s: Create netlink socket failed";
constexpr char kSockFcntlFailed[] = "%s fcntl() failed";
constexpr char kSockBindFailed[] = "%s: Bind netlink socket failed";
constexpr char kReadbufDetail[] = "Failed to create Netlink socket for multicast snooping\n";

constexpr char kEnterInit[] = "ENTER %s";
constexpr char kEnterFn[] = "ENTER %s";
constexpr char kReadError[] = "%s: Read error!";
constexpr char kShortMsg[] = "%s: Message of %d bytes is shorter than its header, dropped";
constexpr char kGotMsg[] = "Get netlink MSG %d size %d\n";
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
constexpr char kMdbUpdated[] = "%s: Receive mdb updated event from device[%s]\n";
constexpr char kUnknownType[] = "%s: Unknown netlink message type %d";

constexpr char kIfindex[] = "ifindex:%u";
constexpr char kNoIfName[] = "Can't Find ifName for\tiif:%d";
constexpr char kDeviceFound[] = "device found:%s";
constexpr char kAllocFailed[] = "Alloc failed";
constexpr char kAllocTableFailed[] = "Alloc failed for table";
constexpr char kAllocSpareFailed[] = "Alloc failed for temptable";
constexpr char kNewIfTable[] = "Alloc New IF Table for %s type:%d";
constexpr char kLegacyNode[] = "%s: Legacy node %d - %02X:%02X:%02X:%02X:%02X:%02X, add it to flood table";
constexpr char kLegacyUpdate[] = "%s: Legacy node %d, update forwarding table";
constexpr char kFloodChanged[] = "%s: Flood table is changed, update multicast flood table";
constexpr char kFloodNonEmpty[] =
    "%s: Flood table is non-empty, update multicast flood table, entry count is %d";
constexpr char kFloodSendFailed[] = "%s: Update multicast flood table failed";
constexpr char kFloodEmpty[] = "%s: Flood table is empty, flush multicast flood table";
constexpr char kIfUpdateFailed[] = "%s: Failed to update interface %s forwarding table";
constexpr char kIfUpdated[] = "%s: Updated interface %s forwarding table successfully";

constexpr char kEnter[] = "%s:Enter";
constexpr char kLeave[] = "%s:Leave";
constexpr char kSnooperExists[] = "snooper[%s] exists in the list";
constexpr char kCallocFailed[] = "calloc failed";
constexpr char kEnableReturn[] = "Enable snooper return:%d";
constexpr char kNoSnooperFound[] = "%s:No snooper found for [%s]";
constexpr char kStopSnooper[] = "%s:Stop snooper:%s";
constexpr char kDisableReturn[] = "Disable snooper[%s] return:%d";
constexpr char kFlushSnooper[] = "%s:Flush snooper[%s]";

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

bool sameGroup(const McGroup &a, const McGroup &b)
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

// Position of group among entries (found through the index), or -1; *free
// is then the index slot the group takes when it is added.
template <class Entry>
int groupIndexFind(const GroupIndex &index, const Entry *entries, const McGroup &group, uint32_t *free)
{
    uint32_t h = groupHash(group);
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
        if (groupIndexFind(*index, entries, entries[i].group, &free) < 0)
            index->slot[free] = static_cast<uint8_t>(i + 1);
    }
}

// Ports already resolved in this pass, by the index MDB entries name them
// with: a bridge has few ports and an MDB many entries per port, so most
// entries skip the name look-up and the map. Within a pass an index always
// resolves to the same record. Each cached port carries the index of its
// spare table's groups.
constexpr uint32_t kPortCacheSize = 8;
struct PortCache {
    uint32_t count;
    uint32_t ifindex[kPortCacheSize];
    McInterface *iface[kPortCacheSize];
    GroupIndex groups[kPortCacheSize];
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
    groupIndexBuild(&cache->groups[i], iface->spare->groups, iface->spare->count);
    return static_cast<int>(i);
}

// mcManagerFloodTUpdate through the pass's index of the new flood table.
int floodMerge(const McMdbEntry *entry, McFloodTable **table, GroupIndex *index)
{
    uint32_t free = 0;
    int pos = *table ? groupIndexFind(*index, (*table)->entries, entry->group, &free) : -1;
    if (pos >= 0)
        return mcManagerUpdateFloodEntry(&(*table)->entries[pos], entry);
    if (!*table)
        free = groupHash(entry->group); // empty index: the home slot is free
    uint32_t before = *table ? (*table)->count : 0;
    if (mcManagerAddFloodEntry(entry, table) == -1) {
        Dbgf(mcLog(), DBG_LVL_ERR, kFloodAddFailed, kFloodTUpdateName);
        return -1;
    }
    if ((*table)->count > before)
        index->slot[free] = static_cast<uint8_t>(before + 1);
    return 0;
}

// mcManagerIFTUpdate through the index of the port's spare table.
void ifMerge(const McMdbEntry *entry, McInterface *iface, GroupIndex *index)
{
    McIfTable *spare = iface->spare;
    uint32_t free = 0;
    int pos = groupIndexFind(*index, spare->groups, entry->group, &free);
    if (pos >= 0) {
        if (mcManagerUpdateIFEntry(&spare->groups[pos], entry, spare) == -1)
            Dbgf(mcLog(), DBG_LVL_TRACE, kIfNotUpdated, kIFTUpdateName);
        iface->state = MC_IF_STATE_UPDATED;
        return;
    }
    uint32_t before = spare->count;
    mcManagerAddIFEntry(entry, spare);
    if (spare->count > before)
        index->slot[free] = static_cast<uint8_t>(before + 1);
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

McInterface *createInterface(McSnooper *snooper, const char *name, uint32_t ifindex)
{
    McInterface *iface = static_cast<McInterface *>(calloc(1, sizeof(McInterface)));
    if (!iface) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kAllocFailed);
        return nullptr;
    }
    iface->table = static_cast<McIfTable *>(calloc(1, sizeof(McIfTable)));
    if (!iface->table) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kAllocTableFailed);
        free(iface);
        return nullptr;
    }
    iface->spare = static_cast<McIfTable *>(calloc(1, sizeof(McIfTable)));
    if (!iface->spare) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kAllocSpareFailed);
        free(iface->table);
        free(iface);
        return nullptr;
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
    if (!*table) {
        *table = static_cast<McFloodTable *>(calloc(1, sizeof(McFloodTable)));
        if (!*table) {
            Dbgf(mcLog(), DBG_LVL_ERR, kFloodNoMemory, __func__);
            return -1;
        }
    }
    McFloodTable *t = *table;
    if (t->count >= MC_FLOOD_ENTRY_MAX) {
        Dbgf(mcLog(), DBG_LVL_INFO, kFloodFull, __func__);
        return 0;
    }
    McFloodEntry &slot = t->entries[t->count];
    slot.group = entry->group;
    slot.ifCount = 1;
    slot.ifIndex[0] = entry->ifindex;
    t->count++;
    return 0;
}

int mcManagerUpdateFloodEntry(McFloodEntry *flood, const McMdbEntry *entry)
{
    if (flood->ifCount == 0) {
        flood->ifIndex[0] = entry->ifindex;
        flood->ifCount = 1;
        return 0;
    }
    uint32_t n = flood->ifCount < MC_FLOOD_IF_MAX ? flood->ifCount : MC_FLOOD_IF_MAX;
    for (uint32_t i = 0; i < n; ++i)
        if (flood->ifIndex[i] == entry->ifindex)
            return 0;
    if (flood->ifCount >= MC_FLOOD_IF_MAX) {
        Dbgf(mcLog(), DBG_LVL_INFO, kFloodIfFull, __func__);
        return 0;
    }
    flood->ifIndex[flood->ifCount] = entry->ifindex;
    flood->ifCount++;
    return 0;
}

int mcManagerFloodTUpdate(const McMdbEntry *entry, McFloodTable **table)
{
    McFloodEntry *found = mcManagerFindFloodEntryByGroup(&entry->group, *table);
    if (found)
        return mcManagerUpdateFloodEntry(found, entry);
    if (mcManagerAddFloodEntry(entry, table) == -1) {
        Dbgf(mcLog(), DBG_LVL_ERR, kFloodAddFailed, __func__);
        return -1;
    }
    return 0;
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
    if (table->count >= MC_IF_GROUP_MAX) {
        Dbgf(mcLog(), DBG_LVL_INFO, kIfTableFull, __func__);
        return 0;
    }
    McIfGroup &slot = table->groups[table->count];
    slot.group = entry->group;
    slot.nodeCount = 1;
    fillNode(&slot.nodes[0], entry);
    table->count++;
    return 0;
}

int mcManagerUpdateIFEntry(McIfGroup *group, const McMdbEntry *entry, McIfTable *table)
{
    if (!group || !entry || !table)
        return -1;
    if (group->nodeCount == 0) {
        fillNode(&group->nodes[0], entry);
        group->nodeCount = 1;
        return 0;
    }
    uint32_t n = group->nodeCount < MC_IF_NODE_MAX ? group->nodeCount : MC_IF_NODE_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        if (memcmp(group->nodes[i].mac, entry->mac, sizeof(entry->mac)) == 0) {
            // The latest MDB entry for a node wins.
            fillNode(&group->nodes[i], entry);
            return 0;
        }
    }
    if (group->nodeCount >= MC_IF_NODE_MAX) {
        Dbgf(mcLog(), DBG_LVL_INFO, kIfNodeFull, __func__);
        return -1;
    }
    fillNode(&group->nodes[group->nodeCount], entry);
    group->nodeCount++;
    return 0;
}

int mcManagerIFTUpdate(const McMdbEntry *entry, McInterface *iface)
{
    McIfGroup *found = mcManagerFindIFEntryByGroup(&entry->group, iface->spare);
    if (found) {
        if (mcManagerUpdateIFEntry(found, entry, iface->spare) == -1)
            Dbgf(mcLog(), DBG_LVL_TRACE, kIfNotUpdated, __func__);
        iface->state = MC_IF_STATE_UPDATED;
        return 0;
    }
    mcManagerAddIFEntry(entry, iface->spare);
    iface->state = MC_IF_STATE_ADDED;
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
            Dbgf(mcLog(), DBG_LVL_ERR, kGetMdbNoBuffer, __func__, static_cast<int>(count));
            return;
        }
        queryCapacity = count;
    }
    McMsgHeader *hdr = mcctlMsgHeader(query);
    memset(hdr->bridgeName, 0, sizeof(hdr->bridgeName));
    memcpy(hdr->bridgeName, bridgeName, strnlen(bridgeName, sizeof(hdr->bridgeName)));
    if (bridgeTableAction(bridgeName, MC_TABLE_MDB, &count, query, 0) == -1)
        Dbgf(mcLog(), DBG_LVL_ERR, kGetMdbFailed, __func__, static_cast<int>(count));
}

int mcManagerEncapTableCLR(const char *bridgeName, uint32_t kind, void **copy)
{
    if (!bridgeName || (kind != MC_TABLE_ENCAP && kind != MC_TABLE_FLOOD))
        return -1;
    void *payload = mcctlAllocMsg(0, bridgeName);
    if (!payload)
        return -1;
    uint32_t count = 0;
    int rc = bridgeTableAction(bridgeName, kind, &count, payload, 1);
    mcctlFreeMsg(payload);
    if (rc != 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, kClearFailed, __func__, static_cast<int>(kind));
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
    int fd = socket(AF_NETLINK, SOCK_RAW, MC_NETLINK_PROTO);
    if (fd < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, kSockCreateFailed, __func__);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, kSockFcntlFailed, __func__);
        close(fd);
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = mcctlPid();
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
        Dbgf(mcLog(), DBG_LVL_ERR, kSockBindFailed, __func__);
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
    int size = static_cast<int>((mcManagerRxBufBase + 19u) & ~3u);
    bufrdCreate(&mcManagerS.Reader, kReaderName, mcManagerS.MCNLSock, size, mcManagerMCReadBufCB, nullptr);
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
    Dbgf(mcLog(), DBG_LVL_TRACE, kEnterInit, __func__);
    cmdMainMenuAdd(&mcManagerMenuItem);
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
    Dbgf(mcLog(), DBG_LVL_DETAIL, kEnterFn, __func__);
    bufrd *reader = &mcManagerS.Reader;
    if (reader->Error) {
        Dbgf(mcLog(), DBG_LVL_INFO, kReadError, __func__);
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
        Dbgf(mcLog(), DBG_LVL_ERR, kShortMsg, __func__, nbytes);
        bufrdConsume(reader, nbytes);
        return;
    }
    McMsgHeader hdr;
    memcpy(&hdr, reader->Buf, sizeof(hdr));
    Dbgf(mcLog(), DBG_LVL_TRACE, kGotMsg, hdr.nlh.nlmsg_type, nbytes);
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
        Dbgf(mcLog(), DBG_LVL_TRACE, kMdbUpdated, __func__, name);
        mcManagerGetMDB(name);
        break;
    default:
        Dbgf(mcLog(), DBG_LVL_INFO, kUnknownType, __func__, hdr.nlh.nlmsg_type);
        break;
    }
    // One callback handles one message; anything buffered with it is dropped.
    bufrdConsume(reader, nbytes);
}

void mcManagerMCProcess(McSnooper *snooper, const McMdbEntry *entries, uint32_t count)
{
    if (count == 0) {
        mcManagerFlushSnooper(snooper);
        return;
    }
    McFloodTable *fresh = nullptr;
    bool passOk = true;
    PortCache ports;
    ports.count = 0;
    GroupIndex floodIndex;
    memset(&floodIndex, 0, sizeof floodIndex);
    for (uint32_t i = 0; i < count && passOk; ++i) {
        const McMdbEntry *entry = &entries[i];
        uint32_t ifindex = entry->ifindex;
        Dbgf(mcLog(), DBG_LVL_TRACE, kIfindex, ifindex);
        int cached = portCacheFind(&ports, ifindex);
        McInterface *iface = cached >= 0 ? ports.iface[cached] : nullptr;
        if (iface) {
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
        Dbgf(mcLog(), DBG_LVL_TRACE, kLegacyNode, __func__, static_cast<int>(i), mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
        if (floodMerge(entry, &fresh, &floodIndex) == -1) {
            passOk = false;
            break;
        }
        Dbgf(mcLog(), DBG_LVL_TRACE, kLegacyUpdate, __func__, static_cast<int>(i));
        if (cached >= 0)
            ifMerge(entry, iface, &ports.groups[cached]);
        else
            mcManagerIFTUpdate(entry, iface);
    }

    if (passOk && floodChanged(snooper->floodTable, fresh)) {
        Dbgf(mcLog(), DBG_LVL_TRACE, kFloodChanged, __func__);
        if (fresh && fresh->count > 0) {
            uint32_t n = fresh->count;
            void *payload = mcctlAllocMsg(n * sizeof(McFloodEntry), snooper->Node.Name);
            if (!payload) {
                passOk = false;
            } else {
                Dbgf(mcLog(), DBG_LVL_TRACE, kFloodNonEmpty, __func__, static_cast<int>(n));
                memcpy(payload, fresh->entries, n * sizeof(McFloodEntry));
                if (bridgeTableAction(snooper->Node.Name, MC_TABLE_FLOOD, &n, payload, 1) == -1) {
                    Dbgf(mcLog(), DBG_LVL_ERR, kFloodSendFailed, __func__);
                    passOk = false;
                } else {
                    free(snooper->floodTable);
                    snooper->floodTable = fresh;
                    fresh = nullptr;
                }
                mcctlFreeMsg(payload);
            }
        } else {
            Dbgf(mcLog(), DBG_LVL_TRACE, kFloodEmpty, __func__);
            mcManagerEncapTableCLR(snooper->Node.Name, MC_TABLE_FLOOD,
                                   reinterpret_cast<void **>(&snooper->floodTable));
        }
    }

    if (passOk) {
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
                        Dbgf(mcLog(), DBG_LVL_ERR, kIfUpdateFailed, __func__, iface->Node.Name);
                    else
                        Dbgf(mcLog(), DBG_LVL_TRACE, kIfUpdated, __func__, iface->Node.Name);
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
    free(fresh);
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
        Dbgf(mcLog(), DBG_LVL_TRACE, kCallocFailed);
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
    strMapNode *node = strMapFirst(&mcManagerS.SnooperMap);
    while (node) {
        strMapNode *next = strMapNext(&mcManagerS.SnooperMap, node);
        McSnooper *snooper = reinterpret_cast<McSnooper *>(node);
        strMapRemove(&mcManagerS.SnooperMap, node);
        mcManagerFlushSnooper(snooper);
        int rc = mcctlSetSnooper(snooper->Node.Name, 0);
        Dbgf(mcLog(), DBG_LVL_TRACE, kDisableReturn, snooper->Node.Name, rc);
        releaseSnooper(snooper);
        node = next;
    }
    return 0;
}

void mcManagerFlushSnooper(McSnooper *snooper)
{
    Dbgf(mcLog(), DBG_LVL_TRACE, kFlushSnooper, __func__, snooper->Node.Name);
    // Both clears are sent even without a copy here, on purpose: the snooper may hold
    // tables from an earlier run of the daemon.
    mcManagerEncapTableCLR(snooper->Node.Name, MC_TABLE_ENCAP,
                           reinterpret_cast<void **>(&snooper->encapTable));
    mcManagerEncapTableCLR(snooper->Node.Name, MC_TABLE_FLOOD,
                           reinterpret_cast<void **>(&snooper->floodTable));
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
    free(iface->table);
    free(iface->spare);
    free(iface);
    *ref = nullptr;
}

} // extern "C"
