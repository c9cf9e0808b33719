// In-process helpers for tests that drive the event loop and talk to the
// command shell over a real loopback TCP connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tesselcommon.h"

namespace shelltest {

inline long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs loop passes for about Ms milliseconds; a guard timer keeps each pass short.
inline void pump(int Ms)
{
    static evloopTimeout guard;
    evloopTimeoutCreate(
        &guard, "test-guard", [](void *) {}, nullptr);
    long long end = nowMs() + Ms;
    while (nowMs() < end) {
        evloopTimeoutRegister(&guard, 0, 2000);
        evloopOnce();
    }
    evloopTimeoutUnregister(&guard);
}

// A loopback port nobody listens on right now.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The shell opens once per process: every test of a binary shares one port.
inline int shellPort()
{
    static int port = [] {
        // Another process may take the port between the probe and the open.
        for (int attempt = 0; attempt < 5; attempt++) {
            int p = freePort();
            if (cshInit(p) == 0)
                return p;
        }
        return -1;
    }();
    return port;
}

struct Client {
    int Fd = -1;

    explicit Client(int Port)
    {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(Fd);
            Fd = -1;
        }
    }
    ~Client()
    {
        if (Fd >= 0)
            close(Fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void sendRaw(const std::string &Bytes) const { send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL); }
    // Everything that arrives while the loop runs until QuietMs pass without news.
    std::string drain(int QuietMs = 40) const
    {
        std::string out;
        long long last = nowMs();
        while (nowMs() - last < QuietMs) {
            pump(2);
            char buf[4096];
            for (;;) {
                ssize_t n = recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
                last = nowMs();
            }
        }
        return out;
    }
    std::string command(const std::string &Line) const
    {
        sendRaw(Line + "\n");
        return drain();
    }
    // True when the server has closed the connection.
    bool closedByPeer() const
    {
        pump(20);
        char c;
        return recv(Fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

} // namespace shelltest
