#include "daemon.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interface.h"
#include "mcManager.h"
#include "module.h"
#include "netlink_stub.h"
#include "profile.h"
#include "tesselcommon.h"
#include "vorlind.h"
#include "wlanManager.h"

void daemonStart(void)
{
    // Only the failures are logged unless asked otherwise: the search is
    // faster without a line per message.
    setenv(dbgInitOptions.LevelsName, "all=0", 0);
    dbgInit1(&dbgInitOptions);
    vorlindS.DbgModule = dbgModuleFind("vorlind");
    // The access point of netns.sh: one switch port and two radios.
    static const char kProfile[] = "[INTERFACE]\nWifiDevice = wlan0, wlan1\nSwitchDevice = eth1\n";
    static char path[64];
    int fd = memfd_create("vorlind.conf", MFD_CLOEXEC);
    if (fd < 0 || write(fd, kProfile, strlen(kProfile)) != static_cast<ssize_t>(strlen(kProfile)))
        abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    profileInit(path);
    interface_init();
    wlanManagerInit();
    mcManagerInit();
    pluginManagerInit();
    mdListenInitCBInvoke();
    mdInit();
    evloopRunPrepare();
}

void daemonDeliver(int protocol, const uint8_t *data, size_t size)
{
    int peer = netlinkStubPeer(protocol);
    if (peer < 0 || write(peer, data, size) != static_cast<ssize_t>(size))
        abort();
    // Until the daemon's end of the newest socket has nothing queued: the
    // reader may replace its socket on the way.
    for (;;) {
        int fd = netlinkStubDaemonEnd(protocol);
        pollfd pfd{fd, POLLIN, 0};
        if (fd < 0 || poll(&pfd, 1, 0) != 1)
            return;
        evloopOnce();
    }
}
