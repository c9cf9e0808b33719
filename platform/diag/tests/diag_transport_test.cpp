// The diag library through its real transport: requests sent as UDP
// datagrams to the port in DIAG_UDP_PORT, responses read back.
#include "libdiag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Binding with port 0 makes the kernel choose an unused loopback port, which getsockname then
// reads back. The socket is closed before returning because the library has to bind the same port
// itself.
uint16_t free_udp_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A host-side client on its own socket.
struct Client {
    int fd = -1;
    uint16_t port = 0;

    explicit Client(uint16_t p) : port(p)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Without a receive timeout, a response that never comes would hang the test run instead
        // of failing it.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Client() { close(fd); }

    void send(const Bytes &pkt) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // ASSERT_EQ compiles only in a function returning void. A failure here leaves send alone;
        // exchange still goes on to wait for a response.
        ASSERT_EQ(sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(pkt.size()));
    }
    // Empty optional-like result: returns false on timeout.
    bool recv(Bytes &out, int timeout_ms = 2000) const
    {
        // Splits milliseconds into seconds and microseconds: 200 becomes {0, 200000} and 2000
        // becomes {2, 0}.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // 70000 exceeds the largest UDP payload over IPv4, 65507, so no response is cut. On a
        // timeout the buffer keeps this size, filled with zeros.
        out.assign(70000, 0);
        ssize_t n = ::recv(fd, out.data(), out.size(), 0);
        if (n < 0)
            return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }
    // A timeout is recorded as a failure but does not stop the caller, which then gets the 70000
    // zero bytes left by recv, so indexing into the result stays in bounds.
    Bytes exchange(const Bytes &pkt) const
    {
        send(pkt);
        Bytes rsp;
        EXPECT_TRUE(recv(rsp)) << "no response";
        return rsp;
    }
};

// Builds the 4-byte header the library parses, with the code's low byte first: 0x4203 goes out as
// 03 42.
Bytes request(uint8_t cmd, uint8_t subsys, uint16_t code, Bytes payload = {})
{
    Bytes pkt(4 + payload.size());
    pkt[0] = cmd;
    pkt[1] = subsys;
    pkt[2] = static_cast<uint8_t>(code & 0xFF);
    pkt[3] = static_cast<uint8_t>(code >> 8);
    std::copy(payload.begin(), payload.end(), pkt.begin() + 4);
    return pkt;
}

// The error response expected for req: the code, then the request unchanged. Code 19 and a request
// of the single byte 0x4B give {19, 0x4B}.
Bytes error_of(uint8_t code, const Bytes &req)
{
    Bytes rsp(req.size() + 1);
    rsp[0] = code;
    std::copy(req.begin(), req.end(), rsp.begin() + 1);
    return rsp;
}

// Handlers answer with the header the library fills, the table's mark, the
// request length and the payload, so a response shows who handled what.
void *answer(uint8_t mark, void *req, uint16_t len)
{
    const auto *in = static_cast<const uint8_t *>(req);
    const uint16_t code = static_cast<uint16_t>(in[2] | (in[3] << 8));
    // Cannot wrap: find_handler claims no request shorter than 4 bytes, so a handler sees len >=
    // 4.
    const uint32_t payload = len - 4u;
    // 7 is the 4-byte header plus the mark and two length bytes. A 6-byte request has 2 payload
    // bytes and gets a 9-byte response.
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(in[1], code, 7 + payload));
    if (rsp == nullptr)
        return nullptr;
    rsp[4] = mark;
    rsp[5] = static_cast<uint8_t>(len & 0xFF);
    rsp[6] = static_cast<uint8_t>(len >> 8);
    memcpy(rsp + 7, in + 4, payload);
    // Committing frees the buffer, so null is returned below; returning rsp would make the library
    // commit it a second time.
    diagpkt_commit(rsp);
    return nullptr;
}

void *handler_a(void *req, uint16_t len)
{
    return answer('A', req, len);
}
void *handler_b(void *req, uint16_t len)
{
    return answer('B', req, len);
}
void *handler_c(void *req, uint16_t len)
{
    return answer('C', req, len);
}
// Leaves the commit to the library by returning its response.
void *handler_returning_error(void *req, uint16_t len)
{
    // 21 differs from the library's own 19, so the response shows that the handler was reached.
    return diagpkt_err_rsp(21, req, len);
}

