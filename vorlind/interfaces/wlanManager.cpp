// WLAN manager: protocol-31 socket to the WLAN driver, wireless-extensions
// queries and the "wlan" shell menu.
#include "wlanManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
// net/if.h (which nlwalk.h takes) before the kernel's wireless.h, whose linux/if.h would clash with it.
#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interface.h"
#include "module.h"
#include "nlwalk.h"

namespace {

// Texts of this module.
constexpr const char kLogModule[] = "wlanManager";
// "ENTER wlanManagerInit" and "ENTER wlanManagerReadBufCB" are waited for by tests.
constexpr const char kMsgEnter[] = "ENTER %s";
constexpr const char kMsgReadError[] = "%s: Read error!";
constexpr const char kMsgInvalidArgs[] = "%s: Invalid arguments";
constexpr const char kMsgBssid[] = "%s: Interface %s, BSSID: %02X:%02X:%02X:%02X:%02X:%02X";
constexpr const char kMsgFreq[] = "%s: Interface %s, frequency %uHz";
constexpr const char kMsgFreqChannel[] = "%s: Interface %s, frequency %uHz channel %d";
constexpr const char kMsgWidth[] = "%s: Interface %s, channel width %d";
constexpr const char kMsgOffset[] = "%s: Interface %s, channel offset %d";
constexpr const char kMsgBadOffset[] = "%s: Invalid channel offset for interface: %s";
constexpr const char kMsgBadWidth[] = "%s: Invalid channel width for interface: %s";
constexpr const char kMsgStats[] = "%s: Interface %s, signal level %ddBm, noise level %ddBm, link quality %d";
constexpr const char kCmdNameMissing[] = "Interface name missing\n";
constexpr const char kCmdUsesBand[] = "%s uses %dG frequency.\n";
constexpr const char kCmdNotWlan[] = "%s is not a ZNQ WLAN interface! \n";
constexpr const char kCmdNoParameter[] = "Parameter not defined: %s\n";

constexpr uint32_t kWlanEventNum = 4;
constexpr int kReaderSize = 3736;
// The driver reports frequencies in units of 10 Hz: mantissa / 100000 is MHz.
constexpr uint32_t kMantissaPerMHz = 100000;
// Private driver request and its sub-commands for channel width and offset.
constexpr unsigned long kPrivGetParam = SIOCIWFIRSTPRIV + 1;
constexpr int32_t kParamChannelWidth = 122;
constexpr int32_t kParamChannelOffset = 118;
// The private range starts at 0x8BE0, so the build stops if the kernel header ever yields another
// request number.
static_assert(kPrivGetParam == 0x8BE1);

// State shared by the socket functions. NLSock and Reader are set up and torn down together, so
// Reader may be used only while NLSock is not negative.
struct WlanManagerModule {
    int Initialised;
    int NLSock;   // protocol-31 socket, -1 when closed
    bufrd Reader; // "wlanManager-rd" on NLSock
    dbgModule *DbgModule;
};

// NLSock starts at -1 because 0 is a valid descriptor and would read as an open socket.
WlanManagerModule wlanManagerS = {0, -1, {}, nullptr};

// The look-up result is cached in the shared state. wlanManagerInit clears that state and looks
// the module up again, so calling this earlier does no harm.
dbgModule *wlog()
{
    // Queries may run before wlanManagerInit; log under the module anyway.
    if (!wlanManagerS.DbgModule)
        wlanManagerS.DbgModule = dbgModuleFind(kLogModule);
    return wlanManagerS.DbgModule;
}

const char *ifName(void *record)
{
    // The cast holds only if the strMapNode is the record's first member, so nothing may be placed
    // ahead of it in wlanManagerIf or any other record passed to the queries.
    return static_cast<strMapNode *>(record)->Name;
}

// One wireless-extensions request on a fresh datagram socket, closed before
// returning. req must already hold its data; the name is filled in here.
int wirelessRequest(const char *query, const char *name, unsigned long code, iwreq *req)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: Create ioctl socket failed!", query);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: fcntl() failed", query);
        close(fd);
        return -1;
    }
    std::memset(req->ifr_name, 0, sizeof req->ifr_name);
    std::strncpy(req->ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(fd, code, req);
    close(fd);
    if (rc < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: ioctl() failed, ifName: %s.\n", query, name);
        return -1;
    }
    return 0;
}

