// Operator services: Dynamic Authorization, accounting, identification
// attributes and dead servers, on sockets of their own so that none of
// them can hold up authentication.
#include "services.h"

#include <net/if.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>

#include "acct.h"
#include "clock.h"
#include "config.h"
#include "dae.h"
#include "log.h"
#include "mactext.h"
#include "nas_identity.h"
#include "net.h"
#include "radius_wire.h"
#include "server_health.h"
#include "station.h"

namespace {

// Runs the side services of a single select loop, with shared state in four globals: identity,
// dynauth, accounting and dead_servers. services_init fills them and hands the station table its
// hooks. From then on, station events enter through the hooks, datagrams through
// services_readable, and the passing of time through services_tick. Session starts and stops
// become queued accounting requests, Dynamic Authorization requests act on the station table, and
// unanswered Access-Requests mark a server dead until a probe or a reply shows it alive. Intervals
// use the monotonic clock, while wall-clock time goes only into accounting events and the Dynamic
// Authorization handler.
constexpr const char *kMsgBadSetting = "pellwick: %s: value not usable\n";
constexpr const char *kMsgDaeSocket = "dae: cannot serve port %d: %s\n";
// dae_summary passes its arguments in exactly this order, the total first and then the five
// reasons, so a change here needs the same change there.
constexpr const char *kMsgDaeDropped =
    "dae: %u requests dropped (%u from unknown sources, %u malformed, "
    "%u bad authenticator, %u bad message-authenticator, %u out of time)\n";
constexpr const char *kMsgServerDead = "radius server %s not answering, skipped for %d s\n";
constexpr const char *kMsgServerBack = "radius server %s answers again\n";

// Accounting requests: bounded and given up on, never retried for ever.
constexpr int64_t kAcctTimeoutMs = 2000;
constexpr unsigned kAcctTries = 5;
constexpr unsigned kAcctCapacity = 4096;
// Few in flight: on a server that also authenticates, a burst of Starts
// would otherwise slow the accepts of the same burst (bench: 0.61 x
// radclient with 32, 0.36 x with 4, 0.33 x without accounting).
constexpr unsigned kAcctWindow = 4;
// Between lookups of an accounting server name that did not resolve.
constexpr int64_t kAcctLookupRetryMs = 10000;
// How long Accounting-Off may wait for its answer at a clean stop.
constexpr int64_t kStopWaitMs = 3000;
// Datagrams read per wake-up on a service socket.
constexpr int kReadsPerWake = 32;

// Packs the six bytes with the first one highest: 02:00:00:00:00:01 becomes 0x020000000001.
// send_interims undoes this to get the MAC back, so the two must keep the same byte order.
uint64_t mac_key(const uint8_t *mac)
{
    uint64_t key = 0;
    for (int i = 0; i < 6; ++i)
        key = key << 8 | mac[i];
    return key;
}

const sockaddr *as_sockaddr(const sockaddr_storage *address)
{
    return reinterpret_cast<const sockaddr *>(address);
}

const char *radius_code_name(uint8_t code)
{
    switch (code) {
    case RADIUS_DISCONNECT_ACK:
        return "Disconnect-ACK";
    case RADIUS_DISCONNECT_NAK:
        return "Disconnect-NAK";
    case RADIUS_COA_ACK:
        return "CoA-ACK";
    case RADIUS_COA_NAK:
        return "CoA-NAK";
    default:
        return "?";
    }
}

// -- identification attributes

struct identity_state {
    bool enabled;
    // Tells a MAC that was read from one that was not; without it six zero bytes would be sent as
    // if they were the interface's address.
    bool have_interface_mac;
    uint8_t interface_mac[6];
    char ssid[IW_ESSID_MAX_SIZE + 1];
    // The local address towards the last server, found by a routed socket.
    sockaddr_storage last_server;
    sockaddr_storage last_local;
};
identity_state identity;

// The socket carries no traffic; it is only a handle for the two ioctls. Each of them may fail on
// its own, which leaves that part of identity as it was: no MAC, or an empty SSID.
void read_interface(const char *ifname)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
        memcpy(identity.interface_mac, ifr.ifr_hwaddr.sa_data, 6);
        identity.have_interface_mac = true;
    }
    // The SSID where the driver reports one.
    iwreq wrq = {};
    snprintf(wrq.ifr_name, sizeof wrq.ifr_name, "%s", ifname);
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    wrq.u.essid.pointer = essid;
    wrq.u.essid.length = IW_ESSID_MAX_SIZE;
    // The length comes back from the driver, so it is checked before it is used to copy and to
    // place the terminator. At the maximum the terminator goes into the extra last byte of
    // identity.ssid.
    if (ioctl(fd, SIOCGIWESSID, &wrq) == 0 && wrq.u.essid.length <= IW_ESSID_MAX_SIZE) {
        memcpy(identity.ssid, essid, wrq.u.essid.length);
        identity.ssid[wrq.u.essid.length] = '\0';
    }
    close(fd);
}