const diagpkt_user_table_entry kEntries90[] = {
    {0x0100, 0x0160, handler_a},
    {0x0200, 0x0200, handler_returning_error},
};
// Same subsystem as kEntries90 but in a table of its own, so the lookup has to go on to the next
// table when no range of the first one matches.
const diagpkt_user_table_entry kEntries90b[] = {{0x4200, 0x4203, handler_b}};
const diagpkt_user_table_entry kEntries7[] = {{0x0100, 0x0100, handler_c}};

// The library keeps pointers to these records, so they have static storage. The count field must
// equal the length of the entries array.
const diagpkt_user_table kTable90 = {0, 0xFF, 90, 2, 0, 0, kEntries90};
const diagpkt_user_table kTable90b = {0, 0xFF, 90, 1, 0, 0, kEntries90b};
const diagpkt_user_table kTable7 = {0, 0xFF, 7, 1, 0, 0, kEntries7};

class DiagTransport : public ::testing::Test {
protected:
    uint16_t port = 0;

    void SetUp() override
    {
        port = free_udp_port();
        // Must precede Diag_LSM_Init, which reads the variable to choose UDP and the port.
        setenv("DIAG_UDP_PORT", std::to_string(port).c_str(), 1);
        ASSERT_NE(Diag_LSM_Init(nullptr), 0);
        diagpkt_tbl_reg(&kTable90);
        diagpkt_tbl_reg(&kTable90b);
        diagpkt_tbl_reg(&kTable7);
    }
    void TearDown() override
    {
        // Also empties the table list, so the next test registers its three tables from the start.
        Diag_LSM_DeInit();
        unsetenv("DIAG_UDP_PORT");
    }
};

struct RouteCase {
    const char *name;
    uint8_t cmd, subsys;
    uint16_t code;
    char handled_by; // 0: unclaimed
};

TEST_F(DiagTransport, RequestReachesTheTableWhoseSubsystemAndCodeRangeMatch)
{
    // For the little-endian row, 0x0001 is sent as 01 00. Read high byte first it would be 0x0100
    // and reach handler_a, so error 19 proves the order.
    const RouteCase cases[] = {
        {"first code of range", 0x4B, 90, 0x0100, 'A'},
        {"last code of range", 0x80, 90, 0x0160, 'A'},
        {"byte 0 is not checked", 0x00, 90, 0x0131, 'A'},
        {"past the range", 0x4B, 90, 0x0161, 0},
        {"below the range", 0x4B, 90, 0x00FF, 0},
        {"code is little-endian", 0x4B, 90, 0x0001, 0},
        {"second table same subsystem", 0x4B, 90, 0x4200, 'B'},
        {"second table last code", 0x4B, 90, 0x4203, 'B'},
        {"second table past range", 0x4B, 90, 0x4204, 0},
        {"other subsystem", 0x4B, 7, 0x0100, 'C'},
        {"other subsystem outside its range", 0x4B, 7, 0x0101, 0},
        {"unknown subsystem", 0x4B, 91, 0x0100, 0},
    };
    Client client(port);
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes req = request(c.cmd, c.subsys, c.code, {0xDE, 0xAD});
        const Bytes rsp = client.exchange(req);
        if (c.handled_by == 0) {
            EXPECT_EQ(rsp, error_of(19, req));
        } else {
            // The 6 and 0 are the request length, 4 header bytes plus 2 of payload, low byte
            // first.
            const Bytes want = {c.cmd,
                                c.subsys,
                                static_cast<uint8_t>(c.code & 0xFF),
                                static_cast<uint8_t>(c.code >> 8),
                                static_cast<uint8_t>(c.handled_by),
                                6,
                                0,
                                0xDE,
                                0xAD};
            EXPECT_EQ(rsp, want);
        }
    }
}

TEST_F(DiagTransport, RequestTooShortToNameACommandGetsErrorNineteenWithItsBytes)
{
    Client client(port);
    // UDP carries empty datagrams too; that one is answered with the single byte 19.
    for (const Bytes &req : {Bytes{}, Bytes{0x4B}, Bytes{0x4B, 90}, Bytes{0x4B, 90, 0x00}}) {
        SCOPED_TRACE(req.size());
        EXPECT_EQ(client.exchange(req), error_of(19, req));
    }
}

