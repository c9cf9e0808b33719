// Fuzzes the handling of one RADIUS datagram. The first input byte picks the
// source address, whether the identifier is the outstanding one, whether the
// harness signs the datagram (and puts a valid Message-Authenticator first)
// and whether one is required, so the attribute walk behind every check is
// reached too.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"
#include "fakes.h"
#include "md5.h"
#include "radius.h"
#include "station.h"

namespace {

char primary_server[] = "10.0.0.1";
char primary_secret[] = "fuzzsecret";
char primary_password[] = "fuzzpass";
char secondary_server[] = "10.0.0.2";
char secondary_secret[] = "othersecret";
char secondary_password[] = "otherpass";

vsa_action vsa_second = {5, 9, nullptr, nullptr};
vsa_action vsa_first = {1, 9, nullptr, &vsa_second};

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    config.primary = {primary_server, primary_secret, primary_password, 1812, 0};
    config.secondary = {secondary_server, secondary_secret, secondary_password, 1812, 0};
    in_addr secondary_address;
    inet_pton(AF_INET, secondary_server, &secondary_address);
    config.secondary.sent_to = secondary_address.s_addr;
    config.vsa_list = &vsa_first;
    // Every class formatted, no sink written.
    config.log_level = 7;
    config.radius_sock = -1;
    radius_set_result_handler([](void *, station *sta, bool accepted) { apply_radius_result(sta, accepted); },
                              nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);

    // A real request makes the station outstanding; the socket is closed, so
    // nothing leaves.
    station sta = {};
    radius_send_request(primary_server, 1812, "fuzzuser", primary_password, primary_secret, &sta);
    sta.state = (mode & 0x10) ? STA_GAVE_UP : STA_WAITING;
    config.stations = &sta;
    config.require_message_authenticator = (mode & 0x80) != 0;
    if (!(mode & 0x20) && packet.size() > 1)
        packet[1] = sta.request_id;

    const char *source = (mode & 3) == 0 ? primary_server : (mode & 3) == 1 ? secondary_server : "10.0.0.3";
    if ((mode & 4) && packet.size() >= 20) {
        const char *secret = (mode & 3) == 1 ? secondary_secret : primary_secret;
        if (mode & 8) {
            packet[2] = static_cast<uint8_t>(packet.size() >> 8);
            packet[3] = static_cast<uint8_t>(packet.size());
        }
        if ((mode & 0x40) && packet.size() >= 38) {
            packet[20] = 80;
            packet[21] = 18;
            std::vector<uint8_t> copy = packet;
            memcpy(copy.data() + 4, sta.request_authenticator, 16);
            memset(copy.data() + 22, 0, 16);
            hmac_md5(secret, strlen(secret), copy.data(), copy.size(), packet.data() + 22);
        }
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, packet.data(), 4);
        md5_update(&ctx, sta.request_authenticator, 16);
        md5_update(&ctx, packet.data() + 20, packet.size() - 20);
        md5_update(&ctx, secret, strlen(secret));
        md5_final(&ctx, packet.data() + 4);
    }
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    radius_handle_reply(packet.data(), packet.size(), &from);
    config.stations = nullptr;
    radius_forget(&sta);
    driver_calls.clear();
    return 0;
}
