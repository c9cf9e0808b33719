// WLAN manager: the daemon's link to the WLAN driver (netlink protocol 31
// socket for forwarding tables, wireless-extensions queries, "wlan" menu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>

#include "strMap.h"
#include "tesselcommon.h"

extern "C" {

// Netlink protocol of the WLAN driver.
constexpr int WLAN_MANAGER_NETLINK_PROTO = 31;

// Channel information returned by wlanManager_getChannelInfo.
struct wlanManagerChannelInfo {
    uint8_t Width;    // 0 = 20 MHz, 1 = 40 MHz, 2 = 80 MHz
    uint8_t Channel;  // centre channel of the used width
    uint8_t Reserved; // always 0
};
static_assert(sizeof(wlanManagerChannelInfo) == 3);

// Signal statistics returned by wlanManager_getStats (driver bytes, unsigned).
struct wlanManagerStats {
    uint32_t Level;
    uint32_t Noise;
    uint32_t Quality;
};
static_assert(sizeof(wlanManagerStats) == 12);

// The queries take any record beginning with a strMapNode; wlanManager_getFreq
// writes the band into the 32-bit field right after the node.
struct wlanManagerIf {
    strMapNode Node;
    uint32_t Band; // 1 = 2.4 GHz, 2 = 5 GHz
};
static_assert(offsetof(wlanManagerIf, Band) == offsetof(strMapNode, Name) + STRMAP_NAME_SIZE);

// The "wlan" shell menu, added by wlanManagerInit.
extern const cmdMenuItem wlanManagerMenuItem;

void wlanManagerInit(void);
void wlanManagerListenInitCB(void);
void wlanManagerReadbufRegister(void);
// The protocol-31 socket, opened when needed; -1 before wlanManagerInit or when it cannot be opened.
int wlanManager_getSock(void);
// Releases the reader and closes the socket.
void wlanManager_closeSock(void);
void wlanManagerReadBufCB(void *cookie);
// Fills the destination (the kernel) and nlmsg_len, nlmsg_type = 0, nlmsg_flags = 0
// and nlmsg_pid of a message carrying payloadLen bytes after its header.
void wlanManager_TriggerMsgWrap(struct nlmsghdr *header, struct sockaddr_nl *address, uint32_t payloadLen);

// Queries: 0 on success, -1 on failure. record begins with the strMapNode that
// names its interface (an McInterface).
int wlanManager_getName(void *record, char *name /* 16 bytes */);
int wlanManager_isAP(void *record, int *isAP);
int wlanManager_getBSSID(void *record, uint8_t *bssid /* 6 bytes */);
int wlanManager_getFreq(void *record);
int wlanManager_getChannelInfo(void *record, wlanManagerChannelInfo *info);
int wlanManager_getStats(void *record, wlanManagerStats *stats);

// Channel number of a frequency in MHz.
uint8_t wlanFreqToChannel(uint32_t mhz);

} // extern "C"