nas_identity nas_towards(const sockaddr *to)
{
    nas_identity nas = {config.services.nas_identifier, {}};
    sockaddr_storage server = {};
    memcpy(&server, to, net_address_size(to));
    if (!net_same_endpoint(to, as_sockaddr(&identity.last_server))) {
        if (!radius_local_address_towards(to, &identity.last_local))
            identity.last_local = {};
        identity.last_server = server;
    }
    nas.address = identity.last_local;
    return nas;
}

// Callback of the RADIUS client. The attributes are built in a scratch packet, because the helper
// functions write to packets, and are then copied without its header. When they overflow the
// packet or exceed room, the result is 0, so that no half-written attribute is passed on.
size_t access_request_attributes(void *, const uint8_t *mac, const sockaddr *to, uint8_t *out, size_t room)
{
    radius_packet pkt;
    radius_packet_begin(&pkt, RADIUS_ACCESS_REQUEST, 0);
    radius_put_station_ids(&pkt, mac, identity.have_interface_mac ? identity.interface_mac : nullptr,
                           identity.ssid);
    nas_identity nas = nas_towards(to);
    radius_put_nas(&pkt, &nas);
    size_t len = pkt.len - RADIUS_HEADER_BYTES;
    if (pkt.overflow || len > room)
        return 0;
    memcpy(out, pkt.data + RADIUS_HEADER_BYTES, len);
    return len;
}

// -- Dynamic Authorization

struct dae_state {
    bool enabled;
    int sock;
    dae_server server;
};
dae_state dynauth = {false, -1, {}};

// Runs inside dae_handle and acts on the station table at once. A disconnect reaches
// on_session_stopped through the station hooks, so the accounting Stop is queued before this
// returns. It also frees the station record, so mac must not point into that record: it is still
// read for the log line.
bool on_dae_request(void *, int kind, const uint8_t mac[6])
{
    bool known = kind == DAE_DISCONNECT ? station_disconnect(mac) : station_reauthenticate(mac);
    log_info("dae: %s for STA %s%s\n", kind == DAE_DISCONNECT ? "Disconnect-Request" : "CoA-Request",
             mac_text(mac), known ? "" : " (unknown)");
    return known;
}

int dae_open(void)
{
    const service_settings &s = config.services;
    dae_settings settings = {};
    if (!net_parse_literal(s.dae_client, 0, &settings.client)) {
        fprintf(stderr, kMsgBadSetting, "radius_dae_client");
        log_crit(kMsgBadSetting, "radius_dae_client");
        return -1;
    }
    settings.secret = s.dae_secret;
    settings.require_message_authenticator = s.dae_require_message_authenticator != 0;
    settings.time_window = s.dae_time_window;
    settings.mac_format = config.mac_format;
    settings.nas_identifier = s.nas_identifier;
    dae_init(&dynauth.server, &settings, on_dae_request, nullptr);

    dynauth.sock =
        net_udp_socket(settings.client.ss_family, static_cast<uint16_t>(s.dae_port), true, nullptr);
    if (dynauth.sock < 0) {
        const char *why = strerror(errno);
        fprintf(stderr, kMsgDaeSocket, s.dae_port, why);
        log_crit(kMsgDaeSocket, s.dae_port, why);
        return -1;
    }
    dynauth.enabled = true;
    return 0;
}

