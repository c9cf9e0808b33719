/*
 * The two diag command tables of the trace service and their handlers.
 * Both handlers answer through libdiag themselves and return null.
 */
#pragma once

#include <stdint.h>

#include "libdiag.h"

extern "C" {

/* Registration records for diagpkt_tbl_reg; they live for the process. */
extern const struct diagpkt_user_table trace_ctl_table; /* codes 0x0100-0x0160 */
extern const struct diagpkt_user_table trace_cfg_table; /* codes 0x4200-0x4203 */

void *trace_ctl_handler(void *req_pkt, uint16_t pkt_len);
void *trace_cfg_handler(void *req_pkt, uint16_t pkt_len);
}
