// Module event core: modules announce events by id; listeners registered
// for an event get it from a zero-delay dispatch timer, high priority first.
#pragma once

#include <stdint.h>

#include "tesselcommon.h"

extern "C" {

enum mdModuleID : uint32_t {
    mdModuleID_Main = 0,
    mdModuleID_WLAN = 1,
    mdModuleID_Log = 2,
    mdModuleID_Interface = 3,
    mdModuleID_Plugin = 4,
    mdModuleID_MC = 5,
    mdModuleID_MaxNum = 6,
};

enum mdEventPriority : uint32_t {
    mdEventPriority_High = 0,
    mdEventPriority_Low = 1,
    mdEventPriority_MaxNum = 2,
};

// Largest event table a module may register.
constexpr uint32_t kMdEventNumMax = 256;

// One queued event. A listener may read Data/DataLen but must not keep the
// pointer: the event is freed once all listeners have returned.
struct mdEvent {
    mdEvent *Next;
    mdEvent *Prev;
    uint32_t EventID;
    uint32_t ModuleID;
    uint32_t DataLen;
    void *Data;
};

typedef int (*mdEventCB)(mdEvent *Event); // result is ignored
typedef void (*mdListenInitCB)(void);

struct ListenNode {
    ListenNode *Next;
    ListenNode *Prev;
    mdEventCB EventCB;
};

// Listeners of one event id, in registration order.
struct mdEventEntry {
    ListenNode *ListenHead;
    ListenNode *ListenTail;
};

struct mdModuleTable {
    mdEventEntry *EventTable; // EventNum entries, or null
    uint32_t EventNum;        // 0 = no table
};

struct mdEventQueue {
    mdEvent *Head;
    mdEvent *Tail;
};

struct mdState {
    int Started;
    dbgModule *DbgModule;
    uint32_t QueueThreshold;    // low queue waits while the high one is served, until this long
    uint32_t QueueDispatchOnce; // per-pass budget: a pass drains to Threshold - DispatchOnce
    uint32_t QueueLen[mdEventPriority_MaxNum];
    mdEventQueue EventQueue[mdEventPriority_MaxNum];
    mdModuleTable ModuleTable[mdModuleID_MaxNum];
    mdListenInitCB ListenInitCB[mdModuleID_MaxNum];
    evloopTimeout EventDispatchTimer;
};

extern mdState mdS;

// Starts the core (once): defaults, the "md" menu, the dispatch timer.
void mdInit(void);
// Gives ModuleID a table of EventNum (1..256) events. Returns 0.
int mdEventTableRegister(uint32_t ModuleID, uint32_t EventNum);
// Appends a listener for one event. Returns 0.
int mdListenTableRegister(uint32_t ModuleID, uint32_t EventID, mdEventCB EventCB);
// Stores the module's listen-init callback, replacing an earlier one.
void mdListenInitCBRegister(uint32_t ModuleID, mdListenInitCB CB);
// Calls every stored listen-init callback once, in module-id order.
void mdListenInitCBInvoke(void);
// Queues an event with a private copy of Data. Returns 0 when queued, -1 when
// the module has no such event or nobody listens to it.
int mdCreateEvent(uint32_t ModuleID, uint32_t Priority, uint32_t EventID, const void *Data, uint32_t DataLen);
// The dispatch timer's handler: one dispatch pass, re-armed while work remains.
void mdEventDispatchTimerHandler(void *Cookie);

// Fatal assertion: prints "<File>:<Line>: Assertion error in function
// '<Function>' for condition '<Condition>': " and the formatted detail to
// standard error, flushes every stream and exits with status 1.
[[noreturn]] void mdAssertFail(const char *File, int Line, const char *Function, const char *Condition,
                               const char *Format, ...) __attribute__((format(printf, 5, 6)));

} // extern "C"

// Checks Cond; on failure reports it under the fixed Line. The line numbers are
// part of the daemon's messages, so they are given, not taken from __LINE__.
#define MD_ASSERT(Cond, Line, ...)                                                                           \
    do {                                                                                                     \
        if (!(Cond))                                                                                         \
            mdAssertFail(__FILE_NAME__, (Line), __func__, #Cond, __VA_ARGS__);                               \
    } while (0)
