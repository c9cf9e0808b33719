// Bridge link watcher: follows link notifications and starts or stops
// multicast snooping as bridges come and go.
#pragma once

extern "C" {

// Opens the "BridgeLink" reader and asks for a dump of all links; once.
void netdInit(void);

}  // extern "C"
