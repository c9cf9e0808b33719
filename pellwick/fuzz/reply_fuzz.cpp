// Fuzzes the handling of one RADIUS datagram. The first input byte picks the
// source address, whether the identifier is the outstanding one, whether the
// harness signs the datagram (and puts a valid Message-Authenticator first)
// and whether one is required, so the attribute walk behind every check is
// reached too.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "config.h"
#include "log.h"
#include "md5.h"
#include "radius.h"
#include "vendor.h"

namespace {

char primary_server[] = "127.0.0.1";
char primary_secret[] = "fuzzsecret";
char primary_password[] = "fuzzpass";
char secondary_server[] = "127.0.0.2";
char secondary_secret[] = "othersecret";
char secondary_password[] = "otherpass";

vsa_action vsa_second = {5, 9, nullptr, nullptr};
vsa_action vsa_first = {1, 9, nullptr, &vsa_second};

radius_server primary = {primary_server, primary_secret, primary_password, 9};
radius_server secondary = {secondary_server, secondary_secret, secondary_password, 9};

const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 1};

void apply_settings(bool require_message_authenticator)
{
    radius_settings settings = {};
    settings.servers[RADIUS_PRIMARY] = &primary;
    settings.servers[RADIUS_SECONDARY] = &secondary;
    settings.require_message_authenticator = require_message_authenticator;
    radius_init(&settings);
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    config.vsa_list = &vsa_first;
    // Every class formatted, no sink written.
    log_settings logging = {7, false, false, nullptr};
    log_configure(&logging);
    apply_settings(false);
    // The secondary's address is known as if a request had gone there.
    int other = 0;
    radius_send(kMac, RADIUS_SECONDARY, &other);
    radius_forget(&other);
    radius_set_outcome_handler(
        [](void *, void *, bool, const radius_reply *reply) { vendor_actions_run(reply); }, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);

    // A real request makes the owner outstanding; it goes to the loopback
    // discard port, where nobody listens.
    int owner = 0;
    apply_settings((mode & 0x80) != 0);
    radius_send(kMac, RADIUS_PRIMARY, &owner);
    const radius_request *req = radius_find(&owner);
    if (req == nullptr)
        __builtin_trap();
    uint8_t authenticator[16];
    memcpy(authenticator, req->authenticator, 16);
    // An answered request no longer waits: its reply is a late one.
    if (mode & 0x10)
        radius_cancel(&owner);
    if (!(mode & 0x20) && packet.size() > 1)
        packet[1] = req->identifier;

    const char *source = (mode & 3) == 0 ? primary_server : (mode & 3) == 1 ? secondary_server : "127.0.0.3";
    if ((mode & 4) && packet.size() >= 20) {
        const char *secret = (mode & 3) == 1 ? secondary_secret : primary_secret;
        if (mode & 8) {
            put_be16(packet.data() + 2, static_cast<uint16_t>(packet.size()));
        }
        if ((mode & 0x40) && packet.size() >= 38) {
            packet[20] = 80;
            packet[21] = 18;
            std::vector<uint8_t> copy = packet;
            memcpy(copy.data() + 4, authenticator, 16);
            memset(copy.data() + 22, 0, 16);
            hmac_md5(secret, strlen(secret), copy.data(), copy.size(), packet.data() + 22);
        }
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, packet.data(), 4);
        md5_update(&ctx, authenticator, 16);
        md5_update(&ctx, packet.data() + 20, packet.size() - 20);
        md5_update(&ctx, secret, strlen(secret));
        md5_final(&ctx, packet.data() + 4);
    }
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    radius_handle_reply(packet.data(), packet.size(), reinterpret_cast<const sockaddr *>(&from));
    radius_forget(&owner);
    return 0;
}
