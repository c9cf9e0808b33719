// Module event core: event tables per module, listeners per event, two
// priority queues and the zero-delay timer that dispatches them.
#include "module.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
// Queues events that modules create and later hands each one to the callbacks registered for its
// module and event id. A module first registers a table sized by its event count, then listeners
// are attached to entries of that table, and only then does mdCreateEvent accept the event.
// Creating an event copies its data, appends it to the queue of its priority and arms a timer; the
// timer handler runs one dispatch pass and arms itself again while events remain. Tables, queues,
// lengths and limits all live in this one state object.
mdState mdS;
}

namespace {

constexpr uint32_t kDefaultQueueThreshold = 512;
constexpr uint32_t kDefaultQueueDispatchOnce = 12;
constexpr int kOptionCopySize = 32;

constexpr char kMsgAssertHead[] = "%s:%d: Assertion error in function '%s' for condition '%s': ";
constexpr char kMsgEnter[] = "Enter %s";
constexpr char kMsgTableAgain[] = "%s: Event table is already registered.";
constexpr char kMsgQueueLen[] = "%s: Priority=%d, QueueLen=%d\n";
constexpr char kMsgBadParamsCB[] = "Invalid parameters: ModuleID %d, CB %p\n";
constexpr char kMsgBadParamsTable[] = "Invalid parameters: ModuleID %d, EventNum %d\n";
constexpr char kMsgBadParamsEvent[] = "Invalid parameters: Priority %d, ModuleID %d\n";
constexpr char kMsgBadParamsListen[] = "Invalid parameters: ModuleID %d, EventCB %p\n";
constexpr char kMsgNoMemory[] = "Memory allocation failure\n";

constexpr char kMenuPrint[] = "QueueThreshold=%d, QueueDispatchOnce=%d\n";
constexpr char kMenuSetDone[] = "QueueThreshold = %d QueueDispatchOnce = %d\n";
constexpr char kMenuBadThreshold[] = "Invalid queue threshold value\n";
constexpr char kMenuBadDispatchOnce[] = "Invalid queue dispatch once number\n";
constexpr char kMenuBadOption[] = "Not supported option:%s\n";

void mdMenuPrint(cmdContext *Context, const char *)
{
    cmdf(Context, kMenuPrint, mdS.QueueThreshold, mdS.QueueDispatchOnce);
}

// Options take effect one by one as they are read, so -d is compared with the threshold that an
// earlier -l on the same line has just stored.
void mdMenuSet(cmdContext *Context, const char *Words)
{
    const char *word = cmdWordFirst(Words);
    char copy[kOptionCopySize];
    while (word && word[0] == '-') {
        const char *value = cmdWordNext(word);
        if (cmdWordEq(word, "-l")) {
            cmdWordCopy(copy, value, sizeof copy);
            uint32_t v = static_cast<uint32_t>(atoi(copy));
            if (v == 0)
                cmdf(Context, kMenuBadThreshold);
            mdS.QueueThreshold = v;
        } else if (cmdWordEq(word, "-d")) {
            cmdWordCopy(copy, value, sizeof copy);
            uint32_t v = static_cast<uint32_t>(atoi(copy));
            if (v >= mdS.QueueThreshold)
                cmdf(Context, kMenuBadDispatchOnce);
            mdS.QueueDispatchOnce = v;
        } else {
            cmdWordCopy(copy, word, sizeof copy);
            cmdf(Context, kMenuBadOption, copy);
            return;
        }
        word = cmdWordNext(value);
    }
    cmdf(Context, kMenuSetDone, mdS.QueueThreshold, mdS.QueueDispatchOnce);
}

const char *const mdMenuHelp[] = {"md -- core module menu", nullptr};
const char *const mdPrintHelp[] = {"p -- Print all parameters", nullptr};
const char *const mdSetHelp[] = {"s -- set md queue limit parameters",
                                 "Usage: s [-l QueueLimitLength] [-d DispatchOnceNumber]", nullptr};

const cmdMenuItem mdMenuRows[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"p", mdMenuPrint, nullptr, mdPrintHelp},
    {"s", mdMenuSet, nullptr, mdSetHelp},           {nullptr, nullptr, nullptr, nullptr},
};

