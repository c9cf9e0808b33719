// libFuzzer target for the diag library's handling of a received datagram,
// with the trace service's two tables registered as the service does. Any
// bytes are one request from a peer socket of ours. Oracle: each request
// gets exactly one answer, and one that no table claims gets error 19
// followed by its own bytes. Run it inside the view of view.sh: the
// handlers write to the CoreSight and trace configuration paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "diag_transport.h"
#include "libdiag.h"
#include "trace_dispatch.h"

namespace {

int peer_sock = -1;
sockaddr_in peer{};
constexpr size_t kMaxDatagram = 65507;

[[noreturn]] void fail()
{
    __builtin_trap();
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool claimed(const uint8_t *data, size_t size)
{
    if (size < 4)
        return false;
    const uint16_t code = get_le16(data + 2);
    for (const diagpkt_user_table *tbl : {&trace_ctl_table, &trace_cfg_table}) {
        if (tbl->subsys_id != data[1])
            continue;
        for (uint16_t e = 0; e < tbl->count; ++e)
            if (code >= tbl->entries[e].cmd_code_lo && code <= tbl->entries[e].cmd_code_hi)
                return true;
    }
    return false;
}

} // namespace

// The trace tool is not part of what is fuzzed.
extern "C" int system(const char *)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The library's own socket on a free port; answers come to peer_sock.
    peer_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    peer = loopback(0);
    socklen_t len = sizeof peer;
    if (peer_sock < 0 || bind(peer_sock, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0 ||
        getsockname(peer_sock, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        abort();
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(peer.sin_port)) + 1u);
    setenv("DIAG_UDP_PORT", port, 1);
    if ((Diag_LSM_Init(nullptr) & 0xFF) == 0)
        abort();
    diagpkt_tbl_reg(&trace_ctl_table);
    diagpkt_tbl_reg(&trace_cfg_table);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= kMaxDatagram)
        return 0;
    sockaddr_storage from{};
    memcpy(&from, &peer, sizeof peer);
    diag_handle_datagram(data, size, from, sizeof peer);
    static std::vector<uint8_t> answer(kMaxDatagram + 1);
    int answers = 0;
    ssize_t n = 0, got;
    while ((got = recv(peer_sock, answer.data(), answer.size(), MSG_DONTWAIT)) >= 0) {
        n = got;
        ++answers;
    }
    if (answers != 1)
        fail();
    if (!claimed(data, size) && (static_cast<size_t>(n) != size + 1 || answer[0] != DIAGPKT_ERR_BAD_CMD ||
                                 memcmp(answer.data() + 1, data, size) != 0))
        fail();
    return 0;
}
