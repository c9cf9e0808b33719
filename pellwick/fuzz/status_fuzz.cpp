// Fuzzes the status socket's reading of a request line: the input is what
// a client sends, cut into pieces that arrive between passes of the loop.
// The first byte picks the piece size, whether the peer is allowed and the
// size of the document. Oracle: the client gets exactly one answer, the
// one its first line asks for (or none when it hangs up before a whole
// line), written whole however small the pieces the socket takes, and its
// place is free afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "status.h"

namespace {

constexpr size_t kRequestMax = 64; // as the socket reads at most
size_t document_len = 0;

const char *expected_error(const uint8_t *body, size_t len, bool allowed, std::string *doc)
{
    const void *newline = memchr(body, '\n', len < kRequestMax ? len : kRequestMax);
    if (newline == nullptr)
        return len >= kRequestMax ? "request too long" : nullptr;
    if (!allowed)
        return "permission denied";
    size_t line = static_cast<size_t>(static_cast<const uint8_t *>(newline) - body);
    if (status_parse_request(reinterpret_cast<const char *>(body), line) == STATUS_REQUEST_STATUS) {
        status_document(doc, 0);
        return "";
    }
    return "unknown request";
}

void pass(void)
{
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int highest = -1;
    status_fds(&readable, &writable, &highest);
    timeval zero = {0, 0};
    if (highest >= 0 && select(highest + 1, &readable, &writable, nullptr, &zero) > 0)
        status_serve(&readable, &writable);
}

void take(int fd, std::string *answer)
{
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        answer->append(buffer, static_cast<size_t>(n));
}

} // namespace

// The document of the daemon, here a known text of the length asked for.
extern "C" void status_document(std::string *out, int64_t)
{
    out->assign("{\"interface\":\"");
    out->append(document_len, 'x');
    out->append("\"}\n");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = (data[0] & 15) + 1;
    bool allowed = (data[0] & 0x80) == 0;
    document_len = (data[0] & 0x40) != 0 ? 600000 : 10;
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0)
        __builtin_trap();
    status_adopt(sv[1], allowed);
    std::string answer;
    for (size_t at = 0; at < len; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        // A peer whose socket was closed after its answer sends in vain.
        if (send(sv[0], body + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            break;
        pass();
        take(sv[0], &answer);
    }
    shutdown(sv[0], SHUT_WR);
    for (int i = 0; i < 10000 && status_next_due() >= 0; ++i) {
        pass();
        take(sv[0], &answer);
    }
    take(sv[0], &answer);
    if (status_next_due() >= 0)
        __builtin_trap();
    std::string doc;
    const char *error = expected_error(body, len, allowed, &doc);
    std::string expected;
    if (error != nullptr && *error != '\0')
        status_error_document(&expected, error);
    else if (error != nullptr)
        expected = doc;
    if (answer != expected)
        __builtin_trap();
    close(sv[0]);
    return 0;
}
