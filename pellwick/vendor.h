// Vendor-specific actions: configured commands run for matching attributes
// of an authenticated reply.
#pragma once

#include "radius.h"

extern "C" {

// Runs the configured actions for every Vendor-Specific attribute of the
// reply, in attribute order.
// A command that does not fit is skipped and logged.
void vendor_actions_run(const radius_reply *reply);

} // extern "C"
