/*
 * Diagnostic packet library: a service registers command tables and answers
 * the requests a host-side tool sends to them.
 *
 * Transport of this build: datagrams on the Unix socket DIAG_SOCKET_PATH
 * (mode 0600; a datagram is taken only when its sender's credentials say
 * uid 0), or, when DIAG_UDP_PORT is set, UDP on 127.0.0.1 instead. Each
 * datagram is one request packet (byte 0 command code, byte 1 subsystem id,
 * bytes 2-3 the 16-bit subsystem command code, little-endian); each
 * committed response goes back to the request's sender as one datagram, so
 * a Unix client binds an address of its own (a path, or autobind).
 *
 * Setting: DIAG_UDP_PORT (decimal, 1-65535) selects the development
 * transport, UDP on that loopback port, which every local user can reach.
 * Unset or empty: the Unix socket.
 *
 * Requests are delivered on one library thread, one at a time. A request
 * that no registered table claims is answered with error 19 by the library.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handler of a table entry: gets the request and its length in bytes and
 * returns a response to commit, or null when it has committed its own. */
typedef void *(*diagpkt_handler_fn)(void *req_pkt, uint16_t pkt_len);

/* One code range of a table (8 bytes on the 32-bit target). */
struct diagpkt_user_table_entry {
    uint16_t cmd_code_lo;       /* first subsystem command code */
    uint16_t cmd_code_hi;       /* last subsystem command code, inclusive */
    diagpkt_handler_fn handler; /* called for codes in the range */
} __attribute__((packed, aligned(4)));

/* Registration record (16 bytes on the 32-bit target). */
struct diagpkt_user_table {
    uint16_t delay_flag; /* 0: responses are immediate */
    uint16_t cmd_code;   /* command code the table lives under */
    uint16_t subsys_id;  /* matched against request byte 1 */
    uint16_t count;      /* number of entries */
    uint16_t proc_id;    /* processor the table serves */
    uint16_t pad;
    const struct diagpkt_user_table_entry *entries;
} __attribute__((packed, aligned(4)));

#ifdef __cplusplus
static_assert(sizeof(diagpkt_user_table_entry) == 4 + sizeof(void *), "entry layout");
static_assert(__builtin_offsetof(diagpkt_user_table_entry, handler) == 4, "entry layout");
static_assert(__builtin_offsetof(diagpkt_user_table, subsys_id) == 4, "table layout");
static_assert(__builtin_offsetof(diagpkt_user_table, count) == 6, "table layout");
static_assert(__builtin_offsetof(diagpkt_user_table, proc_id) == 8, "table layout");
static_assert(__builtin_offsetof(diagpkt_user_table, entries) == 12, "table layout");
static_assert(sizeof(diagpkt_user_table) == 12 + sizeof(void *), "table layout");
#endif

/* Where the library listens unless DIAG_UDP_PORT is set. */
#define DIAG_SOCKET_PATH "/var/run/diag.sock"

/* Error code the library answers to a request that no table claims. */
#define DIAGPKT_ERR_BAD_CMD 19

/*
 * Connects to the diag transport (binds the Unix socket, replacing a stale
 * one, or the UDP port, and starts the delivery thread). The argument is
 * unused (pass null). Calling it again while connected changes nothing.
 * Returns: non-zero when connected, 0 on failure (bad DIAG_UDP_PORT, socket
 * path or port not available, no thread).
 */
unsigned char Diag_LSM_Init(unsigned char *init_params);

/* Stops delivery, closes the transport (removing the Unix socket's node)
 * and forgets the registered tables.
 * Returns: non-zero. */
unsigned char Diag_LSM_DeInit(void);

/* Registers a table; the record and its entries must stay valid until
 * Diag_LSM_DeInit or the end of the process. */
void diagpkt_tbl_reg(const struct diagpkt_user_table *tbl);

/*
 * Allocates a response of `length` bytes whose first 4 bytes hold the
 * request's byte 0, the subsystem id and the 16-bit code (little-endian);
 * the rest is zero. A response allocated while a request is being handled
 * goes to that request's sender.
 * Returns: the buffer, or null when out of memory or longer than a datagram.
 */
void *diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t subsys_cmd_code, uint32_t length);

/*
 * Allocates an error response: the error code followed by the request.
 * Returns: the buffer (1 + req_len bytes), or null.
 */
void *diagpkt_err_rsp(uint8_t code, const void *req_pkt, uint16_t req_len);

/* Sends a response from one of the two calls above and frees it. */
void diagpkt_commit(void *pkt);

#ifdef __cplusplus
}
#endif
