// Vendor-command stand-in: frames each command to the simulated driver and
// copies its reply back into the caller's data record.
#include "znq_nl80211_wrapper.h"
#include "znq_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *kSocketEnv = "ZNQ_DRIVER_SOCKET";
constexpr int kReplyTimeoutSec = 5; // a silent driver fails the command

ssize_t sendmsg_all(int fd, iovec *iov, int n)
{
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<decltype(mh.msg_iovlen)>(n);
    for (;;) {
        ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int send_request(znq_vendor_ctx *ctx, uint32_t op, int selector, int cmd, const char *ifname, const void *buf,
                 uint32_t len, bool chunked)
{
    if (ctx == nullptr || ctx->fd < 0 || ifname == nullptr)
        return -1;
    znq_wire_req req{};
    req.op = op;
    req.seq = ++ctx->seq;
    req.selector = selector;
    req.cmd = cmd;
    strncpy(req.ifname, ifname, sizeof req.ifname - 1);
    if (buf == nullptr)
        len = 0;
    req.len = len;
    req.chunked = chunked ? 1 : 0;
    // Header and caller's buffer go out as one message, without a copy.
    iovec iov[2] = {{&req, sizeof req}, {const_cast<void *>(buf), len}};
    ssize_t n = sendmsg_all(ctx->fd, iov, len > 0 ? 2 : 1);
    return n == static_cast<ssize_t>(sizeof req + len) ? 0 : -1;
}

// Reads the header of the next reply of the current command, leaving the
// message queued. Returns false when the channel fails.
bool peek_reply(znq_vendor_ctx *ctx, znq_wire_rep *rep)
{
    for (;;) {
        ssize_t n = recv(ctx->fd, rep, sizeof *rep, MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < static_cast<ssize_t>(sizeof *rep)) {
            if (n >= 0)
                recv(ctx->fd, rep, sizeof *rep, 0); // drop the runt
            return false;
        }
        if (rep->seq == ctx->seq)
            return true;
        recv(ctx->fd, rep, sizeof *rep, 0); // a late answer to an earlier, timed-out command
    }
}

// Takes the peeked reply off the channel, its payload straight into `dst`
// (at most `room` bytes, the rest dropped). Returns the payload bytes stored,
// or -1.
ssize_t take_reply(znq_vendor_ctx *ctx, const znq_wire_rep &rep, void *dst, uint32_t room)
{
    znq_wire_rep hdr;
    if (rep.len < room)
        room = rep.len;
    if (dst == nullptr)
        room = 0;
    iovec iov[2] = {{&hdr, sizeof hdr}, {dst, room}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = room > 0 ? 2 : 1;
    for (;;) {
        ssize_t n = recvmsg(ctx->fd, &mh, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < static_cast<ssize_t>(sizeof hdr))
            return -1;
        return n - static_cast<ssize_t>(sizeof hdr);
    }
}

// Some requests carry a pointer record instead of data: its first word is the
// length of the buffer it names, then the buffer's address. The driver fills
// that buffer, never past the length the caller put there.
struct pointer_record {
    uint32_t len;
    void *addr;
};

int run_command(znq_vendor_ctx *ctx, uint32_t op, int selector, int cmd, const char *ifname,
                znq_vendor_data *rec)
{
    if (rec == nullptr)
        return -1;
    if (send_request(ctx, op, selector, cmd, ifname, rec->buf, rec->buf ? rec->len : 0, rec->cb != nullptr) <
        0)
        return -1;
    // The caller's room is fixed by its length word at the start; callbacks
    // may rewrite the word between chunks, but never beyond the room it had.
    const uint32_t room = rec->buf ? rec->len : 0;
    for (;;) {
        znq_wire_rep rep{};
        if (!peek_reply(ctx, &rep))
            return -1;
        void *dst = nullptr;
        uint32_t limit = 0;
        if (rep.result >= 0) {
            if (rep.last & ZNQ_WIRE_INDIRECT) {
                pointer_record pr{};
                if (rec->buf != nullptr && room >= sizeof pr) {
                    memcpy(&pr, rec->buf, sizeof pr);
                    dst = pr.addr;
                    limit = pr.len;
                }
            } else if (rec->cb != nullptr) {
                dst = rec->buf;
                limit = rec->len < room ? rec->len : room;
            } else {
                dst = rec->buf;
                limit = room;
            }
        }
        ssize_t got = take_reply(ctx, rep, dst, limit);
        if (got < 0)
            return -1;
        if (rep.result < 0)
            return rep.result;
        rec->status = rep.status;
        if (!(rep.last & ZNQ_WIRE_INDIRECT) && rec->cb != nullptr && got > 0) {
            rec->len = static_cast<uint32_t>(got);
            rec->cb(rec);
        }
        if (rep.last & ZNQ_WIRE_LAST)
            return rep.result;
    }
}

} // namespace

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
    (void)len; // the record's own length word bounds the transfer
    return run_command(ctx, ZNQ_WIRE_OP_GENERIC, selector, subcmd, ifname, rec);
}

extern "C" int wifi_cfg80211_send_getparam_command(znq_vendor_ctx *ctx, int selector, int param,
                                                   const char *ifname, znq_vendor_data *rec, int len)
{
    (void)len;
    return run_command(ctx, ZNQ_WIRE_OP_GETPARAM, selector, param, ifname, rec);
}
