// Registered stations recorded instead of authenticated.
#include <cstdio>
#include <string>
#include <vector>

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

const char *mac_text(const uint8_t *mac)
{
    static char text[30];
    static const uint8_t zero[6] = {};
    if (mac == nullptr)
        mac = zero;
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

}  // extern "C"
