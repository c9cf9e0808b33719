// Fuzzes the WLAN driver's netlink messages on the daemon's protocol-31 socket.
#include <cstddef>
#include <cstdint>

#include "daemon.h"
#include "wlanManager.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    wlanManagerReadbufRegister();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemonDeliver(WLAN_MANAGER_NETLINK_PROTO, data, size);
    return 0;
}
