// Driver request layer: cfg80211 mode probe and the table of operations it
// chooses, socket context, the generic request and the integer-parameter
// queries.
#pragma once

#include <cstddef>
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

// An interface name that does not fit a request: each caller names its own
// function and line.
constexpr const char *kMsgIfnameLong = "quarlen: Error - %s(): %d Error creating ifname \n";

// Pointer request: names a buffer the driver fills; in ioctl mode the driver
// also writes the radio kind. 16 bytes on the 32-bit target.
struct radio_ptr_req {
    uint32_t len;
    void *addr;
    int32_t kind;
    uint32_t zero;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(radio_ptr_req) == 16);
static_assert(offsetof(radio_ptr_req, kind) == 8);
#endif

// What differs between the two ways into the driver. The probe picks one
// table for the run; discovery and gathering only call through it.
struct driver_ops {
    int cfg80211; // 1: vendor commands (-n is accepted), 0: ioctls
    // `param` already carries kRadioParamFlag for a radio; `radio` picks the
    // long-name message. Returns as get_vap_priv_int_param.
    int (*int_param)(const char *ifname, int param, bool radio);
    // Returns as send_driver_command.
    int (*request)(const char *ifname, void *buf, uint32_t len, int subcmd, unsigned ioctl_code);
    // Issues the pointer request and returns the radio kind the driver gives.
    int (*radio_kind)(const char *ifname, radio_ptr_req *req);
    // A station's counter block; `block` holds the station's MAC in front.
    // Returns 0, -1 (ioctl failed) or -EIO (vendor command failed).
    int (*sta_block)(const char *ifname, int sock, uint8_t *block, uint32_t len);
    // The driver's own summary of a VAP or radio, or null where the mode has
    // none. Returns the library's result: negative on failure.
    int (*summary)(const char *ifname, int subcmd, uint8_t *reply, uint32_t len);
};

struct driver_state {
    const driver_ops *ops;   // the run's mode; ioctls until the probe says otherwise
    socket_context sock_ctx; // the process's socket context
};
extern driver_state driver;

// 1 when wifi0, wifi1 or wifi2 has a phy80211 directory, else 0.
int detect_cfg80211_mode(void);

// Chooses the table of operations: vendor commands when `cfg80211` is 1.
void driver_use_mode(int cfg80211);

// Runs the probe, chooses the mode and records the library's mode byte;
// called before parsing.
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
