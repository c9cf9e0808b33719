// Accounting requests and their queue.
#include "acct.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "counters.h"

namespace {

constexpr uint8_t kZeroAuthenticator[RADIUS_AUTHENTICATOR_BYTES] = {};

uint32_t session_prefix;
uint32_t session_counter;

// The number of filled slots in sent: 3 after three sends, but 8 after ten, as later sends
// overwrite the oldest.
unsigned kept_sends(const acct_request *req)
{
    return req->sends < ACCT_SENDS_KEPT ? req->sends : ACCT_SENDS_KEPT;
}

// An identifier no kept send of any request holds, so that an answer names
// one send alone. The window keeps far fewer than 256 sends.
uint8_t take_identifier(acct_queue *queue)
{
    // next_identifier is a uint8_t and wraps from 255 to 0. The 256 steps look at each identifier
    // once, so the loop ends even if all of them are in use.
    for (int i = 0; i < 256 && queue->identifier_uses[queue->next_identifier] != 0; ++i)
        ++queue->next_identifier;
    uint8_t id = queue->next_identifier++;
    ++queue->identifier_uses[id];
    return id;
}

// Gives back the identifiers of every kept send of the request.
void release_sends(acct_queue *queue, const acct_request *req)
{
    for (unsigned i = 0; i < kept_sends(req); ++i)
        --queue->identifier_uses[req->sent[i].identifier];
}

// Builds the datagram for the request's current send: Acct-Delay-Time is
// how long the event has waited, so each retransmission is a new packet
// with a new identifier (RFC 2866 section 5.2). The wait before the next
// one doubles up to its bound, so that a slow server is not sent the same
// record again and again (RFC 5080 section 2.2.1).
void transmit(acct_queue *queue, acct_request *req, int64_t now)
{
    // Sends 0 to 7 fill slots 0 to 7, and send 8 reuses slot 0. The identifier held there is given
    // back first, or its use count would never fall to 0 again.
    acct_send_record &slot = req->sent[req->sends % ACCT_SENDS_KEPT];
    if (req->sends >= ACCT_SENDS_KEPT)
        --queue->identifier_uses[slot.identifier];
    radius_packet pkt;
    slot.identifier = take_identifier(queue);
    radius_packet_begin(&pkt, RADIUS_ACCOUNTING_REQUEST, slot.identifier);
    memcpy(pkt.data + pkt.len, req->attrs, req->attrs_len);
    pkt.len += req->attrs_len;
    // The first send carries no Acct-Delay-Time; a retransmission at 10500 of an event queued at
    // 1000 carries 9.
    if (req->sends > 0)
        radius_put_u32(&pkt, RADIUS_ATTR_ACCT_DELAY_TIME,
                       static_cast<uint32_t>((now - req->queued_at) / 1000));
    radius_packet_finish(&pkt);
    // Length and attributes must be final here: the digest covers the whole packet with zeros as
    // its authenticator, and is then stored at offset 4. The copy kept in the slot is what an
    // answer to this send is verified against.
    radius_authenticator(pkt.data, pkt.len, kZeroAuthenticator, queue->settings.secret, pkt.data + 4);
    memcpy(slot.authenticator, pkt.data + 4, sizeof slot.authenticator);
    if (!req->in_flight)
        ++queue->in_flight;
    req->in_flight = true;
    if (req->sends == 0)
        req->timeout_ms = queue->settings.timeout_ms;
    else if (req->timeout_ms < queue->settings.max_timeout_ms)
        req->timeout_ms = std::min(req->timeout_ms * 2, queue->settings.max_timeout_ms);
    req->sent_at = now;
    ++(req->sends > 0 ? counters.acct.retransmissions : counters.acct.requests);
    ++req->sends;
    // A failed send is a lost datagram: the timeout retries it.
    queue->send(queue->context, pkt.data, pkt.len);
}

// Goes from the oldest request on, so that those in flight stay one unbroken run at the head of
// the queue. acct_next_due relies on this when it stops at the first waiting request.
void pump(acct_queue *queue, int64_t now)
{
    for (acct_request &req : queue->requests) {
        if (queue->in_flight >= queue->settings.window)
            break;
        if (!req.in_flight)
            transmit(queue, &req, now);
    }
}

} // namespace

