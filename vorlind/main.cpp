// vorlind start-up: every step in its fixed order. The WLAN manager's event
// table starts the module event core, so "md" is the first shell menu, "wlan"
// the second and "mc" the third (registered here: its printers read the
// manager's tables, so the manager must not know them); the link watcher
// comes last so that the dump of existing links finds every module ready.
// The status socket reads the manager's tables too, so main wires the two.
// With -s this run is only a client of the running daemon.
#include <stdlib.h>

#include "dbgService.h"
#include "module.h"
#include "profile.h"
#include "statusSock.h"
#include "tesselcommon.h"
#include "vorlind.h"
#include "interface.h"
#include "mcManager.h"
#include "mcShow.h"
#include "mcStatus.h"
#include "netd.h"
#include "wlanManager.h"

// Port of the debug command shell (loopback only).
static constexpr int kVorlindShellPort = 10000;

int main(int argc, char **argv)
{
    vorlindSyslogOpen();
    vorlindSignalsInstall();
    dbgInit1(&dbgInitOptions);
    vorlindS.DbgModule = dbgModuleFind("vorlind");
    Dbgf(vorlindS.DbgModule, DBG_LVL_TRACE, "Entering main of vorlind executive program");
    vorlindParseArgs(argc, argv);
    if (vorlindStatusRequested())
        return statusSockQuery(VORLIND_STATUS_SOCK);
    vorlindDaemonize();

    profileInit(vorlindS.ConfigFile);
    interface_init();
    wlanManagerInit();
    mcManagerInit();
    cmdMainMenuAdd(&mcManagerMenuItem);
    dbgServiceInit();
    cshInit(kVorlindShellPort);
    statusSockInit(VORLIND_STATUS_SOCK, mcStatusBuild);
    pluginManagerInit();
    mdListenInitCBInvoke();
    netdInit(mcManagerStart, mcManagerStop);

    vorlindSyslogNotice("Entering evloopRun");
    vorlindRunLoop();

    statusSockClose();
    mcManagerStopAll();
    vorlindSyslogNotice("Leaving vorlind executive program");
    vorlindSyslogClose();
    return EXIT_SUCCESS;
}
