// The server's own floor for bench/pellwick.py: a plain client that sends
// prepared Access-Requests to HOST:PORT keeping WINDOW of them outstanding and
// does nothing else (no retransmission, no check of the answers), so that the
// time from its first request to the last answer on the wire is what the
// server needs for them.
// FILE holds each request as a 2-byte big-endian length and its bytes; the
// identifier byte is set here, from those free at the time, since the
// password hiding does not depend on it.
// Usage: pellwick.floor FILE HOST PORT WINDOW
// Exit status: 0 once every request was answered; 1 when an answer is still
// missing 5 s after the last one came; 2 on a usage or set-up error.
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    kIds = 256,
    kQuietMs = 5000
};

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    FILE *f = fopen(argv[1], "rbe");
    if (f == NULL)
        return 2;
    size_t cap = 1024, count = 0;
    uint8_t **req = malloc(cap * sizeof *req);
    size_t *len = malloc(cap * sizeof *len);
    uint8_t hdr[2];
    while (fread(hdr, 1, 2, f) == 2) {
        if (count == cap) {
            cap *= 2;
            req = realloc(req, cap * sizeof *req);
            len = realloc(len, cap * sizeof *len);
        }
        len[count] = (size_t)hdr[0] << 8 | hdr[1];
        req[count] = malloc(len[count]);
        if (fread(req[count], 1, len[count], f) != len[count])
            return 2;
        ++count;
    }
    fclose(f);

    int window = atoi(argv[4]);
    if (window < 1 || window > kIds)
        return 2;
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[3]))};
    if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1)
        return 2;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&to, sizeof to) != 0)
        return 2;
    // Room for every answer of a window, so that none is lost here.
    int rcvbuf = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    // Identifiers free for the next request, used as a stack.
    uint8_t free_ids[kIds];
    int nfree = kIds;
    for (int i = 0; i < kIds; ++i)
        free_ids[i] = (uint8_t)(kIds - 1 - i);
    uint8_t busy[kIds] = {0};
    size_t next = 0, answered = 0;
    int outstanding = 0;
    while (answered < count) {
        while (next < count && outstanding < window) {
            uint8_t id = free_ids[--nfree];
            req[next][1] = id;
            if (send(s, req[next], len[next], 0) < 0) {
                perror("send");
                return 1;
            }
            busy[id] = 1;
            ++outstanding;
            ++next;
        }
        struct pollfd p = {.fd = s, .events = POLLIN};
        if (poll(&p, 1, kQuietMs) <= 0) {
            fprintf(stderr, "%zu of %zu requests answered\n", answered, count);
            return 1;
        }
        uint8_t answer[4096];
        ssize_t n = recv(s, answer, sizeof answer, 0);
        if (n < 20 || !busy[answer[1]])
            continue;
        busy[answer[1]] = 0;
        free_ids[nfree++] = answer[1];
        --outstanding;
        ++answered;
    }
    return 0;
}
