// Small client of the simulated platform parts, used by the testbed's own
// tests. Each subcommand makes the calls a program under test would make and
// prints what came back, one "key=value" line per result.
//
//   tb_client nl PROTO PORT HEX [WAIT_MS [COUNT]]
//       netlink socket of PROTO bound to PORT (0: assigned), sends HEX to the
//       kernel, then receives up to COUNT answers (default 1) within WAIT_MS
//   tb_client nlpeek PROTO PORT HEX WAIT_MS
//       as nl, but sizes the answer with MSG_PEEK|MSG_TRUNC first and receives
//       it into a too-small buffer once, to show truncation
//   tb_client switch CODE [ARG...]
//       one 12-word request on the switch device; the record the code names
//       is filled from the argument after the arguments ("rec=HEX")
//   tb_client iw IFNAME CODE HEX BUFLEN   wireless request with a data pointer
//   tb_client iwint IFNAME CODE VALUE     wireless request with an inline value
//   tb_client iwself IFNAME CODE BUFLEN   data pointer to a buffer naming itself
//   tb_client iwloop IFNAME CODE BUFLEN COUNT   COUNT data-pointer requests
//   tb_client rtnl COUNT WAIT_MS          receives link messages on RTMGRP_LINK
//   tb_client nlkeep PROTO PORT
//       netlink socket of PROTO bound to PORT, left to a child ("sleep") that
//       inherits it across exec; closes its own descriptor, binds PORT again
//       while the child runs, ends the child, and binds PORT once more
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/wireless.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tb_wire.h"

namespace {

std::vector<uint8_t> fromHex(const char *s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(b, nullptr, 16)));
    }
    return out;
}

void printHex(const char *key, const void *p, size_t n)
{
    printf("%s=", key);
    for (size_t i = 0; i < n; ++i)
        printf("%02x", static_cast<const uint8_t *>(p)[i]);
    printf("\n");
}

bool waitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

int netlinkOpen(int proto, uint32_t port, uint32_t groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, proto);
    if (fd < 0) {
        printf("socket_errno=%d\n", errno);
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_pid = port;
    sa.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        printf("bind_errno=%d\n", errno);
        close(fd);
        return -1;
    }
    sockaddr_nl me{};
    socklen_t len = sizeof(me);
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
    printf("port=%u\n", me.nl_pid);
    return fd;
}

int netlinkSend(int fd, const char *hex)
{
    std::vector<uint8_t> msg = fromHex(hex);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
    printf("sent=%zd\n", n);
    return n < 0 ? -1 : 0;
}

