// Registered stations recorded instead of authenticated.
#include <string>
#include <vector>

#include "mactext.h"
#include "station.h"

std::vector<std::string> registered;

extern "C" {

void station_registered(const uint8_t *mac)
{
    registered.push_back(mac_text(mac));
}

// The fake keeps no records: every listed station is unknown.
station *station_find(const uint8_t *)
{
    return nullptr;
}

} // extern "C"
