// Debug service: lists the named module events and creates events on demand.
#include "dbgService.h"

#include <stdlib.h>
#include <strings.h>

#include "module.h"

namespace {

constexpr int notGiven = 255;
constexpr int optionCopySize = 32;

constexpr char msgEnter[] = "ENTER dbgServiceInit";
constexpr char outModule[] = "Module %d: %s\n";
constexpr char outEvent[] = "\tEvent %d: %s\n";
constexpr char outBadPriority[] = "Invalid priority value: %s!\n";
constexpr char outBadOption[] = "Not supported option:%s\n";
constexpr char outIllegal[] = "Illegal input!\n";
constexpr char outBadModule[] = "Invalid module id!\n";
constexpr char outCreateFailed[] = "Create event failed!\n";

void dbgServiceList(cmdContext *Context, const char *)
{
    for (const dbgServiceMapping *m = dbgServiceMappingTable; m->Name; m++) {
        cmdf(Context, outModule, m->ModuleID, m->Name);
        for (const dbgServiceEventName &e : m->Events) {
            if (!e.Name)
                break;
            cmdf(Context, outEvent, e.EventID, e.Name);
        }
        cmdf(Context, "\n");
    }
}

void dbgServiceCreate(cmdContext *Context, const char *Words)
{
    int module = notGiven;
    int event = notGiven;
    int priority = notGiven;
    char copy[optionCopySize];
    const char *word = cmdWordFirst(Words);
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
                cmdf(Context, outBadPriority, copy);
                return;
            }
        } else {
            cmdWordCopy(copy, word, sizeof copy);
            cmdf(Context, outBadOption, copy);
            return;
        }
        word = cmdWordNext(value);
    }
    if (module == notGiven || event == notGiven || priority == notGiven) {
        cmdf(Context, outIllegal);
        return;
    }
    if (module < 0 || module >= static_cast<int>(mdModuleID_MaxNum)) {
        cmdf(Context, outBadModule);
        return;
    }
    if (mdCreateEvent(static_cast<uint32_t>(module), static_cast<uint32_t>(priority),
                      static_cast<uint32_t>(event), nullptr, 0) == -1)
        cmdf(Context, outCreateFailed);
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

}  // namespace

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
    if (dbgServiceS.Initialised)
        return;
    dbgServiceS.Initialised = 1;
    dbgServiceS.DbgModule = dbgModuleFind("dbgService");
    Dbgf(dbgServiceS.DbgModule, DBG_LVL_TRACE, msgEnter);
    cmdMainMenuAdd(&dbgServiceMenuItem);
}
