// The status socket: a Unix stream socket per interface in a folder only
// root may enter, one request line per connection, answered with the
// document. A client can neither hold up the loop nor grow the daemon's
// memory: the answer is written as the socket takes it, the rest is at
// most one document per client, there are few clients, and each is
// dropped a few seconds after it connected.
#include "status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "log.h"

namespace {

constexpr unsigned kClientsMax = 4;
// From connecting to the end of the answer; a client that reads slower is dropped.
constexpr int64_t kClientTimeMs = 3000;
// Longest request line, newline included (bytes).
constexpr size_t kRequestMax = 64;
constexpr int kBacklog = 8;

constexpr const char *kRequestStatus = "status";
constexpr const char *kErrorUnknownRequest = "unknown request";
constexpr const char *kErrorRequestTooLong = "request too long";
constexpr const char *kErrorNotRoot = "permission denied";
constexpr const char *kErrorBusy = "too many clients";

struct status_client {
    int fd = -1;           // -1 while the slot is free
    int64_t deadline = 0;  // clock_ms() when it is dropped
    size_t in_len = 0;     // bytes of the request line so far
    char in[kRequestMax];  // the request line
    bool refused = false;  // not root: answered with a refusal
    bool answered = false; // the answer is in out
    std::string out;       // the answer
    size_t sent = 0;       // bytes of out written
};

struct status_state {
    int listen_fd = -1; // -1 when there is no socket
    status_client clients[kClientsMax];
};
status_state status;

// Reads and forgets what the peer sent beyond its request: a socket closed
// with unread data resets the connection, and the peer may lose the
// answer still on its way.
void discard_input(int fd)
{
    char sink[512];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
}

void drop(status_client *client)
{
    discard_input(client->fd);
    close(client->fd);
    client->fd = -1;
    client->out.clear();
    client->out.shrink_to_fit();
}

// Writes what the socket takes; the client is done once all of it is out.
void flush(status_client *client)
{
    while (client->sent < client->out.size()) {
        ssize_t n = send(client->fd, client->out.data() + client->sent, client->out.size() - client->sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            drop(client);
            return;
        }
        client->sent += static_cast<size_t>(n);
    }
    drop(client);
}

void answer(status_client *client, int kind)
{
    client->answered = true;
    if (client->refused)
        status_error_document(&client->out, kErrorNotRoot);
    else if (kind == STATUS_REQUEST_STATUS)
        status_document(&client->out, clock_ms());
    else
        status_error_document(&client->out, kErrorUnknownRequest);
    client->sent = 0;
    flush(client);
}

void read_request(status_client *client)
{
    for (;;) {
        ssize_t n =
            recv(client->fd, client->in + client->in_len, sizeof client->in - client->in_len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Gone, or closed before its line was whole: nobody to answer.
            drop(client);
            return;
        }
        size_t start = client->in_len;
        client->in_len += static_cast<size_t>(n);
        const void *newline = memchr(client->in + start, '\n', client->in_len - start);
        if (newline != nullptr) {
            size_t len = static_cast<size_t>(static_cast<const char *>(newline) - client->in);
            answer(client, status_parse_request(client->in, len));
            return;
        }
        if (client->in_len == sizeof client->in) {
            client->answered = true;
            status_error_document(&client->out, kErrorRequestTooLong);
            client->sent = 0;
            flush(client);
            return;
        }
    }
}

// One try at a short refusal; a client that does not take it loses nothing.
void refuse(int fd, const char *reason)
{
    std::string text;
    status_error_document(&text, reason);
    ssize_t ignored = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    discard_input(fd);
    close(fd);
}

// Returns: true when the peer at the other end is root.
bool peer_is_root(int fd)
{
    ucred cred = {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == 0;
}

void accept_clients(void)
{
    for (;;) {
        int fd = accept4(status.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The refusal answers its request, so that it reaches the peer.
        bool root = peer_is_root(fd);
        if (!root)
            log_info("status: client refused, not root\n");
        status_adopt(fd, root);
    }
}

// The folder must be a real directory of root's that nobody else may
// enter: the socket's own mode is not what keeps others out.
// Returns: false when it is not and cannot be made so (logged).
bool make_folder(void)
{
    if (mkdir(STATUS_DIR, 0700) < 0 && errno != EEXIST) {
        log_crit("status: cannot make %s: %s\n", STATUS_DIR, strerror(errno));
        return false;
    }
    int dir = open(STATUS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ok = dir >= 0 && fstat(dir, &st) == 0 && st.st_uid == geteuid() && fchmod(dir, 0700) == 0;
    if (!ok)
        log_crit("status: %s is not a folder of ours\n", STATUS_DIR);
    if (dir >= 0)
        close(dir);
    return ok;
}

} // namespace

extern "C" {

int64_t status_started_ms;

void status_json_string(std::string *out, const char *text)
{
    if (text == nullptr) {
        out->append("null");
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char *c = text; *c != '\0'; ++c) {
        unsigned char b = static_cast<unsigned char>(*c);
        if (b == '"' || b == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(b));
        } else if (b < 0x20 || b == 0x7f) {
            const char escape[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
            out->append(escape, sizeof escape);
        } else {
            out->push_back(static_cast<char>(b));
        }
    }
    out->push_back('"');
}

void status_error_document(std::string *out, const char *reason)
{
    out->assign("{\"error\":");
    status_json_string(out, reason);
    out->append("}\n");
}

int status_parse_request(const char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\r')
        --len;
    size_t want = strlen(kRequestStatus);
    return len == want && memcmp(line, kRequestStatus, want) == 0 ? STATUS_REQUEST_STATUS
                                                                  : STATUS_REQUEST_BAD;
}

void status_adopt(int fd, bool allowed)
{
    status_client *slot = nullptr;
    for (status_client &client : status.clients)
        if (client.fd < 0 && slot == nullptr)
            slot = &client;
    if (slot == nullptr) {
        refuse(fd, kErrorBusy);
        return;
    }
    slot->fd = fd;
    slot->deadline = clock_ms() + kClientTimeMs;
    slot->in_len = 0;
    slot->refused = !allowed;
    slot->answered = false;
    slot->out.clear();
    slot->sent = 0;
}

int status_open(const char *ifname)
{
    status_started_ms = clock_ms();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    int len = snprintf(address.sun_path, sizeof address.sun_path, "%s/%s.sock", STATUS_DIR, ifname);
    if (len < 0 || static_cast<size_t>(len) >= sizeof address.sun_path || strchr(ifname, '/') != nullptr) {
        log_crit("status: no socket for interface %s\n", ifname);
        return -1;
    }
    if (!make_folder())
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        log_crit("status: socket: %s\n", strerror(errno));
        return -1;
    }
    // A socket left by a daemon that died is replaced; one that answers
    // belongs to a daemon still serving the interface and is left alone.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 || errno == EAGAIN) {
        log_crit("status: %s is served by another daemon\n", address.sun_path);
        close(fd);
        return -1;
    }
    close(fd);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(address.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        chmod(address.sun_path, 0600) < 0 || listen(fd, kBacklog) < 0) {
        log_crit("status: cannot serve %s: %s\n", address.sun_path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    status.listen_fd = fd;
    return 0;
}

void status_fds(fd_set *readable, fd_set *writable, int *highest)
{
    if (status.listen_fd >= 0) {
        FD_SET(status.listen_fd, readable);
        if (status.listen_fd > *highest)
            *highest = status.listen_fd;
    }
    for (const status_client &client : status.clients) {
        if (client.fd < 0)
            continue;
        FD_SET(client.fd, client.answered ? writable : readable);
        if (client.fd > *highest)
            *highest = client.fd;
    }
}

void status_serve(const fd_set *readable, const fd_set *writable)
{
    for (status_client &client : status.clients) {
        if (client.fd < 0)
            continue;
        if (client.answered && FD_ISSET(client.fd, writable))
            flush(&client);
        else if (!client.answered && FD_ISSET(client.fd, readable))
            read_request(&client);
    }
    if (status.listen_fd >= 0 && FD_ISSET(status.listen_fd, readable))
        accept_clients();
}

void status_tick(int64_t now)
{
    for (status_client &client : status.clients) {
        if (client.fd >= 0 && now >= client.deadline) {
            log_info("status: client dropped, %zu bytes of its answer unread\n",
                     client.out.size() - client.sent);
            drop(&client);
        }
    }
}

int64_t status_next_due(void)
{
    int64_t next = -1;
    for (const status_client &client : status.clients)
        if (client.fd >= 0 && (next < 0 || client.deadline < next))
            next = client.deadline;
    return next;
}

} // extern "C"
