// Netlink reader.
#include "nlrd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nlwalk.h"

namespace {

// Opens a netlink socket, collects its datagrams in one contiguous buffer and hands them to a
// client callback from the event loop. nlrdCreate must run first, as it sets up the socket, buffer
// and handler. nlrdReady then appends at the tail of the buffer and calls the client, which
// removes parsed bytes from the front with nlrdConsume. BufLen is the shared state between them,
// and it decides whether reading continues or pauses. Failures are latched in Error rather than
// returned.
constexpr const char kLogModule[] = "nlrd";
constexpr const char kMsgSocketFailed[] = "Create netlink socket failed for rotocol:%d";
constexpr const char kMsgBind[] = "%s Bind netlink socket failed";
constexpr const char kMsgMalloc[] = "Malloc failure!";
constexpr const char kMsgFromKernel[] = "%s:rcvm message from the kernel:%d\n";
constexpr const char kMsgConsume[] = "ENTER %s `%s' %d bytes";
constexpr const char kMsgRedundant[] = "Redundant %s call!";
constexpr const char kMsgDumpSent[] = "Send the message to kernel!";

constexpr int kSocketBufferSize = 32768;
constexpr int kInitialPages = 4;

// Link dump request: header and one family byte, sent unpadded.
struct __attribute__((packed)) LinkDumpRequest {
    nlmsghdr Header;
    uint8_t Family;
};
// The request must be 16 header bytes plus 1. Without packing, the header's 4-byte alignment would
// round the size up to 20.
static_assert(sizeof(LinkDumpRequest) == 17);
static_assert(offsetof(LinkDumpRequest, Family) == NLMSG_HDRLEN);

// Reached only before the buffer is allocated and the handler registered, so the descriptor is all
// there is to release. Callers log first, because close may overwrite errno. Setting -1 keeps
// nlrdConsume and nlrdDestroy off a number the system may have reused.
void fail(nlrdReader *reader, int fd)
{
    close(fd);
    reader->Ready.Fd = -1;
    reader->Error = 1;
}

} // namespace

extern "C" {

nlrdModule nlrdS;

void nlrdInit(void)
{
    if (nlrdS.Initialised)
        return;
    nlrdS.Initialised = 1;
    nlrdS.DbgModule = dbgModuleFind(kLogModule);
    Dbgf(nlrdS.DbgModule, DBG_LVL_INFO, "%s Done.", __func__);
}

void nlrdCreate(nlrdReader *Reader, const char *Name, int Protocol, uint32_t Groups, nlrdCallback Callback,
                void *Cookie)
{
    nlrdInit();
    dbgModule *log = nlrdS.DbgModule;
    Dbgf(log, DBG_LVL_INFO, "ENTER %s `%s'", __func__, Name);
    // Earlier contents are discarded without being released, so a live reader must go through
    // nlrdDestroy before it is created again.
    std::memset(Reader, 0, sizeof *Reader);
    // Zero is a valid descriptor, so the cleared record needs -1 to mean "no socket".
    Reader->Ready.Fd = -1;

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, Protocol);
    if (fd < 0) {
        Dbgf(log, DBG_LVL_ERR, kMsgSocketFailed, Protocol);
        Reader->Error = 1;
        return;
    }

    // Non-blocking mode matters because nlrdReady calls recvmsg again after a truncated datagram,
    // when the queue may already be empty; a blocking socket would stall the event loop there. The
    // other status flags are kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(log, DBG_LVL_ERR, "%s fcntl set non block failed", __func__);
        return fail(Reader, fd);
    }

    Reader->Local.nl_family = AF_NETLINK;
    Reader->Local.nl_groups = Groups;
    Reader->Local.nl_pid = static_cast<uint32_t>(getpid());
    // The port id and groups stay zero from the memset, which addresses the kernel itself.
    Reader->Peer.nl_family = AF_NETLINK;

    int size = kSocketBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) {
        Dbgf(log, DBG_LVL_ERR, "%s Set Tx Size option failed:%s", __func__, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        Dbgf(log, DBG_LVL_ERR, "%s Set receive buffer size failed:%s", __func__, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&Reader->Local), sizeof Reader->Local) < 0) {
        Dbgf(log, DBG_LVL_ERR, kMsgBind, __func__);
        return fail(Reader, fd);
    }
    // Reads back the address actually bound, since nlrdDumpLinks puts Local.nl_pid into its
    // requests.
    socklen_t len = sizeof Reader->Local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&Reader->Local), &len) < 0) {
        Dbgf(log, DBG_LVL_ERR, "%s:%s", __func__, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (len != sizeof Reader->Local) {
        Dbgf(log, DBG_LVL_ERR, "%s:Address Length is not Match", __func__);
        return fail(Reader, fd);
    }
    if (Reader->Local.nl_family != AF_NETLINK) {
        Dbgf(log, DBG_LVL_ERR, "%s:Netlink is not supported", __func__);
        return fail(Reader, fd);
    }

    Reader->Callback = Callback;
    Reader->Cookie = Cookie;
    // With 4096-byte pages this is 4 * 4096 = 16384 bytes.
    Reader->BufSize = kInitialPages * static_cast<int32_t>(sysconf(_SC_PAGESIZE));
    Reader->Buf = static_cast<char *>(std::malloc(Reader->BufSize));
    if (!Reader->Buf) {
        Dbgf(log, DBG_LVL_ERR, kMsgMalloc);
        Reader->BufSize = 0;
        Reader->Error = 1;
    }
    evloopReadReadyCreate(&Reader->Ready, Name, fd, nlrdReady, Reader);
    evloopReadyRegister(&Reader->Ready);
}

void nlrdReady(void *Cookie)
{
    auto *reader = static_cast<nlrdReader *>(Cookie);
    dbgModule *log = nlrdS.DbgModule;

    // At most one datagram is accepted per call; the loop repeats only after an interrupted call
    // or a truncated datagram.
    int32_t space = reader->BufSize - reader->BufLen;
    while (space > 0 && reader->Buf && !reader->Error) {
        sockaddr_nl from{};
        iovec iov{reader->Buf + reader->BufLen, static_cast<size_t>(space)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;

        // MSG_TRUNC makes the result the datagram's real length.
        ssize_t n = recvmsg(reader->Ready.Fd, &msg, MSG_TRUNC);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR) {
                Dbgf(log, DBG_LVL_INFO, "recvmsg() returned EINTR, retrying");
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Dbgf(log, DBG_LVL_INFO, "recvmsg() returned EAGAIN, aborting\n");
                break;
            }
            reader->Error = 1;
            break;
        }
        // BufLen is not advanced here, so the partial bytes are overwritten by the next read. For
        // example, 20000 bytes arriving in an empty 16384-byte buffer are lost, and the capacity
        // becomes 32768.
        if (n > space || (msg.msg_flags & MSG_TRUNC)) {
            // The datagram is gone; make room so the next one of its size fits.
            auto *bigger =
                static_cast<char *>(std::realloc(reader->Buf, 2 * static_cast<size_t>(reader->BufSize)));
            if (!bigger) {
                Dbgf(log, DBG_LVL_ERR, kMsgMalloc);
                reader->Error = 1;
                break;
            }
            reader->Buf = bigger;
            reader->BufSize *= 2;
            space = reader->BufSize - reader->BufLen;
            continue;
        }
        if (msg.msg_namelen != sizeof from)
            reader->Error = 1;
        if (from.nl_pid == 0)
            Dbgf(log, DBG_LVL_INFO, kMsgFromKernel, __func__, reader->BufLen);
        reader->BufLen += static_cast<int32_t>(n);
        break;
    }

    // A full buffer or a failed socket pauses reading until the client acts.
    if (reader->BufLen >= reader->BufSize || reader->Error)
        evloopReadyUnregister(&reader->Ready);

    // Runs even when nothing was read, so the client can notice Error. It repeats while the
    // callback changes BufLen: 300 bytes consumed 100 at a time take three calls, and a fourth
    // that changes nothing ends the loop. The record's memory must outlive the callback, as BufLen
    // is read afterwards.
    while (reader->Callback) {
        int32_t before = reader->BufLen;
        reader->Callback(reader->Cookie);
        if (reader->BufLen == before)
            break;
    }
}

