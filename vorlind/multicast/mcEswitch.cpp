// Switch updater: hands a switch port's forwarding table to the switch wrapper.
#include "mcEswitch.h"

#include "switchWrapper.h"

namespace {

constexpr const char *kLogModule = "mcEswitch";
constexpr const char *kMsgEnter = "%s: Enter";
constexpr const char *kMsgNoIface = "%s: error, iface is NULL!";
constexpr const char *kMsgUpdated = "%s: Successfully updated ESWITCH Multicast forwarding table";
constexpr const char *kMsgFailed = "%s: Failed to update ESWICH multicast forwarding table";

} // namespace

extern "C" {

mcEswitchState mcEswitchS;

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
    if (!mcEswitchS.Initialised)
        return -1;
    Dbgf(mcEswitchS.DbgModule, DBG_LVL_DETAIL, kMsgEnter, __func__);
    if (!iface) {
        Dbgf(mcEswitchS.DbgModule, DBG_LVL_ERR, kMsgNoIface, __func__);
        return -1;
    }
    if (switchUpdateForwardTbl(table, length) == 0) {
        Dbgf(mcEswitchS.DbgModule, DBG_LVL_DETAIL, kMsgUpdated, __func__);
        return 0;
    }
    Dbgf(mcEswitchS.DbgModule, DBG_LVL_ERR, kMsgFailed, __func__);
    return -1;
}

} // extern "C"
