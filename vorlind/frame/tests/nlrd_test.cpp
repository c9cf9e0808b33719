// The netlink reader on real netlink sockets: datagrams come from a second
// user-space socket of this process, so sizes and timing are the test's.
#include "nlrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Passed to the callback as its cookie: it tells the callback how much to consume and collects
// what the callback saw.
struct Client {
    std::vector<int32_t> seenLen; // BufLen at each callback
    int consumeEach = 0;          // bytes to consume per callback, -1 = all
};

void recordingCallback(void *cookie);

struct Fixture {
    nlrdReader reader;
    Client client;
};
// The cookie leads to the Client alone, so the callback reaches the reader through this pointer.
// SetUp sets it before nlrdCreate.
Fixture *current;

// Logs the fill level before consuming. The amount is capped at what is buffered, and with 0
// nlrdConsume is not called at all.
void recordingCallback(void *cookie)
{
    auto *c = static_cast<Client *>(cookie);
    c->seenLen.push_back(current->reader.BufLen);
    int n = c->consumeEach < 0 ? current->reader.BufLen : std::min(c->consumeEach, current->reader.BufLen);
    if (n > 0)
        nlrdConsume(&current->reader, n);
}

class NlrdSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests search the log for detail messages such as the ENTER line of nlrdConsume,
        // which need this level.
        dbgModuleFind("nlrd")->Level = DBG_LVL_DETAIL;
        current = &fx;
        nlrdCreate(&fx.reader, "test-rd", NETLINK_ROUTE, 0, recordingCallback, &fx.client);
        ASSERT_FALSE(fx.reader.Error);
        sender = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        ASSERT_GE(sender, 0);
        // With nl_pid left at 0 the kernel chooses the port id. The reader takes the process id as
        // its own, so it has to be created first or this socket could get that id.
        sockaddr_nl any{};
        any.nl_family = AF_NETLINK;
        ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    }
    void TearDown() override
    {
        close(sender);
        nlrdDestroy(&fx.reader);
    }

    // One datagram of len bytes, a netlink message of that length.
    void send(size_t len)
    {
        std::vector<char> msg(len, 'x');
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(len);
        h.nlmsg_type = 0x42;
        // Copies at most len bytes, so a datagram shorter than the 16-byte header does not overrun
        // the buffer.
        std::memcpy(msg.data(), &h, std::min(len, sizeof h));
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = fx.reader.Local.nl_pid;
        ASSERT_EQ(sendto(sender, msg.data(), len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(len));
    }
    // A poll without waiting: it tells whether a datagram is queued and leaves it there.
    bool readable()
    {
        pollfd p{fx.reader.Ready.Fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    Fixture fx{};
    int sender = -1;
};

// Peer id 0 addresses the kernel. With pages of 4096 bytes the buffer starts at 16384.
TEST_F(NlrdSocket, BindsToTheProcessIdWithFourPages)
{
    EXPECT_EQ(fx.reader.Local.nl_family, AF_NETLINK);
    EXPECT_EQ(fx.reader.Local.nl_pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(fx.reader.Peer.nl_pid, 0u);
    EXPECT_EQ(fx.reader.BufSize, 4 * sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(fx.reader.Ready.Registered);
}

// With a first buffer of 16384 the two large datagrams have 16484 bytes each. The first is lost
// and the buffer grows to 32768, which takes the second.
TEST_F(NlrdSocket, TruncatedDatagramIsLostAndTheBufferDoubles)
{
    const int32_t initial = fx.reader.BufSize;
    fx.client.consumeEach = -1;
    send(initial + 100);
    send(initial + 100);
    send(64);

    nlrdReady(&fx.reader);
    // The first datagram did not fit: lost, the buffer doubled, and the second
    // one of the same size was taken whole in the same call.
    EXPECT_EQ(fx.reader.BufSize, 2 * initial);
    // The callback runs again after it has consumed something, even with nothing left, hence the
    // second entry of 0.
    ASSERT_EQ(fx.client.seenLen.size(), 2u) << "called with data, then once more after consuming";
    EXPECT_EQ(fx.client.seenLen[0], initial + 100);
    EXPECT_EQ(fx.client.seenLen[1], 0);

    nlrdReady(&fx.reader);
    EXPECT_EQ(fx.client.seenLen[2], 64) << "one datagram per call";
    EXPECT_FALSE(readable());
}

// Unconsumed bytes stay and new ones are added behind them, so the second call reports 100 + 50 =
// 150. A callback that consumes nothing is not repeated, or it would loop forever.
TEST_F(NlrdSocket, ClientThatConsumesNothingIsCalledOncePerArrival)
{
    fx.client.consumeEach = 0;
    send(100);
    nlrdReady(&fx.reader);
    EXPECT_EQ(fx.client.seenLen, (std::vector<int32_t>{100}));
    send(50);
    nlrdReady(&fx.reader);
    EXPECT_EQ(fx.client.seenLen, (std::vector<int32_t>{100, 150}));
    EXPECT_EQ(fx.reader.BufLen, 150);
}

// Two halves fill the buffer exactly. The reader then leaves the event loop instead of growing,
// and the third datagram waits in the socket.
TEST_F(NlrdSocket, FullBufferPausesUntilTheClientConsumes)
{
    fx.client.consumeEach = 0;
    const int32_t size = fx.reader.BufSize;
    send(size / 2);
    send(size / 2);
    send(32);
    // Two calls, because each one takes a single datagram.
    nlrdReady(&fx.reader);
    nlrdReady(&fx.reader);
    EXPECT_EQ(fx.reader.BufLen, size);
    EXPECT_FALSE(fx.reader.Ready.Registered) << "full buffer must stop reading";
    EXPECT_TRUE(readable()) << "the third datagram waits in the socket";

    // Making room is what registers the reader again. With a 16384-byte buffer 8192 bytes remain,
    // and the waiting datagram brings them to 8224.
    nlrdConsume(&fx.reader, size / 2);
    EXPECT_TRUE(fx.reader.Ready.Registered);
    EXPECT_EQ(fx.reader.BufLen, size / 2);
    nlrdReady(&fx.reader);
    EXPECT_EQ(fx.reader.BufLen, size / 2 + 32) << "reading resumed after the consume";
    EXPECT_EQ(fx.reader.BufSize, size);
}

// Asking for 41 of 40 bytes changes nothing and logs a message. Consuming 16 leaves 24, which must
// then start at the front of the buffer.
TEST_F(NlrdSocket, ConsumeMovesTheRestDownAndRefusesTooMuch)
{
    fx.client.consumeEach = 0;
    send(40);
    nlrdReady(&fx.reader);
    // These bytes lie behind the 16-byte header and are all filler, so if the rest were not moved,
    // the header would still be found at the front.
    std::string before(fx.reader.Buf + 16, 24);

    testing::internal::CaptureStderr();
    nlrdConsume(&fx.reader, 41);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ENTER nlrdConsume `test-rd' 41 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("Redundant nlrdConsume call!"), std::string::npos) << err;
    EXPECT_EQ(fx.reader.BufLen, 40);

    nlrdConsume(&fx.reader, 16);
    EXPECT_EQ(fx.reader.BufLen, 24);
    EXPECT_EQ(std::string(fx.reader.Buf, 24), before);
}

// The test's own socket has a port id other than 0, so its datagram must not be logged as coming
// from the kernel.
TEST_F(NlrdSocket, OnlyKernelMessagesAreLoggedAsSuch)
{
    fx.client.consumeEach = -1;
    testing::internal::CaptureStderr();
    send(20);
    nlrdReady(&fx.reader);
    std::string user = testing::internal::GetCapturedStderr();
    EXPECT_EQ(user.find("rcvm message from the kernel"), std::string::npos) << user;

    // A link dump is answered by the kernel.
    testing::internal::CaptureStderr();
    nlrdDumpLinks(&fx.reader);
    // Waits up to two seconds for the answer, so that nlrdReady finds a datagram to read.
    pollfd p{fx.reader.Ready.Fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    nlrdReady(&fx.reader);
    std::string kernel = testing::internal::GetCapturedStderr();
    EXPECT_NE(kernel.find("Send the message to kernel!"), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("nlrdReady:rcvm message from the kernel:0"), std::string::npos) << kernel;
}

// The request is the 16-byte netlink header followed by a single byte for the address family.
TEST_F(NlrdSocket, LinkDumpRequestIsSeventeenBytes)
{
    // Point the reader's peer at the test socket to see the request itself.
    sockaddr_nl self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr *>(&self), &len), 0);
    fx.reader.Peer.nl_pid = self.nl_pid;
    nlrdDumpLinks(&fx.reader);

    unsigned char buf[64];
    ssize_t n = recv(sender, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_EQ(n, 17);
    nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    EXPECT_EQ(h.nlmsg_len, 17u);
    EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
    // NLM_F_REQUEST is 0x1 and NLM_F_DUMP is 0x300, together 0x301.
    EXPECT_EQ(h.nlmsg_flags, 0x301);
    EXPECT_EQ(h.nlmsg_seq, 0u);
    EXPECT_EQ(h.nlmsg_pid, fx.reader.Local.nl_pid);
    EXPECT_EQ(buf[16], AF_INET);
}

// The kernel has no such netlink protocol, so socket() fails. The reader must then be marked as
// failed, stay out of the event loop and still accept nlrdDestroy.
TEST(NlrdCreate, UnsupportedProtocolLeavesTheReaderFailed)
{
    dbgModuleFind("nlrd")->Level = DBG_LVL_ERR;
    nlrdReader r;
    testing::internal::CaptureStderr();
    nlrdCreate(&r, "bad", 9999, 0, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.Error);
    EXPECT_FALSE(r.Ready.Registered);
    EXPECT_NE(err.find("Create netlink socket failed for rotocol:9999"), std::string::npos) << err;
    nlrdDestroy(&r);
}

// Both readers ask for the process id as port id on the same protocol, and the kernel gives it out
// once, so the second bind fails.
TEST(NlrdCreate, PortIdInUseFailsTheBind)
{
    dbgModuleFind("nlrd")->Level = DBG_LVL_ERR;
    nlrdReader first, second;
    nlrdCreate(&first, "first", NETLINK_ROUTE, 0, nullptr, nullptr);
    ASSERT_FALSE(first.Error);
    testing::internal::CaptureStderr();
    nlrdCreate(&second, "second", NETLINK_ROUTE, 0, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second.Error);
    EXPECT_NE(err.find("nlrdCreate Bind netlink socket failed"), std::string::npos) << err;
    nlrdDestroy(&second);
    nlrdDestroy(&first);
}

} // namespace
