// Switch updater: hands a switch port's forwarding table to the switch wrapper.
#include "mcEswitch.h"

#include "switchWrapper.h"

namespace {

constexpr const char *kLogModule = "mcEswitch";

} // namespace

extern "C" {

mcEswitchState mcEswitchS;

// Runs for each new switch port record; the state is set up once, but switchInitSnooping is called
// every time and its result returned.
int mcEswitchInit(McInterface *)
{
    if (!mcEswitchS.Initialised) {
        mcEswitchS.Initialised = 1;
        mcEswitchS.DbgModule = dbgModuleFind(kLogModule);
    }
    return switchInitSnooping();
}

int ESWITCH_UpdateForwardTable(McInterface *iface, McIfTable *table, uint32_t length)
{
    // DbgModule is not set yet, so this refusal is not logged.
    if (!mcEswitchS.Initialised)
        return -1;
    Dbgf(mcEswitchS.DbgModule, DBG_LVL_DETAIL, "%s: Enter", __func__);
    if (!iface) {
        Dbgf(mcEswitchS.DbgModule, DBG_LVL_ERR, "%s: error, iface is NULL!", __func__);
        return -1;
    }
    // A null table with length 0 arrives when mcManagerIFDestroy drops a port, so both are passed
    // on unchecked.
    if (switchUpdateForwardTbl(table, length) == 0) {
        Dbgf(mcEswitchS.DbgModule, DBG_LVL_DETAIL,
             "%s: Successfully updated ESWITCH Multicast forwarding table", __func__);
        return 0;
    }
    Dbgf(mcEswitchS.DbgModule, DBG_LVL_ERR, "%s: Failed to update ESWICH multicast forwarding table",
         __func__);
    return -1;
}

} // extern "C"
