// Switch wrapper: talks to the switch driver and turns a port's interface
// forwarding table into the switch's multicast group entries.
#include "switchWrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "counters.h"
#include "module.h"
#include "profile.h"

namespace {

constexpr const char *kLogModule = "switchWrapper";
constexpr const char *kDevice = "/dev/switch_trov";

// Settings of the INTERFACE section and their defaults.
constexpr const char *kKeyLanVid = "SwitchLanVid";
constexpr const char *kKeyCpuPort = "SwitchCpuPort";
constexpr const char *kKeyDeviceId = "SwitchDeviceId";
constexpr profileDefault kDefaults[] = {
    {kKeyLanVid, "1"},
    {kKeyCpuPort, "6"},
    {kKeyDeviceId, "0"},
    {nullptr, nullptr},
};

// Log texts.
constexpr const char *kMsgRootPort = "RootPort:%d";
constexpr const char *kMsgOpenFailed = "Can't Open Switch's IO";
constexpr const char *kMsgNotOpened = "IOCTL interface is not opened";
constexpr const char *kMsgLimit = "Out of the entry limitation of %d";
constexpr const char *kMsgAddNew = "Add New Entry to the table:";
constexpr const char *kMsgClearFailed = "Clear ACL rule failed";
constexpr const char *kMsgSetFailed = "Set ACL rule failed";
constexpr const char *kMsgGroup4 = "group:%d.%d.%d.%d";
constexpr const char *kMsgGroup6 = "group:%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x";
constexpr const char *kMsgSrc4 = "src:%d.%d.%d.%d";
constexpr const char *kMsgSrc6 = "src:%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x";
constexpr const char *kMsgPortMap = "PORTMAP:%08X";

// switchBuildGroupTable logs under the updater it serves.
constexpr const char *kFnUpdate = "switchUpdateForwardTbl";

// Rule lists that send IGMP (list 10) and MLD (list 20) to the CPU port.
constexpr uint32_t kAclListIgmp = 10;
constexpr uint32_t kAclListMld = 20;
constexpr uint32_t kAclRuleIpv4 = 1;
constexpr uint32_t kAclRuleIpv6 = 2;
constexpr uint32_t kAclFieldIpProtocol = 0x800;
constexpr uint32_t kAclFieldIcmp6Type = 0x20000;
constexpr uint8_t kIpProtoIgmp = 2;
constexpr uint32_t kAclActionRedirect = 4;
// Query, report, done and v2 report: the MLD messages the snooper must see.
constexpr uint8_t kMldTypes[] = {130, 131, 132, 143};
// Switch ports the rule lists are attached to.
constexpr uintptr_t kAclPorts[] = {1, 2, 3, 4};

} // namespace

extern "C" {

switchWrapperInfo switchWrapperState = {0, -1, {}, 0, 0, 0, nullptr};

} // extern "C"

