// Station table: deny first, authenticate, retransmit, re-check, forget.
#include "station.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "driver.h"
#include "log.h"
#include "mactext.h"
#include "radius.h"
#include "vendor.h"

namespace {

// A re-registration within this many seconds of the last activity is ignored.
constexpr time_t kReregisterWindow = 60;

constexpr uint8_t kAttrSessionTimeout = 27;
constexpr int32_t kSessionTimeoutMax = 32767;

constexpr const char *kMsgAlreadyPresent = "Station already present %s\n";
constexpr const char *kMsgInProcess = "Already in process of authentication - STA %s\n";
constexpr const char *kMsgReauthenticating = "Reauthenticating STA %s\n";
constexpr const char *kMsgAlreadyWaiting = "Already waiting for response for %s from %s\n";
constexpr const char *kMsgNewStation = "New station %s\n";
constexpr const char *kMsgAuthenticating = "Authenticating STA %s\n";
constexpr const char *kMsgAcceptProcessed = "Access-Accept processed for %s\n";
constexpr const char *kMsgAccepting = "Accepting STA %s\n";
constexpr const char *kMsgRejectProcessed = "Access-Reject processed for %s\n";
constexpr const char *kMsgRejecting = "Rejecting STA %s\n";
constexpr const char *kMsgTimeoutEvent = "process timeout event %d\n";
constexpr const char *kMsgExpiring = "Expiring STA %s after %d\n";
constexpr const char *kMsgDeleting = "Deleting STA %s\n";
constexpr const char *kMsgSending = "sending access-request %s to %s, avail retries p-%d,s-%d\n";
constexpr const char *kMsgNoResponse = "no radius response received from %s\n";
constexpr const char *kMsgSecondaryExhausted =
    "secondary accept-request retries exhausted %s, giving up and preserving authorization %d\n";
constexpr const char *kMsgNoSecondary =
    "no secondary server configured %s, giving up and preserving authorization %d\n";

// MAC index over config.stations, so that a registration in a crowd does not
// walk the list. The index mirrors the list: an empty list means an empty
// index, which also forgets records that a list owner freed itself.
constexpr size_t kMacBuckets = 4096; // power of two
station *mac_index[kMacBuckets];
station **list_tail = &config.stations;

station_hooks hooks;

size_t mac_bucket(const uint8_t *mac)
{
    // The last three bytes vary most between stations of one vendor.
    uint32_t h = static_cast<uint32_t>(mac[3]) << 16 | static_cast<uint32_t>(mac[4]) << 8 | mac[5];
    h ^= static_cast<uint32_t>(mac[0] ^ mac[1] ^ mac[2]) << 4;
    return (h * 2654435761u >> 12) & (kMacBuckets - 1);
}

void index_reset_if_empty(void)
{
    if (config.stations != nullptr)
        return;
    memset(mac_index, 0, sizeof mac_index);
    list_tail = &config.stations;
}

void index_remove(station *sta)
{
    for (station **link = &mac_index[mac_bucket(sta->mac)]; *link != nullptr; link = &(*link)->mac_next)
        if (*link == sta) {
            *link = sta->mac_next;
            return;
        }
}

const char *name_or_none(const char *name)
{
    return name != nullptr ? name : "(null)";
}

station *create_station(const uint8_t *mac, time_t now)
{
    station *sta = static_cast<station *>(calloc(1, sizeof(station)));
    if (sta == nullptr) {
        perror("malloc");
        exit(1);
    }
    memcpy(sta->mac, mac, sizeof sta->mac);
    sta->last_activity = now;
    index_reset_if_empty();
    *list_tail = sta;
    list_tail = &sta->next;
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
    sta->last_activity = clock_now();
    sta->asked = static_cast<uint8_t>(server);
    radius_send(sta->mac, server, sta);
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

void stop_session(station *sta, int cause)
{
    if (sta->authorized && hooks.session_stopped != nullptr)
        hooks.session_stopped(hooks.context, sta, cause);
}

// The first request of a round goes to the primary even with a zero budget,
// unless the primary is dead.
void start_round(station *sta, time_t now, int cause = STATION_STOP_REJECTED)
{
    reset_retries(sta);
    sta->round_cause = static_cast<uint8_t>(cause);
    if (skip_primary(sta)) {
        send_request(sta, RADIUS_SECONDARY);
        sta->secondary_retries--;
    } else {
        send_request(sta, RADIUS_PRIMARY);
        sta->primary_retries--;
    }
    sta->last_activity = now;
    sta->state = STA_WAITING;
}

void unlink_station(station **link)
{
    station *sta = *link;
    *link = sta->next;
    if (list_tail == &sta->next)
        list_tail = link;
    index_remove(sta);
    radius_forget(sta);
    free(sta);
}

bool pending(const station *sta)
{
    return sta->state == STA_WAITING || sta->state == STA_GAVE_UP;
}

const char *last_server_name(const station *sta)
{
    const radius_request *req = radius_find(sta);
    return req != nullptr ? server_record(req->server)->server : nullptr;
}

void give_up(station *sta, const char *message)
{
    log_debug(message, mac_text(sta->mac), sta->authorized);
    sta->state = STA_GAVE_UP;
    radius_cancel(sta);
}

void retransmit(station *sta, time_t now)
{
    // Still waiting for an identifier: not sent, so not unanswered either.
    // One meant for a primary that has died since goes to the secondary
    // instead, keeping its place in the queue and the primary's budget.
    if (radius_queued(sta)) {
        if (sta->asked == RADIUS_PRIMARY && skip_primary(sta)) {
            sta->primary_retries++;
            send_request(sta, RADIUS_SECONDARY);
            sta->secondary_retries--;
        }
        return;
    }
    const radius_request *req = radius_find(sta);
    // A request out to a primary that has died since needs no timeout: it
    // goes to the secondary now, which is also how the stations whose
    // silence made the primary dead catch up with the rest.
    bool stranded = req != nullptr && req->server == RADIUS_PRIMARY && skip_primary(sta);
    if (req != nullptr && !stranded && now < req->sent_at + config.request_timeout)
        return;
    if (req != nullptr && !stranded && hooks.server_unanswered != nullptr)
        hooks.server_unanswered(hooks.context, req->server, sta->mac);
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
        uint32_t value = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                         static_cast<uint32_t>(v[2]) << 8 | v[3];
        // The timers count in 16-bit seconds like the configured periods.
        return value > kSessionTimeoutMax ? kSessionTimeoutMax : static_cast<int32_t>(value);
    }
    return 0;
}

} // namespace