void dae_receive(void)
{
    static uint8_t buffer[RADIUS_PACKET_MAX];
    static uint8_t answer[DAE_ANSWER_MAX];
    for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_storage source = {};
        socklen_t source_len = sizeof source;
        ssize_t n = recvfrom(dynauth.sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source),
                             &source_len);
        if (n < 0)
            return;
        size_t len =
            dae_handle(&dynauth.server, buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&source),
                       clock_ms(), time(nullptr), answer, sizeof answer);
        if (len == 0)
            continue;
        uint32_t cause = 0;
        static radius_reply sent;
        radius_reply_parse(answer, len, &sent);
        if (radius_reply_u32(&sent, RADIUS_ATTR_ERROR_CAUSE, &cause))
            log_info("dae: answered %s, Error-Cause %u\n", radius_code_name(answer[0]), cause);
        else
            log_info("dae: answered %s\n", radius_code_name(answer[0]));
        sendto(dynauth.sock, answer, len, 0, reinterpret_cast<sockaddr *>(&source), source_len);
    }
}

void dae_summary(int64_t now)
{
    dae_drops d;
    if (dynauth.enabled && dae_take_summary(&dynauth.server, now, &d))
        log_info(kMsgDaeDropped, dae_drops_total(&d), d.unknown_source, d.malformed, d.bad_authenticator,
                 d.bad_message_authenticator, d.stale);
}

// -- accounting

int64_t interim_ms(void)
{
    return int64_t{config.services.acct_interim_interval} * 1000;
}

struct acct_session {
    char id[ACCT_SESSION_ID_SIZE];
    int64_t started; // clock_ms()
};

struct interim_due {
    uint64_t key;
    char id[ACCT_SESSION_ID_SIZE];
    int64_t at; // clock_ms()
};

struct acct_state {
    bool enabled;
    int sock;
    bool resolved;
    int64_t next_lookup; // clock_ms()
    nas_identity nas;
    acct_queue queue;
    std::unordered_map<uint64_t, acct_session> sessions;
    // Sessions in order of their next Interim-Update: one interval for all,
    // so appending keeps the order and a tick looks only at what is due.
    std::deque<interim_due> interims;
};
acct_state accounting;

// Send callback of the queue. It returns -1 while there is no socket yet, so events can be
// submitted before the server name has resolved.
int acct_send(void *, const uint8_t *data, size_t len)
{
    if (accounting.sock < 0)
        return -1;
    return static_cast<int>(send(accounting.sock, data, len, MSG_DONTWAIT));
}

// Connects the accounting socket: only the server's datagrams reach it.
void acct_connect(int64_t now)
{
    const service_settings &s = config.services;
    sockaddr_storage to;
    if (!net_resolve(s.acct_server, static_cast<uint16_t>(s.acct_port), &to)) {
        log_info("accounting: can't lookup %s!\n", s.acct_server);
        accounting.next_lookup = now + kAcctLookupRetryMs;
        return;
    }
    int fd = net_udp_socket(to.ss_family, 0, true, nullptr);
    if (fd < 0 || connect(fd, as_sockaddr(&to), net_address_size(as_sockaddr(&to))) < 0) {
        if (fd >= 0)
            close(fd);
        accounting.next_lookup = now + kAcctLookupRetryMs;
        return;
    }
    socklen_t len = sizeof accounting.nas.address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&accounting.nas.address), &len) < 0)
        accounting.nas.address = {};
    accounting.sock = fd;
    accounting.resolved = true;
}

void acct_event_send(uint32_t status, const uint8_t *mac, const char *session_id, uint32_t session_time,
                     uint32_t cause)
{
    char user[18];
    acct_event ev = {status, mac, nullptr, session_id, session_time, cause, time(nullptr)};
    if (mac != nullptr) {
        radius_mac_user_name(mac, config.mac_format, user);
        ev.user_name = user;
    }
    static const char *const names[] = {"", "Start", "Stop",          "Interim-Update", "",
                                        "", "",      "Accounting-On", "Accounting-Off"};
    log_debug("accounting: %s for %s, session %s\n", status < 9 ? names[status] : "?",
              mac != nullptr ? mac_text(mac) : "NAS", session_id != nullptr ? session_id : "-");
    acct_submit(&accounting.queue, &ev, &accounting.nas, clock_ms());
}

void on_session_started(void *, const station *sta)
{
    int64_t now = clock_ms();
    acct_session session;
    acct_new_session_id(session.id);
    session.started = now;
    uint64_t key = mac_key(sta->mac);
    accounting.sessions[key] = session;
    acct_event_send(ACCT_START, sta->mac, session.id, 0, ACCT_CAUSE_NONE);
    if (config.services.acct_interim_interval > 0) {
        interim_due due = {key, {}, now + interim_ms()};
        memcpy(due.id, session.id, sizeof due.id);
        accounting.interims.push_back(due);
    }
}

