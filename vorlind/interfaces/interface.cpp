// Interface classification from the INTERFACE lists of the profile.

// Radios are told apart by the inode of their sysfs directory; keep the full
// 64-bit inode number on 32-bit C libraries too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "interface.h"

#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module.h"
#include "profile.h"
#include "tesselcommon.h"

namespace {

// Texts of this module.
constexpr const char kLogModule[] = "interface";
constexpr const char kKeyNonSnoopBridge[] = "NonSnoopBridge";
constexpr const char kKeyBlockedInterface[] = "BlockedInterface";
constexpr const char kKeyWifiDevice[] = "WifiDevice";
constexpr const char kKeySwitchDevice[] = "SwitchDevice";
constexpr const char kPhyPathFormat[] = "/sys/class/net/%s/phy80211";
constexpr const char kMsgSysError[] = "%s:%s";
constexpr const char kMsgPhyError[] = "Error:%s";

// List limits: the splitter keeps 52 names in 16-byte slots.
constexpr int kMaxListNames = 52;
// An entry holds 15 characters and its terminating NUL, the longest name a Linux interface can
// have.
constexpr int kListSlotSize = 16;
constexpr uint32_t kListBuckets = 10;
constexpr size_t kPathSize = 256;

// Stops the build if the 64-bit setting above did not take effect, for instance because a header
// was included before it; cut inode numbers could make two radios look like one.
static_assert(sizeof(ino_t) == 8);

// State shared by all functions here: filled once by interface_init, then only read by the
// lookups. The map nodes are allocated in interface_insertNodeToMapByString and are not freed in
// this module.
struct InterfaceModule {
    int Initialised;
    dbgModule *DbgModule;
    int IoctlSock; // datagram socket for wireless requests, -1 when none
    strMap NonSnoopBridgeMap;
    strMap BlockedInterfaceMap;
    strMap WifiDeviceMap;
    strMap SwitchDeviceMap;
};

// The socket starts at -1 because 0 is a valid descriptor.
InterfaceModule interfaceS = {0, nullptr, -1, {}, {}, {}, {}};

// Empty defaults: every list defaults to no names.
const profileDefault kNoDefaults[] = {{nullptr, nullptr}};

// Walks the whole map and compares names exactly, case included; there are no patterns or
// prefixes. An empty list gives 0.
int listed(strMap *map, const char *name)
{
    for (strMapNode *n = strMapFirst(map); n; n = strMapNext(map, n))
        if (std::strncmp(n->Name, name, STRMAP_NAME_SIZE) == 0)
            return 1;
    return 0;
}

// Inode of the radio directory behind an interface's phy80211 link.
bool phyInode(const char *name, ino_t *inode)
{
    char path[kPathSize];
    std::snprintf(path, sizeof path, kPhyPathFormat, name);
    struct stat st;
    // stat follows the phy80211 link, so the inode is that of the radio's own directory: two
    // interfaces on one radio give the same number. It fails, leaving *inode unset, for a name
    // without such a link, such as a wired port.
    if (stat(path, &st) != 0)
        return false;
    *inode = st.st_ino;
    return true;
}

} // namespace

extern "C" {

void interface_init(void)
{
    if (interfaceS.Initialised)
        return;
    // Set before the lists are filled: interface_insertNodeToMapByString calls back into this
    // function, and would recurse without end if the flag were still 0.
    interfaceS.Initialised = 1;
    interfaceS.DbgModule = dbgModuleFind(kLogModule);
    interfaceS.IoctlSock = -1;
    Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s Enter", __func__);

    // The maps must be ready before the loop below inserts into them.
    strMapInit(&interfaceS.NonSnoopBridgeMap, kListBuckets);
    strMapInit(&interfaceS.BlockedInterfaceMap, kListBuckets);
    strMapInit(&interfaceS.WifiDeviceMap, kListBuckets);
    strMapInit(&interfaceS.SwitchDeviceMap, kListBuckets);

    const struct {
        const char *Key;
        strMap *Map;
    } lists[] = {
        {kKeyNonSnoopBridge, &interfaceS.NonSnoopBridgeMap},
        {kKeyBlockedInterface, &interfaceS.BlockedInterfaceMap},
        {kKeyWifiDevice, &interfaceS.WifiDeviceMap},
        {kKeySwitchDevice, &interfaceS.SwitchDeviceMap},
    };
    // The profile's copies live as long as the process; keep them reachable.
    static const char *values[std::size(lists)];
    for (size_t i = 0; i < std::size(lists); i++) {
        values[i] = profileGetOpts(mdModuleID_Interface, lists[i].Key, kNoDefaults);
        if (values[i] && *values[i])
            interface_insertNodeToMapByString(lists[i].Map, values[i]);
    }

    // Carries no traffic; wireless ioctls just need some socket to be issued on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Dbgf(interfaceS.DbgModule, DBG_LVL_ERR, kMsgSysError, __func__, std::strerror(errno));
        // Not fatal: the four lists are already built and keep working. Since Initialised stays 1,
        // the socket is not tried again, and interfaces on a configured radio are then reported as
        // INTERFACE_TYPE_OTHER.
        return;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(interfaceS.DbgModule, DBG_LVL_ERR, kMsgSysError, __func__, std::strerror(errno));
        close(fd);
        return;
    }
    // Stored only once fully set up, so IoctlSock is either usable or -1, not a descriptor closed
    // above.
    interfaceS.IoctlSock = fd;
}

