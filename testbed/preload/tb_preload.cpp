// Preload library of the testbed.
//
// Loaded with LD_PRELOAD into a program under test. It stands in for the
// platform parts this machine lacks and carries them to the simulator whose
// socket path is in TB_SIM_SOCKET:
//   - socket(AF_NETLINK, *, 23 or 31) becomes an AF_UNIX SOCK_SEQPACKET
//     connection to the simulator; bind, connect, getsockname, setsockopt,
//     send*/recv*/read/write behave as on a netlink socket (port ids, source
//     addresses, MSG_PEEK and MSG_TRUNC); select/poll/epoll work on the fd.
//   - ioctl requests 0x8B00-0x8BFF on any descriptor and 0x89F0-0x89FF on
//     sockets (wireless-extensions and driver-private requests, iwreq) and
//     every ioctl on "/dev/switch_trov" go to the simulator synchronously,
//     with the records they point to copied in and out.
//   - the monotonic clocks run ahead by the nanoseconds held in the first 8
//     bytes of the file named by TB_CLOCK_FILE (when set), so a test can let
//     a long time pass for the program at once; the test rewrites the value in
//     place and the program sees it on its next clock reading. When the file
//     holds 16 bytes, the next 8 shift the wall clock (CLOCK_REALTIME, time,
//     gettimeofday) the same way, as a date step of a box without a
//     real-time clock would.
// Everything else goes to the real kernel untouched. Without TB_SIM_SOCKET
// the library does nothing at all.
#include "tb_wire.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/wireless.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <sys/un.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdint>

using namespace tbwire;

