// Bridge link watcher: starts snooping on every bridge the kernel reports and
// stops it when the link goes away.
#include "netd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interface.h"
#include "nlrd.h"
#include "nlwalk.h"

extern char **environ;

namespace {

// Texts of this module.
constexpr const char kLogModule[] = "netd";
constexpr const char kReaderName[] = "BridgeLink";
constexpr const char kMsgInit[] = "ENTER %s";
constexpr const char kMsgReadError[] = "%s Read error, Create it again";
constexpr const char kMsgNotBridge[] = "%s:%s is not a bridge, discard it";
constexpr const char kMsgNonSnoop[] = "%s:%s is non snooping bridge";
constexpr const char kMsgIgnored[] = "%s: netlink message[%d] ignored";
// handleNewLink logs under the callback it was split out of.
constexpr const char kBridgeLinkCBName[] = "netdBridgeLinkNLCB";
constexpr const char kBridgePathFormat[] = "/sys/class/net/%s/bridge";
constexpr const char kOvsTool[] = "ovs-vsctl";
constexpr const char kOvsBridgeExists[] = "br-exists";
constexpr const char kNullDevice[] = "/dev/null";
constexpr const char kMsgOvsTimeout[] =
    "%s %s %s gave no answer within %d ms: ended it, not an Open vSwitch bridge";
// The tool answers from a local database in milliseconds; one that takes
// longer hangs with it, and the whole daemon waits meanwhile.
constexpr int kOvsToolDeadlineMs = 3000;
constexpr long kOvsPollStepMs = 10;
// Search path when the environment has none (the C library's own default).
constexpr const char kDefaultPath[] = "/usr/local/bin:/bin:/usr/bin";

constexpr int kLinkProtocol = NETLINK_ROUTE;
constexpr uint32_t kLinkGroups = RTMGRP_LINK;
constexpr size_t kBridgePathSize = 128;

struct NetdModule {
    int Initialised;
    nlrdReader LinkReader;
    dbgModule *DbgModule;
    netdBridgeCallback Start; // a bridge appeared
    netdBridgeCallback Stop;  // a link went away
};

NetdModule netdS;

// Link names by kernel index, kept current by the reader's own notifications
// (the dump fills it at start, RTM_NEWLINK carries renames, RTM_DELLINK
// removes): the multicast pass resolves every MDB entry's port by index, and
// asking the kernel costs a socket, a request and a close each time.
std::unordered_map<uint32_t, std::array<char, IFNAMSIZ>> netdLinkNames;

void netdBridgeLinkNLCB(void *cookie);

void createReader()
{
    nlrdCreate(&netdS.LinkReader, kReaderName, kLinkProtocol, kLinkGroups, netdBridgeLinkNLCB,
               &netdS.LinkReader);
}

bool isKernelBridge(const char *name)
{
    char path[kBridgePathSize];
    std::snprintf(path, sizeof path, kBridgePathFormat, name);
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Full path of the Open vSwitch tool on the search path, or empty. Looking it
// up costs a few stat calls, so a box without Open vSwitch pays no process
// start per notification, while a tool installed later is still found.
std::string findOvsTool()
{
    const char *path = std::getenv("PATH");
    if (!path)
        path = kDefaultPath;
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + kOvsTool;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        start = end + 1;
    }
    return {};
}

enum class ChildWait {
    Reaped,
    Running,
    Lost
};

// Waits for the child to end, at most deadlineMs. Reaped: *status holds its
// status; Running: still running at the deadline; Lost: it cannot be waited
// for (no longer ours, so nothing may be done to that pid).
ChildWait reapWithin(pid_t pid, int deadlineMs, int *status)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    int pidfd = -1;
#endif
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            if (pidfd >= 0)
                close(pidfd);
            return r == pid ? ChildWait::Reaped : ChildWait::Lost;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsedMs >= deadlineMs)
            break;
        int leftMs = deadlineMs - static_cast<int>(elapsedMs);
        if (pidfd >= 0) {
            // Readable once the child has ended; a signal only shortens the wait.
            pollfd pfd = {pidfd, POLLIN, 0};
            poll(&pfd, 1, leftMs);
        } else {
            // Kernels without pidfds: look again every few milliseconds.
            timespec step = {0, kOvsPollStepMs * 1000000L};
            nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return ChildWait::Running;
}

