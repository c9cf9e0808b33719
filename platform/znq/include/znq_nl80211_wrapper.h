/*
 * Vendor-command library: carries cfg80211 vendor sub-commands and integer
 * parameter queries to the WLAN driver.
 *
 * Stand-in back end: the driver is reached over the Unix seqpacket socket
 * named by the environment variable ZNQ_DRIVER_SOCKET. Without it (or with
 * nothing listening there) every command fails with a negative result, as on
 * a box whose driver does not answer.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connection to the driver's vendor-command channel. */
struct znq_vendor_ctx {
    int fd;       /* channel to the driver, -1 when none */
    uint32_t seq; /* sequence number of the last command sent */
};

struct znq_vendor_data;
typedef void (*znq_chunk_cb)(struct znq_vendor_data *rec);

/* Data record of one command: seven 32-bit words on the 32-bit target. */
struct znq_vendor_data {
    void *buf;       /* word 0: caller's buffer */
    uint32_t rsvd1;  /* word 1: zero */
    uint32_t rsvd2;  /* word 2: zero */
    uint32_t len;    /* word 3: buffer length; bytes delivered before each callback */
    int32_t status;  /* word 4: status from the driver's reply */
    uint32_t rsvd5;  /* word 5: zero */
    znq_chunk_cb cb; /* word 6: per-chunk callback, or null for one reply */
};

/* Selectors of the two command families. */
#define ZNQ_SELECTOR_GENERIC 74
#define ZNQ_SELECTOR_GETPARAM 200

/*
 * Sends vendor sub-command `subcmd` for interface `ifname`. The record's
 * buffer (rec->len bytes) goes to the driver; the reply is copied back into
 * it, never more than rec->len bytes. With a callback the reply comes in
 * chunks: rec->len is set to the chunk's size before each call.
 * Returns: >= 0 on success, negative on failure.
 */
int wifi_cfg80211_send_generic_command(struct znq_vendor_ctx *ctx, int selector, int subcmd,
                                       const char *ifname, struct znq_vendor_data *rec, int len);

/*
 * Reads integer parameter `param` of interface `ifname` into the record's
 * buffer (4 bytes).
 * Returns: >= 0 on success, negative on failure.
 */
int wifi_cfg80211_send_getparam_command(struct znq_vendor_ctx *ctx, int selector, int param,
                                        const char *ifname, struct znq_vendor_data *rec, int len);

/* Opens and closes the channel (used by the socket-context library). */
int znq_vendor_open(struct znq_vendor_ctx *ctx);
void znq_vendor_close(struct znq_vendor_ctx *ctx);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
static_assert(sizeof(struct znq_vendor_data) == 28, "data record is seven words");
#else
_Static_assert(sizeof(struct znq_vendor_data) == 28, "data record is seven words");
#endif
#endif
