// Fuzzes the synchronous answers of the snooper channel: any bytes as the
// answer to a snooping request and to the pid registration. Oracle: success
// exactly when an answer with a whole header carries status 0.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcctl.h"
#include "netlink_stub.h"
#include "tesselcommon.h"
#include "vorlind.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dbgInit1(&dbgInitOptions);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t status = 1;
    if (size >= MC_MSG_HEADER_LEN)
        memcpy(&status, data + offsetof(McMsgHeader, status), sizeof status);
    const int want = status == MC_STATUS_SUCCESS ? 0 : -1;
    netlinkStubAnswer(data, size);
    if (mcctlSetSnooper("br-lan", 1) != want || mcctlRegisterPid() != want)
        __builtin_trap();
    netlinkStubAnswer(nullptr, 0);
    return 0;
}
