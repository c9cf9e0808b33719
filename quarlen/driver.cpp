// Driver request layer. Every statistic comes from the WLAN driver, either
// as a private ioctl on a datagram socket or as a cfg80211 vendor command;
// the mode is settled once per run by the probe.
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "znq_nl80211_wrapper.h"

namespace {

// Carries requests to the driver through one of two tables of functions with the same signatures,
// kVendorOps and kIoctlOps. The global `driver` holds the chosen table and the socket context, and
// the exported request functions do no more than call through driver.ops. driver_probe picks the
// table and stores the mode byte that driver_socket_init and driver_socket_deinit both read, so it
// has to run before them. Arguments that only the other mode needs are left unnamed in a function.
constexpr int kProbeRadios = 3; // wifi0 to wifi2
constexpr int kCmdSockId = 777;
constexpr int kEventSockId = 778;
constexpr size_t kIfnameSize = IFNAMSIZ;

// Shared by every vendor command and every request's name check.
constexpr const char *kMsgNlFailed = "Couldn't send NL command\n";
constexpr const char *kMsgIfname = "Error creating ifname \n";
// Misspelt deliberately: scripts match it.
constexpr const char *kMsgParamFailed = "unable to send comamnd";
// Replies to the station counter request arrive in chunks of this size.
constexpr uint32_t kVendorReplyChunk = 3072;

// The 16 bytes include the terminator, so 15 characters fit and 16 do not. strnlen stops at 16,
// which bounds the scan for a longer name.
bool ifname_fits(const char *ifname)
{
    return strnlen(ifname, kIfnameSize) < kIfnameSize;
}

// Zeroed request record naming the interface (which must fit).
iwreq named_request(const char *ifname)
{
    iwreq wrq;
    memset(&wrq, 0, sizeof wrq);
    // At most 15 bytes are copied over the zeroed field, so the name stays terminated and a longer
    // one is cut.
    memcpy(wrq.ifr_name, ifname, strnlen(ifname, sizeof wrq.ifr_name - 1));
    return wrq;
}

// Vendor commands.

int vendor_int_param(const char *ifname, int param, bool)
{
    int32_t value = 0;
    znq_vendor_data rec{};
    rec.buf = &value;
    rec.len = sizeof value;
    int r = wifi_cfg80211_send_getparam_command(&driver.sock_ctx.vendor, kGetParamSelector, param, ifname,
                                                &rec, sizeof value);
    if (r < 0) {
        fputs(kMsgNlFailed, stderr);
        return -EIO;
    }
    return value;
}

// On success the result is the status word of the reply, which need not be 0; the data itself
// lands in `buf`.
int vendor_request(const char *ifname, void *buf, uint32_t len, int subcmd, unsigned)
{
    znq_vendor_data rec{};
    rec.buf = buf;
    rec.len = len;
    int r = wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, subcmd, ifname, &rec,
                                               static_cast<int>(len));
    if (r < 0) {
        fputs(kMsgNlFailed, stderr);
        return -EIO;
    }
    return rec.status;
}

// The kind is the request's result.
int vendor_radio_kind(const char *ifname, radio_ptr_req *req)
{
    return vendor_request(ifname, req, sizeof *req, kSubcmdRadioPtr, kIoctlRadioPtr);
}

// rec.len gives the size of the caller's block, while the size argument is the 3072-byte reply
// chunk, not `len`.
int vendor_sta_block(const char *ifname, int, uint8_t *block, uint32_t len)
{
    znq_vendor_data rec{};
    rec.buf = block;
    rec.len = len;
    if (wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, kSubcmdStaStats, ifname,
                                           &rec, kVendorReplyChunk) < 0) {
        fputs(kMsgNlFailed, stderr);
        return -EIO;
    }
    return 0;
}

// `reply` is zeroed first.
int vendor_summary(const char *ifname, int subcmd, uint8_t *reply, uint32_t len)
{
    // Bytes that a short reply does not reach read as 0 instead of as the buffer's former
    // contents.
    memset(reply, 0, len);
    znq_vendor_data rec{};
    rec.buf = reply;
    rec.len = len;
    // The library's result goes back as it is and no message is printed, so reporting a failure is
    // left to the caller.
    return wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, subcmd, ifname, &rec,
                                              len);
}

// Private ioctls.

int ioctl_int_param(const char *ifname, int param, bool radio)
{
    if (!ifname_fits(ifname)) {
        if (radio)
            fputs(kMsgIfname, stderr);
        else
            fprintf(stderr, kMsgIfnameLong, "get_vap_priv_int_param", 1304);
        return -1;
    }
    iwreq wrq = named_request(ifname);
    int32_t inl = param;
    // The parameter number travels in the first four bytes of the request's union, and the
    // driver's answer is read back from the same place.
    memcpy(&wrq.u, &inl, sizeof inl);
    if (ioctl(driver.sock_ctx.sock_fd, kIoctlGetParam, &wrq) < 0)
        errx(1, "%s", kMsgParamFailed);
    memcpy(&inl, &wrq.u, sizeof inl);
    return inl;
}

