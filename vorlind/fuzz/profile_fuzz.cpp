// Fuzzes the configuration profile file: every module's section with the
// keys the daemon reads. Oracle: a value found is a fresh copy no longer
// than the value limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profile.h"
#include "tesselcommon.h"
#include "vorlind.h"

namespace {

int fileFd = -1;
char path[64];

constexpr const char *kKeys[] = {"NonSnoopBridge", "BlockedInterface", "WifiDevice",    "SwitchDevice",
                                 "SwitchLanVid",   "SwitchCpuPort",    "SwitchDeviceId"};
constexpr size_t kValueMax = 1023;
const char kDefault[] = "default";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dbgInit1(&dbgInitOptions);
    fileFd = memfd_create("vorlind.conf", MFD_CLOEXEC);
    if (fileFd < 0)
        abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fileFd);
    profileInit(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(fileFd, 0) != 0 || pwrite(fileFd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    for (const profileOpt &opt : profileOpts) {
        for (const char *key : kKeys) {
            const char *v = profileGetString(path, opt.Section, key, kDefault);
            if (v == kDefault)
                continue;
            size_t len = strlen(v);
            if (len > kValueMax)
                __builtin_trap();
            free(const_cast<char *>(v));
        }
    }
    return 0;
}
