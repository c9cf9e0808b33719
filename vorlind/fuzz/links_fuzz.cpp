// Fuzzes routing-netlink link messages to the bridge link watcher: new and
// deleted links start and stop snooping on the bridges they name.
#include <cstddef>
#include <cstdint>

#include "daemon.h"
#include "mcManager.h"
#include "netd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    netdInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemonDeliver(0 /* NETLINK_ROUTE */, data, size);
    mcManagerStopAll();
    return 0;
}