// Frequency mantissa of an interface, or -1.
int readFreq(const char *query, const char *name, uint32_t *mantissa)
{
    // Only the mantissa is taken from the answer and the exponent is ignored, so the result relies
    // on the driver's fixed unit: 5180 MHz arrives as 518000000. On failure the caller's variable
    // stays unset and must not be read.
    iwreq req;
    std::memset(&req, 0, sizeof req);
    if (wirelessRequest(query, name, SIOCGIWFREQ, &req) < 0)
        return -1;
    *mantissa = static_cast<uint32_t>(req.u.freq.m);
    return 0;
}

// Private parameter read: the parameter id goes in the first data word, the
// driver answers in the same word.
int readPrivParam(const char *query, const char *name, int32_t param, int32_t *value)
{
    iwreq req;
    std::memset(&req, 0, sizeof req);
    // The id must be in place before wirelessRequest, which adds nothing but the interface name.
    // Copying bytes to the start of the union avoids depending on one of its members.
    std::memcpy(&req.u, &param, sizeof param);
    if (wirelessRequest(query, name, kPrivGetParam, &req) < 0)
        return -1;
    // The ioctl wrote its answer over the id, so the same four bytes now hold the value.
    std::memcpy(value, &req.u, sizeof *value);
    return 0;
}

int wlanManagerCreateNLSock()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, WLAN_MANAGER_NETLINK_PROTO);
    if (fd < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: Create netlink socket failed", __func__);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s fcntl() failed", __func__);
        close(fd);
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: Bind netlink socket failed", __func__);
        close(fd);
        return -1;
    }
    return fd;
}

// ---- "wlan" menu

void cmdFreq(cmdContext *ctx, const char *words)
{
    const char *word = cmdWordFirst(words);
    if (!word || cmdWordLen(word) == 0) {
        cmdf(ctx, kCmdNameMissing);
        return;
    }
    char name[IFNAMSIZ];
    cmdWordCopy(name, word, sizeof name);
    // The band comes from the interface type known to the daemon. Unlike wlanManager_getFreq, this
    // sends no request to the driver.
    switch (interface_getType(name)) {
    case INTERFACE_TYPE_WLAN2G:
        cmdf(ctx, kCmdUsesBand, name, 2);
        break;
    case INTERFACE_TYPE_WLAN5G:
        cmdf(ctx, kCmdUsesBand, name, 5);
        break;
    default:
        cmdf(ctx, kCmdNotWlan, name);
        break;
    }
}

void cmdParam(cmdContext *ctx, const char *words)
{
    // The WLAN manager has no parameters to show or set.
    const char *word = cmdWordFirst(words);
    // Without a parameter name there is nothing to print, so the command ends silently.
    if (!word || cmdWordLen(word) == 0)
        return;
    char param[128];
    cmdWordCopy(param, word, sizeof param);
    cmdf(ctx, kCmdNoParameter, param);
}

const char *const kFreqHelp[] = {
    "freq -- Get frequency by IF name",
    "usage: freq xxx (xxx... is the wireless IF name, e.g. kev0)",
    "\tg: Given wireless interface name, get the frequency",
    nullptr,
};
const char *const kParamHelp[] = {
    "p -- Parameters access command (set & display)",
    "usage:",
    "\tp: print all parameters",
    "\tp <parameter>: print specific parameter value",
    "\tp <parameter> <value>: set parameter to value",
    nullptr,
};
const char *const kMenuHelp[] = {"wlan (wlanManager) -- WLAN Manager", nullptr};

