// Addresses and UDP sockets.
#include "net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void set_port(sockaddr_storage *address, uint16_t port)
{
    if (address->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(port);
}

// The text without the brackets an IPv6 literal may stand in.
// Returns: false when it does not fit buf.
bool unbracket(const char *text, char *buf, size_t size)
{
    size_t len = strlen(text);
    if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
        text += 1;
        len -= 2;
    }
    if (len >= size)
        return false;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return true;
}

} // namespace

extern "C" {

bool net_parse_literal(const char *text, uint16_t port, sockaddr_storage *out)
{
    char bare[NET_ADDRESS_TEXT];
    if (!unbracket(text, bare, sizeof bare))
        return false;
    memset(out, 0, sizeof *out);
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, bare, &in->sin_addr) == 1)
        in->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, bare, &in6->sin6_addr) == 1)
        in6->sin6_family = AF_INET6;
    else
        return false;
    set_port(out, port);
    return true;
}

int net_literal_family(const char *text)
{
    sockaddr_storage scratch;
    return net_parse_literal(text, 0, &scratch) ? scratch.ss_family : AF_UNSPEC;
}

bool net_resolve(const char *name, uint16_t port, sockaddr_storage *out)
{
    if (net_parse_literal(name, port, out))
        return true;
    // A scoped IPv6 address ("[fe80::1%eth0]") is the resolver's to read.
    char bare[256];
    if (!unbracket(name, bare, sizeof bare))
        return false;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(bare, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    bool usable =
        (found->ai_family == AF_INET || found->ai_family == AF_INET6) && found->ai_addrlen <= sizeof *out;
    if (usable) {
        memset(out, 0, sizeof *out);
        memcpy(out, found->ai_addr, found->ai_addrlen);
        set_port(out, port);
    }
    freeaddrinfo(found);
    return usable;
}

socklen_t net_address_size(const sockaddr *address)
{
    return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool net_same_address(const sockaddr *a, const sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool net_same_endpoint(const sockaddr *a, const sockaddr *b)
{
    if (!net_same_address(a, b))
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_port ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_port;
    return reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port ==
           reinterpret_cast<const sockaddr_in6 *>(b)->sin6_port;
}

const char *net_address_text(const sockaddr *address, char out[NET_ADDRESS_TEXT])
{
    const void *raw = nullptr;
    if (address->sa_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
    if (raw == nullptr || inet_ntop(address->sa_family, raw, out, NET_ADDRESS_TEXT) == nullptr)
        strcpy(out, "?");
    return out;
}

bool net_is_local_address(int family, const void *address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family)
            continue;
        if (family == AF_INET)
            found = memcmp(&reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, address, 4) == 0;
        else
            found = memcmp(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, address, 16) == 0;
    }
    freeifaddrs(list);
    return found;
}

int net_udp_socket(int family, uint16_t port, bool nonblocking, const char **failed)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        if (failed != nullptr)
            *failed = "socket";
        return -1;
    }
    sockaddr_storage any = {};
    any.ss_family = static_cast<sa_family_t>(family);
    set_port(&any, port);
    if (family == AF_INET6) {
        // IPv4 peers have a socket of their own.
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), net_address_size(reinterpret_cast<sockaddr *>(&any))) <
        0) {
        int saved = errno;
        if (failed != nullptr)
            *failed = "bind";
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // extern "C"
