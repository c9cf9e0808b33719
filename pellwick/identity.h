// Identification attributes in Access-Requests, when configured: the
// station's and the interface's MAC, the SSID, the NAS's identifier and the
// local address towards the server.
#pragma once

#include <sys/socket.h>

#include "nas_identity.h"
#include "radius.h"

extern "C" {

// Reads the interface's MAC and SSID when identification attributes are on.
void identity_init(const char *ifname);

// Adds the attribute hook to the RADIUS client's settings when they are on.
void identity_radius_settings(radius_settings *settings);

// The NAS identity for a packet to the address: the configured identifier,
// and the local address towards it while identification attributes are on.
nas_identity identity_towards(const sockaddr *to);

// Writes the interface's Called-Station-Id as Access-Requests carry it.
// Returns: false when the interface's MAC is not known.
bool identity_called_station(char out[RADIUS_CALLED_STATION_SIZE]);

} // extern "C"
