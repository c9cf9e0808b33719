// Multicast forwarding manager: keeps the flood table at the snooper and the
// forwarding table of every bridge port in step with each bridge's MDB.
#include "mcManager.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "counters.h"
#include "interface.h"
#include "mcUpdaters.h"
#include "mcctl.h"
#include "module.h"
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

// Copies an interface name into a map node's key, always NUL-terminated.
void setNodeName(strMapNode *node, const char *name)
{
    memset(node->Name, 0, sizeof(node->Name));
    memcpy(node->Name, name, strnlen(name, sizeof(node->Name) - 1));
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

// Keeps a copy of the MDB as last read, for the status. The room only grows,
// so a join or leave of the same size allocates nothing; when the room cannot
// grow the copy is dropped rather than shown stale.
void keepMdb(McSnooper *snooper, const McMdbEntry *entries, uint32_t count)
{
    if (count > snooper->mdbRoom) {
        void *room = realloc(snooper->mdb, static_cast<size_t>(count) * sizeof(McMdbEntry));
        if (!room) {
            free(snooper->mdb);
            snooper->mdb = nullptr;
            snooper->mdbRoom = 0;
            snooper->mdbCount = 0;
            return;
        }
        snooper->mdb = static_cast<McMdbEntry *>(room);
        snooper->mdbRoom = count;
    }
    if (count > 0)
        memcpy(snooper->mdb, entries, static_cast<size_t>(count) * sizeof(McMdbEntry));
    snooper->mdbCount = count;
}

// What a merge takes from the records kept between passes.
const McMergeOwner kMergeOwner = {createInterface, takeKeptFlood};

void releaseSnooper(McSnooper *snooper)
{
    strMapDestroy(&snooper->interfaces);
    free(snooper->encapTable);
    free(snooper->floodTable);
    free(snooper->mdb);
    free(snooper);
}

} // namespace

extern "C" {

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
    vorlindCountersS.MdbQueries++;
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
        vorlindCountersS.MdbOverflows++;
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
    const McMdbEntry *entries = reinterpret_cast<const McMdbEntry *>(buf + MC_MSG_HEADER_LEN);
    keepMdb(snooper, entries, count);
    mcManagerMCProcess(snooper, entries, count);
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
        vorlindCountersS.Events++;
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
    return mcTablesMerge(snooper, entries, count, fresh, &kMergeOwner);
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
    vorlindCountersS.Passes++;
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
