// Identification attributes: the station's and the interface's MAC, the
// SSID and the NAS's identifier and address in every Access-Request.
#include "identity.h"

#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config.h"
#include "net.h"
#include "radius_wire.h"

namespace {

const sockaddr *as_sockaddr(const sockaddr_storage *address)
{
    return reinterpret_cast<const sockaddr *>(address);
}

struct identity_state {
    bool enabled;
    bool have_interface_mac;
    uint8_t interface_mac[6];
    char ssid[IW_ESSID_MAX_SIZE + 1];
    // The local address towards the last server, found by a routed socket.
    sockaddr_storage last_server;
    sockaddr_storage last_local;
};
identity_state identity;

void read_interface(const char *ifname)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
        memcpy(identity.interface_mac, ifr.ifr_hwaddr.sa_data, 6);
        identity.have_interface_mac = true;
    }
    // The SSID where the driver reports one.
    iwreq wrq = {};
    snprintf(wrq.ifr_name, sizeof wrq.ifr_name, "%s", ifname);
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    wrq.u.essid.pointer = essid;
    wrq.u.essid.length = IW_ESSID_MAX_SIZE;
    if (ioctl(fd, SIOCGIWESSID, &wrq) == 0 && wrq.u.essid.length <= IW_ESSID_MAX_SIZE) {
        memcpy(identity.ssid, essid, wrq.u.essid.length);
        identity.ssid[wrq.u.essid.length] = '\0';
    }
    close(fd);
}

nas_identity towards(const sockaddr *to)
{
    nas_identity nas = {config.services.nas_identifier, {}};
    sockaddr_storage server = {};
    memcpy(&server, to, net_address_size(to));
    if (!net_same_endpoint(to, as_sockaddr(&identity.last_server))) {
        if (!radius_local_address_towards(to, &identity.last_local))
            identity.last_local = {};
        identity.last_server = server;
    }
    nas.address = identity.last_local;
    return nas;
}

size_t access_request_attributes(void *, const uint8_t *mac, const sockaddr *to, uint8_t *out, size_t room)
{
    radius_packet pkt;
    radius_packet_begin(&pkt, RADIUS_ACCESS_REQUEST, 0);
    radius_put_station_ids(&pkt, mac, identity.have_interface_mac ? identity.interface_mac : nullptr,
                           identity.ssid);
    nas_identity nas = towards(to);
    radius_put_nas(&pkt, &nas);
    size_t len = pkt.len - RADIUS_HEADER_BYTES;
    if (pkt.overflow || len > room)
        return 0;
    memcpy(out, pkt.data + RADIUS_HEADER_BYTES, len);
    return len;
}

} // namespace

extern "C" {

void identity_init(const char *ifname)
{
    // Read in any case: Dynamic Authorization checks a Called-Station-Id
    // against it even when Access-Requests carry none.
    read_interface(ifname);
    identity.enabled = config.services.station_attributes != 0;
}

bool identity_called_station(char out[RADIUS_CALLED_STATION_SIZE])
{
    if (!identity.have_interface_mac)
        return false;
    radius_called_station_text(identity.interface_mac, identity.ssid, out);
    return true;
}

void identity_radius_settings(radius_settings *settings)
{
    if (config.services.station_attributes) {
        settings->extra_attributes = access_request_attributes;
        settings->extra_context = nullptr;
    }
}

nas_identity identity_towards(const sockaddr *to)
{
    nas_identity nas = towards(to);
    if (!identity.enabled)
        nas.address = {};
    return nas;
}

} // extern "C"
