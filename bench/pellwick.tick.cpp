// Timeout ticks of pellwick's station table with N stations, for
// bench/pellwick.py, against the real driver layer on an interface without
// the private requests (the kernel answers each at once with an error):
// "idle" stations are accepted and not due; "retransmit" stations all wait
// for a reply that is due; "expire" stations are all accepted and expire at
// once, and four ticks are counted (the expiring one and three after it).
// The one request answered here is the station-information request: an
// empty, complete list, so the expiring stations have left (a failed request
// would leave them unknown, and each would start a new round instead).
// Usage: pellwick.tick N idle|retransmit|expire
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "driver.h"
#include "fakes.h"
#include "radius.h"
#include "station.h"

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request != PRIV_STAINFO)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    static_cast<iwreq *>(arg)->u.data.length = 0;
    return 0;
}

// Kept out of line so callgrind can count exactly these calls.
__attribute__((noinline)) void one_tick()
{
    process_timeouts();
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int count = atoi(argv[1]);
    const char *mode = argv[2];

    // Requests go to a loopback sink nobody reads; the kernel drops what
    // overflows its queue.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr *>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(sink, reinterpret_cast<sockaddr *>(&at), &len);

    config.primary = {strdup("127.0.0.1"), strdup("benchsecret"), strdup("benchpassword"),
                      static_cast<int16_t>(ntohs(at.sin_port))};
    config.request_retries = 8;
    config.request_timeout = 1;
    config.retry_time = 60;
    config.reauth_time = 300;
    config.log_level = 1;
    config_apply_log_settings();
    driver.ifname = "lo";
    driver.ioctl_sock = socket(AF_INET, SOCK_DGRAM, 0);
    radius_settings settings = config_radius_settings();
    radius_init(&settings);

    fake_now = 100000;
    for (int i = 0; i < count; ++i) {
        uint8_t mac[6] = {
            0x02, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        station_registered(mac);
    }
    // An answered request frees its identifier first, as a reply does; the
    // queued requests behind it go out meanwhile.
    if (strcmp(mode, "retransmit") != 0)
        for (station *sta = config.stations; sta != nullptr; sta = sta->next) {
            radius_cancel(sta);
            apply_radius_result(sta, true);
        }
    if (strcmp(mode, "expire") == 0) {
        fake_now += config.reauth_time;
        for (int i = 0; i < 4; ++i) {
            one_tick();
            fake_now += 1;
        }
    } else {
        fake_now += 2;
        one_tick();
    }
    int left = 0;
    for (station *sta = config.stations; sta != nullptr; sta = sta->next)
        ++left;
    printf("%d\n", left);
    return 0;
}
