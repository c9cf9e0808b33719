// Fuzzes the walk of a routing-netlink datagram carrying wireless events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"

extern std::vector<std::string> registered;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    config.ifindex = 7;
    config.log_level = 7;
    netlink_handle(data, size);
    registered.clear();
    return 0;
}
