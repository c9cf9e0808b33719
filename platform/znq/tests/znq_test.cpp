// The stand-in libraries against a fake driver on the far end of the
// vendor channel: replies are never copied past the caller's room, chunks
// reach the callback one by one, and every descriptor is closed once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "znq_tools.h"
#include "znq_wire.h"

namespace {

// Checks only that the number is in use, which is enough where no other thread can take it over;
// the release test with a FakeDriver compares identities instead.
bool fd_open(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// The file a descriptor names. A released number may be taken again at once
// by another thread (the fake driver accepts connections), so "closed" is
// checked as "no longer names the same file".
struct FdIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool open = false;
};

FdIdentity fd_identity(int fd)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, true};
}

// Both sides must be open, so two failed lookups, whose zero device and inode numbers are equal,
// do not count as the same file.
bool fd_names(int fd, const FdIdentity &id)
{
    FdIdentity now = fd_identity(fd);
    return now.open && id.open && now.dev == id.dev && now.ino == id.ino;
}

struct Reply {
    int32_t result;
    int32_t status;
    uint32_t flags;
    std::vector<uint8_t> data;
    uint32_t seq_back = 0; // answers a command this many before the current one
};

// Serves one connection: for each request, the replies the script returns.
class FakeDriver {
public:
    using Script = std::function<std::vector<Reply>(const znq_wire_req &, const std::vector<uint8_t> &)>;

    // Everything a client needs is in place when the constructor returns: the socket already
    // listens, so a connect succeeds before the thread reaches accept, and the environment
    // variable leads the library to it. Build the driver before opening a channel.
    explicit FakeDriver(Script script) : script_(std::move(script))
    {
        path_ = "/tmp/znq-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
        unlink(path_.c_str());
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path_.c_str());
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        listen(listen_, 1);
        setenv("ZNQ_DRIVER_SOCKET", path_.c_str(), 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDriver()
    {
        // Wake the server wherever it waits: in accept or on the connection.
        shutdown(listen_, SHUT_RDWR);
        if (conn_ >= 0)
            shutdown(conn_, SHUT_RDWR);
        // Closing alone would not reliably end an accept or recv blocked in the other thread, and
        // join would then hang, hence the shutdowns first.
        close(listen_);
        thread_.join();
        unlink(path_.c_str());
        unsetenv("ZNQ_DRIVER_SOCKET");
    }
    // Filled by the server thread before it sends the replies, so a test may read them once its
    // command has returned with an answer.
    std::vector<znq_wire_req> requests;
    std::vector<std::vector<uint8_t>> payloads; // the caller's bytes of each request

private:
    void serve()
    {
        int c = accept(listen_, nullptr, nullptr);
        if (c < 0)
            return;
        conn_ = c;
        std::vector<uint8_t> buf(1 << 17);
        for (;;) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            // Ends on a closed or shut-down connection (0), an error (-1) or a message shorter
            // than the 40-byte header. The cast keeps the comparison signed; as an unsigned value
            // -1 would pass as a huge length.
            if (n < static_cast<ssize_t>(sizeof(znq_wire_req)))
                break;
            znq_wire_req req;
            memcpy(&req, buf.data(), sizeof req);
            requests.push_back(req);
            std::vector<uint8_t> data(buf.begin() + sizeof req, buf.begin() + n);
            payloads.push_back(data);
            for (const Reply &r : script_(req, data)) {
                // seq_back 0 echoes the request's number; 1 produces an answer that belongs to the
                // command before.
                znq_wire_rep rep{req.seq - r.seq_back, r.result, r.status, r.flags,
                                 static_cast<uint32_t>(r.data.size())};
                std::vector<uint8_t> msg(sizeof rep + r.data.size());
                memcpy(msg.data(), &rep, sizeof rep);
                if (!r.data.empty())
                    memcpy(msg.data() + sizeof rep, r.data.data(), r.data.size());
                // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of a
                // SIGPIPE that would end the test process.
                send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
            }
        }
        close(c);
    }
    static inline int counter_ = 0;
    Script script_;
    std::string path_;
    int listen_ = -1;
    std::atomic<int> conn_{-1};
    std::thread thread_;
};

struct Context : ::testing::Test {
    socket_context ctx{};
    void TearDown() override { unsetenv("ZNQ_CONFIG_MODE"); }
};