// Each row holds the command word, its handler, an optional table of sub-commands and the help
// text. The row of nulls ends the table, so new commands go before it.
const cmdMenuItem kMenuRows[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"freq", cmdFreq, nullptr, kFreqHelp},
    {"p", cmdParam, nullptr, kParamHelp},           {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

// The extern declaration in the header gives this constant external linkage; without it a const
// object would be private to this source.
const cmdMenuItem wlanManagerMenuItem = {"wlan", cmdMenu, kMenuRows, kMenuHelp};

// A second call returns at once, so the event table, callback and menu are registered once. No
// socket is opened here; that waits for the first wlanManager_getSock.
void wlanManagerInit(void)
{
    if (wlanManagerS.Initialised)
        return;
    std::memset(&wlanManagerS, 0, sizeof wlanManagerS);
    wlanManagerS.Initialised = 1;
    wlanManagerS.DbgModule = dbgModuleFind(kLogModule);
    Dbgf(wlanManagerS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    // The memset left 0 here, which wlanManager_getSock would take for an open socket.
    wlanManagerS.NLSock = -1;
    mdEventTableRegister(mdModuleID_WLAN, kWlanEventNum);
    mdListenInitCBRegister(mdModuleID_WLAN, wlanManagerListenInitCB);
    cmdMainMenuAdd(&wlanManagerMenuItem);
}

void wlanManagerListenInitCB(void)
{
    // Nobody listens to the WLAN events in this daemon.
}

// Overwrites NLSock and Reader without releasing them, so callers must make sure that the previous
// socket is closed and its reader destroyed. On failure NLSock is -1 and no reader is created.
void wlanManagerReadbufRegister(void)
{
    int fd = wlanManagerCreateNLSock();
    if (fd < 0) {
        wlanManagerS.NLSock = -1;
        Dbgf(wlog(), DBG_LVL_ERR, "%s: Failed to create Netlink socket", __func__);
        return;
    }
    wlanManagerS.NLSock = fd;
    // The cookie is null because the callback finds the reader in the shared state.
    bufrdCreate(&wlanManagerS.Reader, "wlanManager-rd", fd, kReaderSize, wlanManagerReadBufCB, nullptr);
}

// Opens the socket on first use and then returns the same descriptor until it is closed. After a
// failed attempt NLSock stays -1, so the next call tries again. The descriptor remains the
// manager's: callers must not close it or keep it, since a read error replaces it.
int wlanManager_getSock(void)
{
    if (!wlanManagerS.Initialised)
        return -1;
    if (wlanManagerS.NLSock >= 0)
        return wlanManagerS.NLSock;
    wlanManagerReadbufRegister();
    return wlanManagerS.NLSock;
}

// Does nothing before initialisation or when the socket is already closed, so it can be called
// repeatedly. A later wlanManager_getSock opens a new socket.
void wlanManager_closeSock(void)
{
    if (!wlanManagerS.Initialised || wlanManagerS.NLSock < 0)
        return;
    // The reader goes first, while its descriptor is still open; after close() the same number
    // could be given to an unrelated file.
    bufrdDestroy(&wlanManagerS.Reader);
    close(wlanManagerS.NLSock);
    wlanManagerS.NLSock = -1;
}

void wlanManagerReadBufCB(void *)
{
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgEnter, __func__);
    bufrd *reader = &wlanManagerS.Reader;
    if (reader->Error) {
        Dbgf(wlog(), DBG_LVL_INFO, kMsgReadError, __func__);
        // The old reader and socket must both be gone before registering again, because
        // registration reuses the same Reader and binds the same port id.
        bufrdDestroy(reader);
        if (wlanManagerS.NLSock >= 0)
            close(wlanManagerS.NLSock);
        wlanManagerS.NLSock = -1;
        // If this fails, NLSock stays -1 and the next wlanManager_getSock makes another attempt.
        wlanManagerReadbufRegister();
        // Reader now describes the new socket, so nothing from the failed read may be consumed
        // from it.
        return;
    }
    // The driver's messages on this socket carry nothing the daemon uses.
    if (reader->NBytes > 0)
        bufrdConsume(reader, reader->NBytes);
}

// Prepares the header and destination only; the payload and the sending are left to the caller.
// The caller must set nlmsg_seq beforehand, because the existing value is read and written back.
// The length includes header and padding: 5 payload bytes give 16 + 5 = 21, rounded up to 24.
void wlanManager_TriggerMsgWrap(struct nlmsghdr *header, struct sockaddr_nl *address, uint32_t payloadLen)
{
    if (!header || !address) {
        Dbgf(wlog(), DBG_LVL_ERR, "%s: Invalid parameters", __func__);
        return;
    }
    // Zeroing also sets nl_pid to 0, which addresses the kernel, and nl_groups to 0, which means
    // no multicast.
    std::memset(address, 0, sizeof *address);
    address->nl_family = AF_NETLINK;
    // The sequence number is the sender's.
    nlwalk_put_header(header, nlwalk_msg_space(payloadLen), 0, 0, header->nlmsg_seq,
                      static_cast<uint32_t>(getpid()));
}

// Returns the wireless protocol name reported by the driver, not the interface name. The buffer
// must hold IFNAMSIZ bytes and is left untouched on failure.
int wlanManager_getName(void *record, char *name)
{
    if (!record || !name) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    iwreq req;
    std::memset(&req, 0, sizeof req);
    if (wirelessRequest(__func__, ifName(record), SIOCGIWNAME, &req) < 0)
        return -1;
    // Clearing all 16 bytes and copying 15 guarantees a terminator even if the driver fills the
    // whole field.
    std::memset(name, 0, IFNAMSIZ);
    std::memcpy(name, req.u.name, IFNAMSIZ - 1);
    Dbgf(wlog(), DBG_LVL_DETAIL, "%s: Interface %s, name: %s", __func__, ifName(record), name);
    return 0;
}

// Master mode gives 1 and every other mode 0. On failure *isAP keeps its value, so the return code
// must be checked first.
int wlanManager_isAP(void *record, int *isAP)
{
    if (!record || !isAP) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    iwreq req;
    std::memset(&req, 0, sizeof req);
    if (wirelessRequest(__func__, ifName(record), SIOCGIWMODE, &req) < 0)
        return -1;
    *isAP = req.u.mode == IW_MODE_MASTER ? 1 : 0;
    return 0;
}

int wlanManager_getBSSID(void *record, uint8_t *bssid)
{
    if (!record || !bssid) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    iwreq req;
    std::memset(&req, 0, sizeof req);
    if (wirelessRequest(__func__, ifName(record), SIOCGIWAP, &req) < 0)
        return -1;
    // The caller's buffer must have room for the six address bytes, and it is written only after
    // the request succeeded.
    std::memcpy(bssid, req.u.ap_addr.sa_data, 6);
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgBssid, __func__, ifName(record), bssid[0], bssid[1], bssid[2], bssid[3],
         bssid[4], bssid[5]);
    return 0;
}

