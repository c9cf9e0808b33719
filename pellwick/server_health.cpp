// Dead servers and their Status-Server probes.
#include "server_health.h"

#include <sys/random.h>

#include <cstring>

#include "bytes.h"

extern "C" {

// Tracks whether one server is alive, from timeouts, replies and probes that callers report along
// with the current time. Timeouts of different stations fill a short list; when it is full the
// server is dead until a deadline, and probes fall due meanwhile. A valid reply, a valid probe
// answer or the deadline passing all lead to the same reset. All state sits in server_health,
// which must be zeroed here before any other call.
void health_init(server_health *health)
{
    memset(health, 0, sizeof *health);
}

bool health_unanswered(server_health *health, const uint8_t mac[6], int64_t now, int dead_time)
{
    if (health->dead_until != 0 || dead_time <= 0)
        return false;
    // One station retransmitting into a lost route proves little; as many
    // different stations all unanswered do.
    for (unsigned i = 0; i < health->unanswered; ++i)
        if (memcmp(health->recent[i], mac, 6) == 0)
            return false;
    memcpy(health->recent[health->unanswered], mac, 6);
    if (++health->unanswered < HEALTH_DEAD_AFTER)
        return false;
    health->unanswered = 0;
    health->dead_until = now + int64_t{dead_time} * 1000;
    health->next_probe = now;
    health->probe_out = false;
    return true;
}

void health_answered(server_health *health)
{
    health->unanswered = 0;
    health->dead_until = 0;
    health->probe_out = false;
}

bool health_is_dead(server_health *health, int64_t now)
{
    if (health->dead_until != 0 && now >= health->dead_until)
        health_answered(health);
    return health->dead_until != 0;
}

bool health_probe_due(const server_health *health, int64_t now)
{
    return health->dead_until != 0 && now < health->dead_until && now >= health->next_probe;
}

int64_t health_next_probe(const server_health *health)
{
    return health->dead_until != 0 && health->next_probe < health->dead_until ? health->next_probe : -1;
}

bool health_build_probe(server_health *health, radius_packet *pkt, uint8_t identifier, const char *secret,
                        const nas_identity *nas, int64_t now)
{
    radius_packet_begin(pkt, RADIUS_STATUS_SERVER, identifier);
    if (getrandom(pkt->data + 4, RADIUS_AUTHENTICATOR_BYTES, GRND_NONBLOCK) != RADIUS_AUTHENTICATOR_BYTES)
        return false;
    radius_put_nas(pkt, nas);
    size_t at = radius_put_message_authenticator(pkt);
    radius_packet_finish(pkt);
    radius_sign_message_authenticator(pkt, at, nullptr, secret);
    health->probe_out = true;
    health->probe_identifier = identifier;
    memcpy(health->probe_authenticator, pkt->data + 4, RADIUS_AUTHENTICATOR_BYTES);
    health->next_probe = now + HEALTH_PROBE_INTERVAL_MS;
    return true;
}

bool health_probe_answer(server_health *health, const uint8_t *data, size_t len, const char *secret)
{
    if (!health->probe_out || len < RADIUS_HEADER_BYTES || data[1] != health->probe_identifier)
        return false;
    size_t length = get_be16(data + 2);
    radius_reply answer;
    if (length < RADIUS_HEADER_BYTES || length > len || radius_reply_parse(data, length, &answer) < 0 ||
        answer.malformed)
        return false;
    if (!radius_verify_response(data, length, health->probe_authenticator, secret))
        return false;
    // The Response Authenticator already proves the secret; servers do not
    // all sign their answer to a probe, but a signature that is there must hold.
    if (radius_reply_check_message_authenticator(&answer, health->probe_authenticator, secret) < 0)
        return false;
    health_answered(health);
    return true;
}

} // extern "C"
