// Puts the event core back to a freshly started state between tests, freeing
// what earlier tests registered and queued.
#pragma once

#include <stdlib.h>

#include "module.h"

inline void resetEventCore()
{
    evloopTimeoutUnregister(&mdS.EventDispatchTimer);
    for (mdModuleTable &t : mdS.ModuleTable) {
        for (uint32_t i = 0; t.EventTable && i < t.EventNum; i++)
            for (ListenNode *n = t.EventTable[i].ListenHead; n;) {
                ListenNode *next = n->Next;
                free(n);
                n = next;
            }
        free(t.EventTable);
    }
    for (mdEventQueue &q : mdS.EventQueue)
        for (mdEvent *e = q.Head; e;) {
            mdEvent *next = e->Next;
            free(e->Data);
            free(e);
            e = next;
        }
    mdS = mdState{};
    mdInit();
}
