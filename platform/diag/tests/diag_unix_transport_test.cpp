// The diag library's default transport, the root-only Unix socket, through
// real datagrams. The test runs in a mount namespace of its own with a
// private /run, so the socket node never touches the host's.
#include "libdiag.h"

#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by the tests, which run one after another in this process, so SetUp sets it back to 0.
int handled = 0; // requests that reached the table's handler

// Puts the request length in answer byte 4, so a test can tell which request was answered: the
// five bytes of kRequest give 5, a six-byte request gives 6. The count goes up before the
// allocation, so it includes a request whose answer could not be allocated.
void *count_handler(void *req, uint16_t len)
{
    ++handled;
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(90, 0x0100, 5));
    if (rsp != nullptr)
        rsp[4] = static_cast<uint8_t>(len);
    (void)req;
    return rsp;
}

const diagpkt_user_table_entry kEntries[] = {{0x0100, 0x0100, count_handler}};
const diagpkt_user_table kTable = {0, 0xFF, 90, 1, 0, 0, kEntries};

// Code 0x0100 goes low byte first (0x00, 0x01), after the 90 that the handler also uses. The last
// byte is payload.
const Bytes kRequest = {0x4B, 90, 0x00, 0x01, 0xAA};

sockaddr_un server_addr()
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, DIAG_SOCKET_PATH);
    return a;
}

// A host tool on an autobound abstract address, so answers can reach it.
struct Client {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);

    Client()
    {
        // An address length that covers just the family is what asks Linux to autobind.
        sa_family_t family = AF_UNIX;
        bind(fd, reinterpret_cast<sockaddr *>(&family), sizeof(family));
    }
    ~Client() { close(fd); }

    // Sends with these credentials in the datagram (root may name any uid).
    ssize_t send(const Bytes &pkt, const ucred *cred = nullptr) const
    {
        sockaddr_un to = server_addr();
        iovec iov{const_cast<uint8_t *>(pkt.data()), pkt.size()};
        // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment.
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Without control data, the kernel reports the sender's real ids to a receiver that asks
        // for credentials.
        if (cred != nullptr) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof(ucred));
            memcpy(CMSG_DATA(c), cred, sizeof(*cred));
        }
        return sendmsg(fd, &msg, 0);
    }
    bool recv(Bytes &out, int timeout_ms = 2000) const
    {
        // 2000 ms becomes 2 s and 0 us. A timeout of 0 would make the receive wait without limit.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Whatever part of a datagram does not fit is lost, so the buffer starts large and is cut
        // to the received size.
        out.assign(70000, 0);
        ssize_t n = ::recv(fd, out.data(), out.size(), 0);
        if (n < 0)
            return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }
};

class DiagUnixTransport : public ::testing::Test {
protected:
    // The variable selects the transport inside Diag_LSM_Init, so it has to be cleared first.
    void SetUp() override
    {
        unsetenv("DIAG_UDP_PORT");
        handled = 0;
        ASSERT_NE(Diag_LSM_Init(nullptr), 0);
        diagpkt_tbl_reg(&kTable);
    }
    void TearDown() override { Diag_LSM_DeInit(); }
};

