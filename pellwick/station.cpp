// Station table: deny first, authenticate, retransmit, re-check, forget.
#include "station.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "bytes.h"
#include "clock.h"
#include "counters.h"
#include "driver.h"
#include "log.h"
#include "mactext.h"
#include "radius.h"
#include "vendor.h"

namespace {

// A re-registration within this many seconds of the last activity is ignored.
constexpr int64_t kReregisterWindowMs = 60 * 1000;

constexpr uint8_t kAttrSessionTimeout = 27;
constexpr int32_t kSessionTimeoutMax = 32767;

constexpr const char *kMsgReauthenticating = "Reauthenticating STA %s\n";
constexpr const char *kMsgAlreadyWaiting = "Already waiting for response for %s from %s\n";
constexpr const char *kMsgNewStation = "New station %s\n";
constexpr const char *kMsgAuthenticating = "Authenticating STA %s\n";
constexpr const char *kMsgAcceptProcessed = "Access-Accept processed for %s\n";
constexpr const char *kMsgRejectProcessed = "Access-Reject processed for %s\n";
constexpr const char *kMsgTimeoutEvent = "process timeout event %d\n";
constexpr const char *kMsgExpiring = "Expiring STA %s after %d\n";
constexpr const char *kMsgDeleting = "Deleting STA %s\n";
constexpr const char *kMsgSending = "sending access-request %s to %s, avail retries p-%d,s-%d\n";
constexpr const char *kMsgTableFull = "station table full, %u records dropped\n";
constexpr const char *kMsgNoResponse = "no radius response received from %s\n";
constexpr const char *kMsgSecondaryExhausted =
    "secondary accept-request retries exhausted %s, giving up and preserving authorization %d\n";
constexpr const char *kMsgNoSecondary =
    "no secondary server configured %s, giving up and preserving authorization %d\n";

// MAC index over config.stations, so that a registration in a crowd does not
// walk the list. Only this table writes the list, so the index and the timer
// queues always mirror it.
constexpr size_t kMacBuckets = 4096; // power of two
station *mac_index[kMacBuckets];
station *list_last = nullptr;
unsigned records = 0;
uint32_t next_order = 0; // order of the next record created

// Timers wait in queues kept in order of due time, one per kind of period,
// so a tick looks only at the heads. Most timers of a queue are armed with
// the same delay, so a new one finds its place at or near the tail.
enum timer_slot {
    SLOT_RETRANSMIT = 0,
    SLOT_EXPIRY = 1,
};
enum timer_queue_id : uint8_t {
    QUEUE_NONE = 0,
    QUEUE_RETRANSMIT = 1, // request_timeout after a request
    QUEUE_PENDING = 2,    // retry_time after the last request of a round
    QUEUE_SETTLED = 3,    // reauth_time after an accept or reject
    QUEUE_SESSION = 4,    // the server's Session-Timeout after an accept, in order of due time
};
struct timer_queue {
    station *head;
    station *tail;
};
timer_queue queues[5];

station_hooks hooks;

// Records dropped because the table was full, summed up once a second.
log_bound drops = {LOG_CLASS_CRIT, kMsgTableFull, 0, 0, 0, 0};

size_t mac_bucket(const uint8_t *mac)
{
    // The last three bytes vary most between stations of one vendor.
    uint32_t h = static_cast<uint32_t>(mac[3]) << 16 | static_cast<uint32_t>(mac[4]) << 8 | mac[5];
    h ^= static_cast<uint32_t>(mac[0] ^ mac[1] ^ mac[2]) << 4;
    return (h * 2654435761u >> 12) & (kMacBuckets - 1);
}

void index_remove(station *sta)
{
    for (station **link = &mac_index[mac_bucket(sta->mac)]; *link != nullptr; link = &(*link)->mac_next)
        if (*link == sta) {
            *link = sta->mac_next;
            return;
        }
}

void timer_stop(station *sta, int slot)
{
    uint8_t id = sta->queue[slot];
    if (id == QUEUE_NONE)
        return;
    timer_queue &q = queues[id];
    station *prev = sta->timer_prev[slot];
    station *next = sta->timer_next[slot];
    (prev != nullptr ? prev->timer_next[slot] : q.head) = next;
    (next != nullptr ? next->timer_prev[slot] : q.tail) = prev;
    sta->timer_next[slot] = sta->timer_prev[slot] = nullptr;
    sta->queue[slot] = QUEUE_NONE;
}

// Timer times are kept as the low 32 bits of clock_ms(). Every armed timer
// lies within a period of now, and no period reaches 2^31 ms (periods are
// 16-bit seconds), so the difference of two such times is exact.
uint32_t low_ms(int64_t ms)
{
    return static_cast<uint32_t>(ms);
}

// Returns: a - b in milliseconds, for two timer times.
int32_t ms_between(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

bool timer_is_due(const station *sta, int slot, int64_t now)
{
    return ms_between(sta->due[slot], low_ms(now)) <= 0;
}

// Returns: clock_ms() when the slot's timer fires.
int64_t timer_due_at(const station *sta, int slot, int64_t now)
{
    return now + ms_between(sta->due[slot], low_ms(now));
}

// Arms the slot's timer in its place in the queue, after every timer due no
// later, replacing an armed one. The walk starts at the tail, where a timer
// armed now with the queue's usual delay belongs.
void timer_start(station *sta, int slot, uint8_t id, int64_t due_ms)
{
    timer_stop(sta, slot);
    timer_queue &q = queues[id];
    uint32_t due = low_ms(due_ms);
    station *after = q.tail;
    while (after != nullptr && ms_between(after->due[slot], due) > 0)
        after = after->timer_prev[slot];
    station *before = after != nullptr ? after->timer_next[slot] : q.head;
    sta->queue[slot] = id;
    sta->due[slot] = due;
    sta->timer_prev[slot] = after;
    sta->timer_next[slot] = before;
    (after != nullptr ? after->timer_next[slot] : q.head) = sta;
    (before != nullptr ? before->timer_prev[slot] : q.tail) = sta;
}

bool pending(const station *sta)
{
    return sta->state == STA_WAITING || sta->state == STA_GAVE_UP;
}

int64_t seconds_ms(int seconds)
{
    return seconds * int64_t{1000};
}

// Milliseconds of the period the record's expiry was armed with.
int64_t expiry_period_ms(const station *sta)
{
    switch (sta->queue[SLOT_EXPIRY]) {
    case QUEUE_PENDING:
        return seconds_ms(config.retry_time);
    case QUEUE_SESSION:
        return seconds_ms(sta->reauth_period);
    default:
        return seconds_ms(config.reauth_time);
    }
}

// Returns: clock_ms() of the record's last activity, which its expiry
// counts from.
int64_t last_activity(const station *sta, int64_t now)
{
    return timer_due_at(sta, SLOT_EXPIRY, now) - expiry_period_ms(sta);
}

// The record's current timer starts now: its expiry is armed anew for the
// state it is in.
void touch(station *sta, int64_t now)
{
    if (pending(sta))
        timer_start(sta, SLOT_EXPIRY, QUEUE_PENDING, now + seconds_ms(config.retry_time));
    else if (sta->state == STA_ACCEPTED && sta->reauth_period > 0)
        timer_start(sta, SLOT_EXPIRY, QUEUE_SESSION, now + seconds_ms(sta->reauth_period));
    else
        timer_start(sta, SLOT_EXPIRY, QUEUE_SETTLED, now + seconds_ms(config.reauth_time));
}

const char *name_or_none(const char *name)
{
    return name != nullptr ? name : "(null)";
}

void unlink_record(station *sta)
{
    timer_stop(sta, SLOT_RETRANSMIT);
    timer_stop(sta, SLOT_EXPIRY);
    (sta->prev != nullptr ? sta->prev->next : config.stations) = sta->next;
    if (sta->next != nullptr)
        sta->next->prev = sta->prev;
    else
        list_last = sta->prev;
    index_remove(sta);
    --records;
    radius_forget(sta);
}

void stop_session(station *sta, int cause)
{
    if (sta->authorized && hooks.session_stopped != nullptr)
        hooks.session_stopped(hooks.context, sta, cause);
}

// The driver's flag and ours change together.
void set_authorized(station *sta, uint8_t flag)
{
    set_sta_authorized(sta->mac, flag);
    sta->authorized = flag;
}

// Forgets a station that has left: its deny entry is lifted and one that was
// never admitted is kicked; then, when announce is set, the deletion is
// logged, and the record goes.
void delete_record(station *sta, bool announce)
{
    stop_session(sta, STATION_STOP_LEFT);
    remove_station_acl(sta->mac);
    if (pending(sta))
        kick_station(sta->mac);
    if (announce)
        log_info(kMsgDeleting, mac_text(sta->mac));
    unlink_record(sta);
    free(sta);
}

// At the bound the oldest record that is not accepted makes room, as if its
// station had left; accepted stations stay tracked.
// Returns: false when every record is an accepted one.
bool make_room(void)
{
    if (config.station_max <= 0 || records < static_cast<unsigned>(config.station_max))
        return true;
    station *victim = config.stations;
    while (victim != nullptr && victim->state == STA_ACCEPTED)
        victim = victim->next;
    log_bound_admit(&drops, LOG_CLASS_CRIT, clock_seconds());
    ++counters.station_drops;
    if (victim == nullptr)
        return false;
    delete_record(victim, false);
    return true;
}

station *create_station(const uint8_t *mac)
{
    station *sta = static_cast<station *>(calloc(1, sizeof(station)));
    if (sta == nullptr) {
        perror("malloc");
        exit(1);
    }
    memcpy(sta->mac, mac, sizeof sta->mac);
    sta->order = next_order++;
    sta->prev = list_last;
    (list_last != nullptr ? list_last->next : config.stations) = sta;
    list_last = sta;
    ++records;
    station **bucket = &mac_index[mac_bucket(mac)];
    sta->mac_next = *bucket;
    *bucket = sta;
    return sta;
}

const radius_server *server_record(unsigned server)
{
    return server == RADIUS_PRIMARY ? &config.primary : &config.secondary;
}

void send_request(station *sta, unsigned server)
{
    log_info(kMsgSending, mac_text(sta->mac), name_or_none(server_record(server)->server),
             sta->primary_retries, sta->secondary_retries);
    int64_t now = clock_ms();
    touch(sta, now);
    sta->asked = static_cast<uint8_t>(server);
    radius_send(sta->mac, server, sta);
    // A request that could not leave counts as sent: its timeout runs too.
    timer_start(sta, SLOT_RETRANSMIT, QUEUE_RETRANSMIT, now + seconds_ms(config.request_timeout));
}

bool server_dead(unsigned server)
{
    return hooks.server_dead != nullptr && hooks.server_dead(hooks.context, server);
}

// A dead primary is passed over only for a secondary that can take the
// request; with both dead the usual order is as good as any.
bool skip_primary(const station *sta)
{
    return sta->secondary_retries > 0 && server_complete(&config.secondary) && server_dead(RADIUS_PRIMARY) &&
           !server_dead(RADIUS_SECONDARY);
}

// The first request of a round goes to the primary even with a zero budget,
// unless the primary is dead.
void start_round(station *sta, int64_t now, int cause = STATION_STOP_REJECTED)
{
    reset_retries(sta);
    sta->state = STA_WAITING;
    sta->round_cause = static_cast<uint8_t>(cause);
    if (skip_primary(sta)) {
        send_request(sta, RADIUS_SECONDARY);
        sta->secondary_retries--;
    } else {
        send_request(sta, RADIUS_PRIMARY);
        sta->primary_retries--;
    }
    touch(sta, now);
}

const char *last_server_name(const station *sta)
{
    const radius_request *req = radius_find(sta);
    return req != nullptr ? server_record(req->server)->server : nullptr;
}

// The round ends unanswered: the identifier is free for others at once and
// the record waits for its expiry.
void give_up(station *sta, const char *message)
{
    log_debug(message, mac_text(sta->mac), sta->authorized);
    sta->state = STA_GAVE_UP;
    timer_stop(sta, SLOT_RETRANSMIT);
    radius_cancel(sta);
}

// The request is for a primary that is dead now: it goes to the secondary
// at once, a queued one keeping its place in the queue and the primary's
// budget.
bool move_to_secondary(station *sta)
{
    if (sta->asked != RADIUS_PRIMARY || !skip_primary(sta))
        return false;
    if (radius_queued(sta))
        sta->primary_retries++;
    else
        log_info(kMsgNoResponse, name_or_none(last_server_name(sta)));
    send_request(sta, RADIUS_SECONDARY);
    sta->secondary_retries--;
    sta->state = STA_WAITING;
    return true;
}

// When a server has just died, every station waiting on it moves now rather
// than at its own timeout; the stations whose silence made it dead are
// among them. A rare walk of the waiting stations.
void move_stranded(void)
{
    std::vector<station *> waiting;
    for (station *sta = queues[QUEUE_RETRANSMIT].head; sta != nullptr; sta = sta->timer_next[SLOT_RETRANSMIT])
        if (sta->asked == RADIUS_PRIMARY)
            waiting.push_back(sta);
    for (station *sta : waiting)
        move_to_secondary(sta);
}

void retransmit(station *sta, int64_t now)
{
    int64_t timeout = seconds_ms(config.request_timeout);
    // Still waiting for an identifier: not sent, so its budget stays; but
    // after a whole timeout it yields to stations that came later, as an
    // unanswered one does, so that a storm's backlog cannot keep them out.
    if (radius_queued(sta)) {
        if (!move_to_secondary(sta)) {
            radius_wait_behind(sta);
            timer_start(sta, SLOT_RETRANSMIT, QUEUE_RETRANSMIT, now + timeout);
        }
        return;
    }
    // Left the queue since: a whole timeout from when it went out.
    const radius_request *req = radius_find(sta);
    if (req != nullptr && now < req->sent_at + timeout) {
        timer_start(sta, SLOT_RETRANSMIT, QUEUE_RETRANSMIT, req->sent_at + timeout);
        return;
    }
    if (req != nullptr)
        ++counters.auth[req->server].timeouts;
    if (req != nullptr && hooks.server_unanswered != nullptr &&
        hooks.server_unanswered(hooks.context, req->server, sta->mac))
        move_stranded(); // this station is not among them: its timer is off
    if (sta->primary_retries > 0 && !skip_primary(sta)) {
        log_info(kMsgNoResponse, name_or_none(last_server_name(sta)));
        send_request(sta, RADIUS_PRIMARY);
        sta->primary_retries--;
        sta->state = STA_WAITING;
        return;
    }
    if (!server_complete(&config.secondary)) {
        give_up(sta, kMsgNoSecondary);
        return;
    }
    if (sta->secondary_retries > 0) {
        log_info(kMsgNoResponse, name_or_none(last_server_name(sta)));
        send_request(sta, RADIUS_SECONDARY);
        sta->secondary_retries--;
        sta->state = STA_WAITING;
        return;
    }
    give_up(sta, kMsgSecondaryExhausted);
}

// Session-Timeout (RFC 2865 section 5.27) of an accept, 0 when there is none.
int32_t session_timeout_of(const radius_reply *reply)
{
    for (size_t i = 0; i < reply->count; ++i) {
        if (reply->attributes[i].type != kAttrSessionTimeout || reply->attributes[i].length != 6)
            continue;
        const uint8_t *v = radius_attribute_value(reply, i);
        uint32_t value = get_be32(v);
        // The timers count in 16-bit seconds like the configured periods.
        return value > kSessionTimeoutMax ? kSessionTimeoutMax : static_cast<int32_t>(value);
    }
    return 0;
}

// A record whose period is over: a station still there starts a new round,
// one that has left is forgotten.
void expire(station *sta, int64_t now)
{
    uint8_t id = sta->queue[SLOT_EXPIRY];
    int period = id == QUEUE_PENDING   ? config.retry_time
                 : id == QUEUE_SESSION ? sta->reauth_period
                                       : config.reauth_time;
    log_debug(kMsgExpiring, mac_text(sta->mac), period);
    // A station the driver may have left out of a short list is unknown,
    // not gone: it is checked again rather than forgotten.
    if (station_is_associated(sta->mac) != 0) {
        log_info(kMsgReauthenticating, mac_text(sta->mac));
        start_round(sta, now, id == QUEUE_SESSION ? STATION_STOP_SESSION_TIMEOUT : STATION_STOP_REJECTED);
    } else {
        delete_record(sta, true);
    }
}

// Records due in one tick beyond this many are met by walking the list.
constexpr size_t kSortedDueMax = 64;

// Registration order of the records, which may wrap: the table never holds
// records 2^31 registrations apart.
bool earlier(const station *a, const station *b)
{
    return static_cast<int32_t>(a->order - b->order) < 0;
}

// A record's turn in a tick: its expiry when that is due, else its
// retransmission when that is.
void handle_due(station *sta, int64_t now)
{
    if (sta->queue[SLOT_EXPIRY] != QUEUE_NONE && timer_is_due(sta, SLOT_EXPIRY, now)) {
        expire(sta, now);
    } else if (sta->queue[SLOT_RETRANSMIT] != QUEUE_NONE && timer_is_due(sta, SLOT_RETRANSMIT, now)) {
        timer_stop(sta, SLOT_RETRANSMIT);
        retransmit(sta, now);
    }
}

} // namespace

extern "C" {

void station_set_hooks(const station_hooks *next)
{
    hooks = *next;
}

station *station_find(const uint8_t *mac)
{
    for (station *sta = mac_index[mac_bucket(mac)]; sta != nullptr; sta = sta->mac_next)
        if (memcmp(sta->mac, mac, sizeof sta->mac) == 0)
            return sta;
    return nullptr;
}

void reset_retries(station *sta)
{
    sta->secondary_retries = server_complete(&config.secondary) ? config.request_retries : 0;
    sta->primary_retries = server_complete(&config.primary) ? config.request_retries : 0;
}

void station_registered(const uint8_t *mac)
{
    int64_t now = clock_ms();
    station *sta = station_find(mac);
    if (sta != nullptr) {
        log_debug("Station already present %s\n", mac_text(sta->mac));
        if (now <= last_activity(sta, now) + kReregisterWindowMs) {
            log_info("Already in process of authentication - STA %s\n", mac_text(sta->mac));
            return;
        }
        log_info(kMsgReauthenticating, mac_text(sta->mac));
        if (sta->state == STA_WAITING) {
            log_info(kMsgAlreadyWaiting, mac_text(sta->mac), name_or_none(config.primary.server));
            return;
        }
        if (sta->authorized) {
            stop_session(sta, STATION_STOP_LEFT);
            set_authorized(sta, 0);
        }
        start_round(sta, now);
        return;
    }
    log_debug(kMsgNewStation, mac_text(mac));
    if (!make_room()) {
        // Every record is an admitted station: this one waits outside.
        kick_station(mac);
        return;
    }
    sta = create_station(mac);
    set_authorized(sta, 0);
    log_info(kMsgAuthenticating, mac_text(sta->mac));
    start_round(sta, now);
}

void station_listed(const uint8_t *mac)
{
    if (station_find(mac) == nullptr)
        station_registered(mac);
}

void station_radius_outcome(void *, void *owner, bool accepted, const radius_reply *reply)
{
    vendor_actions_run(reply);
    station *sta = static_cast<station *>(owner);
    if (config.services.session_timeout)
        sta->reauth_period = accepted ? session_timeout_of(reply) : 0;
    apply_radius_result(sta, accepted);
}

void apply_radius_result(station *sta, bool accepted)
{
    if (accepted) {
        log_info(kMsgAcceptProcessed, mac_text(sta->mac));
        log_info("Accepting STA %s\n", mac_text(sta->mac));
        bool started = !sta->authorized;
        if (started)
            set_authorized(sta, 1);
        sta->state = STA_ACCEPTED;
        if (started && hooks.session_started != nullptr)
            hooks.session_started(hooks.context, sta);
    } else {
        log_info(kMsgRejectProcessed, mac_text(sta->mac));
        log_info("Rejecting STA %s\n", mac_text(sta->mac));
        stop_session(sta, sta->round_cause != 0 ? static_cast<int>(sta->round_cause) : STATION_STOP_REJECTED);
        if (sta->authorized)
            set_authorized(sta, 0);
        sta->state = STA_REJECTED;
    }
    timer_stop(sta, SLOT_RETRANSMIT);
    touch(sta, clock_ms());
}

void process_timeouts(void)
{
    int64_t now = clock_ms();
    log_debug(kMsgTimeoutEvent, static_cast<int>(now / 1000));
    log_bound_roll(&drops, clock_seconds());
    station_list_invalidate();
    // One pass over the records due, in the order of the table, as a walk
    // of the whole list would meet them: a few are sorted, many are met by
    // walking the list itself, so a tick never allocates.
    station *few[kSortedDueMax];
    size_t count = 0;
    for (uint8_t id : {QUEUE_RETRANSMIT, QUEUE_PENDING, QUEUE_SETTLED, QUEUE_SESSION}) {
        int slot = id == QUEUE_RETRANSMIT ? SLOT_RETRANSMIT : SLOT_EXPIRY;
        for (station *sta = queues[id].head;
             sta != nullptr && timer_is_due(sta, slot, now) && count <= kSortedDueMax;
             sta = sta->timer_next[slot])
            if (count++ < kSortedDueMax)
                few[count - 1] = sta;
    }
    if (count <= kSortedDueMax) {
        std::sort(few, few + count, [](const station *a, const station *b) { return earlier(a, b); });
        for (size_t i = 0; i < count; ++i)
            // Due in both queues: met once.
            if (i == 0 || few[i] != few[i - 1])
                handle_due(few[i], now);
        return;
    }
    for (station *sta = config.stations; sta != nullptr;) {
        station *next = sta->next; // sta may be deleted
        handle_due(sta, now);
        sta = next;
    }
}

int64_t station_next_due(void)
{
    int64_t now = clock_ms();
    int64_t next = -1;
    for (uint8_t id : {QUEUE_RETRANSMIT, QUEUE_PENDING, QUEUE_SETTLED, QUEUE_SESSION}) {
        const station *head = queues[id].head;
        int slot = id == QUEUE_RETRANSMIT ? SLOT_RETRANSMIT : SLOT_EXPIRY;
        if (head == nullptr)
            continue;
        int64_t due = timer_due_at(head, slot, now);
        if (next < 0 || due < next)
            next = due;
    }
    // The summary of dropped records is due when their second is over.
    int64_t summary = (static_cast<int64_t>(drops.second) + 1) * 1000;
    if (drops.suppressed > 0 && (next < 0 || summary < next))
        next = summary;
    return next;
}

void station_timing(const station *sta, int64_t now, int64_t *since_ms, int64_t *next_ms)
{
    *since_ms = sta->queue[SLOT_EXPIRY] != QUEUE_NONE ? now - last_activity(sta, now) : -1;
    *next_ms = -1;
    for (int slot : {SLOT_RETRANSMIT, SLOT_EXPIRY}) {
        if (sta->queue[slot] == QUEUE_NONE)
            continue;
        int64_t until = timer_due_at(sta, slot, now) - now;
        if (until < 0)
            until = 0;
        if (*next_ms < 0 || until < *next_ms)
            *next_ms = until;
    }
}

unsigned station_count(void)
{
    return records;
}

void station_table_clear(void)
{
    while (config.stations != nullptr) {
        station *sta = config.stations;
        unlink_record(sta);
        free(sta);
    }
    log_bound_reset(&drops);
}

bool station_disconnect(const uint8_t *mac)
{
    station *sta = station_find(mac);
    if (sta == nullptr)
        return false;
    stop_session(sta, STATION_STOP_DISCONNECTED);
    set_authorized(sta, 0);
    // Then as for a station that left: no deny entry stays behind, so it
    // may associate again and go through a new round.
    remove_station_acl(sta->mac); // kicked already, with the unauthorize
    log_info(kMsgDeleting, mac_text(sta->mac));
    unlink_record(sta);
    free(sta);
    return true;
}

bool station_reauthenticate(const uint8_t *mac)
{
    station *sta = station_find(mac);
    if (sta == nullptr)
        return false;
    log_info(kMsgReauthenticating, mac_text(sta->mac));
    start_round(sta, clock_ms());
    return true;
}

void scan_stations(void)
{
    station_list list;
    get_station_list(&list);
    for (int i = 0; i < list.count; ++i)
        station_registered(list.macs[i]);
}

} // extern "C"
