// The daemon's status document: what the multicast manager holds per bridge,
// what went to the switch and the radios, and the daemon's counters, as JSON.
#pragma once

#include "statusSock.h"

extern "C" {

// Builds the document into Text (a statusBuildFn); reads, changes nothing.
void mcStatusBuild(statusText *Text);

} // extern "C"