TEST_F(Context, ModeZeroOpensAndClosesTheDriverSocketItself)
{
    unsetenv("ZNQ_DRIVER_SOCKET");
    ctx.mode = static_cast<uint8_t>(get_config_mode_type());
    ASSERT_EQ(ctx.mode, 0);
    // Init must succeed although the vendor channel cannot be opened; a missing driver is no
    // reason for it to fail.
    ASSERT_EQ(init_socket_context(&ctx, 777, 778), 0);
    int fd = ctx.sock_fd;
    EXPECT_TRUE(fd_open(fd));
    EXPECT_EQ(ctx.vendor.fd, -1); // no driver to reach
    destroy_socket_context(&ctx);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(ctx.sock_fd, -1);
}

TEST_F(Context, NonZeroModeLeavesTheDriverSocketToTheCaller)
{
    setenv("ZNQ_CONFIG_MODE", "1", 1);
    ctx.mode = static_cast<uint8_t>(get_config_mode_type());
    ASSERT_EQ(ctx.mode, 1);
    ASSERT_EQ(init_socket_context(&ctx, 777, 778), 0);
    EXPECT_EQ(ctx.sock_fd, -1);
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    ctx.sock_fd = own;
    destroy_socket_context(&ctx);
    EXPECT_TRUE(fd_open(own)); // still the caller's
    close(own);
}

TEST_F(Context, VendorChannelIsClosedOnRelease)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) { return std::vector<Reply>{}; });
    ASSERT_EQ(init_socket_context(&ctx, 777, 778), 0);
    int vfd = ctx.vendor.fd;
    // Taken before the release, because afterwards the number may already name the driver's
    // accepted connection.
    FdIdentity channel = fd_identity(vfd);
    EXPECT_TRUE(channel.open);
    destroy_socket_context(&ctx);
    EXPECT_FALSE(fd_names(vfd, channel));
    EXPECT_EQ(ctx.vendor.fd, -1);
}

TEST(VendorCommands, FailWithoutADriver)
{
    unsetenv("ZNQ_DRIVER_SOCKET");
    znq_vendor_ctx vctx{};
    EXPECT_NE(znq_vendor_open(&vctx), 0);
    uint8_t buf[8] = {};
    znq_vendor_data rec{};
    rec.buf = buf;
    rec.len = sizeof buf;
    EXPECT_LT(wifi_cfg80211_send_generic_command(&vctx, 74, 223, "ath0", &rec, sizeof buf), 0);
    EXPECT_LT(wifi_cfg80211_send_getparam_command(&vctx, 200, 616, "ath0", &rec, 4), 0);
}

struct Vendor : ::testing::Test {
    znq_vendor_ctx vctx{};
    // Not done in SetUp because the test body must first build the FakeDriver that sets the socket
    // path. The driver is local to that body, so it is destroyed before TearDown closes this
    // channel.
    void open_channel() { ASSERT_EQ(znq_vendor_open(&vctx), 0); }
    void TearDown() override { znq_vendor_close(&vctx); }
};

TEST_F(Vendor, SingleReplyIsCutToTheBufferAndCarriesTheStatus)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) {
        // 100 bytes are offered for 16 of room: buf[15] must be filled and the guard buf[16] stay
        // 0.
        return std::vector<Reply>{{0, 42, ZNQ_WIRE_LAST, std::vector<uint8_t>(100, 0xAB)}};
    });
    open_channel();
    std::vector<uint8_t> buf(17, 0); // room for 16, one guard byte
    znq_vendor_data rec{};
    rec.buf = buf.data();
    rec.len = 16;
    EXPECT_EQ(wifi_cfg80211_send_generic_command(&vctx, 74, 223, "ath0", &rec, 16), 0);
    EXPECT_EQ(rec.status, 42);
    EXPECT_EQ(buf[15], 0xAB);
    EXPECT_EQ(buf[16], 0);
    ASSERT_EQ(drv.requests.size(), 1u);
    EXPECT_EQ(drv.requests[0].selector, 74);
    EXPECT_EQ(drv.requests[0].cmd, 223);
    EXPECT_STREQ(drv.requests[0].ifname, "ath0");
    EXPECT_EQ(drv.requests[0].len, 16u);
}

TEST_F(Vendor, NegativeResultFromTheDriverIsReturned)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) {
        return std::vector<Reply>{{-95, 0, ZNQ_WIRE_LAST, {}}};
    });
    open_channel();
    int32_t v = 0;
    znq_vendor_data rec{};
    rec.buf = &v;
    rec.len = 4;
    EXPECT_EQ(wifi_cfg80211_send_getparam_command(&vctx, 200, 4185, "wifi0", &rec, 4), -95);
}