// A rejection at re-authentication has no case of its own and takes the default.
uint32_t terminate_cause(int cause)
{
    switch (cause) {
    case STATION_STOP_LEFT:
        return ACCT_CAUSE_LOST_CARRIER;
    case STATION_STOP_DISCONNECTED:
        return ACCT_CAUSE_ADMIN_RESET;
    case STATION_STOP_SESSION_TIMEOUT:
        return ACCT_CAUSE_SESSION_TIMEOUT;
    default:
        return ACCT_CAUSE_NAS_REQUEST;
    }
}

void on_session_stopped(void *, const station *sta, int cause)
{
    auto it = accounting.sessions.find(mac_key(sta->mac));
    if (it == accounting.sessions.end())
        return;
    auto seconds = static_cast<uint32_t>((clock_ms() - it->second.started) / 1000);
    acct_event_send(ACCT_STOP, sta->mac, it->second.id, seconds, terminate_cause(cause));
    accounting.sessions.erase(it);
}

void send_interims(int64_t now)
{
    while (!accounting.interims.empty() && accounting.interims.front().at <= now) {
        interim_due due = accounting.interims.front();
        accounting.interims.pop_front();
        auto it = accounting.sessions.find(due.key);
        // A stopped session, or one since replaced by a new one, has no update.
        if (it == accounting.sessions.end() || strcmp(it->second.id, due.id) != 0)
            continue;
        uint8_t mac[6];
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(due.key >> (8 * (5 - i)));
        acct_event_send(ACCT_INTERIM_UPDATE, mac, due.id,
                        static_cast<uint32_t>((now - it->second.started) / 1000), ACCT_CAUSE_NONE);
        // After a long wait (a suspended system) one update, not a burst.
        due.at += interim_ms();
        if (due.at <= now)
            due.at = now + interim_ms();
        accounting.interims.push_back(due);
    }
}

void acct_receive(void)
{
    uint8_t buffer[RADIUS_PACKET_MAX];
    for (int i = 0; i < kReadsPerWake; ++i) {
        ssize_t n = recv(accounting.sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return;
        acct_handle_response(&accounting.queue, buffer, static_cast<size_t>(n), clock_ms());
    }
}

void accounting_tick(int64_t now)
{
    if (!accounting.resolved && now >= accounting.next_lookup)
        acct_connect(now);
    send_interims(now);
    acct_tick(&accounting.queue, now);
    unsigned full = 0;
    unsigned lost = acct_take_lost(&accounting.queue, &full);
    if (lost > 0)
        log_crit("accounting: %u requests lost (%u refused by a full queue)\n", lost, full);
}

// -- dead servers

struct health_state {
    bool enabled;
    server_health servers[RADIUS_SERVERS];
    sockaddr_storage probed[RADIUS_SERVERS]; // where the last probe went
    int sock[2];                             // probe sockets, IPv4 and IPv6, opened when needed
    uint8_t next_identifier;
};
// The probe sockets must start at -1: services_fds looks at them without checking enabled, and 0
// would be taken for an open descriptor.
health_state dead_servers = {false, {}, {}, {-1, -1}, 0};

const radius_server *server_record(unsigned server)
{
    return server == RADIUS_PRIMARY ? &config.primary : &config.secondary;
}

// Gives a printable text for a server without a name, since a null pointer must not reach a %s.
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
        if (!health_probe_due(&h, now) || !server_complete(server_record(i)))
            continue;
        const radius_server *server = server_record(i);
        sockaddr_storage to;
        if (!net_resolve(server->server, static_cast<uint16_t>(server->port), &to)) {
            h.next_probe = now + HEALTH_PROBE_INTERVAL_MS;
            continue;
        }
        int fd = probe_socket(to.ss_family);
        nas_identity nas = nas_towards(as_sockaddr(&to));
        if (!identity.enabled)
            nas.address = {};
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
                                    server_record(i)->secret))
                log_info(kMsgServerBack, server_name(i));
        }
    }
}

} // namespace

