// Fuzzes the driver's station-information reply of the start-up scan. The
// first two bytes are the length the driver reports, the rest what it
// writes into the buffer. Oracle: every station listed is a MAC address
// the reply carries, no more than fit in the list.
// net/if.h ahead of linux/wireless.h, as the driver header has it.
#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "driver.h"

namespace {

const uint8_t *reply = nullptr;
size_t reply_size = 0;
uint16_t reported = 0;

} // namespace

// The driver's end of the private request.
extern "C" int ioctl(int, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    auto *req = va_arg(args, iwreq *);
    va_end(args);
    if (request != PRIV_STAINFO)
        return -1;
    size_t n = reply_size < req->u.data.length ? reply_size : req->u.data.length;
    memcpy(req->u.data.pointer, reply, n);
    req->u.data.length = reported;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    driver.ifname = "wlan0";
    driver.ioctl_sock = 3;
    reported = get_le16(data);
    reply = data + 2;
    reply_size = size - 2;
    static station_list list;
    int count = get_station_list(&list);
    if (count != list.count || count < 0 || count > STATION_LIST_MAX)
        __builtin_trap();
    // The buffer as the daemon held it: what the driver wrote, then zeros.
    static uint8_t held[STAINFO_BUFFER];
    memset(held, 0, sizeof held);
    memcpy(held, reply, reply_size < sizeof held ? reply_size : sizeof held);
    for (int i = 0; i < count; ++i)
        if (memmem(held, sizeof held, list.macs[i], 6) == nullptr)
            __builtin_trap();
    return 0;
}
