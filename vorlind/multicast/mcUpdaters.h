// The hardware updaters that the processing pass calls by interface type.
//
// The switch updater (type 7) and the two WLAN updaters (types 1 and 2) live
// in their own modules; each defines the set-up and update functions below
// with exactly these signatures (see McSetupFn / McUpdateFn in mcTypes.h).
// Ports of any other type have no updater: nothing is sent for them.
//
// Returns: set-up 0, or -1 (WLAN: a port of another band); update 0, or -1 when
// the module is not set up or the send fails. The table stays the caller's.
#pragma once

#include "mcTypes.h"

extern "C" {

int mcEswitchInit(McInterface *iface);
int ESWITCH_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length);

int mcWlan2gInit(McInterface *iface);
int WLAN2G_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length);

int mcWlan5gInit(McInterface *iface);
int WLAN5G_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length);

} // extern "C"

// Length handed to an update that carries a table.
constexpr uint32_t MC_IF_TABLE_LEN = sizeof(McIfTable);
