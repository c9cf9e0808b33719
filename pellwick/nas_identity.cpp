// NAS and station identification attributes.
#include "nas_identity.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" {

void radius_put_nas(radius_packet *pkt, const nas_identity *nas)
{
    if (nas->nas_identifier != nullptr && nas->nas_identifier[0] != '\0')
        radius_put_text(pkt, RADIUS_ATTR_NAS_IDENTIFIER, nas->nas_identifier);
    // Any other family adds no address. The address bytes are already in network order and go out
    // unchanged.
    if (nas->address.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&nas->address);
        radius_put(pkt, RADIUS_ATTR_NAS_IP_ADDRESS, &in->sin_addr, 4);
    } else if (nas->address.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&nas->address);
        radius_put(pkt, RADIUS_ATTR_NAS_IPV6_ADDRESS, &in6->sin6_addr, 16);
    }
}

void radius_put_station_ids(radius_packet *pkt, const uint8_t station_mac[6], const uint8_t *interface_mac,
                            const char *ssid)
{
    char text[18];
    radius_mac_dashes(station_mac, text);
    radius_put_text(pkt, RADIUS_ATTR_CALLING_STATION_ID, text);
    if (interface_mac == nullptr)
        return;
    char called[RADIUS_CALLED_STATION_SIZE];
    radius_called_station_text(interface_mac, ssid, called);
    radius_put_text(pkt, RADIUS_ATTR_CALLED_STATION_ID, called);
}

void radius_called_station_text(const uint8_t interface_mac[6], const char *ssid,
                                char out[RADIUS_CALLED_STATION_SIZE])
{
    char text[18];
    radius_mac_dashes(interface_mac, text);
    // An SSID is at most 32 octets, so the value always fits.
    if (ssid != nullptr && ssid[0] != '\0')
        snprintf(out, RADIUS_CALLED_STATION_SIZE, "%s:%.32s", text, ssid);
    else
        snprintf(out, RADIUS_CALLED_STATION_SIZE, "%s", text);
}

// When no socket opens, local is left as it was; when connect fails, it is left zeroed.
bool radius_local_address_towards(const sockaddr *server, sockaddr_storage *local)
{
    socklen_t len = server->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = socket(server->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    memset(local, 0, sizeof *local);
    socklen_t got = sizeof *local;
    // The order matters: connecting makes the kernel choose a route and source address, and
    // getsockname would otherwise report the wildcard address.
    bool ok =
        connect(fd, server, len) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(local), &got) == 0;
    // Closed before the result is tested, so a failure does not leak the descriptor.
    close(fd);
    if (!ok)
        return false;
    // The port was picked for the socket just closed and means nothing to the caller.
    if (local->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(local)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6 *>(local)->sin6_port = 0;
    return true;
}

} // extern "C"
