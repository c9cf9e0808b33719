// Bridge link watcher: starts snooping on every bridge the kernel reports and
// stops it when the link goes away.
#include "netd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <climits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childfds.h"
#include "counters.h"
#include "interface.h"
#include "nlrd.h"
#include "nlwalk.h"

extern char **environ;

namespace {

// Texts of this module.
constexpr const char kLogModule[] = "netd";
constexpr const char kReaderName[] = "BridgeLink";
constexpr const char kMsgReadError[] = "%s Read error, Create it again";
constexpr const char kMsgNotBridge[] = "%s:%s is not a bridge, discard it";
constexpr const char kMsgNonSnoop[] = "%s:%s is non snooping bridge";
constexpr const char kMsgIgnored[] = "%s: netlink message[%d] ignored";
// handleNewLink logs under the callback it was split out of.
constexpr const char kBridgeLinkCBName[] = "netdBridgeLinkNLCB";
constexpr const char kBridgePathFormat[] = "/sys/class/net/%s/bridge";
constexpr const char kOvsTool[] = "ovs-vsctl";
constexpr const char kOvsBridgeExists[] = "br-exists";
constexpr const char kMsgOvsTimeout[] =
    "%s %s %s gave no answer within %d ms: ended it, not an Open vSwitch bridge";
// The tool answers from a local database in milliseconds; one that takes
// longer hangs with it and is ended.
constexpr int kOvsToolDeadlineMs = 3000;
constexpr unsigned kOvsPollStepMs = 10; // looking for an exit after the output closed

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
// asking the kernel costs a socket, a request and a close each time. A box
// has tens of links, and the pass asks once per port: a list will do.
struct LinkName {
    LinkName *Next;
    uint32_t Index;
    char Name[IFNAMSIZ];
};
LinkName *netdLinkNames;

// The link of a list of records by index (with Next and Index): the pointer
// that points at it, or at the list's end when there is none.
template <typename Record>
Record **findByIndex(Record **head, uint32_t index)
{
    Record **at = head;
    while (*at && (*at)->Index != index)
        at = &(*at)->Next;
    return at;
}

LinkName **linkNameFind(uint32_t index)
{
    return findByIndex(&netdLinkNames, index);
}

// Keeps the name of the link; without memory for it the kernel is asked.
void linkNameKeep(uint32_t index, const char (&name)[IFNAMSIZ])
{
    LinkName **at = linkNameFind(index);
    if (!*at) {
        auto *fresh = static_cast<LinkName *>(std::calloc(1, sizeof(LinkName)));
        if (!fresh)
            return;
        fresh->Index = index;
        *at = fresh;
    }
    std::memcpy((*at)->Name, name, IFNAMSIZ);
}

void linkNameDrop(LinkName **at)
{
    LinkName *gone = *at;
    *at = gone->Next;
    std::free(gone);
}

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

// Full path of the Open vSwitch tool on the search path. Looking it up costs
// a few stat calls, so a box without Open vSwitch pays no process start per
// notification, while a tool installed later is still found. Returns false
// when no folder of the path holds it; a path too long for `file` is skipped.
bool findOvsTool(char (&file)[PATH_MAX])
{
    const char *path = std::getenv("PATH");
    if (!path) // the C library's own default
        path = "/usr/local/bin:/bin:/usr/bin";
    for (const char *dir = path;; ++dir) {
        const char *end = std::strchr(dir, ':');
        size_t len = end ? static_cast<size_t>(end - dir) : std::strlen(dir);
        // An empty entry is the working folder.
        int n = len ? std::snprintf(file, sizeof file, "%.*s/%s", static_cast<int>(len), dir, kOvsTool)
                    : std::snprintf(file, sizeof file, "./%s", kOvsTool);
        struct stat st;
        if (n > 0 && static_cast<size_t>(n) < sizeof file && stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
            access(file, X_OK) == 0)
            return true;
        if (!end)
            return false;
        dir = end;
    }
}

void bridgeFound(const char *name);
void notBridge(const char *name);

// What is known of one link's Open vSwitch test. The tool is asked once per
// link and again only when the link's name or kind changes: a wireless port
// sends a notification on every event, and each would cost a process start.
enum class OvsVerdict : uint8_t {
    Unknown,  // not asked yet (or the tool could not be run)
    Asking,   // the tool runs; its exit decides
    Waiting,  // the tool gave no answer in time; it is asked again later
    Bridge,   // exit status 0
    NoBridge, // any other exit status, or no answer within the retry window
};

struct OvsCheck {
    OvsCheck *Next; // the list of all links' records
    uint32_t Index; // kernel index of the link
    char Name[IFNAMSIZ];
    char Kind[IFNAMSIZ]; // IFLA_INFO_KIND, empty when the message has none
    OvsVerdict Verdict;
    pid_t Pid;           // the running tool while Asking, else 0
    int Fd;              // read end of the tool's output while it is open, else -1
    unsigned PauseS;     // the last pause after a deadline, 0 before the first
    unsigned WaitedS;    // seconds spent in those pauses
    evloopReady Output;  // the tool's output: readable on output and at its end
    evloopTimeout Timer; // the deadline while Asking, the next try while Waiting
    evloopTimeout Reap;  // looks for the exit once the output has closed
};

// One record per link that is no kernel bridge, while the tool is on the
// path: a box has tens of links, and a list keeps the records where the loop
// knows them.
OvsCheck *netdOvsChecks;

OvsCheck **ovsFind(uint32_t index)
{
    return findByIndex(&netdOvsChecks, index);
}

// A database that is slow at boot may answer later: after a deadline the link
// is asked again, the pause doubling from kOvsRetryFirstS up to kOvsRetryMaxS,
// until kOvsRetryWindowS seconds of pauses have passed. Then it counts as no
// Open vSwitch bridge until its name or kind changes.
constexpr unsigned kOvsRetryFirstS = 2;
constexpr unsigned kOvsRetryMaxS = 60;
constexpr unsigned kOvsRetryWindowS = 300;
constexpr size_t kOvsOutputChunk = 256;
// The name of a link's loop records, its output and both timers.
constexpr const char kOvsRecordName[] = "netd-ovs-vsctl";
constexpr const char kMsgOvsRetry[] = "%s: asking %s %s %s again in %u s";

void ovsCloseOutput(OvsCheck &c)
{
    if (c.Fd < 0)
        return;
    evloopReadyUnregister(&c.Output);
    close(c.Fd);
    c.Fd = -1;
}

// Ends a running tool and whatever is armed for the link.
void ovsCancel(OvsCheck &c)
{
    evloopTimeoutUnregister(&c.Timer);
    evloopTimeoutUnregister(&c.Reap);
    ovsCloseOutput(c);
    if (c.Pid > 0) {
        kill(c.Pid, SIGKILL);
        int status;
        while (waitpid(c.Pid, &status, 0) < 0 && errno == EINTR) {}
        c.Pid = 0;
    }
}

void ovsOnOutput(void *cookie);
void ovsOnTimer(void *cookie);
void ovsOnReap(void *cookie);

// Starts "ovs-vsctl br-exists NAME" without a shell; the name is one argument
// whatever characters it holds. Its standard output and error go to a pipe
// that is read and discarded: the pipe's end tells when the tool has ended,
// without a wait that blocks the loop. Returns false when the tool cannot be
// run, which means no bridge.
bool ovsStart(OvsCheck &c, const char *tool)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Anything else the tool held would outlive our own close of it.
    if (spawn_close_above_stderr(&actions) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        return false;
    }