int wlanManager_getFreq(void *record)
{
    if (!record) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    uint32_t mantissa;
    if (readFreq(__func__, ifName(record), &mantissa) < 0)
        return -1;
    // The result goes into the record, so it must have the layout of wlanManagerIf, with Band
    // right after the node. A mantissa equal to the limit still counts as band 1. If the request
    // fails, Band keeps its earlier value.
    static_cast<wlanManagerIf *>(record)->Band = mantissa > kBand2gMaxMantissa ? 2 : 1;
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgFreq, __func__, ifName(record), mantissa);
    return 0;
}

// Combines three driver requests, and the failure of any one fails the whole query. info may be
// null, in which case the values are still read, checked and logged. It is filled only at the end,
// so a failure never leaves it half written.
int wlanManager_getChannelInfo(void *record, wlanManagerChannelInfo *info)
{
    if (!record) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    const char *name = ifName(record);
    uint32_t mantissa;
    if (readFreq(__func__, name, &mantissa) < 0)
        return -1;
    // Dividing turns the mantissa into MHz: 518000000 / 100000 = 5180, which is channel 36.
    uint8_t channel = wlanFreqToChannel(mantissa / kMantissaPerMHz);
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgFreqChannel, __func__, name, mantissa, channel);

    int32_t width, offset;
    if (readPrivParam(__func__, name, kParamChannelWidth, &width) < 0)
        return -1;
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgWidth, __func__, name, width);
    if (readPrivParam(__func__, name, kParamChannelOffset, &offset) < 0)
        return -1;
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgOffset, __func__, name, offset);

    // The centre of a 40 or 80 MHz channel lies 2 or 4 channel numbers above
    // or below the primary channel, as the offset says.
    uint8_t span;
    // Any width code other than 0, 1 or 2 is refused, because no span is known for it.
    switch (width) {
    case 0:
        span = 0;
        break;
    case 1:
        span = 2;
        break;
    case 2:
        span = 4;
        break;
    default:
        Dbgf(wlog(), DBG_LVL_ERR, kMsgBadWidth, __func__, name);
        return -1;
    }
    // With a span of 0 the offset has no effect and any value is accepted. At 40 MHz, primary
    // channel 36 with offset 1 and primary channel 40 with offset -1 both give centre 38.
    if (span) {
        if (offset == 1) {
            channel = static_cast<uint8_t>(channel + span);
        } else if (offset == -1) {
            channel = static_cast<uint8_t>(channel - span);
        } else {
            Dbgf(wlog(), DBG_LVL_ERR, kMsgBadOffset, __func__, name);
            return -1;
        }
    }
    if (info) {
        info->Width = static_cast<uint8_t>(width);
        info->Channel = channel;
        info->Reserved = 0;
    }
    return 0;
}

