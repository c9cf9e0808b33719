// Snooper control channel: message buffers and one-shot request sockets.
#include "mcctl.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcTypes.h"
#include "nlwalk.h"

extern "C" const char *const mcctl_status_debug[MC_STATUS_NUM] = {
    "MC_STATUS_SUCCESS",           "MC_STATUS_NOT_SUPPORTED",   "MC_STATUS_RESOURCES",
    "MC_STATUS_INVALID_PARAMETER", "MC_STATUS_BUFFER_OVERFLOW", "MC_STATUS_FAILURE",
    "MC_STATUS_NOT_FOUND",
};

namespace {

// The two messages of this channel that go to standard output.
constexpr char kInvalidRequest[] = "%s: Invalid request\n";
constexpr char kBufferTooSmall[] = "%s: Buffer too small (requested %d, allocated %d)\n";

constexpr int kNoType = -1;

// Kinds 1 and 4 are in the snooper's protocol but never requested by us: only
// their entry sizes and query types are known.
constexpr uint32_t kTableKind1 = 1;
constexpr uint32_t kTableKind1EntrySize = 52;
constexpr int kTableKind1QueryType = 16;
constexpr uint32_t kTableKind4 = 4;
constexpr uint32_t kTableKind4EntrySize = 8;
constexpr int kTableKind4QueryType = 19;

// One row per table kind, in kind order: entry size and the message types
// that query or set it.
struct TableKind {
    uint32_t kind;
    uint32_t entrySize;
    int queryType;
    int setType;
};
constexpr TableKind kTableKinds[MC_TABLE_KIND_NUM] = {
    {MC_TABLE_MDB, sizeof(McMdbEntry), MC_MSG_GET_MDB, kNoType},
    {kTableKind1, kTableKind1EntrySize, kTableKind1QueryType, kNoType},
    {MC_TABLE_ENCAP, sizeof(McEncapEntry), kNoType, MC_MSG_SET_ENCAP_TABLE},
    {MC_TABLE_FLOOD, sizeof(McFloodEntry), kNoType, MC_MSG_SET_FLOOD_TABLE},
    {kTableKind4, kTableKind4EntrySize, kTableKind4QueryType, kNoType},
};

constexpr bool rowsInKindOrder()
{
    for (uint32_t i = 0; i < MC_TABLE_KIND_NUM; ++i)
        if (kTableKinds[i].kind != i)
            return false;
    return true;
}
static_assert(rowsInKindOrder());

// A whole message: our header behind the netlink one, then the payload.
uint32_t messageSpace(uint32_t payload)
{
    return nlwalk_msg_space(MC_MSG_HEADER_LEN - static_cast<uint32_t>(NLMSG_HDRLEN) + payload);
}

} // namespace

extern "C" {

uint32_t mcctlPid(void)
{
    static uint32_t pid;
    if (pid == 0)
        pid = static_cast<uint32_t>(getpid());
    return pid;
}

McMsgHeader *mcctlMsgHeader(void *payload)
{
    return reinterpret_cast<McMsgHeader *>(static_cast<char *>(payload) - MC_MSG_HEADER_LEN);
}

void *mcctlAllocMsg(uint32_t payloadRoom, const char *bridgeName)
{
    // nlmsg_len is padded to 4: make the padding part of the buffer.
    if (payloadRoom > UINT32_MAX - MC_MSG_HEADER_LEN - (NLMSG_ALIGNTO - 1))
        return nullptr;
    char *buf = static_cast<char *>(calloc(1, messageSpace(payloadRoom)));
    if (!buf)
        return nullptr;
    McMsgHeader *hdr = reinterpret_cast<McMsgHeader *>(buf);
    if (bridgeName) // the rest of the field stays zero
        memcpy(hdr->bridgeName, bridgeName, strnlen(bridgeName, sizeof(hdr->bridgeName)));
    hdr->bufLen = payloadRoom;
    return buf + MC_MSG_HEADER_LEN;
}

void mcctlFreeMsg(void *payload)
{
    if (payload)
        free(mcctlMsgHeader(payload));
}

uint32_t mcctlSend(uint16_t type, void *payload, uint32_t payloadLen, int protocol, int wait)
{
    McMsgHeader *hdr = mcctlMsgHeader(payload);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd <= 0)
        return MC_STATUS_FAILURE;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(fd);
        return MC_STATUS_FAILURE;
    }

    uint32_t portId = mcctlPid() + (wait ? MC_SYNC_PORT_OFFSET : 0);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = portId;
    // A failed bind shows as a missing answer; the send itself may still work.
    (void)bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));

    uint32_t len = messageSpace(payloadLen);
    nlwalk_put_header(&hdr->nlh, len, type, 0, 0, portId);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, hdr, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) <= 0) {
        close(fd);
        return MC_STATUS_FAILURE;
    }
    if (!wait) {
        close(fd);
        return MC_STATUS_SUCCESS;
    }

    uint32_t result = MC_STATUS_FAILURE;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, MC_SYNC_WAIT_MS) == 1 && (pfd.revents & POLLIN)) {
        ssize_t got = recv(fd, hdr, len, MSG_WAITALL);
        // An answer too short to carry its header has no status of its own:
        // reading the word would report our request's zero as success.
        if (got >= static_cast<ssize_t>(MC_MSG_HEADER_LEN))
            result = hdr->status;
    }
    close(fd);
    return result;
}

int mcctlRegisterPid(void)
{
    uint32_t *payload = static_cast<uint32_t *>(mcctlAllocMsg(sizeof(uint32_t), nullptr));
    if (!payload)
        return -1;
    *payload = mcctlPid();
    uint32_t status = mcctlSend(MC_MSG_SET_EVENT_PID, payload, sizeof(uint32_t), MC_NETLINK_PROTO, 1);
    mcctlFreeMsg(payload);
    return status == MC_STATUS_SUCCESS ? 0 : -1;
}

int mcctlSetSnooper(const char *bridgeName, uint32_t value)
{
    uint32_t *payload = static_cast<uint32_t *>(mcctlAllocMsg(sizeof(uint32_t), bridgeName));
    if (!payload)
        return -1;
    *payload = value;
    uint32_t status = mcctlSend(MC_MSG_SNOOPER_ENABLE, payload, sizeof(uint32_t), MC_NETLINK_PROTO, 1);
    mcctlFreeMsg(payload);
    return status == MC_STATUS_SUCCESS ? 0 : -1;
}

int bridgeTableAction(const char *bridgeName, uint32_t kind, uint32_t *count, void *payload, int set)
{
    (void)bridgeName; // already in the buffer's header
    if (kind >= MC_TABLE_KIND_NUM || !payload || !count) {
        printf(kInvalidRequest, __func__);
        fflush(stdout);
        return -1;
    }
    const TableKind &row = kTableKinds[kind];
    uint64_t required = static_cast<uint64_t>(*count) * row.entrySize;
    McMsgHeader *hdr = mcctlMsgHeader(payload);
    if (required > hdr->bufLen) {
        printf(kBufferTooSmall, __func__, static_cast<int>(required), static_cast<int>(hdr->bufLen));
        fflush(stdout);
        return -1;
    }
    int type = set ? row.setType : row.queryType;
    if (type == kNoType) {
        // A kind that cannot be queried (or set) has no message to send.
        printf(kInvalidRequest, __func__);
        fflush(stdout);
        return -1;
    }
    uint32_t status =
        mcctlSend(static_cast<uint16_t>(type), payload, static_cast<uint32_t>(required), MC_NETLINK_PROTO, 0);
    *count = 0;
    return status == MC_STATUS_SUCCESS ? 0 : -1;
}

} // extern "C"
