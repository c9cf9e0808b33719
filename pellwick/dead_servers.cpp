// Dead-server detection for the authentication servers: the station
// table's unanswered requests count against a server, and a dead one is
// probed with Status-Server from sockets of its own until it answers.
#include "dead_servers.h"

#include <sys/socket.h>

#include <cstring>

#include "clock.h"
#include "config.h"
#include "identity.h"
#include "log.h"
#include "net.h"
#include "radius_wire.h"
#include "server_health.h"

namespace {

constexpr const char *kMsgServerDead = "radius server %s not answering, skipped for %d s\n";
constexpr const char *kMsgServerBack = "radius server %s answers again\n";
// Datagrams read per wake-up on a probe socket.
constexpr int kReadsPerWake = 32;

const sockaddr *as_sockaddr(const sockaddr_storage *address)
{
    return reinterpret_cast<const sockaddr *>(address);
}

struct health_state {
    bool enabled;
    server_health servers[RADIUS_SERVERS];
    sockaddr_storage probed[RADIUS_SERVERS]; // where the last probe went
    int sock[2];                             // probe sockets, IPv4 and IPv6, opened when needed
    uint8_t next_identifier;
    int64_t dead_at[RADIUS_SERVERS]; // clock_ms() when it was last made dead, 0 never
    int64_t back_at[RADIUS_SERVERS]; // clock_ms() when it last answered while dead
};
health_state dead_servers = {false, {}, {}, {-1, -1}, 0, {}, {}};

const radius_server *server_record(unsigned server)
{
    return server == RADIUS_PRIMARY ? &config.primary : &config.secondary;
}

const char *server_name(unsigned server)
{
    const char *name = server_record(server)->server;
    return name != nullptr ? name : "(null)";
}

bool on_server_unanswered(void *, unsigned server, const uint8_t *mac)
{
    if (server >= RADIUS_SERVERS ||
        !health_unanswered(&dead_servers.servers[server], mac, clock_ms(), config.services.dead_time))
        return false;
    log_info(kMsgServerDead, server_name(server), static_cast<int>(config.services.dead_time));
    dead_servers.dead_at[server] = clock_ms();
    return true;
}

bool on_server_dead(void *, unsigned server)
{
    return server < RADIUS_SERVERS && health_is_dead(&dead_servers.servers[server], clock_ms());
}

int probe_socket(int family)
{
    int &fd = dead_servers.sock[family == AF_INET6 ? 1 : 0];
    if (fd < 0)
        fd = net_udp_socket(family, 0, true, nullptr);
    return fd;
}

void send_probes(int64_t now)
{
    for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
        server_health &h = dead_servers.servers[i];
        // A server whose dead time is over is alive again here, not only at
        // the next request's choice, so that its probe time stops being due.
        if (!health_is_dead(&h, now) || !health_probe_due(&h, now))
            continue;
        const radius_server *server = server_record(i);
        if (!server_complete(server)) {
            h.next_probe = now + HEALTH_PROBE_INTERVAL_MS;
            continue;
        }
        sockaddr_storage to;
        if (!net_resolve(server->server, static_cast<uint16_t>(server->port), &to)) {
            h.next_probe = now + HEALTH_PROBE_INTERVAL_MS;
            continue;
        }
        int fd = probe_socket(to.ss_family);
        nas_identity nas = identity_towards(as_sockaddr(&to));
        radius_packet pkt;
        if (fd < 0 ||
            !health_build_probe(&h, &pkt, dead_servers.next_identifier++, server->secret, &nas, now)) {
            // Tried again a probe interval later, not at every wake-up.
            h.next_probe = now + HEALTH_PROBE_INTERVAL_MS;
            continue;
        }
        dead_servers.probed[i] = to;
        log_debug("status-server probe to %s\n", server_name(i));
        sendto(fd, pkt.data, pkt.len, 0, as_sockaddr(&to), net_address_size(as_sockaddr(&to)));
    }
}

void probe_receive(int fd)
{
    uint8_t buffer[RADIUS_PACKET_MAX];
    for (int n = 0; n < kReadsPerWake; ++n) {
        sockaddr_storage source = {};
        socklen_t source_len = sizeof source;
        ssize_t got = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&source),
                               &source_len);
        if (got < 0)
            return;
        for (unsigned i = 0; i < RADIUS_SERVERS; ++i) {
            if (!net_same_endpoint(as_sockaddr(&source), as_sockaddr(&dead_servers.probed[i])))
                continue;
            if (health_probe_answer(&dead_servers.servers[i], buffer, static_cast<size_t>(got),
                                    server_record(i)->secret)) {
                log_info(kMsgServerBack, server_name(i));
                dead_servers.back_at[i] = clock_ms();
            }
        }
    }
}

} // namespace

extern "C" {

void dead_servers_init(station_hooks *hooks)
{
    if (config.services.dead_time <= 0)
        return;
    dead_servers.enabled = true;
    for (server_health &h : dead_servers.servers)
        health_init(&h);
    hooks->server_unanswered = on_server_unanswered;
    hooks->server_dead = on_server_dead;
}

void dead_servers_fds(fd_set *readable, int *highest)
{
    for (int fd : dead_servers.sock) {
        if (fd < 0)
            continue;
        FD_SET(fd, readable);
        if (fd > *highest)
            *highest = fd;
    }
}

void dead_servers_readable(const fd_set *readable)
{
    for (int fd : dead_servers.sock)
        if (fd >= 0 && FD_ISSET(fd, readable))
            probe_receive(fd);
}

void dead_servers_tick(int64_t now)
{
    if (dead_servers.enabled)
        send_probes(now);
}

int64_t dead_servers_next_due(void)
{
    int64_t next = -1;
    if (!dead_servers.enabled)
        return next;
    for (const server_health &h : dead_servers.servers) {
        int64_t due = health_next_probe(&h);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    return next;
}

bool dead_servers_state(unsigned server, int64_t now, int64_t *since)
{
    *since = 0;
    if (!dead_servers.enabled || server >= RADIUS_SERVERS || dead_servers.dead_at[server] == 0)
        return false;
    int64_t dead_at = dead_servers.dead_at[server];
    server_health &h = dead_servers.servers[server];
    if (health_is_dead(&h, now)) {
        *since = dead_at;
        return true;
    }
    // Back by an answer, or when its dead time ran out, whichever came first.
    int64_t expired = dead_at + int64_t{config.services.dead_time} * 1000;
    int64_t back = dead_servers.back_at[server];
    *since = back > dead_at && back < expired ? back : expired;
    return false;
}

void dead_servers_answered(unsigned server)
{
    if (dead_servers.enabled && server < RADIUS_SERVERS) {
        bool was_dead = dead_servers.servers[server].dead_until != 0;
        health_answered(&dead_servers.servers[server]);
        if (was_dead) {
            log_info(kMsgServerBack, server_name(server));
            dead_servers.back_at[server] = clock_ms();
        }
    }
}

} // extern "C"