extern "C" {

// Looks only at the configuration, so it does not need services_init to have run. The callback
// does read identity, however, and requests built before that is filled lack the interface MAC and
// the SSID.
void services_radius_settings(radius_settings *settings)
{
    if (config.services.station_attributes) {
        settings->extra_attributes = access_request_attributes;
        settings->extra_context = nullptr;
    }
}

int services_init(const char *ifname)
{
    const service_settings &s = config.services;
    if (s.station_attributes) {
        identity.enabled = true;
        read_interface(ifname);
    }
    if (s.dae_port != 0 && dae_open() < 0)
        return -1;
    station_hooks hooks = {};
    if (s.acct_server != nullptr) {
        accounting.enabled = true;
        accounting.sock = -1;
        accounting.nas.nas_identifier = s.nas_identifier;
        acct_settings settings = {s.acct_secret, kAcctTimeoutMs, kAcctTries, kAcctCapacity, kAcctWindow};
        acct_init(&accounting.queue, &settings, acct_send, nullptr);
        acct_connect(clock_ms());
        hooks.session_started = on_session_started;
        hooks.session_stopped = on_session_stopped;
        acct_event_send(ACCT_ON, nullptr, nullptr, 0, ACCT_CAUSE_NONE);
    }
    if (s.dead_time > 0) {
        dead_servers.enabled = true;
        for (server_health &h : dead_servers.servers)
            health_init(&h);
        hooks.server_unanswered = on_server_unanswered;
        hooks.server_dead = on_server_dead;
    }
    station_set_hooks(&hooks);
    return 0;
}

bool services_want_clean_stop(void)
{
    return accounting.enabled;
}

// Sockets that are not open count as -1 and are skipped. The set is added to and *highest only
// raised, so the caller must have initialised both.
void services_fds(fd_set *readable, int *highest)
{
    int fds[] = {dynauth.enabled ? dynauth.sock : -1, accounting.enabled ? accounting.sock : -1,
                 dead_servers.sock[0], dead_servers.sock[1]};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        FD_SET(fd, readable);
        if (fd > *highest)
            *highest = fd;
    }
}

void services_readable(const fd_set *readable)
{
    if (dynauth.enabled && FD_ISSET(dynauth.sock, readable))
        dae_receive();
    // Accounting can be enabled with no socket while its server is unresolved, and FD_ISSET must
    // not be given a negative descriptor.
    if (accounting.enabled && accounting.sock >= 0 && FD_ISSET(accounting.sock, readable))
        acct_receive();
    for (int fd : dead_servers.sock)
        if (fd >= 0 && FD_ISSET(fd, readable))
            probe_receive(fd);
}

void services_tick(void)
{
    int64_t now = clock_ms();
    dae_summary(now);
    if (accounting.enabled)
        accounting_tick(now);
    if (dead_servers.enabled)
        send_probes(now);
}

int64_t services_next_due(void)
{
    int64_t next = -1;
    auto earliest = [&next](int64_t due) {
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    };
    if (dynauth.enabled)
        earliest(dae_next_summary(&dynauth.server));
    if (accounting.enabled) {
        if (!accounting.resolved)
            earliest(accounting.next_lookup);
        if (!accounting.interims.empty())
            earliest(accounting.interims.front().at);
        earliest(acct_next_due(&accounting.queue));
    }
    if (dead_servers.enabled)
        for (const server_health &h : dead_servers.servers)
            earliest(health_next_probe(&h));
    return next;
}

void services_server_answered(unsigned server)
{
    if (dead_servers.enabled && server < RADIUS_SERVERS) {
        // Read before health_answered updates the record, so that only a return to service is
        // logged and not every reply.
        bool was_dead = dead_servers.servers[server].dead_until != 0;
        health_answered(&dead_servers.servers[server]);
        if (was_dead)
            log_info(kMsgServerBack, server_name(server));
    }
}

void services_stop(void)
{
    if (!accounting.enabled)
        return;
    acct_event_send(ACCT_OFF, nullptr, nullptr, 0, ACCT_CAUSE_NONE);
    int64_t deadline = clock_ms() + kStopWaitMs;
    while (!accounting.queue.requests.empty() && accounting.sock >= 0) {
        int64_t now = clock_ms();
        if (now >= deadline)
            break;
        // Until the next retransmission or the deadline, whichever comes first.
        int64_t until = deadline;
        int64_t due = acct_next_due(&accounting.queue);
        if (due >= 0 && due < until)
            until = due;
        int64_t wait_ms = until > now ? until - now : 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(accounting.sock, &readable);
        timeval limit = {static_cast<time_t>(wait_ms / 1000),
                         static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
        if (select(accounting.sock + 1, &readable, nullptr, nullptr, &limit) > 0)
            acct_receive();
        acct_tick(&accounting.queue, clock_ms());
    }
    log_flush();
}

} // extern "C"