namespace {

dbgModule *swLog()
{
    if (!switchWrapperState.DbgModule)
        switchWrapperState.DbgModule = dbgModuleFind(kLogModule);
    return switchWrapperState.DbgModule;
}

uint32_t settingValue(const char *key)
{
    const char *text = profileGetOpts(mdModuleID_Interface, key, kDefaults);
    return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

SwitchGroupEntry &slotEntry(SwitchGroupTable *table, uint32_t i)
{
    return table->slots[i].entry;
}

bool samePair(const SwitchGroupEntry &a, const SwitchGroupEntry &b)
{
    return std::memcmp(&a, &b, SWITCH_GROUP_KEY_LEN) == 0;
}

bool sameGroup(const SwitchGroupEntry &a, const SwitchGroupEntry &b)
{
    return a.groupType == b.groupType && std::memcmp(a.group, b.group, sizeof(a.group)) == 0;
}

// Where each (source, group) key sits in a table: building a table and
// comparing it with the one the switch holds look every entry's key up, so
// a small hash index replaces the scans. A slot holds the position + 1, 0
// when free; linear probing keeps equal keys in the order they were added.
constexpr uint32_t kPairIndexSlots = 128; // four times the entries a table holds
constexpr uint32_t kPairHashShift = 25;   // 32 - log2(kPairIndexSlots)
static_assert(kPairIndexSlots == 1u << (32 - kPairHashShift) &&
              kPairIndexSlots >= 2 * SWITCH_GROUP_ENTRY_MAX);
static_assert(SWITCH_GROUP_KEY_LEN % 4 == 0);

struct PairIndex {
    uint8_t slot[kPairIndexSlots];
};

// Mixes the words in which keys of one family differ (an IPv4 address is
// word 0, an IPv6 one differs most often in word 3); samePair decides.
uint32_t pairHash(const SwitchGroupEntry &e)
{
    uint32_t src = e.src[0] ^ (e.src[3] << 16 | e.src[3] >> 16);
    uint32_t group = e.group[0] ^ (e.group[3] << 16 | e.group[3] >> 16);
    return (src * 0x9E3779B1u ^ group * 0x85EBCA77u) >> kPairHashShift;
}

void pairIndexAdd(PairIndex *index, const SwitchGroupEntry &key, uint32_t pos)
{
    uint32_t h = pairHash(key);
    while (index->slot[h])
        h = (h + 1) & (kPairIndexSlots - 1);
    index->slot[h] = static_cast<uint8_t>(pos + 1);
}

void pairIndexBuild(PairIndex *index, const SwitchGroupTable *table, uint32_t count)
{
    std::memset(index, 0, sizeof(*index));
    for (uint32_t i = 0; i < count; i++)
        pairIndexAdd(index, table->slots[i].entry, i);
}

// First position with the key, skipping positions marked in skip (if any), or
// -1; then *free (if given) is the slot the key takes when added next.
int pairIndexFind(const PairIndex &index, const SwitchGroupTable *table, const SwitchGroupEntry &key,
                  const bool *skip = nullptr, uint32_t *free = nullptr)
{
    uint32_t h = pairHash(key);
    for (; index.slot[h]; h = (h + 1) & (kPairIndexSlots - 1)) {
        uint32_t pos = index.slot[h] - 1u;
        if ((!skip || !skip[pos]) && samePair(table->slots[pos].entry, key))
            return static_cast<int>(pos);
    }
    if (free)
        *free = h;
    return -1;
}

// Appends an entry and indexes it in slot free, the one pairIndexFind gave
// for its key with no entry added since.
SwitchGroupEntry *appendIndexed(SwitchGroupTable *table, PairIndex *index, const SwitchGroupEntry &e,
                                uint32_t free);

// switchAddWildEntry on a table whose index is kept in step.
int addWild(SwitchGroupTable *table, PairIndex *index, const SwitchGroupEntry *entry);

SwitchGroupEntry *append(SwitchGroupTable *table, const SwitchGroupEntry &e)
{
    if (table->cnt >= SWITCH_GROUP_ENTRY_MAX)
        return nullptr;
    SwitchGroupSlot &slot = table->slots[table->cnt++];
    std::memset(&slot, 0, sizeof(slot));
    slot.entry = e;
    return &slot.entry;
}

SwitchGroupEntry *appendIndexed(SwitchGroupTable *table, PairIndex *index, const SwitchGroupEntry &e,
                                uint32_t free)
{
    SwitchGroupEntry *added = append(table, e);
    if (added)
        index->slot[free] = static_cast<uint8_t>(table->cnt);
    return added;
}

// Four host-order words of a network-order address; IPv4 takes word 0 only.
void addressWords(const uint8_t *address, uint32_t family, uint32_t words[4])
{
    int n = family == SWITCH_ADDR_IPV4 ? 1 : 4;
    for (int i = 0; i < 4; i++) {
        uint32_t w = 0;
        if (i < n)
            std::memcpy(&w, address + 4 * i, sizeof(w));
        words[i] = ntohl(w);
    }
}

bool zeroSlot(const uint8_t *slot)
{
    for (std::size_t i = 0; i < MC_SOURCE_SLOT_SIZE; i++)
        if (slot[i])
            return false;
    return true;
}

// Ports behind a MAC, as the driver answers the look-up. The request's result
// is not looked at: a failed look-up leaves no ports.
uint32_t driverPortLookup(const uint8_t *mac, uint32_t vlan, void *)
{
    SwitchFdbQuery query{};
    std::memcpy(query.mac, mac, sizeof(query.mac));
    query.vlan = static_cast<uint16_t>(vlan);
    switchIoctl(SWITCH_REQ_FDB_QUERY, switchWrapperState.DeviceId, reinterpret_cast<uintptr_t>(&query));
    return query.portMap;
}

int driverEntryRequest(uint32_t code, const SwitchGroupEntry *entry, void *)
{
    return switchIoctl(code, switchWrapperState.DeviceId, reinterpret_cast<uintptr_t>(entry));
}

void addRule(uint32_t list, uint32_t rule, const SwitchAclRule &record)
{
    uintptr_t args[] = {switchWrapperState.DeviceId, list, rule, 1, reinterpret_cast<uintptr_t>(&record)};
    switchIoctlArgs(SWITCH_REQ_ACL_RULE_ADD, 5, args);
}

void bindList(uint32_t list)
{
    for (uintptr_t port : kAclPorts) {
        uintptr_t args[] = {switchWrapperState.DeviceId, list, 0, 0, port};
        switchIoctlArgs(SWITCH_REQ_ACL_LIST_BIND, 5, args);
    }
}

void createList(uint32_t list)
{
    uintptr_t args[] = {switchWrapperState.DeviceId, list, list};
    switchIoctlArgs(SWITCH_REQ_ACL_LIST_ADD, 3, args);
}

} // namespace

extern "C" {

uint32_t switchCpuPortBitmap(uint32_t cpuPort)
{
    uint32_t bit = cpuPort & 0xFF;
    return bit >= 32 ? 0 : 1u << bit;
}

} // extern "C"

namespace {

// Hands a filled request to the driver. The driver reports through the
// result word; a request the kernel did not even deliver must still count
// as failed.
inline int submitRequest(SwitchRequest *request, uint32_t code, int32_t *result)
{
    request->code = code;
    request->result = reinterpret_cast<uintptr_t>(result);
    vorlindCountersS.SwitchSent++;
    if (ioctl(switchWrapperState.Fd, SWITCH_IOCTL_CMD, request) < 0) {
        Dbgf(swLog(), DBG_LVL_ERR, "switch request %u failed: %s", code, std::strerror(errno));
        vorlindCountersS.SwitchFailed++;
        return -1;
    }
    if (*result < 0)
        vorlindCountersS.SwitchFailed++;
    return *result;
}

} // namespace

extern "C" {

int switchIoctlArgs(uint32_t code, int count, const uintptr_t *args)
{
    if (switchWrapperState.Fd < 0) {
        Dbgf(swLog(), DBG_LVL_ERR, kMsgNotOpened);
        return -1;
    }
    if (count > SWITCH_REQ_ARGS_MAX)
        count = SWITCH_REQ_ARGS_MAX;
    SwitchRequest request{};
    int32_t result = 0;
    for (int i = 0; i < count && args; i++)
        request.args[i] = args[i];
    return submitRequest(&request, code, &result);
}

// The per-entry requests take this path: two arguments written in place
// rather than copied through an argument array.
int switchIoctl(uint32_t code, uintptr_t arg0, uintptr_t arg1)
{
    if (switchWrapperState.Fd < 0) {
        Dbgf(swLog(), DBG_LVL_ERR, kMsgNotOpened);
        return -1;
    }
    SwitchRequest request{};
    int32_t result = 0;
    request.args[0] = arg0;
    request.args[1] = arg1;
    return submitRequest(&request, code, &result);
}

void switchAclInit(void)
{
    uint32_t cpuMap = switchCpuPortBitmap(switchWrapperState.CpuPort);

    createList(kAclListIgmp);
    SwitchAclRule igmp{};
    igmp.ruleType = kAclRuleIpv4;
    igmp.fieldSelect = kAclFieldIpProtocol;
    igmp.ipProtocol = kIpProtoIgmp;
    igmp.ipProtocolMask = 0xFF;
    igmp.action = kAclActionRedirect;
    igmp.portMap = cpuMap;
    addRule(kAclListIgmp, 0, igmp);
    bindList(kAclListIgmp);

    createList(kAclListMld);
    for (uint32_t i = 0; i < sizeof(kMldTypes); i++) {
        SwitchAclRule mld{};
        mld.ruleType = kAclRuleIpv6;
        mld.fieldSelect = kAclFieldIcmp6Type;
        mld.icmp6Type = kMldTypes[i];
        mld.icmp6TypeMask = 0xFF;
        mld.action = kAclActionRedirect;
        mld.portMap = cpuMap;
        addRule(kAclListMld, i, mld);
    }
    bindList(kAclListMld);

    uintptr_t on[] = {switchWrapperState.DeviceId, 1};
    switchIoctlArgs(SWITCH_REQ_ACL_ENABLE, 2, on);
}

int switchInitSnooping(void)
{
    if (switchWrapperState.Initialised)
        return 0;
    // Never retried, even when the device cannot be opened.
    switchWrapperState.Initialised = 1;
    switchWrapperState.DbgModule = dbgModuleFind(kLogModule);
    switchWrapperState.LanVid = settingValue(kKeyLanVid);
    switchWrapperState.CpuPort = settingValue(kKeyCpuPort);
    switchWrapperState.DeviceId = settingValue(kKeyDeviceId);
    Dbgf(swLog(), DBG_LVL_DETAIL, kMsgRootPort, static_cast<int>(switchWrapperState.CpuPort));
    Dbgf(swLog(), DBG_LVL_DETAIL, "Enter %s", __func__);

    int fd = open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Dbgf(swLog(), DBG_LVL_ERR, kMsgOpenFailed);
        return -1;
    }
    switchWrapperState.Fd = fd;

    // Results of the set-up requests are not looked at.
    switchIoctl(SWITCH_REQ_CPU_PORT, switchWrapperState.DeviceId,
                switchCpuPortBitmap(switchWrapperState.CpuPort));
    switchAclInit();
    switchIoctl(SWITCH_REQ_GROUP_TABLE, switchWrapperState.DeviceId,
                reinterpret_cast<uintptr_t>(&switchWrapperState.keptTable));

    Dbgf(swLog(), DBG_LVL_DETAIL, "Leave %s", __func__);
    return 0;
}

void switchDumpEntry(const SwitchGroupEntry *entry)
{
    dbgModule *log = swLog();
    if (!entry || log->Level <= DBG_LVL_TRACE)
        return;
    const uint32_t *g = entry->group;
    const uint32_t *s = entry->src;
    if (entry->groupType == SWITCH_ADDR_IPV4)
        Dbgf(log, DBG_LVL_DETAIL, kMsgGroup4, g[0] >> 24, (g[0] >> 16) & 0xFF, (g[0] >> 8) & 0xFF,
             g[0] & 0xFF);
    else
        Dbgf(log, DBG_LVL_DETAIL, kMsgGroup6, g[0] >> 16, g[0] & 0xFFFF, g[1] >> 16, g[1] & 0xFFFF,
             g[2] >> 16, g[2] & 0xFFFF, g[3] >> 16, g[3] & 0xFFFF);
    if (entry->srcType == SWITCH_ADDR_IPV4)
        Dbgf(log, DBG_LVL_DETAIL, kMsgSrc4, s[0] >> 24, (s[0] >> 16) & 0xFF, (s[0] >> 8) & 0xFF, s[0] & 0xFF);
    else
        Dbgf(log, DBG_LVL_DETAIL, kMsgSrc6, s[0] >> 16, s[0] & 0xFFFF, s[1] >> 16, s[1] & 0xFFFF, s[2] >> 16,
             s[2] & 0xFFFF, s[3] >> 16, s[3] & 0xFFFF);
    Dbgf(log, DBG_LVL_DETAIL, kMsgPortMap, entry->portMap);
}

} // extern "C"