extern "C" {

void acct_new_session_id(char out[ACCT_SESSION_ID_SIZE])
{
    if (session_prefix == 0) {
        uint32_t value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
            value = static_cast<uint32_t>(time(nullptr));
        // Setting the lowest bit keeps the prefix off 0, which stands for not drawn yet, so one
        // prefix serves the whole process. A drawn 0x1234ABC0 gives 1234ABC1-00000001 as the first
        // id.
        session_prefix = value | 1;
    }
    snprintf(out, ACCT_SESSION_ID_SIZE, "%08X-%08X", session_prefix, ++session_counter);
}

void acct_put_event(radius_packet *pkt, const acct_event *event, const nas_identity *nas)
{
    radius_put_u32(pkt, RADIUS_ATTR_ACCT_STATUS_TYPE, event->status);
    if (event->session_id != nullptr)
        radius_put_text(pkt, RADIUS_ATTR_ACCT_SESSION_ID, event->session_id);
    if (event->user_name != nullptr)
        radius_put_text(pkt, RADIUS_ATTR_USER_NAME, event->user_name);
    if (event->mac != nullptr) {
        char text[18];
        radius_mac_dashes(event->mac, text);
        radius_put_text(pkt, RADIUS_ATTR_CALLING_STATION_ID, text);
    }
    radius_put_nas(pkt, nas);
    radius_put_u32(pkt, RADIUS_ATTR_NAS_PORT_TYPE, RADIUS_NAS_PORT_TYPE_WIRELESS);
    radius_put_u32(pkt, RADIUS_ATTR_EVENT_TIMESTAMP, static_cast<uint32_t>(event->event_time));
    if (event->status == ACCT_STOP || event->status == ACCT_INTERIM_UPDATE)
        radius_put_u32(pkt, RADIUS_ATTR_ACCT_SESSION_TIME, event->session_time);
    if (event->status == ACCT_STOP && event->cause != ACCT_CAUSE_NONE)
        radius_put_u32(pkt, RADIUS_ATTR_ACCT_TERMINATE_CAUSE, event->cause);
}

void acct_init(acct_queue *queue, const acct_settings *settings, acct_send_fn send, void *context)
{
    // This copies the pointer to the secret, not its text, so that string must outlive the queue.
    queue->settings = *settings;
    queue->send = send;
    queue->context = context;
    queue->requests.clear();
    queue->in_flight = 0;
    queue->next_identifier = 0;
    memset(queue->identifier_uses, 0, sizeof queue->identifier_uses);
    queue->lost = 0;
    queue->lost_full = 0;
}

bool acct_submit(acct_queue *queue, const acct_event *event, const nas_identity *nas, int64_t now)
{
    radius_packet pkt;
    radius_packet_begin(&pkt, RADIUS_ACCOUNTING_REQUEST, 0);
    acct_put_event(&pkt, event, nas);
    // The attributes are built before this test because their size is part of it: req.attrs holds
    // ACCT_ATTRS_MAX bytes, and the copy below relies on the bound.
    if (queue->requests.size() >= queue->settings.capacity || pkt.overflow ||
        pkt.len - RADIUS_HEADER_BYTES > ACCT_ATTRS_MAX) {
        ++queue->lost;
        ++queue->lost_full;
        ++counters.acct.lost;
        return false;
    }
    acct_request &req = queue->requests.emplace_back();
    req.attrs_len = pkt.len - RADIUS_HEADER_BYTES;
    memcpy(req.attrs, pkt.data + RADIUS_HEADER_BYTES, req.attrs_len);
    req.queued_at = now;
    req.sent_at = 0;
    req.sends = 0;
    req.in_flight = false;
    req.status = event->status;
    pump(queue, now);
    return true;
}

void acct_tick(acct_queue *queue, int64_t now)
{
    for (auto it = queue->requests.begin(); it != queue->requests.end();) {
        if (!it->in_flight || now - it->sent_at < it->timeout_ms) {
            ++it;
            continue;
        }
        ++counters.acct.timeouts;
        // Reached only after a timeout, so the last send also gets its full wait before the
        // request is lost.
        if (it->sends >= queue->settings.tries) {
            --queue->in_flight;
            ++queue->lost;
            ++counters.acct.lost;
            release_sends(queue, &*it);
            it = queue->requests.erase(it);
            continue;
        }
        transmit(queue, &*it, now);
        ++it;
    }
    pump(queue, now);
}

bool acct_handle_response(acct_queue *queue, const uint8_t *data, size_t len, int64_t now)
{
    acct_counters &count = counters.acct;
    // A datagram too short for a header yields length 0 and counts as malformed. Bytes beyond the
    // packet's own length field are ignored, as the checks below are given length, not len.
    size_t length = len >= RADIUS_HEADER_BYTES ? get_be16(data + 2) : 0;
    if (length < RADIUS_HEADER_BYTES || length > len) {
        ++count.malformed_responses;
        return false;
    }
    if (data[0] != RADIUS_ACCOUNTING_RESPONSE) {
        ++count.unknown_types;
        return false;
    }
    for (auto it = queue->requests.begin(); it != queue->requests.end(); ++it) {
        if (!it->in_flight)
            continue;
        const acct_send_record *send = nullptr;
        // Identifiers of kept sends are unique across the queue, so at most one send matches, and
        // an answer to an earlier send completes the request as well as one to the latest.
        for (unsigned i = 0; i < kept_sends(&*it); ++i)
            if (it->sent[i].identifier == data[1])
                send = &it->sent[i];
        if (send == nullptr)
            continue;
        // A failed check leaves the request queued, so a valid answer can still complete it.
        if (!radius_verify_response(data, length, send->authenticator, queue->settings.secret)) {
            ++count.bad_authenticators;
            return false;
        }
        radius_reply response;
        radius_reply_parse(data, length, &response);
        if (radius_reply_check_message_authenticator(&response, send->authenticator, queue->settings.secret) <
            0) {
            ++count.bad_authenticators;
            return false;
        }
        ++count.responses;
        counters_rtt(&count.rtt, now - it->sent_at);
        --queue->in_flight;
        // The identifiers are read from the request, so they are given back before it is erased;
        // pump then fills the freed place in the window.
        release_sends(queue, &*it);
        queue->requests.erase(it);
        pump(queue, now);
        return true;
    }
    // No request in flight holds this identifier, as with a second answer to a request already
    // done.
    ++count.packets_dropped;
    return false;
}

int64_t acct_next_due(const acct_queue *queue)
{
    // What is in flight is the head of the queue: the pump sends in order.
    int64_t next = -1;
    for (const acct_request &req : queue->requests) {
        if (!req.in_flight)
            break;
        // Waits differ between requests, so the oldest need not be due first: one sent at 1000
        // with a wait of 12000 is due at 13000, one sent at 5000 with 3000 at 8000.
        int64_t due = req.sent_at + req.timeout_ms;
        if (next < 0 || due < next)
            next = due;
    }
    return next;
}

unsigned acct_take_lost(acct_queue *queue, unsigned *full)
{
    unsigned lost = queue->lost;
    if (full != nullptr)
        *full = queue->lost_full;
    // Clearing both counts makes each loss show up in one report only; counters.acct.lost runs on.
    queue->lost = 0;
    queue->lost_full = 0;
    return lost;
}

} // extern "C"
