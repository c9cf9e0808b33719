// Driver operations recorded instead of issued.
#include <cstring>

#include "driver.h"
#include "fakes.h"
#include "mactext.h"
#include "station.h"

std::vector<std::string> driver_calls;
void (*before_driver_call)() = nullptr;
std::set<std::string> associated;
std::vector<std::vector<unsigned char>> driver_station_list;

namespace {
void record(const char *op, const uint8_t *mac)
{
    // The hook runs before the push, so what it notes lands ahead of this operation; null means no
    // hook.
    if (before_driver_call != nullptr)
        before_driver_call();
    driver_calls.push_back(std::string(op) + " " + mac_text(mac));
}
} // namespace

extern "C" {

void set_sta_authorized(const uint8_t *mac, int authorized)
{
    record(authorized ? "authorize" : "unauthorize", mac);
}

int add_station_acl(const uint8_t *mac)
{
    record("addacl", mac);
    return 0;
}

int remove_station_acl(const uint8_t *mac)
{
    record("delacl", mac);
    return 0;
}

int kick_station(const uint8_t *mac)
{
    record("kick", mac);
    return 0;
}

int station_is_associated(const uint8_t *mac)
{
    // Looks up the mac_text form, so a test has to insert exactly the text mac_text produces.
    return associated.count(mac_text(mac)) != 0;
}

void station_list_invalidate(void) {}

int get_station_list(station_list *list)
{
    // The count doubles as the write index below, so it starts from zero whatever the caller left
    // there.
    list->count = 0;
    for (const auto &mac : driver_station_list)
        memcpy(list->macs[list->count++], mac.data(), 6);
    return list->count;
}

} // extern "C"
