// Diagnostic packet library: requests arrive as datagrams on a root-only
// Unix socket, or on UDP loopback when DIAG_UDP_PORT asks for it.
#include "libdiag.h"
#include "diag_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char *kPortEnv = "DIAG_UDP_PORT";
constexpr const char *kSocketPath = DIAG_SOCKET_PATH;
constexpr mode_t kSocketMode = 0600; // root only; the sender's uid is checked as well
constexpr uid_t kAllowedUid = 0;
static_assert(sizeof(DIAG_SOCKET_PATH) <= sizeof(sockaddr_un::sun_path));
constexpr size_t kMaxDatagram = 65507; // largest UDP payload over IPv4
constexpr size_t kMaxTables = 32;
constexpr uint32_t kBufferMagic = 0x44494147; // marks buffers this library handed out

// Hidden header in front of every response buffer; keeps the payload aligned.
struct alignas(alignof(std::max_align_t)) ResponseHeader {
    uint32_t magic;
    uint32_t length;       // payload bytes
    bool has_peer;         // allocated while a request was handled
    socklen_t peer_len;    // bytes of peer in use
    sockaddr_storage peer; // where commit sends it
};

// The request being handled on the delivery thread, if any.
struct Request {
    uint8_t cmd_code;
    socklen_t peer_len; // 0: the sender has no address to answer
    sockaddr_storage peer;
};

// Trivially destructible on purpose: the delivery thread may still be
// running while the process exits.
struct DiagLib {
    pthread_mutex_t lock; // guards tables and count
    std::array<const diagpkt_user_table *, kMaxTables> tables;
    size_t table_count;
    int sock;            // bound Unix or UDP socket
    bool unix_transport; // sock is the Unix socket
    int stop_fd;         // eventfd that ends the thread
    pthread_t thread;    // delivery thread
    bool up;
};

struct Locked {
    explicit Locked(pthread_mutex_t &m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Locked() { pthread_mutex_unlock(&mutex); }
    pthread_mutex_t &mutex;
};

DiagLib diag_lib = {PTHREAD_MUTEX_INITIALIZER, {}, 0, -1, false, -1, {}, false};
thread_local const Request *current_request = nullptr;

// Reads DIAG_UDP_PORT: -1 when unset or empty (the Unix socket is used),
// 0 when it is not a port number, else the port.
int32_t configured_port()
{
    const char *text = getenv(kPortEnv);
    if (text == nullptr || *text == '\0')
        return -1;
    unsigned long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535)
            return 0;
    }
    return static_cast<int32_t>(value);
}

// Opens the development transport: UDP on 127.0.0.1:port, open to every
// local user. Returns: the socket, or -1.
int open_udp(uint16_t port)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Whether a live socket listens at `addr`; a stale node refuses the connection.
bool socket_in_use(const sockaddr_un &addr)
{
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    const bool live =
        connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0 || errno != ECONNREFUSED;
    close(probe);
    return live;
}

// Opens the default transport: a Unix datagram socket at kSocketPath, mode
// 0600, receiving each sender's credentials. A stale socket of an earlier
// run is replaced; a live one, or anything else at the path, makes this fail.
// Returns: the socket, or -1.
int open_unix()
{
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    const int on = 1;
    // The node takes the socket's mode when bound: no moment with a wider one.
    if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 || fchmod(sock, kSocketMode) != 0) {
        close(sock);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, kSocketPath, sizeof(DIAG_SOCKET_PATH));
    struct stat st {};
    if (lstat(kSocketPath, &st) == 0 && S_ISSOCK(st.st_mode) && !socket_in_use(addr))
        unlink(kSocketPath);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(sock);
        return -1;
    }
    if (chmod(kSocketPath, kSocketMode) != 0) {
        unlink(kSocketPath);
        close(sock);
        return -1;
    }
    return sock;
}

