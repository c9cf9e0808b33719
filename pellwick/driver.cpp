// Driver control through the WLAN driver's private requests, and the walk of
// the wireless events carried in routing-netlink link messages.
#include "driver.h"

// net/if.h first: it keeps linux/if.h (pulled in by linux/wireless.h) out.
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "log.h"
#include "mactext.h"
#include "nlwalk.h"

// The 16-byte request union behind a 16-byte name is what the in-place copies in set_acl_param and
// priv_ioctl count on.
static_assert(sizeof(iwreq) == 32);
static_assert(offsetof(iwreq, u) == 16);

// Shared by all functions here. driver_init fills it; the requests need its ioctl socket and
// interface name, and netlink_handle its interface index.
driver_context driver;

namespace {

// Sleeps after the deny-mode set-up, giving the driver time to apply it.
constexpr unsigned kDenySettleSeconds = 5;
// Like the deny-mode delay, this blocks the calling thread.
constexpr unsigned kFlushSettleSeconds = 1;

// Receive buffers sized for a burst of thousands of events and replies.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024; // bytes
constexpr size_t kNetlinkBuffer = 8192;
// IWEVREGISTERED carries the station's address record; its MAC follows the
// record's family.
constexpr size_t kRegisteredMacOffset = IW_EV_LCP_PK_LEN + offsetof(sockaddr, sa_data);
// The MAC begins at 4 + 2 = 6, so an event must be at least 12 bytes long to hold all six octets.
constexpr size_t kRegisteredMin = kRegisteredMacOffset + IFHWADDRLEN;
// IWEVCUSTOM carries a packed point record: text length, flags, then the text.
constexpr size_t kCustomLengthOffset = IW_EV_LCP_PK_LEN;
// After the 4-byte event header come two bytes of text length and two of flags, so the text begins
// at byte 8.
constexpr size_t kCustomTextOffset = IW_EV_POINT_PK_LEN;
constexpr size_t kIfinfoIfindexOffset = NLMSG_HDRLEN + offsetof(ifinfomsg, ifi_index);
// The interface index lies at 16 + 4 = 20, and the attributes start at 16 + 16 = 32. A message of
// at least 32 bytes therefore holds the index too.
constexpr size_t kLinkAttrOffset = NLMSG_SPACE(sizeof(ifinfomsg));

constexpr int kPrivateFirst = PRIV_SETPARAM;
constexpr int kPrivateLast = PRIV_FILTERFRAME;

// Names logged when a private request fails, indexed from the first one.
constexpr const char *kPrivateNames[] = {
    "ioctl[IEEE80211_IOCTL_SETPARAM]",     "ioctl[IEEE80211_IOCTL_GETPARAM]",
    "ioctl[IEEE80211_IOCTL_SETKEY]",       "ioctl[IEEE80211_IOCTL_SETWMMPARAMS]",
    "ioctl[IEEE80211_IOCTL_DELKEY]",       "ioctl[IEEE80211_IOCTL_GETWMMPARAMS]",
    "ioctl[IEEE80211_IOCTL_SETMLME]",      "ioctl[IEEE80211_IOCTL_GETCHANINFO]",
    "ioctl[IEEE80211_IOCTL_SETOPTIE]",     "ioctl[IEEE80211_IOCTL_GETOPTIE]",
    "ioctl[IEEE80211_IOCTL_ADDMAC]",       nullptr,
    "ioctl[IEEE80211_IOCTL_DELMAC]",       "ioctl[IEEE80211_IOCTL_GETCHANLIST]",
    "ioctl[IEEE80211_IOCTL_SETCHANLIST]",  "ioctl[IEEE80211_IOCTL_KICKMAC]",
    "ioctl[IEEE80211_IOCTL_CHANSWITCH]",   "ioctl[IEEE80211_IOCTL_GETMODE]",
    "ioctl[IEEE80211_IOCTL_SETMODE]",      "ioctl[IEEE80211_IOCTL_GET_APPIEBUF]",
    "ioctl[IEEE80211_IOCTL_SET_APPIEBUF]", nullptr,
    "ioctl[IEEE80211_IOCTL_FILTERFRAME]",
};
// Keeps the table in step with the code range, so that priv_ioctl can index it after a range check
// alone. A null entry is a code without a name, logged as unknown.
static_assert(sizeof kPrivateNames / sizeof kPrivateNames[0] == kPrivateLast - kPrivateFirst + 1);

// Private requests whose data always goes by address, whatever its size.
bool passes_by_address(int code)
{
    // Without this, a short buffer for these two would be copied into the request itself, where
    // the driver expects a pointer and a length.
    return code == PRIV_SET_APPIEBUF || code == PRIV_FILTERFRAME;
}

constexpr const char *kMsgIfindexFailed = "ioctl(SIOCGIFINDEX)";
constexpr const char *kMsgIfindex = "ifindex for %s is %d\n";
constexpr const char *kMsgUnknownIoctl = "ioctl[unknown???]";
constexpr const char *kMsgFailedIoctl = "Failed ioctl: 0x%x\n";
constexpr const char *kMsgStainfoFailed = "unable to get station information\n";
constexpr const char *kMsgRecvFailed = "netlink: recvfrom failed\n";
constexpr const char *kMsgExtraBytes = "netlink: %d extra bytes in the end of netlink message\n";
constexpr const char *kMsgNewlink = "RTM_NEWLINK\n";
constexpr const char *kMsgDellink = "RTM_DELLINK\n";
constexpr const char *kMsgWirelessEvent = "Wireless event: cmd=0x%x len=%d\n";
constexpr const char *kMsgRegistered = "wireless event IWEVREGISTERED\n";
constexpr const char *kMsgAssocReqIe = "wireless event IWEVASSOCREQIE\n";
constexpr const char *kMsgCustom = "wireless event IWEVCUSTOM\n";

// Address family of the MAC address record: Ethernet hardware addresses.
constexpr uint16_t kFamilyEthernet = ARPHRD_ETHER;

// Null until driver_set_station_handler is called; stations reported before that are dropped
// silently.
driver_station_handler station_handler = nullptr;
void *station_context = nullptr;

// The MAC points into the message being walked or into a station list, not into storage of its
// own, so a handler that keeps the address must copy it.
void report_station(const uint8_t *mac, int event)
{
    if (station_handler != nullptr)
        station_handler(station_context, mac, event);
}

// Reply buffer of the station-information request.
uint8_t stainfo_buffer[STAINFO_BUFFER];

// Here 0 stands for no socket. Resetting the field makes a second close harmless.
void close_socket(int *sock)
{
    if (*sock > 0)
        close(*sock);
    *sock = 0;
}

void close_all(void)
{
    close_socket(&driver.ioctl_sock);
    close_socket(&driver.netlink_sock);
}

void request_for_interface(iwreq *req)
{
    // Cleared first so that no stack bytes reach the driver in parts of the union that a request
    // leaves unset.
    memset(req, 0, sizeof *req);
    if (driver.ifname != nullptr)
        strncpy(req->ifr_name, driver.ifname, IFNAMSIZ);
}

// Sets the MAC access-control parameter straight on the socket.
int set_acl_param(int32_t value)
{
    iwreq req;
    request_for_interface(&req);
    // The parameter number and its value go as two 32-bit words at the start of the union.
    // Failures are not logged here; both callers do that.
    int32_t words[2] = {ACL_PARAM, value};
    memcpy(&req.u, words, sizeof words);
    return ioctl(driver.ioctl_sock, PRIV_SETPARAM, &req) < 0 ? -1 : 0;
}

// The address record: 16-bit family, then the MAC bytes.
void mac_record(const uint8_t *mac, uint8_t record[sizeof(sockaddr)])
{
    // Bytes 0 and 1 hold the family, 2 to 7 the MAC, and the rest stay zero. The 16 bytes fill the
    // request union exactly, as the in-place copy in priv_ioctl needs.
    memset(record, 0, sizeof(sockaddr));
    memcpy(record + offsetof(sockaddr, sa_family), &kFamilyEthernet, sizeof kFamilyEthernet);
    memcpy(record + offsetof(sockaddr, sa_data), mac, IFHWADDRLEN);
}

// Sends one station operation to the driver. The record may live on the stack, since the ioctl
// call is over before this returns; its size decides in priv_ioctl whether it goes in place or by
// address.
int mlme(uint8_t op, const uint8_t *mac)
{
    mlme_record record = {};
    record.op = op;
    record.reason = 0;
    memcpy(record.mac, mac, sizeof record.mac);
    return priv_ioctl(PRIV_SETMLME, &record, sizeof record);
}

// Walks the wireless events of one IFLA_WIRELESS payload.
void walk_wireless_events(const uint8_t *events, size_t len)
{
    size_t remaining = len;
    // The loop needs at least a packed event header before it reads the command and length.
    // nlwalk_event_next updates remaining along with the pointer, so the two always belong
    // together.
    for (const uint8_t *event = events; remaining >= IW_EV_LCP_PK_LEN;
         event = nlwalk_event_next(event, &remaining)) {
        uint16_t cmd = nlwalk_event_cmd(event);
        log_debug(kMsgWirelessEvent, cmd, nlwalk_event_len(event));
        // An event that claims more bytes than its attribute holds is cut or
        // corrupt: nothing after it can be trusted, so the walk ends there
        // rather than reading past the attribute.
        if (!nlwalk_event_ok(event, remaining))
            return;
        switch (cmd) {
        case IWEVREGISTERED:
            log_debug(kMsgRegistered);
            // An event too short for a full MAC is skipped, and the walk goes on with the next
            // one.
            if (nlwalk_event_len(event) >= kRegisteredMin)
                report_station(event + kRegisteredMacOffset, DRIVER_STATION_REGISTERED);
            break;
        case IWEVEXPIRED:
            log_debug("wireless event IWEVEXPIRED ..\n");
            break;
        case IWEVASSOCREQIE:
            log_debug(kMsgAssocReqIe);
            // Shares the bounds checks of the custom event, so such an event logs both messages.
            [[fallthrough]];
        case IWEVCUSTOM: {
            log_debug(kMsgCustom);
            if (remaining < kCustomTextOffset)
                return;
            // The text length comes from the event itself and is checked against what is left of
            // the attribute: with 20 bytes remaining, a length of 12 fits (8 + 12), while 13 ends
            // the walk.
            uint16_t text_len = get_le16(event + kCustomLengthOffset);
            if (kCustomTextOffset + text_len > remaining)
                return;
            break;
        }
        default:
            break;
        }
    }
}

// Steps through the attributes behind the interface record and opens each IFLA_WIRELESS one; the
// others are passed over. Every payload is walked with its own length, so a bad event ends only
// the walk of that attribute.
void walk_link_attributes(const nlmsghdr *message)
{
    size_t remaining;
    for (const rtattr *attr = nlwalk_attr_first(message, sizeof(ifinfomsg), &remaining);
         nlwalk_attr_ok(attr, remaining); attr = nlwalk_attr_next(attr, &remaining))
        if (nlwalk_attr_type(attr) == IFLA_WIRELESS)
            walk_wireless_events(static_cast<const uint8_t *>(nlwalk_attr_data(attr)),
                                 nlwalk_attr_payload(attr));
}

// Asks for room beyond the system limit where we may, else as much as allowed.
void size_receive_buffer(int sock)
{
    int size = kSocketReceiveBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

} // namespace

extern "C" {

void register_unknown_stations(void)
{
    // Used to catch up after lost events: reports every station the driver lists, including those
    // already known, so the handler has to cope with repeats. When the list cannot be read its
    // count is 0 and nothing is reported.
    static station_list list;
    get_station_list(&list);
    for (int i = 0; i < list.count; ++i)
        report_station(list.macs[i], DRIVER_STATION_LISTED);
}

void driver_set_station_handler(driver_station_handler handler, void *context)
{
    station_handler = handler;
    station_context = context;
}

int driver_init(const char *ifname)
{
    driver.ifname = ifname;
    driver.ioctl_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (driver.ioctl_sock < 0) {
        driver.ioctl_sock = 0;
        log_crit("socket(SOCK_DRAGM-ioctl)");
        close_all();
        return -1;
    }
    driver.netlink_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (driver.netlink_sock < 0) {
        driver.netlink_sock = 0;
        log_crit("socket(SOCK_DRAGM-netlink)");
        close_all();
        return -1;
    }
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = RTMGRP_LINK;
    if (bind(driver.netlink_sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        log_crit("netlink: Failed to bind netlink ");
        close_all();
        return -1;
    }
    size_receive_buffer(driver.netlink_sock);
    log_debug("config.ioctl_sock %d\n", driver.ioctl_sock);
    log_debug("config.netlink_sock %d\n", driver.netlink_sock);

    ifreq ifr = {};
    if (driver.ifname != nullptr)
        strncpy(ifr.ifr_name, driver.ifname, IFNAMSIZ - 1);
    if (ioctl(driver.ioctl_sock, SIOCGIFINDEX, &ifr) < 0) {
        log_crit(kMsgIfindexFailed);
        close_all();
        return -1;
    }
    driver.ifindex = static_cast<uint32_t>(ifr.ifr_ifindex);
    log_info(kMsgIfindex, driver.ifname, ifr.ifr_ifindex);

    enable_deny_acl();
    flush_deny_acl();
    return 0;
}

// Sends a private request in one of two forms, by address or copied into the request. A failure is
// logged under the request's name where the table has one, else with its code, and returned as -1.
int priv_ioctl(int code, void *data, size_t len)
{
    iwreq req;
    request_for_interface(&req);
    if (passes_by_address(code) || len >= sizeof req.u) {
        req.u.data.pointer = data;
        req.u.data.length = static_cast<uint16_t>(len);
    } else {
        // len only chooses the branch: the copy always takes the full 16 bytes of the union, so
        // the caller's buffer must be that large even when it passes a smaller len.
        memcpy(&req.u, data, sizeof req.u);
    }
    if (ioctl(driver.ioctl_sock, code, &req) >= 0)
        return 0;
    const char *name = nullptr;
    // The range check must come before the lookup, since codes outside the table, such as a future
    // one, would index past it.
    if (code >= kPrivateFirst && code <= kPrivateLast)
        name = kPrivateNames[code - kPrivateFirst];
    if (name != nullptr) {
        log_crit("%s", name);
    } else {
        log_crit(kMsgUnknownIoctl);
        log_debug(kMsgFailedIoctl, code);
    }
    return -1;
}

int enable_deny_acl(void)
{
    log_debug("%s: enable deny ACL \n", __func__);
    if (set_acl_param(ACL_DENY) < 0) {
        log_debug("%s: Failed to enable deny ACL\n", __func__);
        return -1;
    }
    // Waits only after the driver accepted the request; a failure returns at once.
    sleep(kDenySettleSeconds);
    return 0;
}

int flush_deny_acl(void)
{
    log_debug("%s: flush deny ACL \n", __func__);
    if (set_acl_param(ACL_FLUSH) < 0) {
        log_debug("%s: Failed to flush deny ACL\n", __func__);
        return -1;
    }
    sleep(kFlushSettleSeconds);
    return 0;
}

int add_station_acl(const uint8_t *mac)
{
    log_debug("%s: addr=%s add to ACL \n", __func__, mac_text(mac));
    uint8_t record[sizeof(sockaddr)];
    mac_record(mac, record);
    // The length of 1 makes priv_ioctl copy the record into the request instead of passing its
    // address. The whole 16-byte record still goes along.
    int result = priv_ioctl(PRIV_ADDMAC, record, 1);
    if (result < 0)
        log_debug("%s: Failed to add to ACL %s STA \n", __func__, mac_text(mac));
    return result;
}

int remove_station_acl(const uint8_t *mac)
{
    log_debug("%s: addr=%s remove from ACL \n", __func__, mac_text(mac));
    uint8_t record[sizeof(sockaddr)];
    mac_record(mac, record);
    // Length 1 again selects the in-place form, as in add_station_acl.
    return priv_ioctl(PRIV_DELMAC, record, 1);
}

int kick_station(const uint8_t *mac)
{
    log_debug("%s: addr=%s kick off \n", __func__, mac_text(mac));
    // Only ends the present association. Keeping the station out takes a deny entry as well, which
    // set_sta_authorized adds before it calls this.
    int result = mlme(MLME_KICK, mac);
    if (result < 0)
        log_debug("%s: Failed to kick STA %s \n", __func__, mac_text(mac));
    return result;
}

// Opens or closes the port of a station and keeps the deny list in line with it. Only the result
// of the authorize request is looked at here; the list and kick calls log their own failures.
void set_sta_authorized(const uint8_t *mac, int authorized)
{
    uint8_t op = MLME_UNAUTHORIZE;
    if (authorized == 1) {
        // The deny entry goes before the station is authorized, so that an earlier refusal does
        // not outlast the new decision.
        remove_station_acl(mac);
        op = MLME_AUTHORIZE;
    }
    log_debug("%s: addr=%s authorized=%d\n", __func__, mac_text(mac), authorized);
    if (mlme(op, mac) < 0)
        log_debug("%s: Failed to %sauthorize STA \n%02x:%02x:%02x:%02x:%02x:%02x", __func__,
                  authorized == 0 ? "un" : "", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // The deny entry is made before the kick, so a station that reconnects at once already finds
    // itself on the list.
    if (authorized == 0) {
        add_station_acl(mac);
        kick_station(mac);
    }
}

// Returns the number of stations, or -1 when the request fails. complete tells whether a station
// missing from the list is really absent; it is false from the start, so a failed request never
// looks like an empty list.
int get_station_list(station_list *list)
{
    list->count = 0;
    list->complete = false;
    memset(stainfo_buffer, 0, sizeof stainfo_buffer);
    iwreq req;
    request_for_interface(&req);
    req.u.data.pointer = stainfo_buffer;
    req.u.data.length = static_cast<uint16_t>(sizeof stainfo_buffer);
    if (ioctl(driver.ioctl_sock, PRIV_STAINFO, &req) < 0) {
        log_crit(kMsgStainfoFailed);
        return -1;
    }
    // The driver puts the size of its reply in the length field. It is capped at the buffer size
    // so that the walk below cannot leave the buffer.
    size_t filled = req.u.data.length;
    if (filled > sizeof stainfo_buffer)
        filled = sizeof stainfo_buffer;
    // A reply with no room left for one more entry may have been cut short.
    list->complete = filled + STAINFO_ENTRY_MIN <= sizeof stainfo_buffer;
    if (filled < STAINFO_ENTRY_MIN)
        return 0;
    size_t offset = 0;
    // offset never passes filled, because each entry length is checked against the rest first; the
    // unsigned subtraction therefore cannot wrap.
    while (filled - offset >= STAINFO_ENTRY_MIN) {
        const uint8_t *entry = stainfo_buffer + offset;
        uint16_t entry_len = get_le16(entry);
        // A zero length would keep the walk on the same entry forever, and one beyond the filled
        // part would lead outside the reply.
        if (entry_len == 0 || entry_len > filled - offset)
            break;
        const uint8_t *mac = entry + STAINFO_MAC_OFFSET;
        log_debug(" station mac = %2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X\n", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
        if (list->count < STATION_LIST_MAX) {
            memcpy(list->macs[list->count++], mac, 6);
        } else {
            // With stations left out, absence from the list proves nothing any more. The walk goes
            // on so that each dropped station is logged.
            list->complete = false;
            log_crit("station list full, dropped %s\n", mac_text(mac));
        }
        offset += entry_len;
    }
    log_debug(" number of stations = %d\n", list->count);
    return list->count;
}

namespace {
station_list tick_list; // driver's list as read for the current tick
// Says that tick_list was read since the last invalidation, whether or not that read succeeded.
bool tick_list_fresh = false;
} // namespace

// Has to be called at the start of each tick; otherwise station_is_associated keeps answering from
// the old list.
void station_list_invalidate(void)
{
    tick_list_fresh = false;
}

// Returns 1 when the driver lists the station, 0 when it surely does not, and -1 when that cannot
// be told. Callers must not take -1 for absence.
int station_is_associated(const uint8_t *mac)
{
    // One station-information request per tick, however many stations expire.
    station_list &list = tick_list;
    if (!tick_list_fresh) {
        get_station_list(&list);
        // Set even after a failed read: the rest of the tick then gets -1 without asking the
        // driver again.
        tick_list_fresh = true;
    }
    for (int i = 0; i < list.count; ++i)
        if (memcmp(list.macs[i], mac, 6) == 0)
            return 1;
    // A failed or shortened list has complete false, so a station not found in it is unknown
    // rather than gone.
    return list.complete ? 0 : -1;
}

// Walks all netlink messages in one datagram. New-link messages for our interface lead on to the
// attributes and wireless events; delete-link messages are only logged, and other types are passed
// over.
void netlink_handle(const uint8_t *data, size_t len)
{
    size_t remaining = len;
    for (auto *message = reinterpret_cast<const nlmsghdr *>(data); remaining > 0;
         message = nlwalk_msg_next(message, &remaining)) {
        // Must come before the type or any other field is read, as the remaining bytes may be
        // fewer than a header or than the length the message claims.
        if (!nlwalk_msg_ok(message, remaining)) {
            log_debug(kMsgExtraBytes, static_cast<int>(remaining));
            return;
        }
        uint16_t type = nlwalk_msg_type(message);
        if (type == RTM_NEWLINK) {
            log_debug(kMsgNewlink);
            // Too short to carry an interface record: nothing to compare.
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(message);
            // The length test comes first so that the index is read only from a message that holds
            // one.
            if (nlwalk_msg_len(message) >= kLinkAttrOffset &&
                get_le32(bytes + kIfinfoIfindexOffset) == driver.ifindex)
                walk_link_attributes(message);
        } else if (type == RTM_DELLINK) {
            log_debug(kMsgDellink);
        }
    }
}

// Empties the socket's queue in one call, so it suits a caller that waits for the socket to become
// readable. MSG_DONTWAIT makes the last read return instead of blocking.
void netlink_receive(void)
{
    static uint8_t buffer[kNetlinkBuffer];
    for (;;) {
        ssize_t received = recv(driver.netlink_sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0) {
            int error = errno;
            // An empty queue is the normal end of the drain.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            log_crit(kMsgRecvFailed);
            // ENOBUFS means the kernel dropped messages because the receive buffer was full.
            // Registrations may be among them, so the stations are read from the driver instead.
            if (error == ENOBUFS)
                register_unknown_stations();
            // After lost messages or an interrupted call the queue may still hold data, so the
            // drain goes on. Any other error ends it, as trying again at once could loop without
            // end.
            if (error != ENOBUFS && error != EINTR)
                return;
            continue;
        }
        netlink_handle(buffer, static_cast<size_t>(received));
    }
}

} // extern "C"