// The callback is a plain function pointer that gets only the record, so what it sees is kept at
// file scope and cleared by the test before use.
std::vector<uint32_t> seen_lengths;
std::vector<uint8_t> seen_first;
void record_chunk(znq_vendor_data *rec)
{
    seen_lengths.push_back(rec->len);
    seen_first.push_back(static_cast<uint8_t *>(rec->buf)[0]);
    // The library has put the chunk's size here; after the first chunk that is 2496. Writing 3072
    // back makes the record state the full room again.
    rec->len = 3072;
}

TEST_F(Vendor, ChunksReachTheCallbackOneByOneNeverPastTheRoom)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) {
        // Five messages lead to three calls: 2496 bytes, then 5000 cut to 3072 with the other 1928
        // dropped, then 100. Neither empty message reaches the callback.
        return std::vector<Reply>{{0, 0, 0, std::vector<uint8_t>(2496, 1)},
                                  {0, 0, 0, std::vector<uint8_t>(5000, 2)}, // more than the room
                                  {0, 0, 0, {}},                            // empty: no call
                                  {0, 0, 0, std::vector<uint8_t>(100, 3)},
                                  {0, 0, ZNQ_WIRE_LAST, {}}};
    });
    open_channel();
    seen_lengths.clear();
    seen_first.clear();
    std::vector<uint8_t> buf(3072 + 1, 0);
    znq_vendor_data rec{};
    rec.buf = buf.data();
    rec.len = 3072;
    rec.cb = record_chunk;
    EXPECT_EQ(wifi_cfg80211_send_generic_command(&vctx, 74, 214, "ath0", &rec, 3072), 0);
    EXPECT_EQ(seen_lengths, (std::vector<uint32_t>{2496, 3072, 100}));
    EXPECT_EQ(seen_first, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(buf[3072], 0);
    EXPECT_TRUE(drv.requests[0].chunked);
}

TEST_F(Vendor, IndirectReplyFillsTheNamedBufferUpToItsLength)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) {
        // The 64 bytes go to target, not into req: the length 32 and the address come from the
        // caller's record, so target[31] is written and the guard target[32] is not.
        return std::vector<Reply>{{3, 3, ZNQ_WIRE_INDIRECT, std::vector<uint8_t>(64, 0xCD)},
                                  {3, 3, ZNQ_WIRE_LAST, {}}};
    });
    open_channel();
    std::vector<uint8_t> target(33, 0);
    struct {
        uint32_t len;
        void *addr;
        int32_t kind;
        uint32_t zero;
    } req{32, target.data(), -1, 0};
    znq_vendor_data rec{};
    rec.buf = &req;
    rec.len = sizeof req;
    EXPECT_EQ(wifi_cfg80211_send_generic_command(&vctx, 74, 220, "wifi0", &rec, sizeof req), 3);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(target[31], 0xCD);
    EXPECT_EQ(target[32], 0);
}

TEST_F(Vendor, RequestCarriesTheCallersBytesAndALateAnswerIsSkipped)
{
    FakeDriver drv([](const znq_wire_req &, const std::vector<uint8_t> &) {
        // The first reply is numbered one before the request, so its result -1, its LAST flag and
        // its 0xEE bytes must all be ignored; the second supplies status 7 and the 0x11 bytes.
        return std::vector<Reply>{{-1, 0, ZNQ_WIRE_LAST, std::vector<uint8_t>(8, 0xEE), 1},
                                  {0, 7, ZNQ_WIRE_LAST, std::vector<uint8_t>(8, 0x11)}};
    });
    open_channel();
    // Eight bytes are sent and the ninth is a guard, which must neither appear in the payload nor
    // be overwritten.
    uint8_t buf[9] = {0x00, 0x10, 0x18, 0x00, 0x00, 0x01, 0, 0, 0};
    znq_vendor_data rec{};
    rec.buf = buf;
    rec.len = 8;
    EXPECT_EQ(wifi_cfg80211_send_generic_command(&vctx, 74, 224, "ath0", &rec, 8), 0);
    ASSERT_EQ(drv.payloads.size(), 1u);
    EXPECT_EQ(drv.payloads[0], (std::vector<uint8_t>{0x00, 0x10, 0x18, 0x00, 0x00, 0x01, 0, 0}));
    EXPECT_EQ(rec.status, 7);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[7], 0x11);
    EXPECT_EQ(buf[8], 0);
}

} // namespace