// The sender's uid from the datagram's credentials; false when it has none.
bool sender_uid(msghdr &msg, uid_t &uid)
{
    // musl's CMSG_NXTHDR compares a signed and an unsigned length inside the
    // macro; the comparison is its own, so its warning is silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof(cred));
            uid = cred.uid;
            return true;
        }
    }
#pragma GCC diagnostic pop
    return false;
}

void *alloc_response(uint32_t length)
{
    if (length > kMaxDatagram)
        return nullptr;
    void *raw = malloc(sizeof(ResponseHeader) + length);
    if (raw == nullptr)
        return nullptr;
    auto *hdr = new (raw) ResponseHeader{};
    hdr->magic = kBufferMagic;
    hdr->length = length;
    if (current_request != nullptr && current_request->peer_len != 0) {
        hdr->has_peer = true;
        hdr->peer_len = current_request->peer_len;
        hdr->peer = current_request->peer;
    }
    auto *payload = reinterpret_cast<uint8_t *>(hdr + 1);
    memset(payload, 0, length);
    return payload;
}

ResponseHeader *header_of(void *pkt)
{
    return reinterpret_cast<ResponseHeader *>(pkt) - 1;
}

// Finds the handler claiming a request: byte 1 is the table's subsystem id
// and bytes 2-3 lie in one of its entries' ranges.
diagpkt_handler_fn find_handler(const uint8_t *pkt, size_t len)
{
    if (len < 4)
        return nullptr;
    const uint16_t code = static_cast<uint16_t>(pkt[2] | (pkt[3] << 8));
    Locked guard(diag_lib.lock);
    for (size_t t = 0; t < diag_lib.table_count; ++t) {
        const diagpkt_user_table *tbl = diag_lib.tables[t];
        if (tbl->subsys_id != pkt[1] || tbl->entries == nullptr)
            continue;
        for (uint16_t e = 0; e < tbl->count; ++e) {
            const diagpkt_user_table_entry &entry = tbl->entries[e];
            if (code >= entry.cmd_code_lo && code <= entry.cmd_code_hi && entry.handler != nullptr)
                return entry.handler;
        }
    }
    return nullptr;
}

void deliver(uint8_t *pkt, size_t len, const sockaddr_storage &peer, socklen_t peer_len)
{
    Request req{len > 0 ? pkt[0] : uint8_t{0}, peer_len, peer};
    current_request = &req;
    diagpkt_handler_fn handler = find_handler(pkt, len);
    void *rsp;
    if (handler != nullptr)
        rsp = handler(pkt, static_cast<uint16_t>(len));
    else
        rsp = diagpkt_err_rsp(DIAGPKT_ERR_BAD_CMD, pkt, static_cast<uint16_t>(len));
    if (rsp != nullptr)
        diagpkt_commit(rsp);
    current_request = nullptr;
}

} // namespace

void diag_handle_datagram(const uint8_t *datagram, size_t len, const sockaddr_storage &peer,
                          socklen_t peer_len)
{
    // Handlers get a buffer of exactly the request's size.
    auto *pkt = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (pkt == nullptr)
        return;
    memcpy(pkt, datagram, len);
    deliver(pkt, len, peer, peer_len);
    free(pkt);
}

namespace {

void *delivery_loop(void *)
{
    const int sock = diag_lib.sock;
    const int stop_fd = diag_lib.stop_fd;
    static uint8_t datagram[kMaxDatagram + 1];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (fds[1].revents != 0)
            return nullptr;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        sockaddr_storage peer{};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{datagram, sizeof(datagram)};
        msghdr msg{};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof(peer);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (n < 0 || (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxDatagram)
            continue;
        socklen_t peer_len = msg.msg_namelen;
        if (diag_lib.unix_transport) {
            // Only root may drive the services behind this library; the
            // socket's mode already keeps others out, this holds if it is
            // ever widened.
            uid_t uid;
            if (!sender_uid(msg, uid) || uid != kAllowedUid)
                continue;
            // An unbound sender has no address to answer.
            if (peer_len <= offsetof(sockaddr_un, sun_path))
                peer_len = 0;
        } else if (peer_len != sizeof(sockaddr_in)) {
            continue;
        }
        diag_handle_datagram(datagram, static_cast<size_t>(n), peer, peer_len);
    }
}

} // namespace