int wlanManager_getStats(void *record, wlanManagerStats *stats)
{
    if (!record) {
        Dbgf(wlog(), DBG_LVL_ERR, kMsgInvalidArgs, __func__);
        return -1;
    }
    iw_statistics ws;
    std::memset(&ws, 0, sizeof ws);
    iwreq req;
    std::memset(&req, 0, sizeof req);
    // The driver's answer is written through this pointer, not into the request itself, so ws must
    // stay alive until the ioctl returns.
    req.u.data.pointer = &ws;
    req.u.data.length = sizeof ws;
    if (wirelessRequest(__func__, ifName(record), SIOCGIWSTATS, &req) < 0)
        return -1;
    // The three readings are bytes and are widened without sign, so 0xC4 is reported as 196 and
    // not as -60.
    uint32_t level = ws.qual.level, noise = ws.qual.noise, quality = ws.qual.qual;
    // stats may be null; the readings are then only logged.
    if (stats) {
        stats->Level = level;
        stats->Noise = noise;
        stats->Quality = quality;
    }
    Dbgf(wlog(), DBG_LVL_DETAIL, kMsgStats, __func__, ifName(record), level, noise, quality);
    return 0;
}

uint8_t wlanFreqToChannel(uint32_t f)
{
    // The order of the tests matters. 2484 comes first because the 2.4 GHz formula would give
    // (2484 - 2407) / 5 = 15 instead of 14. The range 4941 to 4989 is tested before the general 4
    // GHz step, which then takes what is left above 4900: 4920 gives 920 / 5 = 184. Divisions drop
    // the remainder.
    uint32_t channel;
    if (f == 2484)
        channel = 14;
    else if (f < 2484)
        channel = (f - 2407) / 5;
    else if (f > 4999)
        channel = (f - 5000) / 5;
    else if (f >= 4941 && f <= 4989)
        channel = (10 * f + (f % 5 == 2 ? 5 : 0) - 49400) / 5;
    else if (f <= 4900)
        channel = (f - 2512) / 20 + 15;
    else
        channel = (f - 4000) / 5;
    // The cast keeps the low eight bits: 6295 MHz gives 1295 / 5 = 259, returned as 3.
    return static_cast<uint8_t>(channel);
}

} // extern "C"
