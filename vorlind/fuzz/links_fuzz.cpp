// Fuzzes routing-netlink link messages to the bridge link watcher: new and
// deleted links start and stop snooping on the bridges they name. Oracle:
// snooping only ever runs on br-lan, the one bridge of the namespace (under
// whatever name leads to its folder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"
#include "mcManager.h"
#include "netd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    netdInit(mcManagerStart, mcManagerStop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemonDeliver(0 /* NETLINK_ROUTE */, data, size);
    static char *bridge = realpath("/sys/class/net/br-lan", nullptr);
    for (strMapNode *n = strMapFirst(&mcManagerS.SnooperMap); n; n = strMapNext(&mcManagerS.SnooperMap, n)) {
        char *dir = realpath((std::string("/sys/class/net/") + n->Name).c_str(), nullptr);
        if (bridge == nullptr || dir == nullptr || strcmp(dir, bridge) != 0)
            __builtin_trap();
        free(dir);
    }
    mcManagerStopAll();
    return 0;
}