TEST_F(DiagUnixTransport, RootRequestIsAnsweredOnARootOnlySocket)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path would fail the socket check.
    ASSERT_EQ(lstat(DIAG_SOCKET_PATH, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    Client client;
    ASSERT_EQ(client.send(kRequest), static_cast<ssize_t>(kRequest.size()));
    Bytes rsp;
    ASSERT_TRUE(client.recv(rsp));
    EXPECT_EQ(rsp, (Bytes{0x4B, 90, 0x00, 0x01, 5}));
    EXPECT_EQ(handled, 1);
}

TEST_F(DiagUnixTransport, DatagramClaimingAnotherUserIsDropped)
{
    Client client;
    // The pid must be the process's own. The kernel lets root claim these ids, so the send
    // succeeds and the drop has to happen in the service.
    const ucred nobody{getpid(), 65534, 65534};
    ASSERT_EQ(client.send(kRequest, &nobody), static_cast<ssize_t>(kRequest.size()));
    // Delivery is in order: the answer to the next request shows the first
    // one has been dealt with.
    const ucred root{getpid(), 0, 0};
    // Six bytes long, so its answer carries 6; an answer to the first request would carry 5.
    const Bytes second = {0x4B, 90, 0x00, 0x01, 1, 2};
    ASSERT_EQ(client.send(second, &root), static_cast<ssize_t>(second.size()));
    Bytes rsp;
    ASSERT_TRUE(client.recv(rsp));
    EXPECT_EQ(rsp[4], 6);
    EXPECT_EQ(handled, 1);
    // Nothing else was answered before it.
    EXPECT_LT(::recv(client.fd, rsp.data(), rsp.size(), MSG_DONTWAIT), 0);
}

TEST_F(DiagUnixTransport, UnprivilegedUserCannotReachTheSocket)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The ids are given up for good, so a child does it. It reports through its exit code: 0
    // refused as expected, 1 any other result, 2 ids not dropped. _exit skips the exit handlers
    // inherited from the parent.
    if (child == 0) {
        // Groups go first, because the right to change them is lost with the root uid.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        Client client;
        // errno is read only after a failed send. /run has mode 0755 and can be searched by this
        // user, so EACCES comes from the socket node.
        _exit(client.send(kRequest) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The service still answers root, and nothing got through before.
    Client client;
    ASSERT_GT(client.send(kRequest), 0);
    Bytes rsp;
    ASSERT_TRUE(client.recv(rsp));
    EXPECT_EQ(handled, 1);
}

TEST_F(DiagUnixTransport, RequesterThatNeverReadsDoesNotStallDelivery)
{
    // Its answers pile up unread. A service that blocked while sending them would never get to the
    // other client's request.
    Client stalled;
    for (int i = 0; i < 200; ++i)
        ASSERT_GT(stalled.send(kRequest), 0);
    Client other;
    ASSERT_GT(other.send(kRequest), 0);
    Bytes rsp;
    ASSERT_TRUE(other.recv(rsp));
    // 200 + 1: requests whose answers were never read were handled too.
    EXPECT_EQ(handled, 201);
}

TEST_F(DiagUnixTransport, UnboundSenderIsServedWithoutAnAnswer)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un to = server_addr();
    // The sender has no address, so there is nowhere to send an answer. Closing it at once does
    // not take back the queued datagram.
    ASSERT_GT(sendto(fd, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              0);
    close(fd);
    Client client;
    ASSERT_GT(client.send(kRequest), 0);
    Bytes rsp;
    ASSERT_TRUE(client.recv(rsp));
    // Both requests reached the handler, so the missing return address did not stop the service.
    EXPECT_EQ(handled, 2);
}

TEST(DiagUnixInit, StaleSocketIsReplacedALiveOneOrAnythingElseIsKept)
{
    unsetenv("DIAG_UDP_PORT");
    // A socket left by a run that was killed.
    {
        int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = server_addr();
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        // Closing a bound Unix socket leaves its node in the file system.
        close(stale);
    }
    ASSERT_NE(Diag_LSM_Init(nullptr), 0);
    Diag_LSM_DeInit();
    struct stat st {};
    EXPECT_NE(lstat(DIAG_SOCKET_PATH, &st), 0) << "node left after DeInit";

    // One that a running service still holds.
    {
        int live = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = server_addr();
        ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(Diag_LSM_Init(nullptr), 0);
        Client client;
        ASSERT_GT(client.send(kRequest), 0);
        Bytes got(16);
        // The request arrives at the live socket, which proves that the refused Init did not
        // replace the node.
        EXPECT_EQ(recv(live, got.data(), got.size(), MSG_DONTWAIT), static_cast<ssize_t>(kRequest.size()));
        close(live);
        // The node outlives the close and would make the fopen below fail.
        unlink(DIAG_SOCKET_PATH);
    }

    FILE *f = fopen(DIAG_SOCKET_PATH, "w");
    ASSERT_NE(f, nullptr);
    fputs("not a socket", f);
    fclose(f);
    EXPECT_EQ(Diag_LSM_Init(nullptr), 0);
    ASSERT_EQ(lstat(DIAG_SOCKET_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(DIAG_SOCKET_PATH);
}

TEST(DiagUnixInit, UdpPortSelectsTheDevelopmentTransportInstead)
{
    // Port 0 makes Init fail instead of falling back to the Unix socket.
    setenv("DIAG_UDP_PORT", "0", 1);
    EXPECT_EQ(Diag_LSM_Init(nullptr), 0);
    setenv("DIAG_UDP_PORT", "", 1);
    ASSERT_NE(Diag_LSM_Init(nullptr), 0);
    struct stat st {};
    EXPECT_EQ(lstat(DIAG_SOCKET_PATH, &st), 0);
    Diag_LSM_DeInit();
    unsetenv("DIAG_UDP_PORT");
}

} // namespace

// A private /run for the socket node; never the host's.
int main(int argc, char **argv)
{
    // Order matters: the mount tree is made private before the tmpfs goes on /run, otherwise the
    // mount could spread to the host's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        perror("private /run (needs root)");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
