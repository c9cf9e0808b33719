// Fuzzes the handling of one Dynamic Authorization request. The first input
// byte picks whether the harness signs the datagram (fixing its Length and
// request authenticator, and with bit 1 a valid Message-Authenticator in
// place of a 0x50 attribute of 18 bytes), whether one is required, the
// source (the client or another) and the user-name form, so the attribute
// checks behind the authenticator are reached. Oracle: an answer is an ACK
// or NAK of the request's kind with its identifier, a true Length and a
// Response Authenticator that verifies; the same datagram again gets the
// same bytes and is not acted on twice.
#include <arpa/inet.h>

#include <cstring>

#include "dae.h"
#include "md5.h"
#include "radius_wire.h"

namespace {

const char kSecret[] = "fuzzsecret";
unsigned acted = 0;

bool handler(void *, int kind, const uint8_t mac[6])
{
    if (kind != DAE_DISCONNECT && kind != DAE_COA)
        __builtin_trap();
    ++acted;
    return mac[5] % 2 == 0;
}

bool local(int family, const void *address)
{
    return family == AF_INET && static_cast<const uint8_t *>(address)[0] == 10;
}

void sign(uint8_t *packet, size_t len, bool with_ma)
{
    packet[2] = static_cast<uint8_t>(len >> 8);
    packet[3] = static_cast<uint8_t>(len);
    memset(packet + 4, 0, 16);
    if (with_ma) {
        for (size_t off = 20; off + 2 <= len && packet[off + 1] >= 2 && packet[off + 1] <= len - off;
             off += packet[off + 1]) {
            if (packet[off] == RADIUS_ATTR_MESSAGE_AUTHENTICATOR && packet[off + 1] == 18) {
                memset(packet + off + 2, 0, 16);
                hmac_md5(kSecret, strlen(kSecret), packet, len, packet + off + 2);
                break;
            }
        }
    }
    static const uint8_t zero[16] = {};
    radius_authenticator(packet, len, zero, kSecret, packet + 4);
}

void check_answer(const uint8_t *request, const uint8_t *answer, size_t n)
{
    if (n == 0)
        return;
    if (n < RADIUS_HEADER_BYTES || n > DAE_ANSWER_MAX || answer[1] != request[1] ||
        (static_cast<size_t>(answer[2]) << 8 | answer[3]) != n)
        __builtin_trap();
    bool disconnect = request[0] == RADIUS_DISCONNECT_REQUEST;
    uint8_t ack = disconnect ? RADIUS_DISCONNECT_ACK : RADIUS_COA_ACK;
    uint8_t nak = disconnect ? RADIUS_DISCONNECT_NAK : RADIUS_COA_NAK;
    if (answer[0] != ack && answer[0] != nak)
        __builtin_trap();
    uint8_t expected[16];
    radius_authenticator(answer, n, request + 4, kSecret, expected);
    if (memcmp(expected, answer + 4, 16) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > RADIUS_PACKET_MAX)
        return 0;
    uint8_t mode = data[0];
    static uint8_t packet[RADIUS_PACKET_MAX];
    size_t len = size - 1;
    memcpy(packet, data + 1, len);
    if ((mode & 1) != 0 && len >= RADIUS_HEADER_BYTES)
        sign(packet, len, (mode & 2) != 0);

    sockaddr_in client = {};
    client.sin_family = AF_INET;
    client.sin_port = htons(3799);
    inet_pton(AF_INET, "192.0.2.7", &client.sin_addr);
    sockaddr_in source = client;
    if ((mode & 8) != 0)
        inet_pton(AF_INET, "192.0.2.8", &source.sin_addr);

    dae_settings settings = {};
    memcpy(&settings.client, &client, sizeof client);
    settings.secret = kSecret;
    settings.require_message_authenticator = (mode & 4) != 0;
    settings.time_window = 300;
    settings.mac_format = (mode & 16) != 0 ? 1 : 0;
    settings.nas_identifier = (mode & 32) != 0 ? "ap" : nullptr;
    settings.is_local = local;
    static dae_server server;
    dae_init(&server, &settings, handler, nullptr);

    acted = 0;
    static uint8_t answer[DAE_ANSWER_MAX];
    static uint8_t again[DAE_ANSWER_MAX];
    const auto *from = reinterpret_cast<const sockaddr *>(&source);
    size_t n = dae_handle(&server, packet, len, from, 100000, 1800000000, answer, sizeof answer);
    check_answer(packet, answer, n);
    if (acted > 1 || (n == 0 && acted != 0))
        __builtin_trap();
    size_t m = dae_handle(&server, packet, len, from, 101000, 1800000000, again, sizeof again);
    if (m != n || memcmp(answer, again, n) != 0 || acted > 1)
        __builtin_trap();
    return 0;
}