const cmdMenuItem mdMenuItem = {"md", cmdMenu, mdMenuRows, mdMenuHelp};

// Appending at the tail while mdGetEvent takes from the head keeps events of one priority in
// creation order. QueueLen is left to the caller.
void mdQueueAppend(mdEventQueue &Queue, mdEvent *Event)
{
    Event->Next = nullptr;
    Event->Prev = Queue.Tail;
    if (Queue.Tail)
        Queue.Tail->Next = Event;
    else
        Queue.Head = Event;
    Queue.Tail = Event;
}

// Unlinks the oldest event and passes ownership to the caller, or returns null on an empty queue.
// QueueLen still counts the event until mdEventDestroy, so the two must be called as a pair with
// the same priority.
mdEvent *mdGetEvent(uint32_t Priority)
{
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    mdEventQueue &queue = mdS.EventQueue[Priority];
    mdEvent *event = queue.Head;
    if (!event)
        return nullptr;
    queue.Head = event->Next;
    // When the last event leaves, Tail must be cleared as well, or the next append would link onto
    // an event that has been freed.
    if (queue.Head)
        queue.Head->Prev = nullptr;
    else
        queue.Tail = nullptr;
    event->Next = event->Prev = nullptr;
    return event;
}

// Frees the event together with its private data copy. The event must already be unlinked, because
// nothing here touches the queue pointers.
void mdEventDestroy(uint32_t Priority, mdEvent *Event)
{
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    mdS.QueueLen[Priority]--;
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgQueueLen, __func__, Priority, mdS.QueueLen[Priority]);
    free(Event->Data);
    free(Event);
}

void mdEventDispatch(mdEvent *Event)
{
    const mdModuleTable &table = mdS.ModuleTable[Event->ModuleID];
    // mdCreateEvent made the same check, but the module may have registered a smaller table while
    // the event was waiting, so the id is tested again before it is used as an index.
    if (!table.EventTable || Event->EventID >= table.EventNum) {
        Dbgf(mdS.DbgModule, DBG_LVL_ERR, "%s: Invalid event id!", __func__);
        return;
    }
    // The table holds no pointer into the list that a listener could free, and
    // listener nodes are never removed, so walking while callbacks run is safe.
    mdEventEntry &entry = table.EventTable[Event->EventID];
    if (!entry.ListenHead) {
        Dbgf(mdS.DbgModule, DBG_LVL_INFO, "%s: There is no listeners on event %d", __func__, Event->EventID);
        return;
    }
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, "%s: Dispatch event %d from module %d", __func__, Event->EventID,
         Event->ModuleID);
    // Every listener receives the same event object, which is freed once dispatch returns. A
    // callback that needs the event or its data afterwards must make its own copy.
    for (ListenNode *node = entry.ListenHead; node; node = node->Next)
        node->EventCB(Event);
}

// One pass over both queues; true when events are left for a later pass.
bool mdDispatchPass()
{
    bool remains = false;
    bool served = false;
    // High priority is visited first, which is what lets the served flag hold back the low queue.
    // With one high and one low event waiting, the first pass delivers the high one and the next
    // pass the low one.
    for (uint32_t prio = mdEventPriority_High; prio < mdEventPriority_MaxNum; prio++) {
        if (mdS.QueueLen[prio] == 0)
            continue;
        if (served && mdS.QueueLen[prio] < mdS.QueueThreshold) {
            remains = true; // low events wait while high ones are served, unless piling up
            continue;
        }
        // The body runs at least once, then repeats only while the queue is nearly full. With the
        // defaults the limit is 512 - 12 = 500: a queue of 3 gives up one event per pass, while a
        // queue of 505 gives up five and stops at 500. Events that callbacks add to this queue
        // count too. The subtraction is unsigned, so the limit is meaningful only while
        // QueueDispatchOnce does not exceed QueueThreshold.
        do {
            mdEvent *event = mdGetEvent(prio);
            if (!event)
                break;
            mdEventDispatch(event);
            mdEventDestroy(prio, event);
        } while (mdS.QueueLen[prio] > mdS.QueueThreshold - mdS.QueueDispatchOnce);
        served = true;
        if (mdS.QueueLen[prio] != 0)
            remains = true;
    }
    return remains;
}

} // namespace

