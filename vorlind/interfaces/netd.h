// Bridge link watcher: follows link notifications and starts or stops
// multicast snooping as bridges come and go.
#pragma once

#include <cstdint>

extern "C" {

// Opens the "BridgeLink" reader and asks for a dump of all links; once.
void netdInit(void);

// Writes the name of the link with kernel index ifindex (IFNAMSIZ bytes,
// NUL-terminated) into name. Links the watcher has heard of are answered from
// its table, others by the kernel. Returns 0, or -1 when no such link exists.
int netdIfIndexToName(uint32_t ifindex, char *name);

}  // extern "C"
