// Debug service: the "dbgService" shell menu for exercising the event core.
#pragma once

#include <stdint.h>

#include "tesselcommon.h"

extern "C" {

struct dbgServiceState {
    int Initialised;
    dbgModule *DbgModule;
};

struct dbgServiceEventName {
    int32_t EventID;
    const char *Name; // null ends the module's event list
};

struct dbgServiceMapping {
    int32_t ModuleID;
    const char *Name; // null ends the table
    dbgServiceEventName Events[10];
};

extern dbgServiceState dbgServiceS;
extern const dbgServiceMapping dbgServiceMappingTable[];
extern const cmdMenuItem dbgServiceMenuItem;

void dbgServiceInit(void);

} // extern "C"