void nlrdConsume(nlrdReader *Reader, int N)
{
    nlrdInit();
    Dbgf(nlrdS.DbgModule, DBG_LVL_TRACE, kMsgConsume, __func__, Reader->Ready.Name, N);
    if (N < 0 || N > Reader->BufLen) {
        Dbgf(nlrdS.DbgModule, DBG_LVL_ERR, kMsgRedundant, __func__);
        return;
    }
    // The ranges may overlap, hence memmove. Dropping 40 of 100 bytes moves the other 60 to the
    // front, so pointers into Buf no longer refer to the same messages.
    std::memmove(Reader->Buf, Reader->Buf + N, static_cast<size_t>(Reader->BufLen - N));
    Reader->BufLen -= N;
    if (Reader->BufLen < Reader->BufSize && Reader->Ready.Fd >= 0)
        evloopReadyRegister(&Reader->Ready);
}

void nlrdDestroy(nlrdReader *Reader)
{
    nlrdInit();
    Dbgf(nlrdS.DbgModule, DBG_LVL_INFO, "ENTER %s `%s'", __func__, Reader->Ready.Name);
    // Unregistering comes before close, while the descriptor still belongs to this reader.
    evloopReadyUnregister(&Reader->Ready);
    // A record that never got a socket (zeroed, or a failed create) has none to close.
    if (Reader->Ready.Handler && Reader->Ready.Fd >= 0)
        close(Reader->Ready.Fd);
    std::free(Reader->Buf);
    std::memset(Reader, 0, sizeof *Reader);
    Reader->Ready.Fd = -1;
}

void nlrdDumpLinks(nlrdReader *Reader)
{
    nlrdInit();
    LinkDumpRequest req{};
    nlwalk_put_header(&req, sizeof req, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, Reader->Local.nl_pid);
    req.Family = AF_INET;
    sendto(Reader->Ready.Fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&Reader->Peer),
           sizeof Reader->Peer);
    Dbgf(nlrdS.DbgModule, DBG_LVL_TRACE, kMsgDumpSent);
}

// Walks the attributes in order and returns the first match. The first step sets the remaining
// length that the loop check relies on, and each later step updates it. The result points into
// Msg, so use it before nlrdConsume shifts the buffer.
rtattr *nlrdFindAttr(nlmsghdr *Msg, int Type)
{
    size_t left;
    for (const rtattr *attr = nlwalk_attr_first(Msg, sizeof(ifinfomsg), &left); nlwalk_attr_ok(attr, left);
         attr = nlwalk_attr_next(attr, &left))
        if (nlwalk_attr_type(attr) == Type)
            return const_cast<rtattr *>(attr);
    return nullptr;
}

} // extern "C"
