// The accounting service: its connected socket, the sessions of the station
// table and their Interim-Updates, feeding the accounting queue.
#include "accounting.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <unordered_map>

#include "acct.h"
#include "clock.h"
#include "config.h"
#include "log.h"
#include "mactext.h"
#include "nas_identity.h"
#include "net.h"
#include "radius_wire.h"

namespace {

// Accounting requests: bounded and given up on, never retried for ever.
// The wait doubles from the configured timeout up to this bound.
constexpr int64_t kAcctMaxTimeoutMs = 16000;
// Five sends, each followed by its full wait: with a configured timeout of 3 s the waits are 3, 6,
// 12, 16 and 16 s, so a request is given up on after 53 s.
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
// Datagrams read per wake-up.
constexpr int kReadsPerWake = 32;

// Packs the six bytes into the low 48 bits, first byte highest: 02:00:00:00:00:01 becomes
// 0x020000000001. send_interims unpacks the address from the key in the same order, so the two
// must change together.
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

int64_t interim_ms(void)
{
    return int64_t{config.services.acct_interim_interval} * 1000;
}

struct acct_session {
    char id[ACCT_SESSION_ID_SIZE];
    int64_t started;      // clock_ms()
    // While nonzero this must equal the time in the session's entry in interims. Entries are
    // erased by value, so changing one without the other would leave a stale entry behind.
    int64_t next_interim; // clock_ms(), 0: none
};

// A session's next Interim-Update: its time, then its key.
using interim_due = std::pair<int64_t, uint64_t>;

struct acct_state {
    bool enabled;
    int sock;
    bool resolved;
    int64_t next_lookup; // clock_ms()
    nas_identity nas;
    acct_queue queue;
    std::unordered_map<uint64_t, acct_session> sessions;
    // Live sessions in order of their next Interim-Update; a session leaves
    // it when it stops, so it holds no more entries than sessions.
    std::set<interim_due> interims;
};
// Starts zeroed, with enabled false and sock 0, which is a valid descriptor number. That is why
// enabled is tested before sock until accounting_open has set sock to -1.
acct_state accounting;

// The send function handed to acct_init. Without a socket it reports failure, yet transmit still
// counts the send, so requests queued before the server's name resolves use up tries and are
// retried on their timeouts.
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
    // Connecting a datagram socket sends nothing but makes the kernel choose a local address,
    // which getsockname now returns. Events built from here on pass it to acct_put_event through
    // accounting.nas.
    socklen_t len = sizeof accounting.nas.address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&accounting.nas.address), &len) < 0)
        accounting.nas.address = {};
    accounting.sock = fd;
    // Not cleared again anywhere, so the name is looked up no more after the first success.
    accounting.resolved = true;
}

// A null mac marks an event of the NAS itself and leaves user_name null, so acct_put_event writes
// neither User-Name nor Calling-Station-Id.
void acct_event_send(uint32_t status, const uint8_t *mac, const char *session_id, uint32_t session_time,
                     uint32_t cause)
{
    char user[18];
    // The event only borrows its pointers, the local user buffer among them; acct_submit writes
    // them out as attributes before it returns. The time is the system clock, for Event-Timestamp,
    // while session times come from clock_ms().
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
    session.next_interim = config.services.acct_interim_interval > 0 ? now + interim_ms() : 0;
    uint64_t key = mac_key(sta->mac);
    // The lookup must come before the assignment below, which overwrites the old next_interim
    // needed to find the entry in the set.
    auto found = accounting.sessions.find(key);
    // A session that replaces one never stopped takes over its entry.
    if (found != accounting.sessions.end())
        accounting.interims.erase({found->second.next_interim, key});
    accounting.sessions[key] = session;
    acct_event_send(ACCT_START, sta->mac, session.id, 0, ACCT_CAUSE_NONE);
    if (session.next_interim != 0)
        accounting.interims.insert({session.next_interim, key});
}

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
    // A station without a session here has no id to report, so its stop sends nothing.
    auto it = accounting.sessions.find(mac_key(sta->mac));
    if (it == accounting.sessions.end())
        return;
    auto seconds = static_cast<uint32_t>((clock_ms() - it->second.started) / 1000);
    // The event reads the id from the map entry, and the set entry is found through next_interim,
    // so both steps come before the session is erased.
    acct_event_send(ACCT_STOP, sta->mac, it->second.id, seconds, terminate_cause(cause));
    accounting.interims.erase({it->second.next_interim, it->first});
    accounting.sessions.erase(it);
}

