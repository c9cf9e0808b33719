// Fuzzes the WLAN driver's replies to quarlen, in both modes, through
// discovery, gathering and display. Byte 0 picks the mode (bit 0: vendor
// commands), recursion (bit 1) and the level (bits 2-3: AP, radio, VAP,
// station); the rest is the driver's replies in the order they are asked
// for, each a 16-bit length and its bytes. A length of 0xffff fails the
// request; once the input is used up every request succeeds with nothing.
// The driver's side (ioctls and the vendor-command library) is provided
// here; the interfaces come from the view of view.sh.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "display.h"
#include "driver.h"
#include "gather.h"
#include "hierarchy.h"
#include "quarlen.h"
#include "znq_tools.h"

extern "C" {
quarlen_config config;
ap_rec stats_hierachy;
}

namespace {

const uint8_t *input = nullptr;
size_t input_left = 0;
FILE *sink = nullptr;
constexpr uint16_t kFail = 0xffff;

// The next reply: false when it fails; *data and *size what it carries.
bool next_reply(const uint8_t **data, size_t *size, uint16_t *claimed)
{
    *data = nullptr;
    *size = 0;
    *claimed = 0;
    if (input_left < 2) {
        input_left = 0;
        return true;
    }
    uint16_t len = get_le16(input);
    input += 2;
    input_left -= 2;
    if (len == kFail)
        return false;
    *claimed = len;
    *data = input;
    *size = len < input_left ? len : input_left;
    input += *size;
    input_left -= *size;
    return true;
}

size_t copy_reply(void *buf, size_t room)
{
    const uint8_t *data;
    size_t size;
    uint16_t claimed;
    if (!next_reply(&data, &size, &claimed))
        return SIZE_MAX;
    size_t n = size < room ? size : room;
    if (n)
        memcpy(buf, data, n);
    return n;
}

} // namespace

extern "C" {

int ioctl(int, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == SIOCGIFHWADDR || request == SIOCGIFFLAGS) {
        auto *ifr = static_cast<ifreq *>(arg);
        if (request == SIOCGIFFLAGS) {
            ifr->ifr_flags = IFF_UP | IFF_RUNNING;
        } else {
            const uint8_t mac[6] = {0x02, 0,
                                    0,    static_cast<uint8_t>(ifr->ifr_name[0]),
                                    0,    static_cast<uint8_t>(ifr->ifr_name[strlen(ifr->ifr_name) - 1])};
            memcpy(ifr->ifr_hwaddr.sa_data, mac, sizeof mac);
        }
        return 0;
    }
    auto *wrq = static_cast<iwreq *>(arg);
    if (request == kIoctlGetParam) {
        // The parameter's value replaces the request in place. A failure
        // here ends the tool by design, so this one always answers.
        copy_reply(&wrq->u, sizeof(int32_t));
        return 0;
    }
    const uint8_t *data;
    size_t size;
    uint16_t claimed;
    if (!next_reply(&data, &size, &claimed))
        return -1;
    size_t n = size < wrq->u.data.length ? size : wrq->u.data.length;
    if (n)
        memcpy(wrq->u.data.pointer, data, n);
    // The driver may claim any length; the tool must not believe it blindly.
    wrq->u.data.length = claimed;
    return 0;
}

int get_config_mode_type(void)
{
    return 1;
}

int init_socket_context(socket_context *ctx, int, int)
{
    ctx->vendor.fd = -1;
    ctx->vendor.seq = 0;
    return 0;
}

void destroy_socket_context(socket_context *) {}
int znq_vendor_open(znq_vendor_ctx *)
{
    return 0;
}
void znq_vendor_close(znq_vendor_ctx *) {}

int wifi_cfg80211_send_generic_command(znq_vendor_ctx *, int, int, const char *, znq_vendor_data *rec,
                                       int len)
{
    if (rec->cb == nullptr) {
        size_t room = len < 0 ? 0 : static_cast<size_t>(len) < rec->len ? static_cast<size_t>(len) : rec->len;
        size_t n = copy_reply(rec->buf, room);
        if (n == SIZE_MAX)
            return -1;
        int32_t status = 0;
        if (copy_reply(&status, sizeof status) == SIZE_MAX)
            return -1;
        rec->status = status;
        return 0;
    }
    // Chunked: one reply per chunk, never more than the buffer the caller
    // offers; an empty reply ends the list.
    for (;;) {
        size_t n = copy_reply(rec->buf, rec->len);
        if (n == SIZE_MAX)
            return -1;
        if (n == 0)
            return 0;
        rec->len = static_cast<uint32_t>(n);
        rec->cb(rec);
    }
}

int wifi_cfg80211_send_getparam_command(znq_vendor_ctx *, int, int, const char *, znq_vendor_data *rec,
                                        int len)
{
    size_t room = len < 0 ? 0 : static_cast<size_t>(len) < rec->len ? static_cast<size_t>(len) : rec->len;
    return copy_reply(rec->buf, room) == SIZE_MAX ? -1 : 0;
}

int LLVMFuzzerInitialize(int *, char ***)
{
    sink = fopen("/dev/null", "we");
    driver.sock_ctx.mode = static_cast<uint8_t>(get_config_mode_type());
    init_socket_context(&driver.sock_ctx, 0, 0);
    driver.sock_ctx.sock_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sink == nullptr || driver.sock_ctx.sock_fd < 0)
        abort();
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    input = data + 1;
    input_left = size - 1;
    driver_use_mode(pick & 1);
    const uint8_t recursive = (pick >> 1) & 1;
    const int sock = driver.sock_ctx.sock_fd;
    memset(&display, 0, sizeof display);

    ap_rec root{};
    root.hdr.type = STATS_TYPE_AP;
    if (stats_hierachy_init(&root, sock) != HIERARCHY_END_RUN) {
        radio_rec *radio = first_radio(&root);
        vap_rec *vap = radio ? first_vap(radio) : nullptr;
        sta_rec *sta = vap ? first_sta(vap) : nullptr;
        switch ((pick >> 2) & 3) {
        case 0:
            aplevel_gather_stats(sock, &root, recursive);
            aplevel_display_stats(sink, &root, recursive);
            break;
        case 1:
            if (radio && radiolevel_gather_stats(sock, radio, recursive) >= 0)
                radiolevel_display_stats(sink, radio, recursive);
            break;
        case 2:
            if (vap && vaplevel_gather_stats(sock, vap, recursive) >= 0)
                vaplevel_display_stats(sink, vap, recursive);
            break;
        default:
            if (sta && nodelevel_gather_stats(sock, sta) >= 0)
                nodelevel_display_stats(sink, sta);
            break;
        }
    }
    stats_hierachy_deinit(&root);
    return 0;
}

} // extern "C"
