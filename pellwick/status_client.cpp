// "pellwick -s IFNAME": one request to the daemon serving the interface,
// its answer copied to standard output.
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "status.h"

namespace {

// The daemon answers at once; this only bounds a daemon that hangs.
constexpr int64_t kAnswerWaitMs = 5000;
// An answer larger than this is no document of ours (bytes).
constexpr size_t kAnswerMax = 64u << 20;

// Says why on standard error and as an error document on standard output.
// Returns: the exit status 1.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *format, ...)
{
    char reason[256];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    fprintf(stderr, "pellwick: %s\n", reason);
    std::string doc;
    status_error_document(&doc, reason);
    fputs(doc.c_str(), stdout);
    return 1;
}

// Returns: true when the whole text went out before the deadline.
bool send_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" {

int status_query(const char *ifname)
{
    size_t name_len = strlen(ifname);
    if (name_len == 0 || name_len >= IFNAMSIZ || strchr(ifname, '/') != nullptr)
        return fail("no interface name: %s", ifname);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/%s.sock", STATUS_DIR, ifname);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket: %s", strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED)
            return fail("no daemon serves %s", ifname);
        return fail("cannot reach the daemon of %s: %s", ifname, strerror(err));
    }
    static const char kRequest[] = "status\n";
    if (!send_all(fd, kRequest, sizeof kRequest - 1)) {
        int err = errno;
        close(fd);
        return fail("the daemon of %s took no request: %s", ifname, strerror(err));
    }
    std::string answer;
    int64_t deadline = clock_ms() + kAnswerWaitMs;
    char buffer[65536];
    for (;;) {
        int64_t left = deadline - clock_ms();
        pollfd p = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            close(fd);
            return fail("no answer from the daemon of %s", ifname);
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return fail("reading the daemon of %s: %s", ifname, strerror(err));
        }
        if (n == 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > kAnswerMax) {
            close(fd);
            return fail("answer of the daemon of %s too long", ifname);
        }
    }
    close(fd);
    // Every answer is one line; one cut short was dropped by the daemon.
    if (answer.empty() || answer.back() != '\n')
        return fail("incomplete answer from the daemon of %s", ifname);
    fwrite(answer.data(), 1, answer.size(), stdout);
    fflush(stdout);
    if (answer.compare(0, 9, "{\"error\":") == 0) {
        fprintf(stderr, "pellwick: the daemon of %s refused: %.*s\n", ifname,
                static_cast<int>(answer.size() - 1), answer.c_str());
        return 1;
    }
    return 0;
}

} // extern "C"
