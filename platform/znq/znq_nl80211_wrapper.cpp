// Vendor-command stand-in: frames each command to the simulated driver and
// copies its reply back into the caller's data record.
#include "znq_nl80211_wrapper.h"
#include "znq_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kSocketEnv = "ZNQ_DRIVER_SOCKET";
constexpr int kReplyTimeoutSec = 5;   // a silent driver fails the command
constexpr size_t kMaxReply = 65536;   // nothing the driver sends is larger

int send_request(znq_vendor_ctx *ctx, uint32_t op, int selector, int cmd, const char *ifname,
                 const void *buf, uint32_t len, bool chunked)
{
    if (ctx == nullptr || ctx->fd < 0 || ifname == nullptr)
        return -1;
    std::vector<unsigned char> msg(sizeof(znq_wire_req) + len);
    znq_wire_req req{};
    req.op = op;
    req.seq = ++ctx->seq;
    req.selector = selector;
    req.cmd = cmd;
    strncpy(req.ifname, ifname, sizeof req.ifname - 1);
    req.len = len;
    req.chunked = chunked ? 1 : 0;
    memcpy(msg.data(), &req, sizeof req);
    if (len > 0 && buf != nullptr)
        memcpy(msg.data() + sizeof req, buf, len);
    ssize_t n = send(ctx->fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(msg.size()) ? 0 : -1;
}

// Receives one reply message of the current command. Returns the payload
// length (at most kMaxReply), or -1.
ssize_t recv_reply(znq_vendor_ctx *ctx, znq_wire_rep *rep, std::vector<unsigned char> &payload)
{
    payload.resize(sizeof(znq_wire_rep) + kMaxReply);
    for (;;) {
        ssize_t n = recv(ctx->fd, payload.data(), payload.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < static_cast<ssize_t>(sizeof(znq_wire_rep)))
            return -1;
        memcpy(rep, payload.data(), sizeof *rep);
        if (rep->seq != ctx->seq)
            continue;   // a late answer to an earlier, timed-out command
        size_t got = static_cast<size_t>(n) - sizeof *rep;
        if (rep->len < got)
            got = rep->len;
        payload.erase(payload.begin(), payload.begin() + sizeof *rep);
        payload.resize(got);
        return static_cast<ssize_t>(got);
    }
}

// Some requests carry a pointer record instead of data: its first word is the
// length of the buffer it names, then the buffer's address. The driver fills
// that buffer, never past the length the caller put there.
struct pointer_record {
    uint32_t len;
    void *addr;
};

void copy_indirect(znq_vendor_data *rec, uint32_t room, const unsigned char *data, size_t got)
{
    if (rec->buf == nullptr || room < sizeof(pointer_record))
        return;
    pointer_record pr;
    memcpy(&pr, rec->buf, sizeof pr);
    if (pr.addr == nullptr)
        return;
    size_t n = got < pr.len ? got : pr.len;
    memcpy(pr.addr, data, n);
}

int run_command(znq_vendor_ctx *ctx, uint32_t op, int selector, int cmd, const char *ifname,
                znq_vendor_data *rec)
{
    if (rec == nullptr)
        return -1;
    if (send_request(ctx, op, selector, cmd, ifname, rec->buf, rec->buf ? rec->len : 0,
                     rec->cb != nullptr) < 0)
        return -1;
    // The caller's room is fixed by its length word at the start; callbacks
    // may rewrite the word between chunks, but never beyond the room it had.
    const uint32_t room = rec->buf ? rec->len : 0;
    std::vector<unsigned char> payload;
    for (;;) {
        znq_wire_rep rep{};
        ssize_t got = recv_reply(ctx, &rep, payload);
        if (got < 0)
            return -1;
        if (rep.result < 0)
            return rep.result;
        rec->status = rep.status;
        if (rep.last & ZNQ_WIRE_INDIRECT) {
            copy_indirect(rec, room, payload.data(), static_cast<size_t>(got));
        } else if (rec->cb != nullptr) {
            if (got > 0) {
                uint32_t limit = rec->len < room ? rec->len : room;
                uint32_t n = static_cast<uint32_t>(got) < limit ? static_cast<uint32_t>(got) : limit;
                memcpy(rec->buf, payload.data(), n);
                rec->len = n;
                rec->cb(rec);
            }
        } else if (got > 0 && rec->buf != nullptr) {
            uint32_t n = static_cast<uint32_t>(got) < room ? static_cast<uint32_t>(got) : room;
            memcpy(rec->buf, payload.data(), n);
        }
        if (rep.last & ZNQ_WIRE_LAST)
            return rep.result;
    }
}

}  // namespace

extern "C" int znq_vendor_open(znq_vendor_ctx *ctx)
{
    ctx->fd = -1;
    ctx->seq = 0;
    const char *path = getenv(kSocketEnv);
    if (path == nullptr || *path == '\0')
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{kReplyTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    ctx->fd = fd;
    return 0;
}

extern "C" void znq_vendor_close(znq_vendor_ctx *ctx)
{
    if (ctx->fd >= 0)
        close(ctx->fd);
    ctx->fd = -1;
}

extern "C" int wifi_cfg80211_send_generic_command(znq_vendor_ctx *ctx, int selector, int subcmd,
                                                  const char *ifname, znq_vendor_data *rec, int len)
{
    (void)len;  // the record's own length word bounds the transfer
    return run_command(ctx, ZNQ_WIRE_OP_GENERIC, selector, subcmd, ifname, rec);
}

extern "C" int wifi_cfg80211_send_getparam_command(znq_vendor_ctx *ctx, int selector, int param,
                                                   const char *ifname, znq_vendor_data *rec, int len)
{
    (void)len;
    return run_command(ctx, ZNQ_WIRE_OP_GETPARAM, selector, param, ifname, rec);
}
