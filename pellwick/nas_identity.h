// Attributes that tell the server which access point and which station a
// request is about: the NAS's identifier and address, the station's and the
// interface's MAC (RFC 3580 section 3.20, 3.21).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "radius_wire.h"

extern "C" {

struct nas_identity {
    const char *nas_identifier; // null or empty: no NAS-Identifier
    sockaddr_storage address;   // ss_family 0: no NAS address known
};

// Appends NAS-Identifier (when set) and NAS-IP-Address or NAS-IPv6-Address.
void radius_put_nas(radius_packet *pkt, const nas_identity *nas);

// Appends Calling-Station-Id "AA-BB-CC-DD-EE-FF" of the station and
// Called-Station-Id of the interface, "AA-BB-CC-DD-EE-FF:SSID" when an SSID
// is known (null or empty: the MAC alone; no interface MAC: none at all).
void radius_put_station_ids(radius_packet *pkt, const uint8_t station_mac[6], const uint8_t *interface_mac,
                            const char *ssid);

// Room for a Called-Station-Id text, terminator included.
constexpr size_t RADIUS_CALLED_STATION_SIZE = 18 + 1 + 32 + 1;

// Writes the interface's Called-Station-Id text, as radius_put_station_ids
// sends it.
void radius_called_station_text(const uint8_t interface_mac[6], const char *ssid,
                                char out[RADIUS_CALLED_STATION_SIZE]);

// The local address the kernel would send from towards server (a routed
// UDP socket that sends nothing), its port cleared.
// Returns: false when there is no route or no socket.
bool radius_local_address_towards(const sockaddr *server, sockaddr_storage *local);

} // extern "C"