// Takes entries from the front of the set until the earliest lies in the future. A handled session
// goes back in with a time after now, which ends the loop; this needs an interval above 0 for as
// long as entries exist.
void send_interims(int64_t now)
{
    while (!accounting.interims.empty() && accounting.interims.begin()->first <= now) {
        uint64_t key = accounting.interims.begin()->second;
        accounting.interims.erase(accounting.interims.begin());
        auto found = accounting.sessions.find(key);
        if (found == accounting.sessions.end())
            continue;
        acct_session &session = found->second;
        uint8_t mac[6];
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(key >> (8 * (5 - i)));
        acct_event_send(ACCT_INTERIM_UPDATE, mac, session.id,
                        static_cast<uint32_t>((now - session.started) / 1000), ACCT_CAUSE_NONE);
        // After a long wait (a suspended system) one update, not a burst.
        session.next_interim += interim_ms();
        // Counting from the old due time keeps the rhythm: due at 1000000 and sent at 1000250, an
        // interval of 600 s gives 1600000. If now were 5000000, that would be past already, and
        // the next update is due at 5600000.
        if (session.next_interim <= now)
            session.next_interim = now + interim_ms();
        accounting.interims.insert({session.next_interim, key});
    }
}

void acct_receive(void)
{
    uint8_t buffer[RADIUS_PACKET_MAX];
    // The bound keeps a long run of datagrams from holding up the caller; what is left keeps the
    // socket readable for the next wake-up.
    for (int i = 0; i < kReadsPerWake; ++i) {
        ssize_t n = recv(accounting.sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return;
        acct_handle_response(&accounting.queue, buffer, static_cast<size_t>(n), clock_ms());
    }
}

void tick(int64_t now)
{
    // The lookup comes first so that the updates and retransmissions of this same tick can already
    // use the new socket.
    if (!accounting.resolved && now >= accounting.next_lookup)
        acct_connect(now);
    send_interims(now);
    acct_tick(&accounting.queue, now);
    unsigned full = 0;
    unsigned lost = acct_take_lost(&accounting.queue, &full);
    if (lost > 0)
        log_crit("accounting: %u requests lost (%u refused by a full queue)\n", lost, full);
}

} // namespace

extern "C" {

bool accounting_open(station_hooks *hooks)
{
    const service_settings &s = config.services;
    if (s.acct_server == nullptr)
        return false;
    accounting.enabled = true;
    accounting.sock = -1;
    accounting.nas.nas_identifier = s.nas_identifier;
    int64_t timeout_ms = int64_t{s.acct_timeout} * 1000;
    acct_settings settings = {s.acct_secret, timeout_ms,    std::max(timeout_ms, kAcctMaxTimeoutMs),
                              kAcctTries,    kAcctCapacity, kAcctWindow};
    // acct_init empties the queue, so it must run before the first event. Connecting next gives
    // Accounting-On a socket and a local address if the name resolves.
    acct_init(&accounting.queue, &settings, acct_send, nullptr);
    acct_connect(clock_ms());
    hooks->session_started = on_session_started;
    hooks->session_stopped = on_session_stopped;
    acct_event_send(ACCT_ON, nullptr, nullptr, 0, ACCT_CAUSE_NONE);
    return true;
}

void accounting_fds(fd_set *readable, int *highest)
{
    if (!accounting.enabled || accounting.sock < 0)
        return;
    FD_SET(accounting.sock, readable);
    if (accounting.sock > *highest)
        *highest = accounting.sock;
}

void accounting_readable(const fd_set *readable)
{
    if (accounting.enabled && accounting.sock >= 0 && FD_ISSET(accounting.sock, readable))
        acct_receive();
}

void accounting_tick(int64_t now)
{
    if (accounting.enabled)
        tick(now);
}

int64_t accounting_next_due(void)
{
    if (!accounting.enabled)
        return -1;
    int64_t next = acct_next_due(&accounting.queue);
    // A negative next means that nothing is due yet, so the first real time replaces it and after
    // that the smaller one wins.
    auto earliest = [&next](int64_t due) {
        if (next < 0 || due < next)
            next = due;
    };
    if (!accounting.resolved)
        earliest(accounting.next_lookup);
    if (!accounting.interims.empty())
        earliest(accounting.interims.begin()->first);
    return next;
}

bool accounting_enabled(void)
{
    return accounting.enabled;
}

unsigned accounting_queue_length(unsigned *in_flight)
{
    if (in_flight != nullptr)
        *in_flight = accounting.enabled ? accounting.queue.in_flight : 0;
    return accounting.enabled ? static_cast<unsigned>(accounting.queue.requests.size()) : 0;
}

// Needs no test of enabled, since the map is empty when accounting is off. The pointer leads into
// the map's own entry, which stays in place while other sessions are added or removed.
const char *accounting_session_id(const uint8_t *mac)
{
    auto found = accounting.sessions.find(mac_key(mac));
    return found != accounting.sessions.end() ? found->second.id : nullptr;
}

// Runs its own loop of select, receive and tick. Accounting-Off is queued behind older requests
// and may have to wait for a place in the window. The loop ends when the queue is empty, at the
// deadline, or at once without a socket.
void accounting_stop(void)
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
        // A retransmission already due gives a wait of 0, so select only polls and acct_tick
        // follows at once.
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