// Does not return: it prints the location and the formatted message, flushes all output streams
// and ends the process with status 1.
extern "C" void mdAssertFail(const char *File, int Line, const char *Function, const char *Condition,
                             const char *Format, ...)
{
    fprintf(stderr, kMsgAssertHead, File, Line, Function, Condition);
    va_list ap;
    va_start(ap, Format);
    vfprintf(stderr, Format, ap);
    va_end(ap);
    fflush(nullptr);
    exit(1);
}

extern "C" void mdInit(void)
{
    // The registration functions call this on every use, so whichever comes first starts the core
    // and later calls must leave the existing tables and queues alone.
    if (mdS.Started)
        return;
    // Listen-init callbacks may be stored before the core starts; keep them.
    mdListenInitCB listenInit[mdModuleID_MaxNum];
    // The reset below clears the whole state, including this array, so the callbacks are carried
    // across it in a local copy.
    memcpy(listenInit, mdS.ListenInitCB, sizeof listenInit);
    mdS = mdState{};
    memcpy(mdS.ListenInitCB, listenInit, sizeof listenInit);
    mdS.QueueThreshold = kDefaultQueueThreshold;
    mdS.QueueDispatchOnce = kDefaultQueueDispatchOnce;
    mdS.Started = 1;
    cmdMainMenuAdd(&mdMenuItem);
    mdS.DbgModule = dbgModuleFind("md");
    evloopTimeoutCreate(&mdS.EventDispatchTimer, "mdS.EventDispatchTimer", mdEventDispatchTimerHandler,
                        nullptr);
    Dbgf(mdS.DbgModule, DBG_LVL_INFO, "%s Done.", __func__);
}

// Each module has one slot, so a second registration replaces the first. The callback is only
// stored here and runs when mdListenInitCBInvoke is called.
extern "C" void mdListenInitCBRegister(uint32_t ModuleID, mdListenInitCB CB)
{
    MD_ASSERT(!(ModuleID >= mdModuleID_MaxNum || !CB), 51, kMsgBadParamsCB, ModuleID,
              reinterpret_cast<void *>(CB));
    mdS.ListenInitCB[ModuleID] = CB;
}

// Runs the stored callbacks in ascending module id and skips empty slots. The slots are not
// cleared, so another call would run them again.
extern "C" void mdListenInitCBInvoke(void)
{
    for (uint32_t id = 0; id < mdModuleID_MaxNum; id++)
        if (mdS.ListenInitCB[id])
            mdS.ListenInitCB[id]();
}

// Gives the module a zeroed table with one entry per event id, from 0 to EventNum - 1. It must
// precede mdListenTableRegister and mdCreateEvent for that module.
extern "C" int mdEventTableRegister(uint32_t ModuleID, uint32_t EventNum)
{
    mdInit();
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    MD_ASSERT(!(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256), 90, kMsgBadParamsTable,
              ModuleID, EventNum);
    mdModuleTable *ModuleTable = &mdS.ModuleTable[ModuleID];
    // Registering again with the same count keeps the table and its listeners, so repeating the
    // call is harmless. A different count starts over with an empty table, and listeners have to
    // be registered again.
    if (EventNum == ModuleTable->EventNum) {
        Dbgf(mdS.DbgModule, DBG_LVL_INFO, kMsgTableAgain, __func__);
        return 0;
    }
    mdEventEntry *old = ModuleTable->EventTable;
    uint32_t oldNum = ModuleTable->EventNum;
    ModuleTable->EventTable = static_cast<mdEventEntry *>(calloc(EventNum, sizeof(mdEventEntry)));
    MD_ASSERT(ModuleTable->EventTable, 102, kMsgNoMemory);
    ModuleTable->EventNum = EventNum;
    // A table registered with another count goes away with its listeners.
    for (uint32_t i = 0; old && i < oldNum; i++) {
        for (ListenNode *node = old[i].ListenHead; node;) {
            ListenNode *next = node->Next;
            free(node);
            node = next;
        }
    }
    free(old);
    return 0;
}

