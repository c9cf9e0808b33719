// Netlink reader.
#include "nlrd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr const char kLogModule[] = "nlrd";
constexpr const char kMsgInitDone[] = "nlrdInit Done.";
constexpr const char kMsgCreate[] = "ENTER nlrdCreate `%s'";
constexpr const char kMsgSocketFailed[] = "Create netlink socket failed for rotocol:%d";
constexpr const char kMsgNonBlock[] = "%s fcntl set non block failed";
constexpr const char kMsgSndBuf[] = "%s Set Tx Size option failed:%s";
constexpr const char kMsgRcvBuf[] = "%s Set receive buffer size failed:%s";
constexpr const char kMsgBind[] = "%s Bind netlink socket failed";
constexpr const char kMsgGetName[] = "%s:%s";
constexpr const char kMsgAddrLen[] = "%s:Address Length is not Match";
constexpr const char kMsgNotNetlink[] = "%s:Netlink is not supported";
constexpr const char kMsgMalloc[] = "Malloc failure!";
constexpr const char kMsgEintr[] = "recvmsg() returned EINTR, retrying";
constexpr const char kMsgEagain[] = "recvmsg() returned EAGAIN, aborting\n";
constexpr const char kMsgFromKernel[] = "%s:rcvm message from the kernel:%d\n";
constexpr const char kMsgConsume[] = "ENTER nlrdConsume `%s' %d bytes";
constexpr const char kMsgRedundant[] = "Redundant nlrdConsume call!";
constexpr const char kMsgDestroy[] = "ENTER nlrdDestroy `%s'";
constexpr const char kMsgDumpSent[] = "Send the message to kernel!";

constexpr int kSocketBufferSize = 32768;
constexpr int kInitialPages = 4;

// Link dump request: header and one family byte, sent unpadded.
struct __attribute__((packed)) LinkDumpRequest {
    nlmsghdr Header;
    uint8_t Family;
};
static_assert(sizeof(LinkDumpRequest) == 17);
static_assert(offsetof(LinkDumpRequest, Family) == 16);

// Netlink header plus interface-information header in front of the attributes.
constexpr int kLinkHeadersLen = 32;
static_assert(NLMSG_HDRLEN + sizeof(ifinfomsg) == kLinkHeadersLen);

void fail(nlrdReader *reader, int fd)
{
    close(fd);
    reader->Ready.Fd = -1;
    reader->Error = 1;
}

}  // namespace