void interface_insertNodeToMapByString(strMap *map, const char *text)
{
    interface_init();
    Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s: input string:%s", __func__, text);

    char slots[kMaxListNames][kListSlotSize] = {};
    int n = splitByToken(text, kMaxListNames, kListSlotSize, slots, ',');
    // The second bound keeps the loop inside slots whatever count the splitter returns.
    for (int i = 0; i < n && i < kMaxListNames; i++) {
        auto *node = static_cast<strMapNode *>(std::calloc(1, sizeof(strMapNode)));
        if (!node) {
            Dbgf(interfaceS.DbgModule, DBG_LVL_ERR, "%s: Malloc failed", __func__);
            std::exit(1);
        }
        // Copies a fixed number of bytes, not up to the NUL, so STRMAP_NAME_SIZE - 1 must not
        // exceed kListSlotSize.
        std::memcpy(node->Name, slots[i], STRMAP_NAME_SIZE - 1);
        node->Name[STRMAP_NAME_SIZE - 1] = '\0';
        Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s:insert %s to map", __func__, node->Name);
        strMapInsert(map, node);
    }
}

// The bridge watcher asks this before it starts snooping, so a bridge missing from the list is
// snooped.
int interface_isNonSnoopBridge(const char *name)
{
    if (listed(&interfaceS.NonSnoopBridgeMap, name)) {
        Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s:%s is a non snooping bridge.", __func__, name);
        return 1;
    }
    Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s:%s is a spooping bridge.", __func__, name);
    return 0;
}

int interface_isBlockedInterface(const char *name)
{
    if (listed(&interfaceS.BlockedInterfaceMap, name)) {
        Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s:%s is a blocked interface.", __func__, name);
        return 1;
    }
    Dbgf(interfaceS.DbgModule, DBG_LVL_TRACE, "%s:%s is a non-blocked interface.", __func__, name);
    return 0;
}

int interface_getType(const char *name)
{
    // The switch list is checked first, so a name on it is INTERFACE_TYPE_ESWITCH without any look
    // at sysfs or the radio.
    strMap *switches = &interfaceS.SwitchDeviceMap;
    for (strMapNode *n = strMapFirst(switches); n; n = strMapNext(switches, n))
        if (std::strcmp(n->Name, name) == 0)
            return INTERFACE_TYPE_ESWITCH;

    ino_t own;
    if (!phyInode(name, &own)) {
        Dbgf(interfaceS.DbgModule, DBG_LVL_ERR, kMsgPhyError, std::strerror(errno));
        return INTERFACE_TYPE_OTHER;
    }

    strMap *wifi = &interfaceS.WifiDeviceMap;
    for (strMapNode *n = strMapFirst(wifi); n; n = strMapNext(wifi, n)) {
        ino_t radio;
        // A configured device that is absent or has no radio is passed over; the rest of the list
        // is still tried.
        if (!phyInode(n->Name, &radio) || radio != own)
            continue;
        // Same radio as a configured WLAN device: its band comes from the
        // interface's own current frequency.
        if (interfaceS.IoctlSock < 0)
            return INTERFACE_TYPE_OTHER;
        struct iwreq req;
        // Zeroing also terminates ifr_name, as strncpy fills at most IFNAMSIZ - 1 bytes.
        std::memset(&req, 0, sizeof req);
        std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
        if (ioctl(interfaceS.IoctlSock, SIOCGIWFREQ, &req) < 0)
            return INTERFACE_TYPE_OTHER;
        // In units of 10 Hz, 2.437 GHz reads 243700000 and gives WLAN2G, while 5.18 GHz reads
        // 518000000, above 499999999, and gives WLAN5G.
        return static_cast<uint32_t>(req.u.freq.m) > kBand2gMaxMantissa ? INTERFACE_TYPE_WLAN5G
                                                                        : INTERFACE_TYPE_WLAN2G;
    }
    // The interface has a radio, but no device in WifiDevice shares it.
    return INTERFACE_TYPE_OTHER;
}

} // extern "C"