    char *argv[] = {const_cast<char *>(kOvsTool), const_cast<char *>(kOvsBridgeExists), c.Name, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0)
        vorlindCountersS.OvsRuns++;
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    c.Pid = pid;
    c.Fd = fds[0];
    c.Verdict = OvsVerdict::Asking;
    evloopReadReadyCreate(&c.Output, kOvsRecordName, c.Fd, ovsOnOutput, &c);
    evloopReadyRegister(&c.Output);
    evloopTimeoutCreate(&c.Timer, kOvsRecordName, ovsOnTimer, &c);
    evloopTimeoutCreate(&c.Reap, kOvsRecordName, ovsOnReap, &c);
    evloopTimeoutRegister(&c.Timer, kOvsToolDeadlineMs / 1000, (kOvsToolDeadlineMs % 1000) * 1000);
    return true;
}

// Asks the tool about the link now; without a tool to run, the link is no
// bridge (and asked again at its next notification, in case one is installed).
void ovsAsk(OvsCheck &c)
{
    char tool[PATH_MAX];
    if (!findOvsTool(tool) || !ovsStart(c, tool)) {
        c.Verdict = OvsVerdict::Unknown;
        notBridge(c.Name);
    }
}

// The try is over: the tool has been reaped (bridge: it exited with status
// 0), or is no longer ours to wait for.
void ovsAnswered(OvsCheck &c, bool bridge)
{
    c.Pid = 0;
    evloopTimeoutUnregister(&c.Timer);
    evloopTimeoutUnregister(&c.Reap);
    ovsCloseOutput(c);
    c.Verdict = bridge ? OvsVerdict::Bridge : OvsVerdict::NoBridge;
    if (bridge)
        bridgeFound(c.Name);
    else
        notBridge(c.Name);
}