int ioctl_request(const char *ifname, void *buf, uint32_t len, int, unsigned ioctl_code)
{
    if (!ifname_fits(ifname)) {
        fputs(kMsgIfname, stderr);
        return -1;
    }
    iwreq wrq = named_request(ifname);
    wrq.u.data.pointer = buf;
    // The length field has 16 bits, so `len` must not exceed 65535: 70000 would go out as 4464. A
    // radio_ptr_req keeps the request small by naming the big buffer inside it.
    wrq.u.data.length = static_cast<uint16_t>(len);
    if (ioctl(driver.sock_ctx.sock_fd, ioctl_code, &wrq) < 0) {
        fprintf(stderr, "send command failed: %d \n", ioctl_code);
        return -EIO;
    }
    return 0;
}

// The driver writes the kind into the request.
int ioctl_radio_kind(const char *ifname, radio_ptr_req *req)
{
    // The result is not looked at: if the request fails, the kind returned is the one the caller
    // put into `req`, so it must be set beforehand.
    ioctl_request(ifname, req, sizeof *req, kSubcmdRadioPtr, kIoctlRadioPtr);
    return req->kind;
}

// Uses the socket passed in, not the one in the context. named_request bounds the name, so no
// length check comes first.
int ioctl_sta_block(const char *ifname, int sock, uint8_t *block, uint32_t len)
{
    iwreq wrq = named_request(ifname);
    wrq.u.data.pointer = block;
    wrq.u.data.length = static_cast<uint16_t>(len);
    if (ioctl(sock, kIoctlStaStats, &wrq) < 0) {
        perror("IEEE80211_IOCTL_STA_STATS");
        return -1;
    }
    return 0;
}

constexpr driver_ops kVendorOps = {
    .cfg80211 = 1,
    .int_param = vendor_int_param,
    .request = vendor_request,
    .radio_kind = vendor_radio_kind,
    .sta_block = vendor_sta_block,
    .summary = vendor_summary,
};

// ioctl mode has no driver-computed summaries: every level reads the raw blocks.
constexpr driver_ops kIoctlOps = {
    .cfg80211 = 0,
    .int_param = ioctl_int_param,
    .request = ioctl_request,
    .radio_kind = ioctl_radio_kind,
    .sta_block = ioctl_sta_block,
    .summary = nullptr,
};

} // namespace

extern "C" {

driver_state driver = {&kIoctlOps, {}};

int detect_cfg80211_mode(void)
{
    int found = 0;
    for (int i = 0; i < kProbeRadios; i++) {
        char path[32];
        // The path takes 30 characters and a terminator for a one-digit index, which fits the 32
        // bytes. A directory may be opened read-only, so a successful open shows that it exists.
        snprintf(path, sizeof path, "/sys/class/net/wifi%d/phy80211/", i);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            found = 1;
        }
    }
    return found;
}

void driver_use_mode(int cfg80211)
{
    driver.ops = cfg80211 ? &kVendorOps : &kIoctlOps;
}

void driver_probe(void)
{
    driver_use_mode(detect_cfg80211_mode());
    driver.sock_ctx.mode = static_cast<uint8_t>(get_config_mode_type());
}

void driver_socket_init(void)
{
    // The -1 goes in before the library sets up the context. The tool's own socket is stored after
    // that call, so it is the descriptor that stays there.
    driver.sock_ctx.sock_fd = -1;
    init_socket_context(&driver.sock_ctx, kCmdSockId, kEventSockId);
    if (driver.sock_ctx.mode != 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            errx(1, "%s", "socket creation failed");
        driver.sock_ctx.sock_fd = fd;
    }
}

void driver_socket_deinit(void)
{
    destroy_socket_context(&driver.sock_ctx);
    // The mode byte is tested as in driver_socket_init, so only a socket opened there is closed
    // here. Storing -1 keeps a second call from closing a number that has since been given to
    // another file.
    if (driver.sock_ctx.mode != 0 && driver.sock_ctx.sock_fd >= 0) {
        close(driver.sock_ctx.sock_fd);
        driver.sock_ctx.sock_fd = -1;
    }
}

int driver_socket(void)
{
    return driver.sock_ctx.sock_fd;
}

int send_driver_command(const char *ifname, void *buf, uint32_t len, int subcmd, unsigned ioctl_code)
{
    return driver.ops->request(ifname, buf, len, subcmd, ioctl_code);
}

int get_vap_priv_int_param(const char *ifname, int param)
{
    return driver.ops->int_param(ifname, param, false);
}

int get_radio_priv_int_param(const char *ifname, int param)
{
    // The flag bit marks the parameter as a radio's: 5 goes out as 0x1005. `true` only selects the
    // message for a name that is too long.
    return driver.ops->int_param(ifname, param | kRadioParamFlag, true);
}

} // extern "C"
