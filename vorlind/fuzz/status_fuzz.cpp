// Fuzzes request lines to the status socket, sent by a Unix stream client as
// "vorlind -s" would. Each input is one connection: the input, the end of the
// request, then the whole answer read to the daemon's close, which must be
// one JSON object ending in a newline.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon.h"
#include "mcStatus.h"
#include "statusSock.h"
#include "tesselcommon.h"

namespace {

char path[sizeof(sockaddr_un::sun_path)];

int connectClient()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        abort();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    daemonStart();
    char dir[] = "/tmp/vorlind-status-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    snprintf(path, sizeof path, "%s/sock/status.sock", dir);
    if (statusSockInit(path, mcStatusBuild) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = connectClient();
    std::string answer;
    size_t sent = 0;
    bool open = true;
    // The daemon reads one line at most: what it leaves unread may reset
    // the connection, and then nothing more is to be had.
    while (open) {
        if (sent < size) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                sent = size;
            if (sent == size)
                shutdown(fd, SHUT_WR);
        } else if (size == 0 && sent == 0) {
            shutdown(fd, SHUT_WR);
            sent = 1;
        }
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0)
            answer.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        else
            evloopOnce();
    }
    close(fd);
    // An answer, when one came, is whole.
    if (!answer.empty() &&
        (answer.front() != '{' || answer.size() < 3 || answer.compare(answer.size() - 2, 2, "}\n") != 0))
        abort();
    return 0;
}