namespace {

// switchDumpEntry behind the level test, so a table that is not dumped pays
// no call per entry.
inline void dumpEntry(const dbgModule *log, const SwitchGroupEntry *entry)
{
    if (log->Level > DBG_LVL_TRACE)
        switchDumpEntry(entry);
}

} // namespace

extern "C" {

int switchAddWildEntry(SwitchGroupTable *table, const SwitchGroupEntry *entry)
{
    PairIndex index;
    pairIndexBuild(&index, table, table->cnt < SWITCH_GROUP_ENTRY_MAX ? table->cnt : SWITCH_GROUP_ENTRY_MAX);
    return addWild(table, &index, entry);
}

} // extern "C"

namespace {

int addWild(SwitchGroupTable *table, PairIndex *index, const SwitchGroupEntry *entry)
{
    SwitchGroupEntry wild = *entry;
    std::memset(wild.src, 0, sizeof(wild.src));
    uint32_t free = 0;
    int w = pairIndexFind(*index, table, wild, nullptr, &free);
    if (w >= 0 && (slotEntry(table, w).portMap & entry->portMap))
        return 0;
    for (uint32_t i = 0; i < table->cnt; i++) {
        SwitchGroupEntry &e = slotEntry(table, i);
        if (sameGroup(e, *entry))
            e.portMap |= entry->portMap;
    }
    if (w >= 0)
        return 0;
    if (table->cnt >= SWITCH_GROUP_ENTRY_MAX) {
        Dbgf(swLog(), DBG_LVL_ERR, kMsgLimit, static_cast<int>(SWITCH_GROUP_ENTRY_MAX));
        return -1;
    }
    Dbgf(swLog(), DBG_LVL_DETAIL, kMsgAddNew);
    switchDumpEntry(appendIndexed(table, index, wild, free));
    return 0;
}

} // namespace

