// Interface classification: what kind of network interface a name denotes,
// from the INTERFACE section lists of the configuration profile.
#pragma once

#include <cstdint>

#include "strMap.h"

extern "C" {

// Result codes of interface_getType.
enum {
    INTERFACE_TYPE_OTHER = 0,
    INTERFACE_TYPE_WLAN2G = 1,
    INTERFACE_TYPE_WLAN5G = 2,
    INTERFACE_TYPE_ESWITCH = 7,
};

} // extern "C"

// A radio's frequency mantissa (units of 10 Hz) above this is in the 5 GHz
// band: the classification and the WLAN manager's band agree on it.
constexpr uint32_t kBand2gMaxMantissa = 499999999;

extern "C" {

// Builds the four lists from the profile and opens the wireless request socket; once.
void interface_init(void);
// Adds one node per comma-separated name of text (at most 52, each cut to 15 characters).
void interface_insertNodeToMapByString(strMap *map, const char *text);
// 1 when name is listed in NonSnoopBridge, else 0.
int interface_isNonSnoopBridge(const char *name);
// 1 when name is listed in BlockedInterface, else 0.
int interface_isBlockedInterface(const char *name);
// One of the INTERFACE_TYPE_* codes.
int interface_getType(const char *name);

} // extern "C"