namespace {

constexpr int kNetlinkSnooper = 23;
constexpr int kNetlinkWlan = 31;
constexpr char kSwitchDevice[] = "/dev/switch_trov";
constexpr int kMaxFd = 16384;
constexpr int kMaxIov = 128;
constexpr int kBindTimeoutMs = 5000;

enum : uint8_t {
    FD_NONE = 0,
    FD_NETLINK = 1,
    FD_SWITCH = 2
};

// Per-descriptor state of the descriptors this library made.
struct FdState {
    uint8_t kind;
    uint8_t bound;
    uint16_t sockType; // SOCK_RAW or SOCK_DGRAM, as the program asked
    uint32_t protocol;
    uint32_t portId;    // bound port id
    uint32_t groups;    // bound multicast groups
    uint32_t dstPortId; // default destination (connect)
    uint32_t dstGroups;
};

FdState fdTable[kMaxFd];
pthread_mutex_t ctlLock = PTHREAD_MUTEX_INITIALIZER;
int ctlFd = -1;    // control connection of this process
pid_t ctlPid = -1; // process that opened ctlFd
uint8_t *replyBuf = nullptr;
size_t replyCap = 0;

// Real libc entry points, looked up once.
template <typename F>
F realFn(F &slot, const char *name)
{
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}
#define REAL(name)                                                                                           \
    ([]() {                                                                                                  \
        static decltype(&::name) slot = nullptr;                                                             \
        return realFn(slot, #name);                                                                          \
    }())

// glibc declares time and gettimeofday as not throwing, musl does not: the
// wrappers below say what the header says.
#ifdef __THROW
#define TB_NOTHROW __THROW
#else
#define TB_NOTHROW
#endif

// The C libraries disagree on ioctl's request parameter (glibc: unsigned
// long, musl: int, as POSIX has it). Taking its type from the header's own
// declaration lets the wrapper below match either.
template <typename F>
struct IoctlRequestOf;
template <typename Req>
struct IoctlRequestOf<int(int, Req, ...)> {
    using type = Req;
};
template <typename Req>
struct IoctlRequestOf<int(int, Req, ...) noexcept> {
    using type = Req;
};
using IoctlRequest = IoctlRequestOf<decltype(::ioctl)>::type;

const char *simPath()
{
    static const char *path = getenv("TB_SIM_SOCKET");
    return path && *path ? path : nullptr;
}

FdState *track(int fd)
{
    if (fd < 0 || fd >= kMaxFd || fdTable[fd].kind == FD_NONE)
        return nullptr;
    return &fdTable[fd];
}

FdState *trackNetlink(int fd)
{
    FdState *s = track(fd);
    return s && s->kind == FD_NETLINK ? s : nullptr;
}

void untrack(int fd)
{
    if (fd >= 0 && fd < kMaxFd)
        fdTable[fd] = FdState{};
    if (fd >= 0 && fd == ctlFd)
        ctlFd = -1;
}

// Reads or writes this process's memory without faulting on a bad address,
// so a wrong pointer in a request comes back as EFAULT, as from the kernel.
bool copyMem(void *dst, const void *src, size_t n, bool toProgram)
{
    if (n == 0)
        return true;
    iovec local{toProgram ? const_cast<void *>(src) : dst, n};
    iovec remote{toProgram ? dst : const_cast<void *>(src), n};
    ssize_t r = toProgram ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r == static_cast<ssize_t>(n))
        return true;
    if (r < 0 && (errno == ENOSYS || errno == EPERM)) {
        memcpy(dst, src, n);
        return true;
    }
    return false;
}

int connectSim(uint32_t kind, uint32_t protocol, uint32_t sockType)
{
    const char *path = simPath();
    if (!path)
        return -1;
    int fd = REAL(socket)(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    if (REAL(connect)(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        REAL(close)(fd);
        return -1;
    }
    // Large records (counter blocks, group tables) travel in one message.
    int big = 4 << 20;
    REAL(setsockopt)(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    REAL(setsockopt)(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    Hello h{};
    h.op = OP_HELLO;
    h.kind = kind;
    h.pid = static_cast<uint32_t>(getpid());
    h.protocol = protocol;
    h.sockType = sockType;
    h.ptrSize = sizeof(void *);
    int cfd = REAL(open)("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (cfd >= 0) {
        ssize_t n = REAL(read)(cfd, h.comm, sizeof(h.comm) - 1);
        if (n > 0 && h.comm[n - 1] == '\n')
            h.comm[n - 1] = 0;
        REAL(close)(cfd);
    }
    if (REAL(send)(fd, &h, sizeof(h), MSG_NOSIGNAL) != sizeof(h)) {
        REAL(close)(fd);
        return -1;
    }
    return fd;
}

// The control connection, opened on first use and again after a fork.
// Called with ctlLock held.
int controlFd()
{
    if (ctlFd >= 0 && ctlPid == getpid())
        return ctlFd;
    if (ctlFd >= 0) {
        REAL(close)(ctlFd); // the parent's connection, inherited
        untrack(ctlFd);
    }
    ctlFd = connectSim(KIND_CONTROL, 0, 0);
    ctlPid = getpid();
    return ctlFd;
}

// Receives one whole control message into replyBuf; returns its length.
ssize_t recvReply(int fd)
{
    for (;;) {
        ssize_t need = REAL(recv)(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (need < 0 && errno == EINTR)
            continue;
        if (need <= 0)
            return -1;
        if (static_cast<size_t>(need) > replyCap) {
            auto *p = static_cast<uint8_t *>(realloc(replyBuf, need));
            if (!p)
                return -1;
            replyBuf = p;
            replyCap = need;
        }
        ssize_t n = REAL(recv)(fd, replyBuf, replyCap, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Waits for one netlink control answer on a channel (bind).
bool nlAwait(int fd, NlFrame &out)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do
        r = REAL(poll)(&p, 1, kBindTimeoutMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    return REAL(recv)(fd, &out, sizeof(out), 0) == sizeof(out);
}

int nlBind(int fd, FdState *s, uint32_t portId, uint32_t groups)
{
    NlFrame f{OP_BIND, portId, groups, 0};
    NlFrame ack{};
    if (REAL(send)(fd, &f, sizeof(f), MSG_NOSIGNAL) != sizeof(f) || !nlAwait(fd, ack) ||
        ack.op != OP_BIND_ACK) {
        errno = EIO;
        return -1;
    }
    if (ack.c != 0) {
        errno = static_cast<int>(ack.c);
        return -1;
    }
    s->bound = 1;
    s->portId = ack.a;
    s->groups = ack.b;
    return 0;
}

int nlAutoBind(int fd, FdState *s)
{
    return s->bound ? 0 : nlBind(fd, s, 0, 0);
}

void nlGroups(int fd, FdState *s)
{
    NlFrame f{OP_GROUPS, s->portId, s->groups, 0};
    REAL(send)(fd, &f, sizeof(f), MSG_NOSIGNAL);
}

void fillNl(void *name, socklen_t *namelen, uint32_t portId, uint32_t groups)
{
    if (!name || !namelen)
        return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_pid = portId;
    sa.nl_groups = groups;
    socklen_t n = *namelen < sizeof(sa) ? *namelen : sizeof(sa);
    memcpy(name, &sa, n);
    *namelen = sizeof(sa);
}

ssize_t nlSend(int fd, FdState *s, const iovec *iov, size_t iovcnt, int flags, const void *to,
               socklen_t tolen)
{
    if (iovcnt > kMaxIov) {
        errno = EMSGSIZE;
        return -1;
    }
    uint32_t dstPid = s->dstPortId, dstGroups = s->dstGroups;
    if (to) {
        if (tolen < sizeof(sockaddr_nl) || static_cast<const sockaddr_nl *>(to)->nl_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        dstPid = static_cast<const sockaddr_nl *>(to)->nl_pid;
        dstGroups = static_cast<const sockaddr_nl *>(to)->nl_groups;
    }
    if (nlAutoBind(fd, s) != 0)
        return -1;
    NlFrame f{OP_SEND, dstPid, dstGroups, static_cast<uint32_t>(flags)};
    iovec v[kMaxIov + 1];
    v[0] = {&f, sizeof(f)};
    for (size_t i = 0; i < iovcnt; ++i)
        v[i + 1] = iov[i];
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = iovcnt + 1;
    ssize_t r = REAL(sendmsg)(fd, &m, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    if (r < 0)
        return -1;
    return r - static_cast<ssize_t>(sizeof(f));
}

ssize_t nlRecv(int fd, const iovec *iov, size_t iovcnt, int flags, void *name, socklen_t *namelen,
               int *msgFlags)
{
    if (iovcnt > kMaxIov) {
        errno = EMSGSIZE;
        return -1;
    }
    for (;;) {
        NlFrame f{};
        iovec v[kMaxIov + 1];
        v[0] = {&f, sizeof(f)};
        for (size_t i = 0; i < iovcnt; ++i)
            v[i + 1] = iov[i];
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = iovcnt + 1;
        ssize_t r = REAL(recvmsg)(fd, &m, flags & (MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT));
        if (r < 0)
            return -1;
        if (r == 0) { // the simulator went away
            errno = ECONNRESET;
            return -1;
        }
        if (r < static_cast<ssize_t>(sizeof(f)) || f.op != OP_DELIVER) {
            if (flags & MSG_PEEK)
                REAL(recv)(fd, &f, sizeof(f), MSG_DONTWAIT);
            continue; // not a datagram for the program
        }
        fillNl(name, namelen, f.a, f.b);
        if (msgFlags)
            *msgFlags = m.msg_flags & MSG_TRUNC;
        return r - static_cast<ssize_t>(sizeof(f));
    }
}

// One forwarded request on its way: the message being built (the buffer is
// shared, so under ctlLock) and what becomes of the call.
struct Forward {
    uint8_t *msg;
    size_t cap;
    size_t off; // bytes of msg in use
    Ioctl io;
    void *arg;   // the caller's record
    int ret;     // the call's return value...
    int err;     // ...and errno when ret < 0
    bool passed; // the simulator handed the call back to the kernel
};

// Appends a copy of len bytes at addr as a block; nothing when they cannot be
// read or do not fit (the simulator then sees no data for that tag).
void addBlock(Forward &f, const void *addr, size_t len, uint32_t tag)
{
    if (!addr || len == 0 || f.off + sizeof(Block) + len + 8 > f.cap)
        return;
    Block b{reinterpret_cast<uintptr_t>(addr), static_cast<uint32_t>(len), tag};
    if (!copyMem(f.msg + f.off + sizeof(Block), addr, len, false))
        return;
    memcpy(f.msg + f.off, &b, sizeof(b));
    f.off += sizeof(Block) + ((len + 7) & ~size_t{7});
    f.io.nblocks++;
}

// The switch request: its words, and each record a word names for this code.
bool packSwitch(Forward &f)
{
    unsigned long words[kSwitchWords];
    if (!f.arg || !copyMem(words, f.arg, sizeof(words), false))
        return false;
    for (uint32_t i = 0; i < kSwitchWords; ++i)
        f.io.words[i] = words[i];
    addBlock(f, f.arg, sizeof(words), TAG_RAW);
    for (const SwitchRecord &r : kSwitchRecords)
        if (r.code == words[0])
            addBlock(f, reinterpret_cast<void *>(words[r.word]), r.size, r.word);
    return true;
}

// The iwreq, its union decoded as a data pointer, and the data behind it
// whenever the union holds a readable pointer (for inline requests the read
// fails and nothing goes).
bool packIwreq(Forward &f)
{
    iwreq wr;
    if (!f.arg || !copyMem(&wr, f.arg, sizeof(wr), false))
        return false;
    memcpy(f.io.ifname, wr.ifr_name, sizeof(f.io.ifname));
    memcpy(f.io.u, &wr.u, sizeof(f.io.u));
    f.io.ptr = reinterpret_cast<uintptr_t>(wr.u.data.pointer);
    f.io.length = wr.u.data.length;
    f.io.iwFlags = wr.u.data.flags;
    addBlock(f, f.arg, sizeof(wr), TAG_RAW);
    addBlock(f, wr.u.data.pointer, wr.u.data.length, TAG_POINT);
    return true;
}

// A switch answer travels in the simulator's writes alone.
bool answerSwitch(const Done &, void *)
{
    return true;
}

// The union, data length and flags of the iwreq, as far as the answer sets them.
bool answerIwreq(const Done &d, void *arg)
{
    auto *wr = static_cast<iwreq *>(arg);
    if ((d.flags & DONE_SET_U) && !copyMem(&wr->u, d.u, sizeof(wr->u), true))
        return false;
    if (d.flags & DONE_SET_LENGTH) {
        uint16_t len = static_cast<uint16_t>(d.length);
        if (!copyMem(&wr->u.data.length, &len, sizeof(len), true))
            return false;
    }
    if (d.flags & DONE_SET_FLAGS) {
        uint16_t fl = static_cast<uint16_t>(d.iwFlags);
        if (!copyMem(&wr->u.data.flags, &fl, sizeof(fl), true))
            return false;
    }
    return true;
}

bool claimsSwitch(int, const FdState *s, uint32_t)
{
    return s && s->kind == FD_SWITCH;
}

// Wireless-extension requests on any descriptor, driver-private ones on sockets.
bool claimsWireless(int fd, const FdState *, uint32_t code)
{
    if (code >= 0x8B00 && code <= 0x8BFF)
        return true;
    struct stat st;
    return code >= 0x89F0 && code <= 0x89FF && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The requests this library forwards, first match wins: which calls a kind
// takes, what of the caller's record goes to the simulator (false: the record
// cannot be read) and what of the answer lands back in it (false: it cannot
// be written).
struct RequestKind {
    uint32_t device;
    bool (*claims)(int fd, const FdState *s, uint32_t code);
    bool (*pack)(Forward &f);
    bool (*answer)(const Done &d, void *arg);
};
constexpr RequestKind kRequestKinds[] = {
    {DEV_SWITCH, claimsSwitch, packSwitch, answerSwitch},
    {DEV_SOCKET, claimsWireless, packIwreq, answerIwreq},
};

const RequestKind *requestKind(int fd, uint32_t code)
{
    const FdState *s = track(fd);
    for (const RequestKind &k : kRequestKinds)
        if (k.claims(fd, s, code))
            return &k;
    return nullptr;
}

// Answers of the simulator while a request is open: serve() gets the whole
// message in replyBuf (at least minLen bytes) and returns true when the
// request is finished.
struct Reply {
    uint32_t op;
    size_t minLen;
    bool (*serve)(int cfd, size_t n, const RequestKind &kind, Forward &f);
};

bool serveMemRead(int cfd, size_t, const RequestKind &, Forward &)
{
    MemRead rd;
    memcpy(&rd, replyBuf, sizeof(rd));
    void *tmp = rd.len ? malloc(rd.len) : nullptr;
    MemData md{OP_MEM_DATA, 0, rd.len, 0};
    if (rd.len && (!tmp || !copyMem(tmp, reinterpret_cast<void *>(rd.addr), rd.len, false))) {
        md.err = EFAULT;
        md.len = 0;
    }
    iovec v[2] = {{&md, sizeof(md)}, {tmp, md.len}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = md.len ? 2 : 1;
    REAL(sendmsg)(cfd, &m, MSG_NOSIGNAL);
    free(tmp);
    return false;
}

// The end of the request: the simulator's writes into program memory, then
// what the request kind takes from the answer.
bool serveDone(int, size_t n, const RequestKind &kind, Forward &f)
{
    Done d;
    memcpy(&d, replyBuf, sizeof(d));
    if (d.flags & DONE_PASS) {
        f.passed = true;
        return true;
    }
    bool ok = true;
    size_t p = sizeof(Done);
    for (uint32_t i = 0; i < d.nwrites && ok; ++i) {
        Block b;
        if (p + sizeof(b) > n)
            break;
        memcpy(&b, replyBuf + p, sizeof(b));
        p += sizeof(b);
        if (p + b.len > n)
            break;
        ok = copyMem(reinterpret_cast<void *>(b.addr), replyBuf + p, b.len, true);
        p += (b.len + 7) & ~size_t{7};
    }
    if (ok)
        ok = kind.answer(d, f.arg);
    f.ret = ok ? d.ret : -1;
    f.err = ok ? d.err : EFAULT;
    return true;
}

constexpr Reply kReplies[] = {
    {OP_MEM_READ, sizeof(MemRead), serveMemRead},
    {OP_DONE, sizeof(Done), serveDone},
};

// Serves the simulator's answers until the request is finished; false when
// the connection broke or sent something else.
bool awaitDone(int cfd, const RequestKind &kind, Forward &f)
{
    for (;;) {
        ssize_t n = recvReply(cfd);
        if (n < static_cast<ssize_t>(sizeof(uint32_t)))
            return false;
        uint32_t op;
        memcpy(&op, replyBuf, sizeof(op));
        const Reply *r = nullptr;
        for (const Reply &k : kReplies)
            if (k.op == op && static_cast<size_t>(n) >= k.minLen)
                r = &k;
        if (!r)
            return false;
        if (r->serve(cfd, static_cast<size_t>(n), kind, f))
            return true;
    }
}

// Forwards one ioctl to the simulator. Returns 1 when the simulator handed
// the call back to the kernel, else 0 with *ret set (and errno when negative).
int forwardIoctl(int fd, const RequestKind &kind, uint32_t request, void *arg, int *ret)
{
    static uint8_t msg[sizeof(Ioctl) + 3 * sizeof(Block) + kMaxCopyIn + 4096 + 96];
    Forward f{msg, sizeof(msg), sizeof(Ioctl), Ioctl{}, arg, -1, EIO, false};
    f.io.op = OP_IOCTL;
    f.io.device = kind.device;
    f.io.request = request;
    f.io.sockFamily = f.io.sockType = -1;
    socklen_t sl = sizeof(int);
    int v = 0;
    if (REAL(getsockopt)(fd, SOL_SOCKET, SO_DOMAIN, &v, &sl) == 0)
        f.io.sockFamily = v;
    sl = sizeof(int);
    if (REAL(getsockopt)(fd, SOL_SOCKET, SO_TYPE, &v, &sl) == 0)
        f.io.sockType = v;

    // Held until the answer is applied: msg and replyBuf are shared.
    pthread_mutex_lock(&ctlLock);
    if (!kind.pack(f)) {
        f.err = EFAULT;
    } else {
        memcpy(msg, &f.io, sizeof(f.io));
        int cfd = controlFd();
        bool sent = cfd >= 0 && REAL(send)(cfd, msg, f.off, MSG_NOSIGNAL) == static_cast<ssize_t>(f.off);
        // A broken control connection: the request fails like a missing driver.
        if (cfd >= 0 && (!sent || !awaitDone(cfd, kind, f))) {
            REAL(close)(cfd);
            untrack(cfd);
            f.ret = -1;
            f.err = EIO;
        }
    }
    pthread_mutex_unlock(&ctlLock);
    if (f.passed)
        return 1;
    *ret = f.ret;
    if (f.ret < 0)
        errno = f.err;
    return 0;
}

bool isSwitchPath(const char *path)
{
    return path && strcmp(path, kSwitchDevice) == 0;
}

int openSwitch(const char *path, int flags)
{
    Open o{};
    o.op = OP_OPEN;
    o.flags = static_cast<uint32_t>(flags);
    o.fd = -1;
    strncpy(o.path, path, sizeof(o.path) - 1);
    pthread_mutex_lock(&ctlLock);
    int cfd = controlFd();
    OpenAck ack{0, EIO};
    if (cfd >= 0 && REAL(send)(cfd, &o, sizeof(o), MSG_NOSIGNAL) == sizeof(o)) {
        ssize_t n = recvReply(cfd);
        if (n >= static_cast<ssize_t>(sizeof(ack)))
            memcpy(&ack, replyBuf, sizeof(ack));
    }
    pthread_mutex_unlock(&ctlLock);
    if (ack.op != OP_OPEN_ACK || ack.err != 0) {
        errno = ack.op == OP_OPEN_ACK ? ack.err : EIO;
        return -1;
    }
    // Any descriptor serves; the ioctls on it never reach the kernel.
    int fd = REAL(open)("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0 && fd < kMaxFd) {
        fdTable[fd] = FdState{};
        fdTable[fd].kind = FD_SWITCH;
    }
    return fd;
}

void closeNotify(int fd, FdState *s)
{
    if (s->kind != FD_SWITCH)
        return;
    Open o{};
    o.op = OP_CLOSE;
    o.fd = fd;
    strncpy(o.path, kSwitchDevice, sizeof(o.path) - 1);
    pthread_mutex_lock(&ctlLock);
    int cfd = controlFd();
    if (cfd >= 0)
        REAL(send)(cfd, &o, sizeof(o), MSG_NOSIGNAL);
    pthread_mutex_unlock(&ctlLock);
}

int openCommon(const char *path, int flags, mode_t mode, int dirfd, bool at)
{
    if (simPath() && isSwitchPath(path))
        return openSwitch(path, flags);
    int fd = at ? REAL(openat)(dirfd, path, flags, mode) : REAL(open)(path, flags, mode);
    if (fd >= 0 && fd < kMaxFd)
        fdTable[fd] = FdState{};
    return fd;
}

// The test's clock offsets, mapped once: [0] monotonic, [1] wall clock when
// the file is long enough for it; null when there is none.
struct ClockOffsets {
    const volatile int64_t *values = nullptr;
    bool wall = false;
};

const ClockOffsets &clockOffsets()
{
    static const ClockOffsets offsets = []() {
        ClockOffsets out;
        const char *path = getenv("TB_CLOCK_FILE");
        if (!simPath() || !path || !*path)
            return out;
        int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return out;
        struct stat st;
        // Past the end of the file a mapped read would fault: map what is there.
        bool wall = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(2 * sizeof(int64_t));
        void *p = mmap(nullptr, (wall ? 2 : 1) * sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
        REAL(close)(fd);
        if (p != MAP_FAILED) {
            out.values = static_cast<const volatile int64_t *>(p);
            out.wall = wall;
        }
        return out;
    }();
    return offsets;
}

const volatile int64_t *clockOffset()
{
    return clockOffsets().values;
}

// The wall-clock offset, or null when the test shifts none.
const volatile int64_t *wallOffset()
{
    const ClockOffsets &o = clockOffsets();
    return o.wall ? o.values + 1 : nullptr;
}

bool isWall(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

void shift(struct timespec *ts, int64_t offset)
{
    int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000 + ts->tv_nsec + offset;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
}

bool isMonotonic(clockid_t id)
{
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}

bool needsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec *ts)
{
    int rc = REAL(clock_gettime)(id, ts);
    const volatile int64_t *offset = nullptr;
    if (rc == 0)
        offset = isMonotonic(id) ? clockOffset() : isWall(id) ? wallOffset() : nullptr;
    if (offset)
        shift(ts, *offset);
    return rc;
}

time_t time(time_t *out) TB_NOTHROW
{
    const volatile int64_t *offset = wallOffset();
    time_t now;
    if (offset) {
        struct timespec ts;
        REAL(clock_gettime)(CLOCK_REALTIME, &ts);
        shift(&ts, *offset);
        now = ts.tv_sec;
    } else {
        now = REAL(time)(nullptr);
    }
    if (out)
        *out = now;
    return now;
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) TB_NOTHROW
{
    int rc = REAL(gettimeofday)(tv, tz);
    const volatile int64_t *offset = rc == 0 ? wallOffset() : nullptr;
    if (offset) {
        struct timespec ts = {tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
        shift(&ts, *offset);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return rc;
}

int socket(int domain, int type, int protocol)
{
    if (domain == AF_NETLINK && (protocol == kNetlinkSnooper || protocol == kNetlinkWlan) && simPath()) {
        int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
        int fd = connectSim(KIND_NETLINK, static_cast<uint32_t>(protocol), static_cast<uint32_t>(base));
        if (fd < 0 || fd >= kMaxFd) {
            if (fd >= 0)
                REAL(close)(fd);
            errno = EPROTONOSUPPORT;
            return -1;
        }
        if (type & SOCK_NONBLOCK)
            REAL(fcntl)(fd, F_SETFL, O_NONBLOCK);
        if (!(type & SOCK_CLOEXEC))
            REAL(fcntl)(fd, F_SETFD, 0);
        fdTable[fd] = FdState{};
        fdTable[fd].kind = FD_NETLINK;
        fdTable[fd].protocol = static_cast<uint32_t>(protocol);
        fdTable[fd].sockType = static_cast<uint16_t>(base);
        return fd;
    }
    int fd = REAL(socket)(domain, type, protocol);
    if (fd >= 0 && fd < kMaxFd)
        fdTable[fd] = FdState{};
    return fd;
}

int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(bind)(fd, addr, len);
    if (!addr || len < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    auto *nl = reinterpret_cast<const sockaddr_nl *>(addr);
    if (s->bound) {
        if (nl->nl_pid != 0 && nl->nl_pid != s->portId) {
            errno = EINVAL;
            return -1;
        }
        s->groups = nl->nl_groups;
        nlGroups(fd, s);
        return 0;
    }
    return nlBind(fd, s, nl->nl_pid, nl->nl_groups);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(connect)(fd, addr, len);
    if (!addr || len < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) {
        errno = EINVAL;
        return -1;
    }
    if (nlAutoBind(fd, s) != 0)
        return -1;
    s->dstPortId = reinterpret_cast<const sockaddr_nl *>(addr)->nl_pid;
    s->dstGroups = reinterpret_cast<const sockaddr_nl *>(addr)->nl_groups;
    return 0;
}

int getsockname(int fd, struct sockaddr *addr, socklen_t *len)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(getsockname)(fd, addr, len);
    fillNl(addr, len, s->portId, s->groups);
    return 0;
}

int getpeername(int fd, struct sockaddr *addr, socklen_t *len)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(getpeername)(fd, addr, len);
    fillNl(addr, len, s->dstPortId, s->dstGroups);
    return 0;
}

int setsockopt(int fd, int level, int name, const void *val, socklen_t len)
{
    FdState *s = trackNetlink(fd);
    if (!s || level != SOL_NETLINK)
        return REAL(setsockopt)(fd, level, name, val, len);
    if (name == NETLINK_ADD_MEMBERSHIP || name == NETLINK_DROP_MEMBERSHIP) {
        if (!val || len < sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        unsigned group = *static_cast<const unsigned *>(val);
        if (nlAutoBind(fd, s) != 0)
            return -1;
        if (group >= 1 && group <= 32) {
            uint32_t bit = 1u << (group - 1);
            s->groups = name == NETLINK_ADD_MEMBERSHIP ? (s->groups | bit) : (s->groups & ~bit);
            nlGroups(fd, s);
        }
    }
    return 0; // other netlink options have no effect here
}

int getsockopt(int fd, int level, int name, void *val, socklen_t *len)
{
    FdState *s = trackNetlink(fd);
    if (s && level == SOL_SOCKET && val && len && *len >= sizeof(int) &&
        (name == SO_PROTOCOL || name == SO_DOMAIN || name == SO_TYPE)) {
        int v = name == SO_PROTOCOL ? static_cast<int>(s->protocol)
                : name == SO_DOMAIN ? AF_NETLINK
                                    : s->sockType;
        memcpy(val, &v, sizeof(v));
        *len = sizeof(v);
        return 0;
    }
    return REAL(getsockopt)(fd, level, name, val, len);
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to, socklen_t tolen)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(sendto)(fd, buf, n, flags, to, tolen);
    iovec v{const_cast<void *>(buf), n};
    return nlSend(fd, s, &v, 1, flags, to, tolen);
}

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(send)(fd, buf, n, flags);
    iovec v{const_cast<void *>(buf), n};
    return nlSend(fd, s, &v, 1, flags, nullptr, 0);
}

ssize_t sendmsg(int fd, const struct msghdr *m, int flags)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(sendmsg)(fd, m, flags);
    return nlSend(fd, s, m->msg_iov, m->msg_iovlen, flags, m->msg_name, m->msg_namelen);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(write)(fd, buf, n);
    iovec v{const_cast<void *>(buf), n};
    return nlSend(fd, s, &v, 1, 0, nullptr, 0);
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    FdState *s = trackNetlink(fd);
    if (!s)
        return REAL(writev)(fd, iov, cnt);
    return nlSend(fd, s, iov, cnt < 0 ? 0 : cnt, 0, nullptr, 0);
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from, socklen_t *fromlen)
{
    if (!trackNetlink(fd))
        return REAL(recvfrom)(fd, buf, n, flags, from, fromlen);
    iovec v{buf, n};
    return nlRecv(fd, &v, 1, flags, from, fromlen, nullptr);
}

ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    if (!trackNetlink(fd))
        return REAL(recv)(fd, buf, n, flags);
    iovec v{buf, n};
    return nlRecv(fd, &v, 1, flags, nullptr, nullptr, nullptr);
}

ssize_t recvmsg(int fd, struct msghdr *m, int flags)
{
    if (!trackNetlink(fd))
        return REAL(recvmsg)(fd, m, flags);
    m->msg_controllen = 0;
    return nlRecv(fd, m->msg_iov, m->msg_iovlen, flags, m->msg_name, &m->msg_namelen, &m->msg_flags);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (!trackNetlink(fd))
        return REAL(read)(fd, buf, n);
    iovec v{buf, n};
    return nlRecv(fd, &v, 1, 0, nullptr, nullptr, nullptr);
}

ssize_t readv(int fd, const struct iovec *iov, int cnt)
{
    if (!trackNetlink(fd))
        return REAL(readv)(fd, iov, cnt);
    return nlRecv(fd, iov, cnt < 0 ? 0 : cnt, 0, nullptr, nullptr, nullptr);
}

// Fortified variants, used when a program is built with _FORTIFY_SOURCE. The
// C library declares them only when this file is built fortified too.
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags);
ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags, struct sockaddr *from,
                       socklen_t *fromlen);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t)
{
    return read(fd, buf, n);
}
ssize_t __recv_chk(int fd, void *buf, size_t n, size_t, int flags)
{
    return recv(fd, buf, n, flags);
}
ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t, int flags, struct sockaddr *from,
                       socklen_t *fromlen)
{
    return recvfrom(fd, buf, n, flags, from, fromlen);
}

int close(int fd)
{
    if (FdState *s = track(fd))
        closeNotify(fd, s);
    if (fd >= 0 && fd == ctlFd) {
        // The program closes descriptors it does not know; the control
        // connection is simply opened again when next needed.
        ctlFd = -1;
    }
    untrack(fd);
    return REAL(close)(fd);
}

int close_range(unsigned first, unsigned last, int flags)
{
    int r = REAL(close_range)(first, last, flags);
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) {
        for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(kMaxFd); ++fd) {
            if (static_cast<int>(fd) == ctlFd)
                ctlFd = -1;
            fdTable[fd] = FdState{};
        }
    }
    return r;
}

int dup(int fd)
{
    int r = REAL(dup)(fd);
    if (r >= 0 && r < kMaxFd) {
        FdState *s = track(fd);
        fdTable[r] = s ? *s : FdState{};
    }
    return r;
}

int dup2(int fd, int fd2)
{
    FdState copy = track(fd) ? *track(fd) : FdState{};
    if (fd != fd2)
        untrack(fd2);
    int r = REAL(dup2)(fd, fd2);
    if (r >= 0 && r < kMaxFd && fd != fd2)
        fdTable[r] = copy;
    return r;
}

int dup3(int fd, int fd2, int flags)
{
    FdState copy = track(fd) ? *track(fd) : FdState{};
    untrack(fd2);
    int r = REAL(dup3)(fd, fd2, flags);
    if (r >= 0 && r < kMaxFd)
        fdTable[r] = copy;
    return r;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return openCommon(path, flags, mode, AT_FDCWD, false);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return openCommon(path, flags, mode, AT_FDCWD, false);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (needsMode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return openCommon(path, flags, mode, dirfd, true);
}

// Fortified open without a mode; declared like the variants above.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __open_2(const char *path, int flags)
{
    return openCommon(path, flags, 0, AT_FDCWD, false);
}
int __open64_2(const char *path, int flags)
{
    return openCommon(path, flags, 0, AT_FDCWD, false);
}

int ioctl(int fd, IoctlRequest request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (simPath()) {
        // Request codes are 32 bits wide; an int one must not sign-extend.
        uint32_t code = static_cast<uint32_t>(request);
        if (const RequestKind *kind = requestKind(fd, code)) {
            int ret = 0;
            if (forwardIoctl(fd, *kind, code, arg, &ret) == 0)
                return ret;
        }
    }
    return REAL(ioctl)(fd, request, arg);
}

} // extern "C"
