/*
 * Socket-context library: one record per process holding the driver socket
 * and the vendor-command channel.
 *
 * Stand-in setting: ZNQ_CONFIG_MODE (an integer, default 0) is what
 * get_config_mode_type() reports.
 */
#pragma once

#include <stdint.h>
#include "znq_nl80211_wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

struct socket_context {
    uint8_t mode;                 /* non-zero: the caller opens the driver socket itself */
    struct znq_vendor_ctx vendor; /* vendor-command context */
    int sock_fd;                  /* driver socket for ioctls */
};

/* Returns the configured mode (fits one byte). */
int get_config_mode_type(void);

/*
 * Sets up the context. When ctx->mode is 0 the driver socket is opened here
 * (and closed by destroy_socket_context); otherwise sock_fd is left -1 for
 * the caller to fill. The vendor channel is opened in every mode.
 * Returns: 0 on success, -1 when the driver socket cannot be opened.
 */
int init_socket_context(struct socket_context *ctx, int cmd_sock_id, int event_sock_id);

/* Releases what init_socket_context opened; a caller-opened socket stays open. */
void destroy_socket_context(struct socket_context *ctx);

#ifdef __cplusplus
}
#endif
