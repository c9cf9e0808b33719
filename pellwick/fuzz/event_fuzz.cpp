// Fuzzes the walk of a routing-netlink datagram carrying wireless events.
#include <cstddef>
#include <cstdint>

#include "driver.h"
#include "log.h"

namespace {

// Touches every reported MAC byte, so a read past the datagram shows.
unsigned reported;

void count_station(void *, const uint8_t *mac, int)
{
    for (int i = 0; i < 6; ++i)
        reported += mac[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    driver.ifindex = 7;
    // Every class formatted, no sink written.
    log_settings settings = {7, false, false, nullptr};
    log_configure(&settings);
    driver_set_station_handler(count_station, nullptr);
    netlink_handle(data, size);
    return 0;
}
