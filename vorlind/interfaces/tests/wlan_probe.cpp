// Runs the WLAN manager's queries named on the command line against whatever
// driver answers the wireless requests, and prints each result on one line.
// The end-to-end tests run it under the testbed's simulated driver.
//
//   wlan_probe QUERY IFNAME [QUERY IFNAME ...]   QUERY: name ap bssid freq chan stats
//   wlan_probe sock                              socket open/reuse/close sequence
//   wlan_probe listen SECONDS                    socket open, event loop for SECONDS
#include "wlanManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

namespace {

wlanManagerIf record(const char *name)
{
    wlanManagerIf r{};
    std::strncpy(r.Node.Name, name, sizeof r.Node.Name - 1);
    return r;
}

void query(const std::string &q, const char *ifname)
{
    wlanManagerIf r = record(ifname);
    if (q == "name") {
        char name[16];
        std::memset(name, 'X', sizeof name);
        int rc = wlanManager_getName(&r, name);
        std::printf("name %s rc=%d", ifname, rc);
        if (rc == 0)
            std::printf(" value=%.16s", name);
    } else if (q == "ap") {
        int ap = -1;
        int rc = wlanManager_isAP(&r, &ap);
        std::printf("ap %s rc=%d value=%d", ifname, rc, ap);
    } else if (q == "bssid") {
        uint8_t b[6] = {};
        int rc = wlanManager_getBSSID(&r, b);
        std::printf("bssid %s rc=%d value=%02x:%02x:%02x:%02x:%02x:%02x", ifname, rc, b[0], b[1], b[2], b[3],
                    b[4], b[5]);
    } else if (q == "freq") {
        r.Band = 99;
        int rc = wlanManager_getFreq(&r);
        std::printf("freq %s rc=%d band=%u", ifname, rc, r.Band);
    } else if (q == "chan") {
        wlanManagerChannelInfo ci{0xEE, 0xEE, 0xEE};
        int rc = wlanManager_getChannelInfo(&r, &ci);
        std::printf("chan %s rc=%d width=%u channel=%u reserved=%u", ifname, rc, ci.Width, ci.Channel,
                    ci.Reserved);
    } else if (q == "stats") {
        wlanManagerStats s{1000, 1000, 1000};
        int rc = wlanManager_getStats(&r, &s);
        std::printf("stats %s rc=%d level=%u noise=%u quality=%u", ifname, rc, s.Level, s.Noise, s.Quality);
    } else {
        std::printf("unknown query %s", q.c_str());
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Log levels from VORLIND_DBG_LEVELS, as in the daemon.
    static const dbgOptions options = {"VORLIND", "VORLIND_DBG_LEVELS"};
    dbgInit1(&options);
    if (argc == 2 && std::string(argv[1]) == "sock") {
        int before = wlanManager_getSock();
        wlanManagerInit();
        int first = wlanManager_getSock();
        int second = wlanManager_getSock();
        wlanManager_closeSock();
        int reopened = wlanManager_getSock();
        wlanManager_closeSock();
        std::printf("sock before=%d first=%d second=%d reopened=%d\n", before, first, second, reopened);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "listen") {
        wlanManagerInit();
        std::printf("listen fd=%d\n", wlanManager_getSock());
        std::fflush(stdout);
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        evloopRunPrepare();
        do {
            // A timer keeps each pass short so the deadline is seen.
            static evloopTimeout tick;
            evloopTimeoutCreate(
                &tick, "probe-tick", [](void *) {}, nullptr);
            evloopTimeoutRegister(&tick, 0, 50000);
            evloopOnce();
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec - start.tv_sec < std::atoi(argv[2]));
        std::printf("listen end fd=%d\n", wlanManager_getSock());
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2)
        query(argv[i], argv[i + 1]);
    std::fflush(stdout);
    return 0;
}
