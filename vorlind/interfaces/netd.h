// Bridge link watcher: follows link notifications and starts or stops
// multicast snooping as bridges come and go.
#pragma once

#include <cstdint>

extern "C" {

// Called with a bridge's name when snooping on it is to start, or with a
// link's name when it went away.
typedef int (*netdBridgeCallback)(const char *bridgeName);

// Opens the "BridgeLink" reader and asks for a dump of all links; once. Start
// and Stop must stay valid while the watcher runs.
void netdInit(netdBridgeCallback Start, netdBridgeCallback Stop);

// Writes the name of the link with kernel index ifindex (IFNAMSIZ bytes,
// NUL-terminated) into name. Links the watcher has heard of are answered from
// its table, others by the kernel. Returns 0, or -1 when no such link exists.
int netdIfIndexToName(uint32_t ifindex, char *name);

} // extern "C"