// Looks whether the tool has ended. Returns true when the try is over.
bool ovsReap(OvsCheck &c)
{
    int status;
    pid_t r;
    do
        r = waitpid(c.Pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    // r < 0: not ours any more, and nothing may be done to that pid.
    ovsAnswered(c, r == c.Pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return true;
}

void ovsOnOutput(void *cookie)
{
    OvsCheck &c = *static_cast<OvsCheck *>(cookie);
    char chunk[kOvsOutputChunk];
    for (;;) {
        ssize_t n = read(c.Fd, chunk, sizeof chunk);
        if (n > 0)
            continue; // discarded
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return; // EAGAIN: more may follow
        break;
    }
    // End of output: the tool has ended, or is just about to.
    ovsCloseOutput(c);
    ovsOnReap(&c);
}

// Until the deadline ends it, a tool that closed its output is looked at
// every few milliseconds.
void ovsOnReap(void *cookie)
{
    OvsCheck &c = *static_cast<OvsCheck *>(cookie);
    if (c.Verdict == OvsVerdict::Asking && !ovsReap(c))
        evloopTimeoutRegister(&c.Reap, 0, kOvsPollStepMs * 1000);
}

// No answer by the deadline: end the tool, and try again after a pause while
// the retry window lasts.
void ovsDeadlinePassed(OvsCheck &c)
{
    vorlindCountersS.OvsTimeouts++;
    ovsCancel(c);
    Dbgf(netdS.DbgModule, DBG_LVL_ERR, kMsgOvsTimeout, kOvsTool, kOvsBridgeExists, c.Name,
         kOvsToolDeadlineMs);
    notBridge(c.Name);

    unsigned pause = c.PauseS ? 2 * c.PauseS : kOvsRetryFirstS;
    if (pause > kOvsRetryMaxS)
        pause = kOvsRetryMaxS;
    c.PauseS = pause;
    if (c.WaitedS + pause > kOvsRetryWindowS) {
        // The window is over: the timeout line above was the last word.
        c.Verdict = OvsVerdict::NoBridge;
        return;
    }
    c.WaitedS += pause;
    c.Verdict = OvsVerdict::Waiting;
    Dbgf(netdS.DbgModule, DBG_LVL_INFO, kMsgOvsRetry, kBridgeLinkCBName, kOvsTool, kOvsBridgeExists, c.Name,
         pause);
    evloopTimeoutRegister(&c.Timer, pause, 0);
}

void ovsOnTimer(void *cookie)
{
    OvsCheck &c = *static_cast<OvsCheck *>(cookie);
    if (c.Verdict == OvsVerdict::Waiting)
        ovsAsk(c);
    else if (c.Verdict == OvsVerdict::Asking && !ovsReap(c))
        ovsDeadlinePassed(c);
}

// A notification of a link that is no kernel bridge; kind is null when the
// message does not tell it (the kind known so far holds).
void ovsCheckLink(uint32_t index, const char *name, const char *kind)
{
    OvsCheck *c = *ovsFind(index);
    if (c) {
        if (!kind)
            kind = c->Kind;
        if (std::strncmp(c->Name, name, IFNAMSIZ) == 0 && std::strncmp(c->Kind, kind, IFNAMSIZ) == 0) {
            switch (c->Verdict) {
            case OvsVerdict::Bridge:
                bridgeFound(c->Name);
                return;
            case OvsVerdict::NoBridge:
                notBridge(c->Name);
                return;
            case OvsVerdict::Asking:
            case OvsVerdict::Waiting:
                return; // the answer, or the next try, decides
            case OvsVerdict::Unknown:
                break;
            }
        } else {
            // Renamed or of another kind: what was asked no longer applies.
            ovsCancel(*c);
        }
    } else {
        char tool[PATH_MAX];
        // Nothing to ask, so nothing kept: a box without the tool holds no
        // record per link. Without memory for one the link is no bridge.
        if (!findOvsTool(tool) || !(c = static_cast<OvsCheck *>(std::calloc(1, sizeof *c)))) {
            notBridge(name);
            return;
        }
        c->Index = index;
        c->Fd = -1;
        c->Next = netdOvsChecks;
        netdOvsChecks = c;
        if (!kind)
            kind = "";
    }
    // Copied through a temporary: kind may be c->Kind itself.
    char newKind[IFNAMSIZ];
    std::snprintf(newKind, sizeof newKind, "%s", kind);
    std::snprintf(c->Name, sizeof c->Name, "%s", name);
    std::memcpy(c->Kind, newKind, sizeof c->Kind);
    c->Verdict = OvsVerdict::Unknown;
    c->PauseS = 0;
    c->WaitedS = 0;
    ovsAsk(*c);
}

// The link went away: its tool is ended and its record dropped.
void ovsForget(uint32_t index)
{
    OvsCheck **at = ovsFind(index);
    OvsCheck *c = *at;
    if (!c)
        return;
    ovsCancel(*c);
    *at = c->Next;
    std::free(c);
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

// Kind of a link message (IFLA_INFO_KIND inside IFLA_LINKINFO), bounded to
// IFNAMSIZ - 1 characters; empty for a link of no kind (a physical port).
// Returns false when the message tells nothing of the kind: the bridge's own
// notifications about its ports carry no link information.
bool linkKind(nlmsghdr *msg, char (&kind)[IFNAMSIZ])
{
    kind[0] = '\0';
    rtattr *info = nlrdFindAttr(msg, IFLA_LINKINFO);
    if (!info)
        return false;
    int left = static_cast<int>(RTA_PAYLOAD(info));
    for (auto *a = static_cast<rtattr *>(RTA_DATA(info)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type != IFLA_INFO_KIND)
            continue;
        size_t len = strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a));
        if (len >= IFNAMSIZ)
            len = IFNAMSIZ - 1;
        std::memcpy(kind, RTA_DATA(a), len);
        kind[len] = '\0';
        break;
    }
    return true;
}

// A link that is a bridge: snooping starts unless the profile says no.
void bridgeFound(const char *name)
{
    if (interface_isNonSnoopBridge(name) == 1) {
        Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgNonSnoop, kBridgeLinkCBName, name);
        return;
    }
    netdS.Start(name);
}

