// WLAN updaters: send a WLAN port's forwarding table to the driver.
#include "mcWlan.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "counters.h"
#include "interface.h"
#include "nlwalk.h"
#include "wlanManager.h"

namespace {

// What tells the two bands apart.
struct mcWlanBand {
    mcWlanState *State;
    uint32_t Type; // interface type the band accepts
    const char *LogModule;
    const char *Name; // logged as the "%s" of every line
    const char *MsgUpdated;
};

constexpr const char *kMsgNoIface = "%s: error, iface is NULL!";
constexpr const char *kMsgNoSocket = "%s: error, socket not initialized!";

const mcWlanBand kBand2g = {&mcWlan2gS, INTERFACE_TYPE_WLAN2G, "mcWlan2g", "WLAN2G_UpdateForwardTable",
                            "%s: Successfully updated WLAN2G Multicast forwarding table"};
const mcWlanBand kBand5g = {&mcWlan5gS, INTERFACE_TYPE_WLAN5G, "mcWlan5g", "WLAN5G_UpdateForwardTable",
                            "%s: Successfully updated WLAN5G Multicast forwarding table"};

int bandInit(const mcWlanBand &band, const McInterface *iface)
{
    if (band.State->Initialised)
        return 0;
    if (!iface || iface->type != band.Type)
        return -1;
    band.State->DbgModule = dbgModuleFind(band.LogModule);
    band.State->Initialised = 1;
    return 0;
}

int bandUpdate(const mcWlanBand &band, const McInterface *iface, const McIfTable *table, uint32_t length)
{
    mcWlanState &st = *band.State;
    if (!st.Initialised)
        return -1;
    if (!iface) {
        Dbgf(st.DbgModule, DBG_LVL_ERR, kMsgNoIface, band.Name);
        return -1;
    }
    if (iface->type != band.Type)
        return -1;

    // Counted once the table is due at the driver: a socket that cannot be
    // had is a failed request like a failed send.
    vorlindCountersS.RadioSent++;
    int sock = wlanManager_getSock();
    if (sock < 0) {
        vorlindCountersS.RadioFailed++;
        Dbgf(st.DbgModule, DBG_LVL_ERR, kMsgNoSocket, band.Name);
        return -1;
    }
    // Header, table and zero padding up to the header's length go out as one
    // datagram straight from the caller's table, with nothing copied.
    nlmsghdr header{};
    sockaddr_nl dest;
    wlanManager_TriggerMsgWrap(&header, &dest, length);
    // The driver finds the WLAN interface the table is for in the flags.
    nlwalk_put_header(&header, header.nlmsg_len, MC_WLAN_MSG_FORWARD_TABLE,
                      static_cast<uint16_t>(iface->ifindex), 0, header.nlmsg_pid);
    static const uint8_t padding[3] = {};
    std::size_t body = table ? length : 0;
    std::size_t pad = header.nlmsg_len - sizeof header - body;
    if (header.nlmsg_len < sizeof header + body || pad > sizeof padding) {
        vorlindCountersS.RadioFailed++;
        wlanManager_closeSock();
        return -1;
    }
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<McIfTable *>(table), body},
                      {const_cast<uint8_t *>(padding), pad}};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = parts;
    msg.msg_iovlen = 3;
    ssize_t sent = sendmsg(sock, &msg, 0);
    // Released after every send, on purpose: the next update opens it afresh, so a socket
    // the driver dropped is never used twice.
    wlanManager_closeSock();
    if (sent < 0) {
        vorlindCountersS.RadioFailed++;
        // Reads like a progress line on purpose; log readers match it as it is.
        Dbgf(st.DbgModule, DBG_LVL_ERR, "%s: Update WLAN Multicast forwarding table!", band.Name);
        return -1;
    }
    Dbgf(st.DbgModule, DBG_LVL_TRACE, band.MsgUpdated, band.Name);
    return 0;
}

} // namespace

extern "C" {

mcWlanState mcWlan2gS;
mcWlanState mcWlan5gS;

int mcWlan2gInit(McInterface *iface)
{
    return bandInit(kBand2g, iface);
}

int mcWlan5gInit(McInterface *iface)
{
    return bandInit(kBand5g, iface);
}

int WLAN2G_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length)
{
    return bandUpdate(kBand2g, iface, table, length);
}

int WLAN5G_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length)
{
    return bandUpdate(kBand5g, iface, table, length);
}

} // extern "C"