extern "C" unsigned char Diag_LSM_Init(unsigned char *)
{
    if (diag_lib.up)
        return 1;
    const int32_t port = configured_port();
    if (port == 0)
        return 0;
    const bool unix_transport = port < 0;
    int sock = unix_transport ? open_unix() : open_udp(static_cast<uint16_t>(port));
    if (sock < 0)
        return 0;
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        close(sock);
        return 0;
    }
    diag_lib.sock = sock;
    diag_lib.unix_transport = unix_transport;
    diag_lib.stop_fd = stop_fd;
    if (pthread_create(&diag_lib.thread, nullptr, delivery_loop, nullptr) != 0) {
        close(stop_fd);
        close(sock);
        diag_lib.sock = -1;
        diag_lib.stop_fd = -1;
        return 0;
    }
    diag_lib.up = true;
    return 1;
}

extern "C" unsigned char Diag_LSM_DeInit(void)
{
    if (!diag_lib.up)
        return 1;
    const uint64_t one = 1;
    if (write(diag_lib.stop_fd, &one, sizeof(one)) == sizeof(one))
        pthread_join(diag_lib.thread, nullptr);
    else
        pthread_detach(diag_lib.thread);
    close(diag_lib.stop_fd);
    close(diag_lib.sock);
    if (diag_lib.unix_transport)
        unlink(kSocketPath);
    diag_lib.stop_fd = -1;
    diag_lib.sock = -1;
    {
        Locked guard(diag_lib.lock);
        diag_lib.table_count = 0;
    }
    diag_lib.up = false;
    return 1;
}

extern "C" void diagpkt_tbl_reg(const diagpkt_user_table *tbl)
{
    if (tbl == nullptr)
        return;
    Locked guard(diag_lib.lock);
    if (diag_lib.table_count < kMaxTables)
        diag_lib.tables[diag_lib.table_count++] = tbl;
}

extern "C" void *diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t subsys_cmd_code, uint32_t length)
{
    auto *rsp = static_cast<uint8_t *>(alloc_response(length));
    if (rsp == nullptr)
        return nullptr;
    const uint8_t head[4] = {current_request != nullptr ? current_request->cmd_code : uint8_t{0},
                             static_cast<uint8_t>(subsys_id), static_cast<uint8_t>(subsys_cmd_code & 0xFF),
                             static_cast<uint8_t>(subsys_cmd_code >> 8)};
    memcpy(rsp, head, length < 4 ? length : 4);
    return rsp;
}

extern "C" void *diagpkt_err_rsp(uint8_t code, const void *req_pkt, uint16_t req_len)
{
    if (req_pkt == nullptr && req_len != 0)
        return nullptr;
    auto *rsp = static_cast<uint8_t *>(alloc_response(1u + req_len));
    if (rsp == nullptr)
        return nullptr;
    rsp[0] = code;
    if (req_len != 0)
        memcpy(rsp + 1, req_pkt, req_len);
    return rsp;
}

extern "C" void diagpkt_commit(void *pkt)
{
    if (pkt == nullptr)
        return;
    ResponseHeader *hdr = header_of(pkt);
    if (hdr->magic != kBufferMagic)
        return; // not ours: leave it alone rather than free a stranger's memory
    // A response without a requester, or one made after the transport went
    // down, has nowhere to go and is only freed. A requester that does not
    // read its answers loses them rather than stalling the delivery thread.
    if (hdr->has_peer && diag_lib.sock >= 0)
        sendto(diag_lib.sock, pkt, hdr->length, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&hdr->peer),
               hdr->peer_len);
    hdr->magic = 0;
    free(hdr);
}