extern "C" {

void station_set_hooks(const station_hooks *next)
{
    hooks = *next;
}

station *station_find(const uint8_t *mac)
{
    index_reset_if_empty();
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
    time_t now = clock_now();
    station *sta = station_find(mac);
    if (sta != nullptr) {
        log_debug(kMsgAlreadyPresent, mac_text(sta->mac));
        if (now <= sta->last_activity + kReregisterWindow) {
            log_info(kMsgInProcess, mac_text(sta->mac));
            return;
        }
        log_info(kMsgReauthenticating, mac_text(sta->mac));
        if (sta->state == STA_WAITING) {
            log_info(kMsgAlreadyWaiting, mac_text(sta->mac), name_or_none(config.primary.server));
            return;
        }
        if (sta->authorized) {
            stop_session(sta, STATION_STOP_LEFT);
            set_sta_authorized(sta->mac, 0);
            sta->authorized = 0;
        }
        start_round(sta, now);
        return;
    }
    log_debug(kMsgNewStation, mac_text(mac));
    sta = create_station(mac, now);
    set_sta_authorized(sta->mac, 0);
    sta->authorized = 0;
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
        log_info(kMsgAccepting, mac_text(sta->mac));
        bool started = !sta->authorized;
        if (started)
            set_sta_authorized(sta->mac, 1);
        sta->state = STA_ACCEPTED;
        sta->authorized = 1;
        if (started && hooks.session_started != nullptr)
            hooks.session_started(hooks.context, sta);
    } else {
        log_info(kMsgRejectProcessed, mac_text(sta->mac));
        log_info(kMsgRejecting, mac_text(sta->mac));
        stop_session(sta, sta->round_cause != 0 ? static_cast<int>(sta->round_cause) : STATION_STOP_REJECTED);
        if (sta->authorized)
            set_sta_authorized(sta->mac, 0);
        sta->state = STA_REJECTED;
        sta->authorized = 0;
    }
    sta->last_activity = clock_now();
}

void process_timeouts(void)
{
    time_t now = clock_now();
    log_debug(kMsgTimeoutEvent, static_cast<int>(now));
    station_list_invalidate();
    station **link = &config.stations;
    while (*link != nullptr) {
        station *sta = *link;
        bool server_period = sta->state == STA_ACCEPTED && sta->reauth_period > 0;
        time_t period = pending(sta)    ? config.retry_time
                        : server_period ? sta->reauth_period
                                        : config.reauth_time;
        if (now >= sta->last_activity + period) {
            log_debug(kMsgExpiring, mac_text(sta->mac), static_cast<int>(period));
            if (station_is_associated(sta->mac)) {
                log_info(kMsgReauthenticating, mac_text(sta->mac));
                start_round(sta, now, server_period ? STATION_STOP_SESSION_TIMEOUT : STATION_STOP_REJECTED);
            } else {
                stop_session(sta, STATION_STOP_LEFT);
                remove_station_acl(sta->mac);
                if (pending(sta))
                    kick_station(sta->mac);
                log_info(kMsgDeleting, mac_text(sta->mac));
                unlink_station(link);
                continue;
            }
        } else if (pending(sta)) {
            retransmit(sta, now);
        }
        link = &sta->next;
    }
}

bool station_disconnect(const uint8_t *mac)
{
    station **link = &config.stations;
    while (*link != nullptr && memcmp((*link)->mac, mac, 6) != 0)
        link = &(*link)->next;
    station *sta = *link;
    if (sta == nullptr)
        return false;
    stop_session(sta, STATION_STOP_DISCONNECTED);
    set_sta_authorized(sta->mac, 0);
    // Then as for a station that left: no deny entry stays behind, so it
    // may associate again and go through a new round.
    remove_station_acl(sta->mac);
    log_info(kMsgDeleting, mac_text(sta->mac));
    unlink_station(link);
    return true;
}

bool station_reauthenticate(const uint8_t *mac)
{
    station *sta = station_find(mac);
    if (sta == nullptr)
        return false;
    log_info(kMsgReauthenticating, mac_text(sta->mac));
    start_round(sta, clock_now());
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
