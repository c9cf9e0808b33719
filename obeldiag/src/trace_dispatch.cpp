// Command tables of the trace service: length checks and dispatch by the
// low byte of the subsystem command code.
#include "trace_dispatch.h"

#include "bytes.h"
#include "trace_writers.h"

#include <cstddef>

namespace {

constexpr uint16_t kSubsysTrace = 90;
constexpr uint16_t kTableCmdCode = 0xFF; // subsystem dispatch command
constexpr uint8_t kErrBadCommand = 19;
constexpr uint8_t kErrBadLength = 21;

struct Command {
    uint8_t low;      // low byte of the subsystem command code
    uint16_t min_len; // shortest request, header included
    uint16_t rsp_len; // response length, header included
    trace_op_fn op;
};

constexpr Command kCtlCommands[] = {
    {0x00, 4, 7, get_status},       // TRACE_GET_STATUS
    {0x01, 5, 5, set_sink},         // TRACE_SET_SINK
    {0x03, 5, 5, set_stm},          // TRACE_SET_STM
    {0x04, 5, 5, set_hwevent},      // TRACE_SET_HWEVENT
    {0x31, 12, 5, set_hwevent_reg}, // TRACE_SET_HWEVENT_REG
    {0x60, 4, 40, get_timestamp},   // TRACE_GET_TIMESTAMP
};

constexpr Command kCfgCommands[] = {
    {0x00, 405, 5, write_mac_config}, // TRACE_CFG_MAC, MAC named in byte 4
    {0x01, 405, 5, write_mac_config},
    {0x02, 405, 5, write_mac_config},
    {0x03, 285, 5, write_umac_config}, // TRACE_CFG_UMAC
};

// The operations read every block, so the minimum lengths must cover them.
static_assert(trace_format::kBlocksOffset + trace_format::kMacBlocks * trace_format::kBlockBytes == 405);
static_assert(trace_format::kBlocksOffset + trace_format::kUmacBlocks * trace_format::kBlockBytes == 285);

template <size_t N>
void dispatch(const Command (&commands)[N], void *req_pkt, uint16_t pkt_len)
{
    if (req_pkt == nullptr)
        return;
    auto *req = static_cast<uint8_t *>(req_pkt);
    // Fewer than three bytes hold no code at all; every command needs more.
    const Command *cmd = nullptr;
    void *rsp = nullptr;
    if (pkt_len < 3) {
        rsp = diagpkt_err_rsp(kErrBadLength, req, pkt_len);
    } else {
        for (const Command &c : commands)
            if (c.low == req[2])
                cmd = &c;
        if (cmd == nullptr)
            rsp = diagpkt_err_rsp(kErrBadCommand, req, pkt_len);
        else if (pkt_len < cmd->min_len)
            rsp = diagpkt_err_rsp(kErrBadLength, req, pkt_len);
    }
    if (cmd != nullptr && rsp == nullptr && pkt_len >= cmd->min_len) {
        const uint16_t code = get_le16(req + 2);
        rsp = diagpkt_subsys_alloc(kSubsysTrace, code, cmd->rsp_len);
        if (rsp != nullptr)
            cmd->op(req, pkt_len, static_cast<uint8_t *>(rsp), cmd->rsp_len);
    }
    if (rsp != nullptr)
        diagpkt_commit(rsp);
}

constexpr diagpkt_user_table_entry kCtlEntries[] = {{0x0100, 0x0160, trace_ctl_handler}};
constexpr diagpkt_user_table_entry kCfgEntries[] = {{0x4200, 0x4203, trace_cfg_handler}};

} // namespace

extern "C" {

const diagpkt_user_table trace_ctl_table = {0, kTableCmdCode, kSubsysTrace, 1, 0, 0, kCtlEntries};
const diagpkt_user_table trace_cfg_table = {0, kTableCmdCode, kSubsysTrace, 1, 0, 0, kCfgEntries};

void *trace_ctl_handler(void *req_pkt, uint16_t pkt_len)
{
    dispatch(kCtlCommands, req_pkt, pkt_len);
    return nullptr;
}

void *trace_cfg_handler(void *req_pkt, uint16_t pkt_len)
{
    dispatch(kCfgCommands, req_pkt, pkt_len);
    return nullptr;
}
}
