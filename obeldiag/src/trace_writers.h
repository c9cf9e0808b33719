/*
 * Trace operations behind the diag commands: CoreSight sysfs writes, the
 * always-on timestamp and the trace configuration file for ventuctl.
 *
 * Every operation takes the request, its length, the response and the
 * response length, sets response byte 4 to 1 on entry and to 0 when it
 * succeeds, and returns that status (0 or 1). File errors go to standard
 * error without a newline. The caller guarantees the request holds the
 * command's minimum length and the response its full length.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" {

/* What the last successful commands set; zero at start. */
struct trace_state_t {
    uint8_t sink;            /* last sink id set successfully */
    uint8_t hwevent_enabled; /* hardware-event source on */
    uint8_t stm_enabled;     /* STM on */
};
extern struct trace_state_t trace_state;

typedef int (*trace_op_fn)(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);

int set_sink(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int set_stm(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int set_hwevent(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int set_hwevent_reg(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int get_timestamp(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int get_status(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int write_mac_config(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);
int write_umac_config(const uint8_t *req, uint16_t req_len, uint8_t *rsp, uint16_t rsp_len);

/* Opens `path` write-only and writes the one byte `c`. Returns 0 or 1. */
int write_sysfs_char(const char *path, char c);
/* Opens `path` read-write in append mode and writes `text`. Returns 0 or 1. */
int write_sysfs_text(const char *path, const char *text);

} /* extern "C" */

/* Texts the start-up shares with the operations. */
namespace trace_text {

inline constexpr const char *kConfigFile = "/data/vendor/wifi/obel_trace_config.bin";
inline constexpr const char *kOpenError = "I:obel open file: %s error: %s";
inline constexpr const char *kWriteError = "I:obel write file: %s error: %s";
inline constexpr const char *kReadError = "I:obel read file: %s error: %s";

} // namespace trace_text

/* Pure formatting, shared with the tests. */
namespace trace_format {

constexpr size_t kBlockBytes = 20; // five 32-bit words
constexpr size_t kMacBlocks = 20;
constexpr size_t kUmacBlocks = 14;
constexpr size_t kBlocksOffset = 5; // first block in the request

/* The lines of `count` register blocks starting at `blocks`, named from
 * `names`; a block whose first word is 0 has no line. */
std::string block_lines(const char *const *names, size_t count, const uint8_t *blocks);
/* One MAC statement group: start line, block lines, end line. */
std::string mac_config(uint8_t mac, const uint8_t *blocks);
/* The UMAC statement group followed by the trigger trailer. */
std::string umac_config(const uint8_t *blocks);
/* "%x %x" of a hardware-event register write. */
std::string hwevent_reg(uint32_t address, uint32_t value);
/* Leading decimal number of a timestamp attribute's text. */
int64_t timestamp_value(const char *text, size_t len);

} // namespace trace_format