// Runs "ovs-vsctl br-exists NAME" without a shell, output discarded; the name
// is one argument whatever characters it holds. Exit status 0 means an Open
// vSwitch bridge; a tool that cannot be run means no bridge.
bool isOvsBridge(const char *name)
{
    std::string tool = findOvsTool();
    if (tool.empty())
        return false;

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    char *argv[] = {const_cast<char *>(kOvsTool), const_cast<char *>(kOvsBridgeExists),
                    const_cast<char *>(name), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;

    int status;
    ChildWait waited = reapWithin(pid, kOvsToolDeadlineMs, &status);
    if (waited == ChildWait::Lost)
        return false;
    if (waited == ChildWait::Running) {
        // A hanging database must not stall the whole daemon.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        Dbgf(netdS.DbgModule, DBG_LVL_ERR, kMsgOvsTimeout, kOvsTool, kOvsBridgeExists, name,
             kOvsToolDeadlineMs);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Interface name of a link message, bounded to IFNAMSIZ - 1 characters.
bool linkName(nlmsghdr *msg, char (&name)[IFNAMSIZ])
{
    rtattr *attr = nlrdFindAttr(msg, IFLA_IFNAME);
    if (!attr)
        return false;
    size_t len = RTA_PAYLOAD(attr);
    if (len >= IFNAMSIZ)
        len = IFNAMSIZ - 1;
    std::memcpy(name, RTA_DATA(attr), len);
    name[len] = '\0';
    return true;
}

void handleNewLink(nlmsghdr *msg)
{
    char name[IFNAMSIZ];
    if (!linkName(msg, name))
        return;
    if (!isKernelBridge(name) && !isOvsBridge(name)) {
        Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgNotBridge, kBridgeLinkCBName, name);
        return;
    }
    if (interface_isNonSnoopBridge(name) == 1) {
        Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgNonSnoop, kBridgeLinkCBName, name);
        return;
    }
    netdS.Start(name);
}

void handleDelLink(nlmsghdr *msg)
{
    char name[IFNAMSIZ];
    if (linkName(msg, name))
        netdS.Stop(name);
}

// Kernel index of a link message, or 0 (no link has index 0) when the
// message is too short to hold the interface-information header.
uint32_t linkIndex(const nlmsghdr *msg)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return 0;
    ifinfomsg info;
    std::memcpy(&info, NLMSG_DATA(msg), sizeof info);
    return info.ifi_index > 0 ? static_cast<uint32_t>(info.ifi_index) : 0;
}

void learnLink(nlmsghdr *msg)
{
    uint32_t index = linkIndex(msg);
    char name[IFNAMSIZ];
    if (index == 0 || !linkName(msg, name))
        return;
    std::array<char, IFNAMSIZ> &slot = netdLinkNames[index];
    std::memcpy(slot.data(), name, sizeof name);
}

void forgetLink(const nlmsghdr *msg)
{
    uint32_t index = linkIndex(msg);
    if (index != 0)
        netdLinkNames.erase(index);
}

void netdBridgeLinkNLCB(void *cookie)
{
    auto *reader = static_cast<nlrdReader *>(cookie);
    if (reader->Error) {
        Dbgf(netdS.DbgModule, DBG_LVL_ERR, kMsgReadError, __func__);
        // Notifications were lost: a rename or deletion may be among them.
        netdLinkNames.clear();
        nlrdDestroy(reader);
        createReader();
        return;
    }

    int32_t n = reader->BufLen;
    if (n == 0)
        return;

    size_t left = static_cast<size_t>(n);
    for (auto *msg = reinterpret_cast<nlmsghdr *>(reader->Buf); nlwalk_msg_ok(msg, left);
         msg = const_cast<nlmsghdr *>(nlwalk_msg_next(msg, &left))) {
        switch (nlwalk_msg_type(msg)) {
        case RTM_NEWLINK:
            learnLink(msg);
            handleNewLink(msg);
            break;
        case RTM_DELLINK:
            forgetLink(msg);
            handleDelLink(msg);
            break;
        default:
            Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgIgnored, __func__, nlwalk_msg_type(msg));
            break;
        }
    }
    // Everything is consumed, a trailing incomplete message included.
    nlrdConsume(reader, n);
}

} // namespace

extern "C" {

int netdIfIndexToName(uint32_t ifindex, char *name)
{
    auto known = netdLinkNames.find(ifindex);
    if (known != netdLinkNames.end()) {
        std::memcpy(name, known->second.data(), IFNAMSIZ);
        return 0;
    }
    // Not heard of yet (the watcher is not running, or its news is behind):
    // the kernel knows. A miss is not kept, so a link made later is found.
    char found[IF_NAMESIZE] = {};
    if (!if_indextoname(ifindex, found))
        return -1;
    std::array<char, IFNAMSIZ> &slot = netdLinkNames[ifindex];
    std::memcpy(slot.data(), found, IFNAMSIZ);
    std::memcpy(name, found, IFNAMSIZ);
    return 0;
}

void netdInit(netdBridgeCallback Start, netdBridgeCallback Stop)
{
    if (netdS.Initialised)
        return;
    std::memset(&netdS, 0, sizeof netdS);
    netdS.Initialised = 1;
    netdS.Start = Start;
    netdS.Stop = Stop;
    netdS.DbgModule = dbgModuleFind(kLogModule);
    Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgInit, __func__);
    createReader();
    nlrdDumpLinks(&netdS.LinkReader);
}

} // extern "C"