extern "C" {

void switchBuildGroupTable(const McIfTable *table, uint32_t vlan, switchPortLookupFn lookup, void *cookie,
                           SwitchGroupTable *out)
{
    dbgModule *log = swLog();
    std::memset(out, 0, sizeof(*out));
    PairIndex index;
    std::memset(&index, 0, sizeof index);
    uint32_t groups = table->count < MC_IF_GROUP_MAX ? table->count : MC_IF_GROUP_MAX;
    for (uint32_t g = 0; g < groups; g++) {
        const McIfGroup &group = table->groups[g];
        SwitchGroupEntry work{};
        work.groupType = group.group.protocol == MC_PROTOCOL_IPV4 ? SWITCH_ADDR_IPV4 : SWITCH_ADDR_IPV6;
        work.srcType = work.groupType;
        addressWords(group.group.address, work.groupType, work.group);
        work.vlan = vlan;

        uint32_t nodes = group.nodeCount < MC_IF_NODE_MAX ? group.nodeCount : MC_IF_NODE_MAX;
        for (uint32_t n = 0; n < nodes; n++) {
            const McIfNode &node = group.nodes[n];
            const uint8_t *m = node.mac;
            Dbgf(log, DBG_LVL_TRACE, "Mac:%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
            work.portMap = lookup ? lookup(node.mac, vlan, cookie) : 0;
            Dbgf(log, DBG_LVL_TRACE, "PortId%d", static_cast<int>(work.portMap));

            if (node.nsrcs == 0) {
                Dbgf(log, DBG_LVL_DETAIL, "%s: Fill empty src", kFnUpdate);
                std::memset(work.src, 0, sizeof(work.src));
                if (addWild(out, &index, &work) < 0)
                    break; // table full: on to the next group
                dumpEntry(log, &work);
                continue;
            }

            bool exclude = node.filterMode == MC_FILTER_EXCLUDE;
            uint32_t srcs = node.nsrcs < MC_SOURCE_SLOT_MAX ? node.nsrcs : MC_SOURCE_SLOT_MAX;
            for (uint32_t s = 0; s < srcs; s++) {
                Dbgf(log, DBG_LVL_DETAIL, "%s: Fill real src:%s", kFnUpdate, exclude ? "exlude" : "include");
                const uint8_t *slot = node.sources + s * MC_SOURCE_SLOT_SIZE;
                if (zeroSlot(slot)) {
                    Dbgf(log, DBG_LVL_ERR, "%s:Invalid source ", kFnUpdate);
                    continue;
                }
                addressWords(slot, work.srcType, work.src);

                uint32_t free = 0;
                int found = pairIndexFind(index, out, work, nullptr, &free);
                if (found >= 0) {
                    SwitchGroupEntry &e = slotEntry(out, found);
                    if (!exclude) {
                        e.portMap |= work.portMap;
                    } else {
                        addWild(out, &index, &work);
                        e.portMap &= ~work.portMap;
                    }
                } else {
                    SwitchGroupEntry wildKey = work;
                    std::memset(wildKey.src, 0, sizeof(wildKey.src));
                    int wild = pairIndexFind(index, out, wildKey);
                    if (wild >= 0) {
                        Dbgf(log, DBG_LVL_DETAIL, "Find the wild group in the table");
                        dumpEntry(log, &slotEntry(out, wild));
                    }
                    if (out->cnt >= SWITCH_GROUP_ENTRY_MAX) {
                        Dbgf(log, DBG_LVL_ERR, kMsgLimit, static_cast<int>(SWITCH_GROUP_ENTRY_MAX));
                        break; // on to the next node
                    }
                    Dbgf(log, DBG_LVL_DETAIL, kMsgAddNew);
                    SwitchGroupEntry *added = appendIndexed(out, &index, work, free);
                    if (wild >= 0)
                        added->portMap |= slotEntry(out, wild).portMap;
                    dumpEntry(log, added);
                    if (exclude) {
                        addWild(out, &index, &work);
                        added->portMap &= ~work.portMap;
                    }
                }
                dumpEntry(log, &work);
            }
        }
    }
}

int switchApplyGroupTable(SwitchGroupTable *kept, const SwitchGroupTable *next, switchEntryRequestFn request,
                          void *cookie)
{
    dbgModule *log = swLog();
    uint32_t count = next->cnt < SWITCH_GROUP_ENTRY_MAX ? next->cnt : SWITCH_GROUP_ENTRY_MAX;
    Dbgf(log, DBG_LVL_DETAIL, "Going to set newGroupTable.cnt:%d", static_cast<int>(count));

    // old is what the switch held; removed marks the entries of it cleared
    // since (kept is rebuilt from it before anything is set, and whenever a
    // request fails, so a failure leaves nothing unaccounted for); matched
    // marks those already paired with one of next.
    SwitchGroupTable old;
    old.cnt = kept->cnt < SWITCH_GROUP_ENTRY_MAX ? kept->cnt : SWITCH_GROUP_ENTRY_MAX;
    std::memcpy(old.slots, kept->slots, old.cnt * sizeof(SwitchGroupSlot));
    PairIndex index;
    pairIndexBuild(&index, &old, old.cnt);
    bool matched[SWITCH_GROUP_ENTRY_MAX] = {};
    bool removed[SWITCH_GROUP_ENTRY_MAX] = {};
    bool same[SWITCH_GROUP_ENTRY_MAX] = {};

    auto rebuildKept = [&]() {
        uint32_t n = 0;
        for (uint32_t k = 0; k < old.cnt; k++)
            if (!removed[k])
                kept->slots[n++] = old.slots[k];
        std::memset(&kept->slots[n], 0, (SWITCH_GROUP_ENTRY_MAX - n) * sizeof(SwitchGroupSlot));
        kept->cnt = static_cast<uint8_t>(n);
    };
    // Clears one entry the switch holds; the first held entry with its key
    // is gone from then on.
    auto clearHeld = [&](const SwitchGroupEntry &prev) {
        if (request(SWITCH_REQ_GROUP_CLEAR, &prev, cookie) != 0) {
            Dbgf(log, DBG_LVL_ERR, kMsgClearFailed);
            rebuildKept();
            return false;
        }
        int gone = pairIndexFind(index, &old, prev, removed);
        if (gone >= 0)
            removed[gone] = true;
        return true;
    };

    for (uint32_t j = 0; j < count; j++) {
        const SwitchGroupEntry &e = next->slots[j].entry;
        int k = pairIndexFind(index, &old, e, matched);
        if (k < 0)
            continue;
        SwitchGroupEntry &prev = slotEntry(&old, k);
        if (prev.portMap == e.portMap) {
            same[j] = true;
        } else {
            Dbgf(log, DBG_LVL_DETAIL, "Clear the entry");
            dumpEntry(log, &prev);
            if (!clearHeld(prev))
                return -1;
        }
        matched[k] = true;
    }

    Dbgf(log, DBG_LVL_TRACE, "Clear Non-exist entry");
    for (uint32_t k = 0; k < old.cnt; k++) {
        if (matched[k])
            continue;
        SwitchGroupEntry &prev = slotEntry(&old, k);
        if (!clearHeld(prev))
            return -1;
        dumpEntry(log, &prev);
    }
    rebuildKept();

    Dbgf(log, DBG_LVL_TRACE, "Set New entry:%d", static_cast<int>(count));
    for (uint32_t j = 0; j < count; j++) {
        const SwitchGroupEntry &e = next->slots[j].entry;
        if (same[j]) {
            Dbgf(log, DBG_LVL_DETAIL, "Skip the entry");
            dumpEntry(log, &e);
            continue;
        }
        if (request(SWITCH_REQ_GROUP_SET, &e, cookie) != 0) {
            Dbgf(log, DBG_LVL_ERR, kMsgSetFailed);
            return -1;
        }
        append(kept, e);
        dumpEntry(log, &e);
    }

    *kept = *next;
    Dbgf(log, DBG_LVL_DETAIL, "New switchWrapperState.keptTable.cnt:%d", static_cast<int>(kept->cnt));
    return 0;
}

int switchUpdateForwardTbl(const McIfTable *table, uint32_t length)
{
    dbgModule *log = swLog();
    Dbgf(log, DBG_LVL_DETAIL, "%s: Enter", __func__);
    SwitchGroupTable &kept = switchWrapperState.keptTable;

    if (!table || length == 0) {
        Dbgf(log, DBG_LVL_DETAIL, "Flush the snooping table,cnt[%d]", kept.cnt);
        for (uint32_t i = 0; i < kept.cnt && i < SWITCH_GROUP_ENTRY_MAX; i++) {
            switchDumpEntry(&kept.slots[i].entry);
            switchIoctl(SWITCH_REQ_GROUP_CLEAR, switchWrapperState.DeviceId,
                        reinterpret_cast<uintptr_t>(&kept.slots[i].entry));
        }
        std::memset(&kept, 0, sizeof(kept));
        return 0;
    }
    // Never read past what the caller handed over.
    if (length < sizeof(McIfTable))
        return -1;

    SwitchGroupTable next;
    switchBuildGroupTable(table, switchWrapperState.LanVid, driverPortLookup, nullptr, &next);
    return switchApplyGroupTable(&kept, &next, driverEntryRequest, nullptr);
}

} // extern "C"