TEST_F(DiagTransport, HandlerGetsTheWholeRequestExactly)
{
    Client client(port);
    // With the header the request is 1504 bytes, 0x05E0, so both length bytes are non-zero and a
    // lost high byte would show.
    Bytes payload(1500);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes rsp = client.exchange(request(0x4B, 90, 0x4201, payload));
    ASSERT_EQ(rsp.size(), 7 + payload.size());
    EXPECT_EQ(rsp[5] | (rsp[6] << 8), 1504);
    EXPECT_EQ(Bytes(rsp.begin() + 7, rsp.end()), payload);
}

TEST_F(DiagTransport, ResponseReturnedByTheHandlerIsCommittedOnce)
{
    Client client(port);
    const Bytes req = request(0x4B, 90, 0x0200, {1, 2, 3});
    EXPECT_EQ(client.exchange(req), error_of(21, req));
    // The next datagram must answer the next request, not repeat the last one.
    const Bytes next = request(0x4B, 90, 0x0100);
    const Bytes rsp = client.exchange(next);
    ASSERT_GE(rsp.size(), 5u);
    EXPECT_EQ(rsp[4], 'A');
}

TEST_F(DiagTransport, EachResponseGoesToItsOwnSender)
{
    Client first(port), second(port);
    // Both requests go out before either answer is read. Each response stores its sender's address
    // when allocated, which keeps the two apart.
    first.send(request(1, 90, 0x0100));
    second.send(request(2, 90, 0x4200));
    Bytes r1, r2;
    ASSERT_TRUE(first.recv(r1));
    ASSERT_TRUE(second.recv(r2));
    EXPECT_EQ(r1[0], 1);
    EXPECT_EQ(r1[4], 'A');
    EXPECT_EQ(r2[0], 2);
    EXPECT_EQ(r2[4], 'B');
    Bytes extra;
    // Silence is the expected result, so the wait is cut to 200 ms.
    EXPECT_FALSE(first.recv(extra, 200));
}

TEST_F(DiagTransport, InitAgainKeepsTheConnectionAndTables)
{
    EXPECT_NE(Diag_LSM_Init(nullptr), 0);
    Client client(port);
    EXPECT_EQ(client.exchange(request(0, 90, 0x4203))[4], 'B');
}

TEST_F(DiagTransport, DeInitForgetsTheTables)
{
    Diag_LSM_DeInit();
    // Binds the same port again, as the variable is still set, but no table is registered this
    // time.
    ASSERT_NE(Diag_LSM_Init(nullptr), 0);
    Client client(port);
    const Bytes req = request(0, 90, 0x0100);
    EXPECT_EQ(client.exchange(req), error_of(19, req));
}

TEST(DiagAlloc, ResponseHeaderAndLimitsOutsideARequest)
{
    // No request is being handled here: byte 0 is 0 and commit only frees.
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(90, 0x4203, 8));
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(Bytes(rsp, rsp + 8), (Bytes{0, 90, 0x03, 0x42, 0, 0, 0, 0}));
    diagpkt_commit(rsp);

    // Shorter than the 4-byte header, so only the first two header bytes are written.
    auto *tiny = static_cast<uint8_t *>(diagpkt_subsys_alloc(90, 0x0100, 2));
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(Bytes(tiny, tiny + 2), (Bytes{0, 90}));
    diagpkt_commit(tiny);

    // One byte over the 65507 limit.
    EXPECT_EQ(diagpkt_subsys_alloc(90, 0x0100, 65508), nullptr);
    EXPECT_EQ(diagpkt_err_rsp(19, nullptr, 3), nullptr);
    diagpkt_commit(nullptr);
}

TEST(DiagInit, FailsWhenThePortIsUnusable)
{
    // "0" is refused as a port, "65536" is one past the range, and a non-digit anywhere, even a
    // leading space, rejects the whole text.
    for (const char *bad : {"0", "65536", "abc", "12x", "-1", " 2500"}) {
        SCOPED_TRACE(bad);
        setenv("DIAG_UDP_PORT", bad, 1);
        EXPECT_EQ(Diag_LSM_Init(nullptr), 0);
    }
    // A port someone else holds.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    setenv("DIAG_UDP_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    // The text is a valid port here; it is the bind that fails, while holder is still open.
    EXPECT_EQ(Diag_LSM_Init(nullptr), 0);
    close(holder);
    unsetenv("DIAG_UDP_PORT");
}

} // namespace
