// Switch updater: the hardware updater for bridge ports that are Ethernet
// switch devices. The switch itself is programmed by the switch wrapper.
#pragma once

#include "mcUpdaters.h"
#include "tesselcommon.h"

extern "C" {

struct mcEswitchState {
    int Initialised;
    dbgModule *DbgModule;
};

extern mcEswitchState mcEswitchS;

// mcEswitchInit (set up once, then the switch set-up) and
// ESWITCH_UpdateForwardTable are declared in mcUpdaters.h.

} // extern "C"
