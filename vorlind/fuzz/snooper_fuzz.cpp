// Fuzzes what arrives on the snooper receive socket (MDB answers, table
// answers, MDB-updated events) through the processing pass to the flood table
// and the ports' tables, against the snooper of bridge br-lan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon.h"
#include "mcManager.h"
#include "mcctl.h"
#include "mcTypes.h"

namespace {

[[noreturn]] void fail()
{
    __builtin_trap();
}

// Whatever the answers, the tables stay within their records.
void checkTables(void)
{
    McSnooper *snooper = reinterpret_cast<McSnooper *>(strMapFind(&mcManagerS.SnooperMap, "br-lan"));
    if (!snooper)
        fail();
    if (const McFloodTable *flood = snooper->floodTable) {
        if (flood->count > MC_FLOOD_ENTRY_MAX)
            fail();
        for (uint32_t i = 0; i < flood->count; ++i)
            if (flood->entries[i].ifCount == 0 || flood->entries[i].ifCount > MC_FLOOD_IF_MAX)
                fail();
    }
    for (strMapNode *n = strMapFirst(&snooper->interfaces); n; n = strMapNext(&snooper->interfaces, n)) {
        auto *iface = reinterpret_cast<McInterface *>(n);
        const McIfTable *table = iface->table;
        if (table->count > MC_IF_GROUP_MAX || iface->spare->count != 0)
            fail();
        for (uint32_t i = 0; i < table->count; ++i)
            if (table->groups[i].nodeCount == 0 || table->groups[i].nodeCount > MC_IF_NODE_MAX)
                fail();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    if (mcManagerStart("br-lan") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemonDeliver(MC_NETLINK_PROTO, data, size);
    checkTables();
    return 0;
}