extern "C" {

nlrdModule nlrdS;

void nlrdInit(void)
{
    if (nlrdS.Initialised)
        return;
    nlrdS.Initialised = 1;
    nlrdS.DbgModule = dbgModuleFind(kLogModule);
    Dbgf(nlrdS.DbgModule, 1, kMsgInitDone);
}

void nlrdCreate(nlrdReader *Reader, const char *Name, int Protocol, uint32_t Groups,
                nlrdCallback Callback, void *Cookie)
{
    static const char fn[] = "nlrdCreate";
    nlrdInit();
    dbgModule *log = nlrdS.DbgModule;
    Dbgf(log, 1, kMsgCreate, Name);
    std::memset(Reader, 0, sizeof *Reader);
    Reader->Ready.Fd = -1;

    int fd = socket(AF_NETLINK, SOCK_RAW, Protocol);
    if (fd < 0) {
        Dbgf(log, 0, kMsgSocketFailed, Protocol);
        Reader->Error = 1;
        return;
    }

    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        Dbgf(log, 0, kMsgNonBlock, fn);
        return fail(Reader, fd);
    }

    Reader->Local.nl_family = AF_NETLINK;
    Reader->Local.nl_groups = Groups;
    Reader->Local.nl_pid = static_cast<uint32_t>(getpid());
    Reader->Peer.nl_family = AF_NETLINK;

    int size = kSocketBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) {
        Dbgf(log, 0, kMsgSndBuf, fn, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        Dbgf(log, 0, kMsgRcvBuf, fn, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&Reader->Local), sizeof Reader->Local) < 0) {
        Dbgf(log, 0, kMsgBind, fn);
        return fail(Reader, fd);
    }
    socklen_t len = sizeof Reader->Local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&Reader->Local), &len) < 0) {
        Dbgf(log, 0, kMsgGetName, fn, std::strerror(errno));
        return fail(Reader, fd);
    }
    if (len != sizeof Reader->Local) {
        Dbgf(log, 0, kMsgAddrLen, fn);
        return fail(Reader, fd);
    }
    if (Reader->Local.nl_family != AF_NETLINK) {
        Dbgf(log, 0, kMsgNotNetlink, fn);
        return fail(Reader, fd);
    }

    Reader->Callback = Callback;
    Reader->Cookie = Cookie;
    Reader->BufSize = kInitialPages * static_cast<int32_t>(sysconf(_SC_PAGESIZE));
    Reader->Buf = static_cast<char *>(std::malloc(Reader->BufSize));
    if (!Reader->Buf) {
        Dbgf(log, 0, kMsgMalloc);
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
                Dbgf(log, 1, kMsgEintr);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Dbgf(log, 1, kMsgEagain);
                break;
            }
            reader->Error = 1;
            break;
        }
        if (n > space || (msg.msg_flags & MSG_TRUNC)) {
            // The datagram is gone; make room so the next one of its size fits.
            auto *bigger = static_cast<char *>(std::realloc(reader->Buf, 2 * static_cast<size_t>(reader->BufSize)));
            if (!bigger) {
                Dbgf(log, 0, kMsgMalloc);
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
            Dbgf(log, 1, kMsgFromKernel, "nlrdReady", reader->BufLen);
        reader->BufLen += static_cast<int32_t>(n);
        break;
    }

    // A full buffer or a failed socket pauses reading until the client acts.
    if (reader->BufLen >= reader->BufSize || reader->Error)
        evloopReadyUnregister(&reader->Ready);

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
    Dbgf(nlrdS.DbgModule, 2, kMsgConsume, Reader->Ready.Name, N);
    if (N < 0 || N > Reader->BufLen) {
        Dbgf(nlrdS.DbgModule, 0, kMsgRedundant);
        return;
    }
    std::memmove(Reader->Buf, Reader->Buf + N, static_cast<size_t>(Reader->BufLen - N));
    Reader->BufLen -= N;
    if (Reader->BufLen < Reader->BufSize && Reader->Ready.Fd >= 0)
        evloopReadyRegister(&Reader->Ready);
}

void nlrdDestroy(nlrdReader *Reader)
{
    nlrdInit();
    Dbgf(nlrdS.DbgModule, 1, kMsgDestroy, Reader->Ready.Name);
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
    req.Header.nlmsg_len = sizeof req;
    req.Header.nlmsg_type = RTM_GETLINK;
    req.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.Header.nlmsg_seq = 0;
    req.Header.nlmsg_pid = Reader->Local.nl_pid;
    req.Family = AF_INET;
    sendto(Reader->Ready.Fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&Reader->Peer),
           sizeof Reader->Peer);
    Dbgf(nlrdS.DbgModule, 2, kMsgDumpSent);
}

rtattr *nlrdFindAttr(nlmsghdr *Msg, int Type)
{
    int64_t remaining = static_cast<int64_t>(Msg->nlmsg_len) - kLinkHeadersLen;
    auto *attr = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(Msg) + kLinkHeadersLen);
    while (remaining > 3) {
        if (attr->rta_len < 4 || attr->rta_len > remaining)
            return nullptr;
        if (attr->rta_type == Type)
            return attr;
        int step = RTA_ALIGN(attr->rta_len);
        remaining -= step;
        attr = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(attr) + step);
    }
    return nullptr;
}

}  // extern "C"
