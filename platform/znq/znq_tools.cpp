// Socket-context stand-in: owns the driver socket (mode 0) and the vendor
// channel of the process.
#include "znq_tools.h"

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr const char *kModeEnv = "ZNQ_CONFIG_MODE";
}

extern "C" int get_config_mode_type(void)
{
    const char *v = getenv(kModeEnv);
    return v ? static_cast<int>(strtol(v, nullptr, 0) & 0xff) : 0;
}

extern "C" int init_socket_context(socket_context *ctx, int cmd_sock_id, int event_sock_id)
{
    (void)cmd_sock_id;
    (void)event_sock_id;
    ctx->sock_fd = -1;
    znq_vendor_open(&ctx->vendor);
    if (ctx->mode == 0) {
        ctx->sock_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ctx->sock_fd < 0)
            return -1;
    }
    return 0;
}

extern "C" void destroy_socket_context(socket_context *ctx)
{
    znq_vendor_close(&ctx->vendor);
    // A socket the caller opened itself (mode non-zero) is the caller's to close.
    if (ctx->mode == 0 && ctx->sock_fd >= 0) {
        close(ctx->sock_fd);
        ctx->sock_fd = -1;
    }
}
