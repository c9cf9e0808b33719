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

constexpr int kProbeRadios = 3; // wifi0 to wifi2
constexpr const char *kProbeFmt = "/sys/class/net/wifi%d/phy80211/";
constexpr int kCmdSockId = 777;
constexpr int kEventSockId = 778;
constexpr size_t kIfnameSize = IFNAMSIZ;

constexpr const char *kMsgNlFailed = "Couldn't send NL command\n";
constexpr const char *kMsgIfname = "Error creating ifname \n";
constexpr const char *kMsgIfnameLong = "quarlen: Error - %s(): %d Error creating ifname \n";
constexpr const char *kVapParamName = "get_vap_priv_int_param"; // the VAP entry point the message names
constexpr const char *kMsgIoctlFailed = "send command failed: %d \n";
constexpr const char *kMsgParamFailed = "unable to send comamnd"; // misspelt deliberately: scripts match it
constexpr const char *kMsgSocketFailed = "socket creation failed";

bool ifname_fits(const char *ifname)
{
    return strnlen(ifname, kIfnameSize) < kIfnameSize;
}

// Both parameter queries share this; only the number and the long-name
// message differ.
int get_priv_int_param(const char *ifname, int param, bool radio)
{
    if (driver.cfg80211_mode) {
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
    if (!ifname_fits(ifname)) {
        if (radio)
            fputs(kMsgIfname, stderr);
        else
            fprintf(stderr, kMsgIfnameLong, kVapParamName, 1304);
        return -1;
    }
    iwreq wrq;
    memset(&wrq, 0, sizeof wrq);
    memcpy(wrq.ifr_name, ifname, strlen(ifname));
    int32_t inl = param;
    memcpy(&wrq.u, &inl, sizeof inl);
    if (ioctl(driver.sock_ctx.sock_fd, kIoctlGetParam, &wrq) < 0)
        errx(1, "%s", kMsgParamFailed);
    memcpy(&inl, &wrq.u, sizeof inl);
    return inl;
}

} // namespace

extern "C" {

driver_state driver;

int detect_cfg80211_mode(void)
{
    int found = 0;
    for (int i = 0; i < kProbeRadios; i++) {
        char path[32];
        snprintf(path, sizeof path, kProbeFmt, i);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            found = 1;
        }
    }
    return found;
}

void driver_probe(void)
{
    driver.cfg80211_mode = detect_cfg80211_mode();
    driver.sock_ctx.mode = static_cast<uint8_t>(get_config_mode_type());
}

void driver_socket_init(void)
{
    driver.sock_ctx.sock_fd = -1;
    init_socket_context(&driver.sock_ctx, kCmdSockId, kEventSockId);
    if (driver.sock_ctx.mode != 0) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            errx(1, "%s", kMsgSocketFailed);
        driver.sock_ctx.sock_fd = fd;
    }
}

void driver_socket_deinit(void)
{
    destroy_socket_context(&driver.sock_ctx);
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
    if (driver.cfg80211_mode) {
        znq_vendor_data rec{};
        rec.buf = buf;
        rec.len = len;
        int r = wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, subcmd, ifname,
                                                   &rec, static_cast<int>(len));
        if (r < 0) {
            fputs(kMsgNlFailed, stderr);
            return -EIO;
        }
        return rec.status;
    }
    if (!ifname_fits(ifname)) {
        fputs(kMsgIfname, stderr);
        return -1;
    }
    iwreq wrq;
    memset(&wrq, 0, sizeof wrq);
    memcpy(wrq.ifr_name, ifname, strlen(ifname));
    wrq.u.data.pointer = buf;
    wrq.u.data.length = static_cast<uint16_t>(len);
    if (ioctl(driver.sock_ctx.sock_fd, ioctl_code, &wrq) < 0) {
        fprintf(stderr, kMsgIoctlFailed, ioctl_code);
        return -EIO;
    }
    return 0;
}

int get_vap_priv_int_param(const char *ifname, int param)
{
    return get_priv_int_param(ifname, param, false);
}

int get_radio_priv_int_param(const char *ifname, int param)
{
    return get_priv_int_param(ifname, param | kRadioParamFlag, true);
}

} // extern "C"
