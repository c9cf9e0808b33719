// WLAN updaters: the hardware updaters for bridge ports that are WLAN
// interfaces, one per radio band. A port's table goes to the WLAN driver as
// one netlink message over the WLAN manager's socket.
#pragma once

#include <cstdint>

#include "mcUpdaters.h"
#include "tesselcommon.h"

extern "C" {

// Netlink message type of a forwarding table for the WLAN driver.
constexpr uint16_t MC_WLAN_MSG_FORWARD_TABLE = 7;

struct mcWlanState {
    int Initialised;
    dbgModule *DbgModule;
};

// One record per band: mcWlan2gS for 2.4 GHz ports, mcWlan5gS for 5 GHz ports.
extern mcWlanState mcWlan2gS;
extern mcWlanState mcWlan5gS;

// The set-up and update functions of both bands are declared in mcUpdaters.h.

} // extern "C"