int cmdNetlink(int argc, char **argv, bool peek)
{
    if (argc < 5)
        return 2;
    int fd = netlinkOpen(atoi(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), 0);
    if (fd < 0 || netlinkSend(fd, argv[4]) != 0)
        return 1;
    int waitMs = argc > 5 ? atoi(argv[5]) : 0;
    int count = argc > 6 ? atoi(argv[6]) : 1;
    for (int i = 0; i < count; ++i) {
        if (!waitReadable(fd, waitMs)) {
            printf("timeout\n");
            break;
        }
        std::vector<uint8_t> buf(65536);
        if (peek) {
            ssize_t need = recv(fd, buf.data(), 4, MSG_PEEK | MSG_TRUNC);
            printf("peek_len=%zd\n", need);
            ssize_t got = recv(fd, buf.data(), 4, MSG_PEEK);
            printf("peek_small=%zd\n", got);
        }
        sockaddr_nl from{};
        msghdr m{};
        iovec v{buf.data(), buf.size()};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0) {
            printf("recv_errno=%d\n", errno);
            break;
        }
        printf("from=%u namelen=%u trunc=%d len=%zd\n", from.nl_pid, m.msg_namelen,
               (m.msg_flags & MSG_TRUNC) ? 1 : 0, n);
        printHex("data", buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

int cmdSwitch(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int fd = open("/dev/switch_trov", O_RDWR);
    if (fd < 0) {
        printf("open_errno=%d\n", errno);
        return 1;
    }
    unsigned long req[12] = {};
    int32_t result = 0;
    req[0] = strtoul(argv[2], nullptr, 0);
    req[1] = reinterpret_cast<unsigned long>(&result);
    std::vector<uint8_t> rec;
    int w = 2;
    for (int i = 3; i < argc && w < 12; ++i) {
        if (strncmp(argv[i], "rec=", 4) == 0) {
            rec = fromHex(argv[i] + 4);
            continue;
        }
        req[w++] = strtoul(argv[i], nullptr, 0);
    }
    const tbwire::SwitchRecord *r = nullptr;
    for (const tbwire::SwitchRecord &k : tbwire::kSwitchRecords)
        if (k.code == req[0])
            r = &k;
    if (r) {
        rec.resize(r->size);
        req[r->word] = reinterpret_cast<unsigned long>(rec.data());
    }
    result = -99;
    int ret = ioctl(fd, 0x89F0, req);
    printf("ret=%d result=%d\n", ret, result);
    if (r)
        printHex("rec", rec.data(), rec.size());
    close(fd);
    return 0;
}

int cmdIw(int argc, char **argv, bool inlineValue)
{
    if (argc < 5)
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    iwreq wr{};
    strncpy(wr.ifr_name, argv[2], sizeof(wr.ifr_name) - 1);
    unsigned long code = strtoul(argv[3], nullptr, 0);
    std::vector<uint8_t> buf;
    if (inlineValue) {
        int32_t v = static_cast<int32_t>(strtol(argv[4], nullptr, 0));
        memcpy(&wr.u, &v, sizeof(v));
    } else {
        if (argc < 6)
            return 2;
        buf = fromHex(argv[4]);
        buf.resize(strtoul(argv[5], nullptr, 0));
        wr.u.data.pointer = buf.data();
        wr.u.data.length = static_cast<uint16_t>(buf.size());
    }
    int ret = ioctl(fd, code, &wr);
    int err = ret < 0 ? errno : 0;
    printf("ret=%d errno=%d\n", ret, err);
    if (inlineValue) {
        int32_t v;
        memcpy(&v, &wr.u, sizeof(v));
        printf("value=%d\n", v);
    } else {
        printf("length=%u flags=%u\n", wr.u.data.length, wr.u.data.flags);
        printHex("buf", buf.data(), buf.size());
    }
    close(fd);
    return 0;
}

// A buffer whose first word holds its own address: a record that names
// another buffer, as pointer requests do.
int cmdIwSelf(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    iwreq wr{};
    strncpy(wr.ifr_name, argv[2], sizeof(wr.ifr_name) - 1);
    std::vector<uint8_t> buf(strtoul(argv[4], nullptr, 0));
    uintptr_t self = reinterpret_cast<uintptr_t>(buf.data());
    memcpy(buf.data(), &self, sizeof(self));
    wr.u.data.pointer = buf.data();
    wr.u.data.length = static_cast<uint16_t>(buf.size());
    int ret = ioctl(fd, strtoul(argv[3], nullptr, 0), &wr);
    printf("ret=%d errno=%d\n", ret, ret < 0 ? errno : 0);
    printHex("buf", buf.data(), buf.size());
    close(fd);
    return 0;
}

// COUNT requests of BUFLEN bytes each, as a statistics tool makes them one
// per station; prints how many succeeded.
int cmdIwLoop(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned long code = strtoul(argv[3], nullptr, 0);
    std::vector<uint8_t> buf(strtoul(argv[4], nullptr, 0));
    long count = strtol(argv[5], nullptr, 0), ok = 0;
    for (long i = 0; i < count; ++i) {
        iwreq wr{};
        strncpy(wr.ifr_name, argv[2], sizeof(wr.ifr_name) - 1);
        memcpy(buf.data(), &i, sizeof(i));
        wr.u.data.pointer = buf.data();
        wr.u.data.length = static_cast<uint16_t>(buf.size());
        if (ioctl(fd, code, &wr) == 0)
            ++ok;
    }
    printf("ok=%ld\n", ok);
    close(fd);
    return 0;
}

int cmdRtnl(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int fd = netlinkOpen(NETLINK_ROUTE, 0, 1);
    if (fd < 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    int count = atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        if (!waitReadable(fd, atoi(argv[3]))) {
            printf("timeout\n");
            break;
        }
        uint8_t buf[8192];
        sockaddr_nl from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0)
            break;
        printf("from=%u groups=%u len=%zd\n", from.nl_pid, from.nl_groups, n);
        printHex("data", buf, static_cast<size_t>(n));
        fflush(stdout);
    }
    close(fd);
    return 0;
}

// The socket's last reference is the child's: its port id stays taken until
// the child has gone, however long ago this process closed it.
int cmdNetlinkKeep(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int proto = atoi(argv[2]);
    auto port = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    int fd = netlinkOpen(proto, port, 0); // not close-on-exec: the child keeps it
    if (fd < 0)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        execlp("sleep", "sleep", "3600", static_cast<char *>(nullptr));
        _exit(127);
    }
    printf("child=%d\n", static_cast<int>(child));
    close(fd);
    int held = netlinkOpen(proto, port, 0);
    kill(child, SIGKILL);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    printf("child_ended=1\n");
    int again = netlinkOpen(proto, port, 0);
    if (held >= 0)
        close(held);
    if (again >= 0)
        close(again);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    std::string cmd = argv[1];
    if (cmd == "nl")
        return cmdNetlink(argc, argv, false);
    if (cmd == "nlpeek")
        return cmdNetlink(argc, argv, true);
    if (cmd == "switch")
        return cmdSwitch(argc, argv);
    if (cmd == "iw")
        return cmdIw(argc, argv, false);
    if (cmd == "iwint")
        return cmdIw(argc, argv, true);
    if (cmd == "iwself")
        return cmdIwSelf(argc, argv);
    if (cmd == "iwloop")
        return cmdIwLoop(argc, argv);
    if (cmd == "rtnl")
        return cmdRtnl(argc, argv);
    if (cmd == "nlkeep")
        return cmdNetlinkKeep(argc, argv);
    return 2;
}
