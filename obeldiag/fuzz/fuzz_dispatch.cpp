// libFuzzer target for the trace command dispatch: any bytes, of any length,
// handed to the handlers the way the diag library would.
//
// The diag calls are provided here so every response can be checked: one
// response per request, error responses echo the request exactly, and the
// others have their command's length and a status of 0 or 1. Run it inside
// a filesystem view (view.sh): the operations write to the CoreSight
// and trace configuration paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "libdiag.h"
#include "trace_dispatch.h"

namespace {

struct Response {
    std::vector<uint8_t> bytes;
    bool is_error;
};

std::vector<Response> committed;
int outstanding = 0;

[[noreturn]] void fail()
{
    __builtin_trap();
}

void *make(size_t len, bool is_error)
{
    auto *rsp = new Response{std::vector<uint8_t>(len), is_error};
    ++outstanding;
    // The response record sits in front of the bytes the service writes.
    auto **slot = static_cast<Response **>(malloc(sizeof(Response *) + (len ? len : 1)));
    *slot = rsp;
    return slot + 1;
}

struct Expect {
    uint8_t low;
    uint16_t min_len;
    uint16_t rsp_len;
};
constexpr Expect kCtl[] = {{0x00, 4, 7}, {0x01, 5, 5},  {0x03, 5, 5},
                           {0x04, 5, 5}, {0x31, 12, 5}, {0x60, 4, 40}};
constexpr Expect kCfg[] = {{0x00, 405, 5}, {0x01, 405, 5}, {0x02, 405, 5}, {0x03, 285, 5}};

template <size_t N>
void check(const Expect (&table)[N], bool ctl, const uint8_t *data, size_t len)
{
    if (committed.size() != 1 || outstanding != 0)
        fail();
    const Response &rsp = committed[0];
    const Expect *cmd = nullptr;
    if (len >= 3)
        for (const Expect &e : table)
            if (e.low == data[2])
                cmd = &e;
    if (cmd == nullptr || len < cmd->min_len) {
        const uint8_t want = (len >= 3 && cmd == nullptr) ? 19 : 21;
        if (!rsp.is_error || rsp.bytes.size() != len + 1 || rsp.bytes[0] != want ||
            memcmp(rsp.bytes.data() + 1, data, len) != 0)
            fail();
        return;
    }
    if (rsp.is_error || rsp.bytes.size() != cmd->rsp_len)
        fail();
    if (rsp.bytes[1] != 90 || rsp.bytes[2] != data[2] || rsp.bytes[3] != data[3])
        fail();
    // The status command answers state bytes; every other one a status.
    if (!(ctl && cmd->low == 0x00) && rsp.bytes[4] > 1)
        fail();
}

void run(void *(*handler)(void *, uint16_t), const uint8_t *data, size_t len, bool ctl)
{
    committed.clear();
    // Exactly the request's bytes, so a read past it is caught.
    auto *req = static_cast<uint8_t *>(malloc(len ? len : 1));
    memcpy(req, data, len);
    if (handler(req, static_cast<uint16_t>(len)) != nullptr)
        fail();
    free(req);
    if (ctl)
        check(kCtl, true, data, len);
    else
        check(kCfg, false, data, len);
}

} // namespace

extern "C" {

void *diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t code, uint32_t length)
{
    auto *rsp = static_cast<uint8_t *>(make(length, false));
    const uint8_t head[4] = {75, static_cast<uint8_t>(subsys_id), static_cast<uint8_t>(code),
                             static_cast<uint8_t>(code >> 8)};
    memcpy(rsp, head, length < 4 ? length : 4);
    return rsp;
}

void *diagpkt_err_rsp(uint8_t code, const void *req, uint16_t len)
{
    auto *rsp = static_cast<uint8_t *>(make(1u + len, true));
    rsp[0] = code;
    memcpy(rsp + 1, req, len);
    return rsp;
}

void diagpkt_commit(void *pkt)
{
    auto **slot = static_cast<Response **>(pkt) - 1;
    Response *rsp = *slot;
    memcpy(rsp->bytes.data(), pkt, rsp->bytes.size());
    committed.push_back(*rsp);
    delete rsp;
    free(slot);
    --outstanding;
}

// The trace tool is not part of what is fuzzed; running a shell per input
// would only slow the search down.
int system(const char *)
{
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535)
        return 0;
    const bool claimed = size >= 4 && data[1] == 90;
    const uint16_t code = size >= 4 ? get_le16(data + 2) : 0;
    if (claimed && code >= 0x0100 && code <= 0x0160) {
        run(trace_ctl_handler, data, size, true);
    } else if (claimed && code >= 0x4200 && code <= 0x4203) {
        run(trace_cfg_handler, data, size, false);
    } else {
        // What no table claims never reaches a handler through our library;
        // another delivery might still pass it on, so both must cope.
        run(trace_ctl_handler, data, size, true);
        run(trace_cfg_handler, data, size, false);
    }
    return 0;
}
}
