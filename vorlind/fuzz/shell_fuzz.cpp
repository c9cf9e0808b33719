// Fuzzes command lines to the debug shell, sent by a TCP client as a user
// would, through every menu of the daemon. Each input is followed by a line
// naming an unknown command, whose answer shows the shell has handled all
// before it; a session the input ended ("q") is opened again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "dbgService.h"
#include "tesselcommon.h"

namespace {

constexpr char kBarrier[] = "\nzz-barrier\n";
constexpr char kBarrierAnswer[] = "Unknown command: zz-barrier\n";
int port = 0;
int client = -1;
// The client's socket is watched by the loop as well, so a pass ends when
// the shell answered or closed and never waits on a shell with nothing to do.
evloopReady clientReady;

void ignore(void *) {}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        abort();
    close(fd);
    return ntohs(addr.sin_port);
}

void connectClient()
{
    client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 ||
        (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS))
        abort();
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    evloopReadReadyCreate(&clientReady, "fuzz-client", client, ignore, nullptr);
    evloopReadyRegister(&clientReady);
}

// Acknowledges at once, so the shell's next answer is not held back waiting.
ssize_t receive(char *buf, size_t size)
{
    ssize_t n = recv(client, buf, size, MSG_DONTWAIT);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    return n;
}

// Runs the loop until the answer holds the barrier's; false when the session ended.
bool settle(std::string &answer)
{
    for (;;) {
        char buf[4096];
        ssize_t n = receive(buf, sizeof buf);
        if (n > 0) {
            answer.append(buf, static_cast<size_t>(n));
            if (answer.size() >= sizeof kBarrierAnswer - 1 &&
                answer.compare(answer.size() - (sizeof kBarrierAnswer - 1), std::string::npos,
                               kBarrierAnswer) == 0)
                return true;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        evloopOnce();
    }
}

bool sendAll(const char *data, size_t size, std::string &answer)
{
    while (size > 0) {
        ssize_t n = send(client, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        }
        // Let the shell read (and answer) before more is pushed.
        char buf[4096];
        ssize_t got = receive(buf, sizeof buf);
        if (got > 0)
            answer.append(buf, static_cast<size_t>(got));
        else if (got == 0)
            return false;
        evloopOnce();
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    dbgServiceInit();
    port = freePort();
    if (cshInit(port) != 0)
        abort();
    connectClient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string answer;
    bool open = sendAll(reinterpret_cast<const char *>(data), size, answer) &&
                sendAll(kBarrier, sizeof kBarrier - 1, answer) && settle(answer);
    if (!open) {
        // Closed by the input: the shell must also let the session go.
        evloopReadyUnregister(&clientReady);
        close(client);
        connectClient();
    }
    return 0;
}
