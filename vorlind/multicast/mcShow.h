// The "mc" shell menu: printers of the interface forwarding, flood and
// encapsulation tables of every bridge the multicast manager handles.
#pragma once

#include "tesselcommon.h"

extern "C" {

// Where a printer's text goes: each call gets one formatted piece.
struct McShowOut {
    void (*write)(void *cookie, const char *text);
    void *cookie;
};

// The printers read the manager's tables and change nothing.
void mcShowIfFwd(const McShowOut *out);
void mcShowFlood(const McShowOut *out);
void mcShowEncap(const McShowOut *out);

// The "mc" top-level menu item.
extern const cmdMenuItem mcManagerMenuItem;

} // extern "C"
