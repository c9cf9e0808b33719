// Driver request layer: cfg80211 mode probe, socket context, the generic
// request and the integer-parameter queries.
#pragma once

#include <cstdint>
#include <linux/wireless.h>

#include "znq_tools.h"

extern "C" {

// Private ioctls of the WLAN driver.
constexpr unsigned kIoctlRadioPtr = 0x89F0; // radio kind and counter buffer
constexpr unsigned kIoctlVapStats = 0x89F2;
constexpr unsigned kIoctlStaStats = 0x89F5; // IEEE80211_IOCTL_STA_STATS
constexpr unsigned kIoctlStaInfo = 0x89F6;  // IEEE80211_IOCTL_STA_INFO
constexpr unsigned kIoctlRadioStats = 0x89FB;
constexpr unsigned kIoctlGetParam = 0x8BE1; // IEEE80211_IOCTL_GETPARAM

// Vendor sub-commands (selector 74).
constexpr int kVendorSelector = 74;
constexpr int kGetParamSelector = 200;
constexpr int kSubcmdStaList = 214;
constexpr int kSubcmdRadioStats = 219;
constexpr int kSubcmdRadioPtr = 220;
constexpr int kSubcmdVapStats = 223;
constexpr int kSubcmdStaStats = 224;
constexpr int kSubcmdVapSummary = 326;
constexpr int kSubcmdRadioSummary = 327;

constexpr int kRadioParamFlag = 0x1000;

struct driver_state {
    int cfg80211_mode;       // 1: vendor commands, 0: ioctls
    socket_context sock_ctx; // the process's socket context
};
extern driver_state driver;

// 1 when wifi0, wifi1 or wifi2 has a phy80211 directory, else 0.
int detect_cfg80211_mode(void);

// Runs the probe and records the library's mode byte; called before parsing.
void driver_probe(void);

// Sets up the socket context (and the tool's own socket when the mode byte
// asks for it). Exits with status 1 when that socket cannot be opened.
void driver_socket_init(void);

// Releases the socket context; every descriptor is closed exactly once.
void driver_socket_deinit(void);

// Returns: the tool's socket, owned by the socket context (not to be closed).
int driver_socket(void);

// Returns: the reply's status word (cfg80211), 0 (ioctl), -1 (name too
// long) or -EIO (request failed).
int send_driver_command(const char *ifname, void *buf, uint32_t len, int subcmd, unsigned ioctl_code);

// Returns: the parameter's value; -1 (name too long) or -EIO (vendor command
// failed). A failed ioctl-mode query ends the process with status 1.
int get_vap_priv_int_param(const char *ifname, int param);
int get_radio_priv_int_param(const char *ifname, int param);

} // extern "C"
