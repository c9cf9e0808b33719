// Control channel to the bridge's multicast snooper (netlink protocol 23):
// the message header, message types, table kinds, status codes, and the
// one-shot request sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>

extern "C" {

constexpr int MC_NETLINK_PROTO = 23;

// Synchronous requests are sent from a socket bound to this offset above the
// process id, so their answers never reach the receive socket.
constexpr uint32_t MC_SYNC_PORT_OFFSET = 1u << 24;
// How long a synchronous request waits for its answer.
constexpr int MC_SYNC_WAIT_MS = 2000;

// Every message: netlink header, protocol header, then bufLen payload bytes.
struct McMsgHeader {
    struct nlmsghdr nlh; // nlmsg_pid: port id the answer is to go to
    char bridgeName[16]; // NUL-terminated; all zero in the pid registration
    uint32_t bufLen;     // payload bytes following the header (capacity offered for an answer)
    uint32_t reserved;
    uint32_t status;        // answers: MC_STATUS_*
    uint32_t bytesReturned; // answers: payload bytes filled in
    uint32_t bytesNeeded;   // answers: payload bytes a complete answer needs
};
static_assert(sizeof(McMsgHeader) == 52);
static_assert(offsetof(McMsgHeader, bridgeName) == 16);
static_assert(offsetof(McMsgHeader, bufLen) == 32);
static_assert(offsetof(McMsgHeader, status) == 40);
static_assert(offsetof(McMsgHeader, bytesReturned) == 44);
static_assert(offsetof(McMsgHeader, bytesNeeded) == 48);

constexpr uint32_t MC_MSG_HEADER_LEN = sizeof(McMsgHeader);

// Message types.
enum : uint16_t {
    MC_MSG_SNOOPER_ENABLE = 0,   // payload u32: 1 enable, 0 disable; synchronous
    MC_MSG_SET_ENCAP_TABLE = 13, // N x McEncapEntry; asynchronous
    MC_MSG_SET_FLOOD_TABLE = 14, // N x McFloodEntry; asynchronous
    MC_MSG_SET_EVENT_PID = 15,   // payload u32: process id; synchronous
    MC_MSG_GET_MDB = 17,         // room for N x McMdbEntry; answered on the receive socket
    MC_EVENT_MDB_UPDATED = 100,  // from the snooper: bridgeName's MDB changed
};

// Table kinds, the first argument of every table request.
enum : uint32_t {
    MC_TABLE_MDB = 0,
    MC_TABLE_ENCAP = 2,
    MC_TABLE_FLOOD = 3,
    MC_TABLE_KIND_NUM = 5,
};

// Status codes of answers; MC_STATUS_FAILURE also reports local send failures.
enum : uint32_t {
    MC_STATUS_SUCCESS = 0,
    MC_STATUS_NOT_SUPPORTED = 1,
    MC_STATUS_RESOURCES = 2,
    MC_STATUS_INVALID_PARAMETER = 3,
    MC_STATUS_BUFFER_OVERFLOW = 4,
    MC_STATUS_FAILURE = 5,
    MC_STATUS_NOT_FOUND = 6,
    MC_STATUS_NUM = 7,
};

// Names of the status codes, in code order.
extern const char *const mcctl_status_debug[MC_STATUS_NUM];

// Returns the payload address of a new zeroed message buffer with room for
// payloadRoom bytes, bridgeName copied in (may be null) and bufLen set; null
// when memory runs out.
void *mcctlAllocMsg(uint32_t payloadRoom, const char *bridgeName);
// Releases a buffer by its payload address; null does nothing.
void mcctlFreeMsg(void *payload);
// The header in front of a payload address from mcctlAllocMsg.
McMsgHeader *mcctlMsgHeader(void *payload);

// Sends one request of payloadLen bytes on a one-shot socket. Without wait:
// MC_STATUS_SUCCESS once sent. With wait: the answer's status, awaited for
// MC_SYNC_WAIT_MS. MC_STATUS_FAILURE on any local failure.
uint32_t mcctlSend(uint16_t type, void *payload, uint32_t payloadLen, int protocol, int wait);
// Registers the process id for events; 0 on success, -1 otherwise.
int mcctlRegisterPid(void);
// Enables (value 1) or disables (0) snooping on a bridge; 0 on success, -1 otherwise.
int mcctlSetSnooper(const char *bridgeName, uint32_t value);
// Sends a query (set 0) or a set request (set 1) of *count entries of one
// table kind, asynchronously. Returns 0 or -1; *count is 0 once sent.
int bridgeTableAction(const char *bridgeName, uint32_t kind, uint32_t *count, void *payload, int set);

// The process id, read once.
uint32_t mcctlPid(void);

} // extern "C"
