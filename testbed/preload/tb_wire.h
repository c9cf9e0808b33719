// Wire protocol between the preload library and the simulator.
//
// Every message is one SOCK_SEQPACKET record on an AF_UNIX connection to the
// simulator's socket (path in TB_SIM_SOCKET). All integers are in the host's
// byte order; both ends run on the same machine. The Python side mirrors these
// layouts in testbed/python/testbed/wire.py; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>

// The switch driver's request record and the records requests point to, as
// vorlind builds them: the preload copies exactly these bytes.
#include "switchdev.h"

namespace tbwire {

// Operation codes (first word of every message).
enum : uint32_t {
    OP_HELLO = 1, // first message of every connection
    OP_BIND = 2,  // netlink: bind request, answered by OP_BIND_ACK
    OP_BIND_ACK = 3,
    OP_GROUPS = 4,    // netlink: multicast membership changed (no answer)
    OP_SEND = 5,      // netlink: one datagram from the program
    OP_DELIVER = 6,   // netlink: one datagram to the program
    OP_IOCTL = 10,    // control: a forwarded ioctl, answered by OP_DONE
    OP_MEM_READ = 11, // control: simulator asks for process memory
    OP_MEM_DATA = 12, // control: answer to OP_MEM_READ
    OP_DONE = 13,     // control: end of a forwarded ioctl
    OP_OPEN = 20,     // control: open of a simulated device, answered by OP_OPEN_ACK
    OP_OPEN_ACK = 21,
    OP_CLOSE = 22, // control: close of a simulated device (no answer)
};

// Connection kinds carried in Hello.kind.
enum : uint32_t {
    KIND_NETLINK = 1,
    KIND_CONTROL = 2
};

struct Hello {
    uint32_t op;       // OP_HELLO
    uint32_t kind;     // KIND_NETLINK or KIND_CONTROL
    uint32_t pid;      // process id of the program
    uint32_t protocol; // netlink protocol (KIND_NETLINK), else 0
    uint32_t sockType; // netlink socket type (SOCK_RAW, SOCK_DGRAM)
    uint32_t ptrSize;  // sizeof(void*) in the program
    char comm[24];     // program name, NUL-terminated
};
static_assert(sizeof(Hello) == 48);

// Netlink frame header: precedes the payload of OP_SEND and OP_DELIVER, and is
// the whole of OP_BIND, OP_BIND_ACK and OP_GROUPS.
//   OP_BIND:     a = requested port id (0: assign), b = groups
//   OP_BIND_ACK: a = assigned port id, b = groups, c = errno (0 on success)
//   OP_GROUPS:   b = groups
//   OP_SEND:     a = destination port id, b = destination groups, c = send flags
//   OP_DELIVER:  a = source port id, b = source groups
struct NlFrame {
    uint32_t op;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(NlFrame) == 16);

// Device kinds of a forwarded ioctl.
enum : uint32_t {
    DEV_SOCKET = 1,
    DEV_SWITCH = 2
};

// Memory block tags.
enum : uint32_t {
    TAG_RAW = 0xFFFE,   // the request record itself as the program passed it
    TAG_POINT = 0xFFFF, // the data named by the iwreq pointer and length
                        // 0..11: the record named by switch request word N
};

// OP_IOCTL, followed by `nblocks` blocks: Block header + bytes padded to 8.
struct Ioctl {
    uint32_t op;      // OP_IOCTL
    uint32_t device;  // DEV_SOCKET or DEV_SWITCH
    uint32_t request; // ioctl request code
    uint32_t nblocks;
    int32_t sockFamily; // socket domain of the descriptor, -1 if not a socket
    int32_t sockType;   // socket type, -1 if not a socket
    char ifname[16];    // iwreq name (DEV_SOCKET)
    uint8_t u[16];      // iwreq union bytes as stored (DEV_SOCKET)
    uint64_t ptr;       // iwreq union decoded as a data pointer
    uint32_t length;    // ... its 16-bit length
    uint32_t iwFlags;   // ... its 16-bit flags
    uint64_t words[12]; // switch request words (DEV_SWITCH)
};
static_assert(sizeof(Ioctl) == 168);
static_assert(offsetof(Ioctl, ptr) == 56);
static_assert(offsetof(Ioctl, words) == 72);

struct Block {
    uint64_t addr;
    uint32_t len;
    uint32_t tag;
};
static_assert(sizeof(Block) == 16);

struct MemRead {
    uint32_t op; // OP_MEM_READ
    uint32_t len;
    uint64_t addr;
};
static_assert(sizeof(MemRead) == 16);

struct MemData {
    uint32_t op; // OP_MEM_DATA, followed by `len` bytes when err is 0
    int32_t err; // errno of the read, 0 on success
    uint32_t len;
    uint32_t pad;
};
static_assert(sizeof(MemData) == 16);

// OP_DONE flags.
enum : uint32_t {
    DONE_SET_U = 1,      // copy `u` over the iwreq union
    DONE_SET_LENGTH = 2, // store `length` in the iwreq data length
    DONE_SET_FLAGS = 4,  // store `iwFlags` in the iwreq data flags
    DONE_PASS = 8,       // hand the call to the real kernel instead
};

// OP_DONE, followed by `nwrites` blocks (Block + bytes padded to 8) that the
// preload writes into the program's memory before returning.
struct Done {
    uint32_t op; // OP_DONE
    int32_t ret; // ioctl return value
    int32_t err; // errno when ret < 0
    uint32_t flags;
    uint8_t u[16];
    uint32_t length;
    uint32_t iwFlags;
    uint32_t nwrites;
    uint32_t pad;
};
static_assert(sizeof(Done) == 48);

struct Open {
    uint32_t op;    // OP_OPEN or OP_CLOSE
    uint32_t flags; // open flags
    int32_t fd;     // descriptor (OP_CLOSE; -1 in OP_OPEN)
    uint32_t pad;
    char path[64];
};
static_assert(sizeof(Open) == 80);

struct OpenAck {
    uint32_t op; // OP_OPEN_ACK
    int32_t err; // 0: open succeeds, else the errno it fails with
};
static_assert(sizeof(OpenAck) == 8);

// Switch request records copied in and out with the request: which word
// holds the record's address and how long the record is.
struct SwitchRecord {
    uint32_t code;
    uint32_t word;
    uint32_t size;
};
// Request word that carries argument n.
constexpr uint32_t switchArgWord(uint32_t n)
{
    return static_cast<uint32_t>(offsetof(SwitchRequest, args) / sizeof(uintptr_t)) + n;
}
inline constexpr SwitchRecord kSwitchRecords[] = {
    {SWITCH_REQ_FDB_QUERY, switchArgWord(1), sizeof(SwitchFdbQuery)},
    {SWITCH_REQ_ACL_RULE_ADD, switchArgWord(4), sizeof(SwitchAclRule)},
    {SWITCH_REQ_GROUP_SET, switchArgWord(1), sizeof(SwitchGroupEntry)},
    {SWITCH_REQ_GROUP_CLEAR, switchArgWord(1), sizeof(SwitchGroupEntry)},
    {SWITCH_REQ_GROUP_TABLE, switchArgWord(1), sizeof(SwitchGroupTable)},
};
inline constexpr uint32_t kSwitchResultWord =
    static_cast<uint32_t>(offsetof(SwitchRequest, result) / sizeof(uintptr_t));
inline constexpr uint32_t kSwitchWords = static_cast<uint32_t>(sizeof(SwitchRequest) / sizeof(uintptr_t));
static_assert(kSwitchWords == sizeof(Ioctl::words) / sizeof(Ioctl::words[0]));
inline constexpr uint32_t kMaxCopyIn = 65536;

} // namespace tbwire
