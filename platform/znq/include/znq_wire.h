/*
 * Messages between the vendor-command stand-in and the simulated driver
 * (Unix seqpacket, host byte order). One request message per command; the
 * driver answers with one or more reply messages, the last one flagged.
 */
#pragma once

#include <stdint.h>

#define ZNQ_WIRE_OP_GENERIC 1u
#define ZNQ_WIRE_OP_GETPARAM 2u

#define ZNQ_WIRE_LAST 1u
#define ZNQ_WIRE_INDIRECT 2u

struct znq_wire_req {
    uint32_t op; /* ZNQ_WIRE_OP_* */
    uint32_t seq;
    int32_t selector;
    int32_t cmd; /* sub-command or parameter number */
    char ifname[16];
    uint32_t len;     /* bytes of the caller's buffer that follow */
    uint32_t chunked; /* 1 when the caller takes the reply in chunks */
};

struct znq_wire_rep {
    uint32_t seq;
    int32_t result; /* the command's result (negative: failed) */
    int32_t status; /* status word for the data record */
    uint32_t last;  /* ZNQ_WIRE_LAST on the final message; ZNQ_WIRE_INDIRECT when
                            the payload is for the buffer that the caller's record
                            names (32-bit length, then its address) */
    uint32_t len;   /* reply bytes that follow */
};

#ifdef __cplusplus
static_assert(sizeof(struct znq_wire_req) == 40, "request header");
static_assert(sizeof(struct znq_wire_rep) == 20, "reply header");
#endif
