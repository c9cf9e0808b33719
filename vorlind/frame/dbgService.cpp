// Debug service: lists the named module events and creates events on demand.
#include "dbgService.h"

#include <stdlib.h>
#include <strings.h>

#include "module.h"

namespace {

// Adds a shell menu that prints a table of named module events and turns a typed command into a
// queued event. The create command gathers its options into local values, rejects missing or
// out-of-range input with a message, and hands the rest to mdCreateEvent, whose listeners run
// later from the dispatch timer. The menu becomes reachable once dbgServiceInit has added it to
// the main menu.
constexpr int kNotGiven = 255;
constexpr int kOptionCopySize = 32;

constexpr char kOutModule[] = "Module %d: %s\n";
constexpr char kOutBadPriority[] = "Invalid priority value: %s!\n";
constexpr char kOutBadOption[] = "Not supported option:%s\n";
constexpr char kOutIllegal[] = "Illegal input!\n";
constexpr char kOutBadModule[] = "Invalid module id!\n";
constexpr char kOutCreateFailed[] = "Create event failed!\n";

void dbgServiceList(cmdContext *Context, const char *)
{
    for (const dbgServiceMapping *m = dbgServiceMappingTable; m->Name; m++) {
        cmdf(Context, kOutModule, m->ModuleID, m->Name);
        // The range loop is bounded by the array itself, so a module that fills all ten slots
        // needs no null name to end its list.
        for (const dbgServiceEventName &e : m->Events) {
            if (!e.Name)
                break;
            cmdf(Context, "\tEvent %d: %s\n", e.EventID, e.Name);
        }
        cmdf(Context, "\n");
    }
}

void dbgServiceCreate(cmdContext *Context, const char *Words)
{
    int module = kNotGiven;
    int event = kNotGiven;
    int priority = kNotGiven;
    char copy[kOptionCopySize];
    const char *word = cmdWordFirst(Words);
    // Each option consumes two words, and parsing stops at the first word that does not start with
    // a dash. A repeated option keeps its last value, and atoi turns text that is not a number
    // into 0.
    while (word && word[0] == '-') {
        const char *value = cmdWordNext(word);
        if (cmdWordEq(word, "-m")) {
            cmdWordCopy(copy, value, sizeof copy);
            module = atoi(copy);
        } else if (cmdWordEq(word, "-e")) {
            cmdWordCopy(copy, value, sizeof copy);
            event = atoi(copy);
        } else if (cmdWordEq(word, "-p")) {
            cmdWordCopy(copy, value, sizeof copy);
            if (strcasecmp(copy, "high") == 0) {
                priority = mdEventPriority_High;
            } else if (strcasecmp(copy, "low") == 0) {
                priority = mdEventPriority_Low;
            } else {
                cmdf(Context, kOutBadPriority, copy);
                return;
            }
        } else {
            cmdWordCopy(copy, word, sizeof copy);
            cmdf(Context, kOutBadOption, copy);
            return;
        }
        word = cmdWordNext(value);
    }
    // All three options are required. Since 255 marks an absent one, typing "-m 255" or "-e 255"
    // ends here too.
    if (module == kNotGiven || event == kNotGiven || priority == kNotGiven) {
        cmdf(Context, kOutIllegal);
        return;
    }
    // mdCreateEvent asserts on a module id out of range, so a typing mistake has to be caught
    // before the call.
    if (module < 0 || module >= static_cast<int>(mdModuleID_MaxNum)) {
        cmdf(Context, kOutBadModule);
        return;
    }
    // The event id needs no check here: -1 becomes 4294967295 in the cast, which is beyond any
    // table size, and mdCreateEvent returns -1. The same result comes back when the event has no
    // listener.
    if (mdCreateEvent(static_cast<uint32_t>(module), static_cast<uint32_t>(priority),
                      static_cast<uint32_t>(event), nullptr, 0) == -1)
        cmdf(Context, kOutCreateFailed);
}

const char *const dbgServiceHelp[] = {"dbgService -- debug service menu", nullptr};
const char *const dbgServiceListHelp[] = {"l -- list all events", nullptr};
const char *const dbgServiceCreateHelp[] = {
    "c [-m ModuleID] [-e EventID] [-p Priority[high,low]] -- create event", nullptr};

const cmdMenuItem dbgServiceRows[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
    {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},
    {"l", dbgServiceList, nullptr, dbgServiceListHelp},
    {"c", dbgServiceCreate, nullptr, dbgServiceCreateHelp},
    {nullptr, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {
dbgServiceState dbgServiceS;
const dbgServiceMapping dbgServiceMappingTable[] = {
    {mdModuleID_Main, "main", {}},
    {0, nullptr, {}},
};
const cmdMenuItem dbgServiceMenuItem = {"dbgService", cmdMenu, dbgServiceRows, dbgServiceHelp};
}

extern "C" void dbgServiceInit(void)
{
    // Repeated calls return here, so the menu is added only once.
    if (dbgServiceS.Initialised)
        return;
    dbgServiceS.Initialised = 1;
    dbgServiceS.DbgModule = dbgModuleFind("dbgService");
    Dbgf(dbgServiceS.DbgModule, DBG_LVL_TRACE, "ENTER %s", __func__);
    cmdMainMenuAdd(&dbgServiceMenuItem);
}
