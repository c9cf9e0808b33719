// The Ethernet switch driver's interface behind "/dev/switch_trov": its
// request codes and the records a request points to, laid out as the driver
// reads them on the 32-bit target and on the host alike.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Request codes of the switch driver.
enum : uint32_t {
    SWITCH_REQ_FDB_QUERY = 306,     // ports behind a MAC address
    SWITCH_REQ_ACL_LIST_ADD = 400,  // create a rule list
    SWITCH_REQ_ACL_RULE_ADD = 402,  // add a rule to a list
    SWITCH_REQ_ACL_LIST_BIND = 405, // attach a rule list to a port
    SWITCH_REQ_ACL_ENABLE = 407,    // rule processing on/off
    SWITCH_REQ_CPU_PORT = 608,      // CPU-port bitmap, once at set-up
    SWITCH_REQ_GROUP_SET = 624,     // set one multicast group entry
    SWITCH_REQ_GROUP_CLEAR = 625,   // clear one multicast group entry
    SWITCH_REQ_GROUP_TABLE = 627,   // group table, once at set-up
};

// ioctl request number of the driver (SIOCDEVPRIVATE).
constexpr unsigned long SWITCH_IOCTL_CMD = 0x89F0;
// Arguments a request can carry.
constexpr int SWITCH_REQ_ARGS_MAX = 10;
// Entries the switch takes for multicast groups.
constexpr uint32_t SWITCH_GROUP_ENTRY_MAX = 32;

// The records below have no padding by their field order (checked by the
// static_asserts), so they keep natural alignment.

// One driver request: machine words, so 32-bit on the target.
struct SwitchRequest {
    uintptr_t code;                      // SWITCH_REQ_*
    uintptr_t result;                    // address of the caller's 32-bit result word
    uintptr_t args[SWITCH_REQ_ARGS_MAX]; // unused words stay 0
};
static_assert(sizeof(SwitchRequest) == 12 * sizeof(uintptr_t));
static_assert(offsetof(SwitchRequest, args) == 2 * sizeof(uintptr_t));

// Address look-up (request 306); the driver fills portMap.
struct SwitchFdbQuery {
    uint8_t mac[6];
    uint16_t vlan;
    uint8_t reserved1[8];
    uint32_t portMap;
    uint8_t reserved2[40];
};
static_assert(sizeof(SwitchFdbQuery) == 60);
static_assert(offsetof(SwitchFdbQuery, vlan) == 6);
static_assert(offsetof(SwitchFdbQuery, portMap) == 16);

// Rule record (request 402). Only the bytes named here are ours; the rest
// belongs to the driver and stays zero.
struct SwitchAclRule {
    uint32_t ruleType;    // 1 IPv4, 2 IPv6
    uint32_t fieldSelect; // which packet fields the rule matches
    uint8_t reserved1[164];
    uint8_t ipProtocol; // IPv4 rule: protocol number
    uint8_t ipProtocolMask;
    uint8_t reserved2[18];
    uint8_t icmp6Type; // IPv6 rule: ICMPv6 message type
    uint8_t icmp6TypeMask;
    uint8_t reserved3[50];
    uint32_t action;
    uint32_t portMap; // where matching packets go
    uint8_t reserved4[32];
};
static_assert(sizeof(SwitchAclRule) == 284);
static_assert(offsetof(SwitchAclRule, fieldSelect) == 4);
static_assert(offsetof(SwitchAclRule, ipProtocol) == 172);
static_assert(offsetof(SwitchAclRule, ipProtocolMask) == 173);
static_assert(offsetof(SwitchAclRule, icmp6Type) == 192);
static_assert(offsetof(SwitchAclRule, icmp6TypeMask) == 193);
static_assert(offsetof(SwitchAclRule, action) == 244);
static_assert(offsetof(SwitchAclRule, portMap) == 248);

// Address families of a group entry.
enum : uint32_t {
    SWITCH_ADDR_IPV4 = 0,
    SWITCH_ADDR_IPV6 = 1,
};

// One multicast group entry. Addresses are four host-order words, each taken
// from the network-order address; an all-zero src is the any-source entry.
struct SwitchGroupEntry {
    uint32_t srcType;   // SWITCH_ADDR_*, always the group's family
    uint32_t src[4];    // IPv4 in word 0, words 1..3 zero
    uint32_t groupType; // SWITCH_ADDR_*
    uint32_t group[4];
    uint32_t portMap; // switch ports to forward to
    uint32_t vlan;
};
static_assert(sizeof(SwitchGroupEntry) == 48);
static_assert(offsetof(SwitchGroupEntry, src) == 4);
static_assert(offsetof(SwitchGroupEntry, groupType) == 20);
static_assert(offsetof(SwitchGroupEntry, group) == 24);
static_assert(offsetof(SwitchGroupEntry, portMap) == 40);
static_assert(offsetof(SwitchGroupEntry, vlan) == 44);
// Bytes that tell one (source, group) pair from another.
constexpr std::size_t SWITCH_GROUP_KEY_LEN = offsetof(SwitchGroupEntry, portMap);

struct SwitchGroupSlot {
    uint8_t reserved[4];
    SwitchGroupEntry entry;
};
static_assert(sizeof(SwitchGroupSlot) == 52);

struct SwitchGroupTable {
    uint8_t cnt; // meaningful slots (0..32)
    uint8_t reserved[3];
    SwitchGroupSlot slots[SWITCH_GROUP_ENTRY_MAX]; // later slots shift down on removal
};
static_assert(sizeof(SwitchGroupTable) == 1668);
static_assert(offsetof(SwitchGroupTable, slots) == 4);

} // extern "C"
