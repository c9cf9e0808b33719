// WLAN driver control through private requests, and wireless events.
#pragma once

#include <cstddef>
#include <cstdint>

// net/if.h first: it keeps linux/if.h (pulled in by linux/wireless.h) out.
#include <net/if.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

extern "C" {

// Private request codes: the driver's wireless requests, and the
// station-information request among the device-private ones.
enum {
    PRIV_SETPARAM = SIOCIWFIRSTPRIV + 0,
    PRIV_SETMLME = SIOCIWFIRSTPRIV + 6,
    PRIV_ADDMAC = SIOCIWFIRSTPRIV + 10,
    PRIV_DELMAC = SIOCIWFIRSTPRIV + 12,
    PRIV_SET_APPIEBUF = SIOCIWFIRSTPRIV + 20,
    PRIV_FILTERFRAME = SIOCIWFIRSTPRIV + 22,
    PRIV_STAINFO = SIOCDEVPRIVATE + 6,
};

// MAC access-control parameter and its values.
enum {
    ACL_PARAM = 17,
    ACL_DENY = 2,
    ACL_FLUSH = 3,
};

// Station-management operations.
enum {
    MLME_KICK = 2,
    MLME_AUTHORIZE = 4,
    MLME_UNAUTHORIZE = 5,
};

// Station-management record, passed to the driver by address.
struct __attribute__((packed)) mlme_record {
    uint8_t op;
    uint8_t pad0;
    uint16_t reason;
    uint8_t pad1[2];
    uint8_t mac[6];
    uint8_t rest[646];
};
static_assert(sizeof(mlme_record) == 658);
static_assert(offsetof(mlme_record, reason) == 2);
static_assert(offsetof(mlme_record, mac) == 6);

// Station-information reply buffer and the entry fields read from it.
constexpr size_t STAINFO_BUFFER = 24576;
constexpr size_t STAINFO_ENTRY_MIN = 352;
constexpr size_t STAINFO_MAC_OFFSET = 45;

// Stations the driver reported, in its order; entries past the capacity are
// dropped with a log line.
constexpr int STATION_LIST_MAX = 512;
struct station_list {
    int count;
    // False when the list may lack stations: the request failed, the reply
    // filled the buffer or entries were dropped.
    bool complete;
    uint8_t macs[STATION_LIST_MAX][6];
};

// The driver's own sockets and the interface it serves.
struct driver_context {
    int ioctl_sock;     // datagram socket for driver requests
    int netlink_sock;   // routing-netlink socket for wireless events
    uint32_t ifindex;   // kernel index of the served interface
    const char *ifname; // served interface, the caller's
};
extern driver_context driver;

// How a station reached the handler: a registration event, or a listing of
// the driver's stations after events were lost (the receiver decides whether
// it already knows the station).
enum driver_station_event {
    DRIVER_STATION_REGISTERED = 0,
    DRIVER_STATION_LISTED = 1,
};
typedef void (*driver_station_handler)(void *context, const uint8_t *mac, int event);

// Registers the one receiver of stations with a context passed back to it;
// until then stations are only logged.
// The context stays the caller's.
void driver_set_station_handler(driver_station_handler handler, void *context);

// Opens the driver and netlink sockets for the interface, reads its index
// and sets up an empty deny list.
// Returns: 0, or -1 with every socket closed.
int driver_init(const char *ifname);

// Issues one private request on the interface; data stays the caller's.
// Returns: 0, or -1 when the driver refused it (logged with its name).
int priv_ioctl(int code, void *data, size_t len);

// Returns: 0 once the driver took the deny mode (after its settle time), or -1.
int enable_deny_acl(void);

// Returns: 0 once the driver emptied the deny list (after its settle time), or -1.
int flush_deny_acl(void);

// Returns: 0, or -1 when the driver refused to add the MAC to the deny list.
int add_station_acl(const uint8_t *mac);

// Returns: 0, or -1 when the driver refused to remove the MAC from the deny list.
int remove_station_acl(const uint8_t *mac);

// Returns: 0, or -1 when the driver refused to disassociate the station.
int kick_station(const uint8_t *mac);

// Authorizes the station (leaving the deny list) or unauthorizes, denies and
// kicks it. A refused step is logged and the rest still run.
void set_sta_authorized(const uint8_t *mac, int authorized);

// Fills the caller's list from the driver.
// Returns: the count, 0 when the driver returned less than one entry, -1 on
// failure (the list is then empty).
int get_station_list(station_list *list);

// Returns: 1 when the MAC is in the station list read since the last
// station_list_invalidate (reading it first if need be), 0 when the list is
// complete and lacks it, -1 when it is not listed but the list may be short
// (the driver's reply was full or the request failed).
int station_is_associated(const uint8_t *mac);

// Marks the list read for station_is_associated as old; called once per tick.
void station_list_invalidate(void);

// Drains every waiting datagram from the netlink socket and handles them;
// after an overrun (ENOBUFS) the stations the driver has but we do not know
// are registered, since their events were lost.
// It stops when the socket has nothing left.
void netlink_receive(void);

// Hands every station of a fresh driver list to the handler as listed.
void register_unknown_stations(void);

// Walks the link messages of one datagram and hands registered stations on.
// Data stays the caller's and is not kept.
void netlink_handle(const uint8_t *data, size_t len);

} // extern "C"