extern "C" int mdListenTableRegister(uint32_t ModuleID, uint32_t EventID, mdEventCB EventCB)
{
    mdInit();
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    MD_ASSERT(!(ModuleID >= mdModuleID_MaxNum || !EventCB), 231, kMsgBadParamsListen, ModuleID,
              reinterpret_cast<void *>(EventCB));
    mdModuleTable *ModuleTable = &mdS.ModuleTable[ModuleID];
    // Ids count from zero: a table of 4 events accepts 0 to 3. An unregistered module has a count
    // of 0 and fails the first half of the test.
    MD_ASSERT(ModuleTable->EventNum && ModuleTable->EventNum > EventID, 238,
              "Event table is not registered yet!\n");
    // The variable hides the type of the same name, which is why the type needs the struct keyword
    // here.
    struct ListenNode *ListenNode = static_cast<struct ListenNode *>(calloc(1, sizeof(struct ListenNode)));
    MD_ASSERT(ListenNode, 246, kMsgNoMemory);
    ListenNode->EventCB = EventCB;
    mdEventEntry &entry = ModuleTable->EventTable[EventID];
    // New listeners go to the tail, so callbacks run in registration order. Duplicates are not
    // filtered: a callback registered twice for an event is called twice.
    ListenNode->Prev = entry.ListenTail;
    if (entry.ListenTail)
        entry.ListenTail->Next = ListenNode;
    else
        entry.ListenHead = ListenNode;
    entry.ListenTail = ListenNode;
    return 0;
}

// Returns 0 once the event is queued and -1 when the event id is unknown or has no listener.
// Callbacks do not run inside this call; they run later from the timer handler.
extern "C" int mdCreateEvent(uint32_t ModuleID, uint32_t Priority, uint32_t EventID, const void *Data,
                             uint32_t DataLen)
{
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgEnter, __func__);
    MD_ASSERT(!(Priority >= mdEventPriority_MaxNum || ModuleID >= mdModuleID_MaxNum), 126, kMsgBadParamsEvent,
              Priority, ModuleID);
    const mdModuleTable &table = mdS.ModuleTable[ModuleID];
    if (!table.EventTable || EventID >= table.EventNum)
        return -1;
    if (!table.EventTable[EventID].ListenHead)
        return -1; // nobody would receive it
    mdEvent *Event = static_cast<mdEvent *>(calloc(1, sizeof(mdEvent)));
    MD_ASSERT(Event, 141, kMsgNoMemory);
    // The bytes are copied, so the caller keeps ownership of Data and may reuse it at once. With a
    // null pointer or zero length, calloc has left the event with null Data and DataLen 0.
    if (Data && DataLen) {
        Event->Data = malloc(DataLen);
        MD_ASSERT(Event->Data, 146, kMsgNoMemory);
        memcpy(Event->Data, Data, DataLen);
        Event->DataLen = DataLen;
    }
    Event->EventID = EventID;
    Event->ModuleID = ModuleID;
    mdQueueAppend(mdS.EventQueue[Priority], Event);
    // The dispatch pass decides by QueueLen rather than by the list, so an event that was appended
    // but not counted could stay in the queue undelivered.
    mdS.QueueLen[Priority]++;
    Dbgf(mdS.DbgModule, DBG_LVL_TRACE, kMsgQueueLen, __func__, Priority, mdS.QueueLen[Priority]);
    evloopTimeoutRegister(&mdS.EventDispatchTimer, 0, 0);
    return 0;
}

// One pass may leave events behind, and arming the timer again is what gets them delivered even if
// no new event is created. A long backlog is thus spread over several timer runs.
extern "C" void mdEventDispatchTimerHandler(void *)
{
    if (mdDispatchPass())
        evloopTimeoutRegister(&mdS.EventDispatchTimer, 0, 0);
}
