// Stand-in for the kernel end of the daemon's netlink sockets (snooper, WLAN
// driver, routing netlink), in the way the testbed's preload library stands in
// for them: each netlink socket the daemon opens is one end of a local
// datagram pair whose other end the fuzz target writes to. Requests are
// swallowed; a synchronous snooper request (sent from the offset port) gets
// the answer set with netlinkStubAnswer.
#include "netlink_stub.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <linux/netlink.h>
#include <vector>

#include "mcctl.h"

namespace {

struct Pair {
    int fd;   // the daemon's end
    int peer; // the kernel's end
    int protocol;
    sockaddr_nl local; // what the daemon bound
};

std::vector<Pair> pairs;
const uint8_t *answerData = nullptr;
size_t answerSize = 0;

Pair *findPair(int fd)
{
    for (Pair &p : pairs)
        if (p.fd == fd)
            return &p;
    return nullptr;
}

template <typename Fn>
Fn realFn(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

int netlinkStubPeer(int protocol)
{
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->protocol == protocol)
            return it->peer;
    return -1;
}

int netlinkStubDaemonEnd(int protocol)
{
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        if (it->protocol == protocol)
            return it->fd;
    return -1;
}

void netlinkStubAnswer(const uint8_t *data, size_t size)
{
    answerData = data;
    answerSize = size;
}

extern "C" {

int socket(int domain, int type, int protocol)
{
    static auto real = realFn<int (*)(int, int, int)>("socket");
    if (domain != AF_NETLINK)
        return real(domain, type, protocol);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, sv) != 0)
        return -1;
    pairs.push_back({sv[0], sv[1], protocol, {}});
    return sv[0];
}

int close(int fd)
{
    static auto real = realFn<int (*)(int)>("close");
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (it->fd == fd) {
            real(it->peer);
            pairs.erase(it);
            break;
        }
    }
    return real(fd);
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
    static auto real = realFn<int (*)(int, const sockaddr *, socklen_t)>("bind");
    Pair *p = findPair(fd);
    if (!p)
        return real(fd, addr, len);
    if (addr && len >= sizeof(sockaddr_nl))
        memcpy(&p->local, addr, sizeof p->local);
    p->local.nl_family = AF_NETLINK;
    return 0;
}

int getsockname(int fd, sockaddr *addr, socklen_t *len)
{
    static auto real = realFn<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
    Pair *p = findPair(fd);
    if (!p)
        return real(fd, addr, len);
    memcpy(addr, &p->local, *len < sizeof p->local ? *len : sizeof p->local);
    *len = sizeof p->local;
    return 0;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen)
{
    static auto real =
        realFn<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>("sendto");
    Pair *p = findPair(fd);
    if (!p)
        return real(fd, buf, len, flags, to, tolen);
    if (p->protocol == MC_NETLINK_PROTO && len >= MC_MSG_HEADER_LEN) {
        McMsgHeader hdr;
        memcpy(&hdr, buf, sizeof hdr);
        if (hdr.nlh.nlmsg_pid >= MC_SYNC_PORT_OFFSET) {
            if (answerData) {
                (void)!write(p->peer, answerData, answerSize);
            } else {
                hdr.status = MC_STATUS_SUCCESS;
                hdr.bytesReturned = 0;
                (void)!write(p->peer, &hdr, sizeof hdr);
            }
        }
    }
    return static_cast<ssize_t>(len);
}

// Datagrams come from the kernel: port id 0.
ssize_t recvmsg(int fd, msghdr *msg, int flags)
{
    static auto real = realFn<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    if (!findPair(fd) || !msg->msg_name)
        return real(fd, msg, flags);
    void *name = msg->msg_name;
    socklen_t room = msg->msg_namelen;
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    ssize_t n = real(fd, msg, flags);
    msg->msg_name = name;
    if (room >= sizeof(sockaddr_nl)) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        memcpy(name, &kernel, sizeof kernel);
        msg->msg_namelen = sizeof kernel;
    }
    return n;
}

} // extern "C"