void notBridge(const char *name)
{
    Dbgf(netdS.DbgModule, DBG_LVL_TRACE, kMsgNotBridge, kBridgeLinkCBName, name);
}

void handleNewLink(nlmsghdr *msg)
{
    char name[IFNAMSIZ];
    if (!linkName(msg, name))
        return;
    if (isKernelBridge(name)) {
        bridgeFound(name);
        return;
    }
    char kind[IFNAMSIZ];
    bool hasKind = linkKind(msg, kind);
    ovsCheckLink(linkIndex(msg), name, hasKind ? kind : nullptr);
}

void handleDelLink(nlmsghdr *msg)
{
    ovsForget(linkIndex(msg));
    char name[IFNAMSIZ];
    if (linkName(msg, name))
        netdS.Stop(name);
}

void learnLink(nlmsghdr *msg)
{
    uint32_t index = linkIndex(msg);
    char name[IFNAMSIZ];
    if (index == 0 || !linkName(msg, name))
        return;
    linkNameKeep(index, name);
}

void forgetLink(const nlmsghdr *msg)
{
    uint32_t index = linkIndex(msg);
    LinkName **at = linkNameFind(index);
    if (index != 0 && *at)
        linkNameDrop(at);
}

void netdBridgeLinkNLCB(void *cookie)
{
    auto *reader = static_cast<nlrdReader *>(cookie);
    if (reader->Error) {
        Dbgf(netdS.DbgModule, DBG_LVL_ERR, kMsgReadError, __func__);
        // Notifications were lost: a rename or deletion may be among them.
        while (netdLinkNames)
            linkNameDrop(&netdLinkNames);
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
    if (LinkName *known = *linkNameFind(ifindex)) {
        std::memcpy(name, known->Name, IFNAMSIZ);
        return 0;
    }
    // Not heard of yet (the watcher is not running, or its news is behind):
    // the kernel knows. A miss is not kept, so a link made later is found.
    char found[IFNAMSIZ] = {};
    if (!if_indextoname(ifindex, found))
        return -1;
    linkNameKeep(ifindex, found);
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
    Dbgf(netdS.DbgModule, DBG_LVL_TRACE, "ENTER %s", __func__);
    createReader();
    nlrdDumpLinks(&netdS.LinkReader);
}

} // extern "C"
