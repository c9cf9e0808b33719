// RADIUS over UDP.
#include "radius_udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "net.h"
#include "radius.h"

namespace {

// Receive buffer sized for the replies of a burst.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024; // bytes

// IPv4, then IPv6.
int sockets[RADIUS_UDP_SOCKETS] = {-1, -1};

unsigned family_slot(int family)
{
    return family == AF_INET6 ? 1 : 0;
}

// The family's socket, made on first use.
// Returns: the descriptor, or -1 (logged, errno set).
int socket_for(int family)
{
    int &sock = sockets[family_slot(family)];
    if (sock >= 0)
        return sock;
    const char *failed = "socket";
    sock = net_udp_socket(family, 0, false, &failed);
    if (sock < 0) {
        int saved = errno;
        log_crit("%s", failed);
        errno = saved;
        return -1;
    }
    // Room for the replies of a burst of thousands of requests.
    int size = kSocketReceiveBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    log_debug("config.radius_sock %d\n", sock);
    return sock;
}

bool udp_locate(radius_transport *t, sockaddr_storage *peer)
{
    const radius_server *server = t->server;
    if (server == nullptr || server->server == nullptr ||
        !net_resolve(server->server, static_cast<uint16_t>(server->port), &t->located))
        return false;
    *peer = t->located;
    return true;
}

int udp_send(radius_transport *t, const uint8_t *data, size_t len)
{
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&t->located);
    int sock = socket_for(to->sa_family);
    if (sock < 0) {
        t->failure = errno;
        return -1;
    }
    t->failure = 0;
    t->peer = t->located;
    // A datagram the kernel drops is a lost one: the timeout sends again.
    sendto(sock, data, len, 0, to, net_address_size(to));
    return 0;
}

bool udp_from(const radius_transport *t, const sockaddr *source)
{
    // A server named by host name is known by the address its requests went
    // to; the port too, as two servers may share an address.
    return t->server != nullptr && t->server->server != nullptr &&
           net_same_endpoint(reinterpret_cast<const sockaddr *>(&t->peer), source);
}

unsigned udp_fds(const radius_transport *, int *out, unsigned max)
{
    unsigned count = 0;
    for (int sock : sockets)
        if (sock >= 0 && count < max)
            out[count++] = sock;
    return count;
}

void udp_receive(radius_transport *, int fd, radius_transport_deliver deliver)
{
    // Every waiting datagram: a reply left queued until the next wake-up
    // would be dropped by a full socket in a burst and cost a retransmission.
    uint8_t buffer[RADIUS_PACKET_MAX];
    for (;;) {
        sockaddr_storage source = {};
        socklen_t source_len = sizeof source;
        ssize_t received = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&source), &source_len);
        if (received < 0)
            return;
        deliver(buffer, static_cast<size_t>(received), reinterpret_cast<sockaddr *>(&source));
    }
}

constexpr radius_transport_ops kUdp = {udp_locate, udp_send, udp_from, udp_fds, udp_receive};

} // namespace

extern "C" {

int radius_udp_init(radius_transport *transports, const radius_server *const *servers, unsigned count)
{
    bool any_literal = false;
    for (unsigned i = 0; i < count; ++i) {
        radius_transport &t = transports[i];
        if (t.ops != &kUdp)
            t = {&kUdp, nullptr, {}, {}, 0};
        t.server = servers[i];
        if (servers[i] == nullptr || servers[i]->server == nullptr)
            continue;
        // Servers given as addresses have their family's socket from the
        // start; one named by host name gets it with its first request.
        int family = net_literal_family(servers[i]->server);
        if (family == AF_UNSPEC)
            continue;
        any_literal = true;
        if (socket_for(family) < 0) {
            t.failure = errno;
            return -1;
        }
    }
    if (!any_literal && sockets[0] < 0 && sockets[1] < 0 && socket_for(AF_INET) < 0)
        return -1;
    return 0;
}

void radius_udp_shutdown(void)
{
    for (int &sock : sockets) {
        if (sock >= 0)
            close(sock);
        sock = -1;
    }
}

} // extern "C"
