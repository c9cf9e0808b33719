// Statistics gathering. The full path reads the raw counter blocks and
// gathers every child on the way; the summary path (vendor commands without
// recursion) copies one driver-computed block per radio or VAP.
#include "gather.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <linux/wireless.h>

#include "driver.h"
#include "znq_nl80211_wrapper.h"

namespace {

constexpr uint32_t kVendorReplyChunk = 3072;
constexpr int kParamPpduRate = 114;      // radio
constexpr int kParamTotalPer = 89;       // radio
constexpr int kParamProfilePeriod = 706;
constexpr int kParamActiveVaps = 707;
constexpr int kParamTxVapId = 708;
constexpr int kParamFilsEnable = 709;
constexpr int kParamUtilValid = 260;
constexpr int kParamChanUtil = 261;

constexpr const char *kMsgNlFailed = "Couldn't send NL command\n";
constexpr const char *kMsgVapSummary = "quarlen: Error - %s(): %d Couldn't send NL command to get vap stats \n";
constexpr const char *kMsgRadioSummary = "quarlen: Error - %s(): %d Couldn't send NL command to get radio stats \n";
constexpr const char *kMsgNoMem = "ERROR!! %s:%d Failed to allocate memory\n";

// Reply blocks are little-endian.
uint16_t u16(const uint8_t *b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
uint32_t u32(const uint8_t *b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint64_t u64(const uint8_t *b, size_t off) { return u32(b, off) | static_cast<uint64_t>(u32(b, off + 4)) << 32; }

// Copies [from, to) of a summary reply into the record at the same offsets.
void copy_range(void *rec, const uint8_t *reply, size_t from, size_t to)
{
    memcpy(static_cast<uint8_t *>(rec) + from, reply + from, to - from);
}

}  // namespace

extern "C" {

void sta_compute_rates(sta_rec *sta)
{
    const uint8_t *si = sta->stainfo;
    uint32_t tx = u32(si, stainfo::kTxRate);
    if (tx == 0) {
        // The index is one byte, so the rate-set byte lies inside the record.
        uint8_t rate = si[stainfo::kRates + si[stainfo::kTxRateIdx]] & 0x7F;
        tx = rate * 500u;
    }
    sta->avg_tx_rate = tx;
    sta->avg_rx_rate = u32(si, stainfo::kRxRate);
}

void sta_fill_from_block(sta_rec *s, const uint8_t *b)
{
    s->tx_data_packets = u32(b, 164);
    s->tx_data_bytes = u64(b, 256);
    s->tx_success_data_packets = u32(b, 168);
    s->tx_success_data_bytes = u64(b, 264);
    for (int k = 0; k < 4; k++) {
        s->tx_data_packets_ac[k] = u64(b, 176 + 8 * k);
        s->rx_data_packets_ac[k] = u64(b, 208 + 8 * k);
    }
    s->rx_data_packets = u32(b, 76);
    s->rx_data_bytes = u64(b, 96);
    s->tx_bytes_last_sec = u32(b, 332);
    s->tx_packets_last_sec = u32(b, 336);
    s->rx_bytes_last_sec = u32(b, 340);
    s->rx_packets_last_sec = u32(b, 344);
    s->rx_ucast_data_packets = u32(b, 84);
    s->rx_ucast_data_bytes = u64(b, 448);
    s->rx_mcast_data_packets = u32(b, 88);
    s->rx_mcast_data_bytes = u64(b, 456);
    s->tx_success_ucast_data_packets = u32(b, 240);
    for (int i = 0; i < kRuSizes; i++) {
        s->tx_ru[i] = u32(b, 540 + 4 * i);
        s->rx_ru[i] = u32(b, 864 + 4 * i);
    }
    for (int i = 0; i < kMcsEntries; i++) {
        s->tx_mcs[i] = u32(b, 564 + 4 * i);
        s->rx_mcs[i] = u32(b, 888 + 4 * i);
    }
    s->tx_success_ucast_data_bytes = u64(b, 464);
    s->tx_success_mcast_data_packets = u32(b, 244);
    s->tx_success_mcast_data_bytes = u64(b, 472);
    s->tx_success_bcast_data_packets = u32(b, 248);
    s->tx_success_bcast_data_bytes = u64(b, 480);
    s->last_per = u64(b, 104);
    s->host_discard = u32(b, 68);
    uint32_t mic = u32(b, 132) + u32(b, 24) + u32(b, 28);
    s->rx_mic_errors = mic;
    s->rx_decrypt_errors = u32(b, 72);
    uint32_t decrypt_sum = u32(b, 72) + u32(b, 136);
    s->rx_errors = static_cast<uint64_t>(mic) + u32(b, 20) + u32(b, 32) + decrypt_sum;
    s->tx_dropped = static_cast<uint32_t>(u32(b, 68) + u32(b, 280));
    s->packets_queued = static_cast<uint64_t>(u32(b, 164)) + u32(b, 40);
    s->tx_failed = u32(b, 40);
    s->last_tx_rate = u32(b, 316);
    s->last_rx_rate = u32(b, 320);
    s->last_mgmt_rx_rate = u32(b, 48);
    s->rx_mpdu_count = u64(b, 488);
    s->rx_ppdu_count = u64(b, 496);
    s->rx_retry_count = u64(b, 504);
    s->rx_mgmt_rssi = b[8];
    s->tx_mgmt_packets = u32(b, 36);
    s->rx_mgmt_packets = u32(b, 12);
    for (int i = 0; i < 4; i++) {
        s->ack_rssi[i] = u32(b, 388 + 4 * i);
        s->excess_retries_ac[i] = u64(b, 416 + 8 * i);
    }
    s->avg_ppdu_tx_rate = u32(b, 512);
    s->avg_ppdu_rx_rate = u32(b, 516);
    s->msdu_tx_failed_retry = u32(b, 528);
    s->msdu_tx_retry = u32(b, 532);
    s->msdu_tx_multi_retry = u32(b, 536);
    s->twt_tx_packets = u32(b, 1188);
    s->twt_rx_packets = u32(b, 1192);
    s->twt_event_type = u32(b, 1196);
    s->twt_flow_id = u16(b, 1200);
    s->twt_flags = b[1202] & 0x7;
    s->twt_dialog_id = u32(b, 1204);
    s->twt_wake_duration = u32(b, 1208);
    s->twt_wake_interval = u32(b, 1212);
    s->twt_sp_offset = u32(b, 1216);

    const uint8_t *si = s->stainfo;
    s->rx_rssi = si[stainfo::kRssi];
    s->chan_width = si[stainfo::kChanWidth];
    s->ht_cap = u16(si, stainfo::kHtCap);
    s->vht_cap = u32(si, stainfo::kVhtCap);
    sta_compute_rates(s);
}

int nodelevel_gather_stats(int sock, sta_rec *sta)
{
    vap_rec *vap = sta_vap(sta);
    radio_rec *radio = vap_radio(vap);
    sta->ppdu_rate_flag = static_cast<uint8_t>(get_radio_priv_int_param(radio->s.name, kParamPpduRate));

    uint8_t block[kStaBlockLen];
    memset(block, 0, sizeof block);
    memcpy(block, sta->mac, sizeof sta->mac);
    if (driver.cfg80211_mode) {
        znq_vendor_data rec{};
        rec.buf = block;
        rec.len = kStaBlockLen;
        if (wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, kSubcmdStaStats,
                                               vap->s.name, &rec, kVendorReplyChunk) < 0) {
            fputs(kMsgNlFailed, stderr);
            return -EIO;
        }
    } else {
        iwreq wrq;
        memset(&wrq, 0, sizeof wrq);
        memcpy(wrq.ifr_name, vap->s.name, strnlen(vap->s.name, sizeof wrq.ifr_name - 1));
        wrq.u.data.pointer = block;
        wrq.u.data.length = kStaBlockLen;
        if (ioctl(sock, kIoctlStaStats, &wrq) < 0) {
            perror("IEEE80211_IOCTL_STA_STATS");
            return -1;
        }
    }
    sta_fill_from_block(sta, block);
    return 0;
}

void vaplevel_average_rates(vap_rec *vap)
{
    uint64_t tx_sum = 0, rx_sum = 0;
    uint16_t count = 0;
    for (sta_rec *s = first_sta(vap); s != nullptr; s = next_sta(s)) {
        sta_compute_rates(s);
        tx_sum += s->avg_tx_rate;
        rx_sum += s->avg_rx_rate;
        count++;
    }
    if (count > 0) {
        vap->s.avg_tx_rate = static_cast<uint32_t>(tx_sum / count);
        vap->s.avg_rx_rate = static_cast<uint32_t>(rx_sum / count);
    }
}

void radiolevel_sum_vap_rates(radio_rec *radio)
{
    uint32_t tx = 0, rx = 0;
    for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v)) {
        vaplevel_average_rates(v);
        tx += v->s.avg_tx_rate;
        rx += v->s.avg_rx_rate;
    }
    radio->s.avg_tx_rate = tx;
    radio->s.avg_rx_rate = rx;
}

void vap_fill_from_block(vap_rec *vap, const uint8_t *b)
{
    vap_stats &s = vap->s;
    s.tx_data_packets = u64(b, 1000) + u64(b, 1360);
    s.tx_data_bytes = u64(b, 1040) + u64(b, 1400);
    s.tx_data_payload_bytes = u64(b, 1056) + u64(b, 1416);
    for (int k = 0; k < 4; k++) {
        s.tx_data_packets_ac[k] = u64(b, 1072 + 8 * k) + u64(b, 1432 + 8 * k);
        s.rx_data_packets_ac[k] = u64(b, 1104 + 8 * k) + u64(b, 1464 + 8 * k);
    }
    s.rx_data_packets = u64(b, 1008) + u64(b, 1368);
    s.rx_data_bytes = u64(b, 1048) + u64(b, 1408);
    s.rx_data_payload_bytes = u64(b, 1064) + u64(b, 1424);
    s.tx_ucast_data_packets = u64(b, 1000);
    s.rx_ucast_data_packets = u64(b, 1008);
    s.tx_mbcast_data_packets = u64(b, 1360);
    s.rx_mbcast_data_packets = u64(b, 1368);
    s.tx_bcast_data_packets = u64(b, 1376);
    s.tx_bcast_data_bytes = u64(b, 1384);
    s.rx_bcast_data_packets = u64(b, 1392);
    s.rx_mic_errors = u64(b, 1152) + u64(b, 920) + u64(b, 936) + u64(b, 1512) + u64(b, 1280) + u64(b, 1296);
    s.rx_decrypt_errors = u64(b, 1504) + u64(b, 1144);
    s.rx_errors = u64(b, 1152) + u64(b, 1512) + u64(b, 1144) + u64(b, 1504) + u64(b, 520) + u64(b, 592) +
                  u64(b, 656) + u64(b, 896) + u64(b, 1256) + u64(b, 872) + u64(b, 1232) + u64(b, 1160) +
                  u64(b, 1520) + s.rx_decrypt_errors + s.rx_mic_errors;
    s.tx_failures = u64(b, 240);
    s.tx_dropped = u64(b, 1528) + u64(b, 1168) + u64(b, 216);
    s.host_discard = u64(b, 216);
    s.last_tx_rate_ucast = u64(b, 1184);
    s.last_tx_rate_mcast = u64(b, 1544);
    s.last_tx_rate_ucast_mcs = u64(b, 1192);
    s.last_tx_rate_mcast_mcs = u64(b, 1552);
    s.tx_offer_data_packets = u64(b, 768);
    s.tx_offer_data_bytes = u64(b, 776);
    s.tx_mgmt_failures = u64(b, 784);
    s.offchan_tx_mgmt = u32(b, 408);
    s.offchan_tx_data = u32(b, 416);
    s.offchan_tx_failed = u32(b, 424);
    s.swba_beacons = u64(b, 248);
    s.retries = u64(b, 1200);
    s.tx_mgmt_packets = u64(b, 952);
    s.rx_mgmt_packets = u64(b, 960);
    s.beacon_success = u32(b, 440);
    s.beacon_failed = u32(b, 448);
    s.conn_refuse_radio_limit = u64(b, 456);
    s.conn_refuse_vap_limit = u64(b, 464);
    s.auth_attempts = u64(b, 472);
    s.auth_success = u64(b, 480);
    s.mlme_auth_attempts = u64(b, 488);
    s.mlme_auth_success = u64(b, 496);
    s.tx_eapol_packets = u64(b, 1208);
    s.peer_delete_req = u64(b, 528);
    s.peer_delete_resp = u64(b, 536);
    s.peer_delete_all_req = u64(b, 544);
    s.peer_delete_all_resp = u64(b, 552);
    s.probe_req_drops = u64(b, 560);
    s.oob_probe_reqs = u64(b, 568);
    s.wildcard_probe_drops = u64(b, 576);
    s.fils_frames_sent = u64(b, 808);
    s.fils_frames_sent_fail = u64(b, 816);
    s.unsol_probe_success_6g = u64(b, 824);
    s.unsol_probe_failed_6g = u64(b, 832);
    s.probe_20tu_status_6g = u64(b, 840);
    s.probe_20tu_interval_6g = u64(b, 848);
}

void vap_copy_summary(vap_rec *vap, const uint8_t *reply)
{
    copy_range(&vap->s, reply, sizeof(vap->s.hdr_area), offsetof(vap_stats, name));
    copy_range(&vap->s, reply, offsetof(vap_stats, hwaddr) + sizeof(vap->s.hwaddr), sizeof(vap_stats));
}

void radio_copy_summary(radio_rec *radio, const uint8_t *reply)
{
    copy_range(&radio->s, reply, sizeof(radio->s.hdr_area), offsetof(radio_stats, name));
    copy_range(&radio->s, reply, offsetof(radio_stats, hwaddr) + sizeof(radio->s.hwaddr), sizeof(radio_stats));
}

namespace {

int collect_vaplevel_stats(vap_rec *vap)
{
    vaplevel_average_rates(vap);
    uint32_t avg_tx = vap->s.avg_tx_rate, avg_rx = vap->s.avg_rx_rate;
    uint8_t reply[sizeof(vap_stats)];
    memset(reply, 0, sizeof reply);
    znq_vendor_data rec{};
    rec.buf = reply;
    rec.len = sizeof reply;
    if (wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, kSubcmdVapSummary,
                                           vap->s.name, &rec, sizeof reply) < 0) {
        fprintf(stderr, kMsgVapSummary, "collect_vaplevel_stats", 1687);
        return -EIO;
    }
    vap_copy_summary(vap, reply);
    if (first_sta(vap) != nullptr && reply[offsetof(vap_stats, has_stations)]) {
        vap->s.avg_tx_rate = avg_tx;
        vap->s.avg_rx_rate = avg_rx;
    }
    return 0;
}

int collect_radiolevel_stats(radio_rec *radio)
{
    radiolevel_sum_vap_rates(radio);
    uint32_t tx_sum = radio->s.avg_tx_rate, rx_sum = radio->s.avg_rx_rate;
    uint8_t reply[sizeof(radio_stats)];
    memset(reply, 0, sizeof reply);
    znq_vendor_data rec{};
    rec.buf = reply;
    rec.len = sizeof reply;
    if (wifi_cfg80211_send_generic_command(&driver.sock_ctx.vendor, kVendorSelector, kSubcmdRadioSummary,
                                           radio->s.name, &rec, sizeof reply) < 0) {
        fprintf(stderr, kMsgRadioSummary, "collect_radiolevel_stats", 1752);
        return -EIO;
    }
    radio_copy_summary(radio, reply);
    if (first_vap(radio) != nullptr && reply[offsetof(radio_stats, rates_valid)]) {
        uint32_t d = u32(reply, offsetof(radio_stats, avg_tx_rate));
        // The divisor is whatever the driver left there. With 0, average over
        // the VAPs that have stations, as the full path does; with none of
        // those either, the driver's own figures from the reply stay.
        if (d == 0) {
            for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v))
                if (first_sta(v) != nullptr)
                    d++;
        }
        if (d != 0) {
            radio->s.avg_rx_rate = rx_sum / d;
            radio->s.avg_tx_rate = tx_sum / d;
        }
    }
    return 0;
}

}  // namespace

int vaplevel_gather_stats(int sock, vap_rec *vap, uint8_t recursive)
{
    if (driver.cfg80211_mode && !recursive)
        return collect_vaplevel_stats(vap);

    uint8_t *block = static_cast<uint8_t *>(calloc(1, kVapBlockLen));
    if (block == nullptr)
        return -ENOMEM;
    // A failed request leaves zeros, which are then what is shown.
    send_driver_command(vap->s.name, block, kVapBlockLen, kSubcmdVapStats, kIoctlVapStats);
    vap_fill_from_block(vap, block);
    vap_stats &s = vap->s;
    s.profile_periodicity = static_cast<uint32_t>(get_vap_priv_int_param(s.name, kParamProfilePeriod));
    s.active_vaps = static_cast<uint32_t>(get_vap_priv_int_param(s.name, kParamActiveVaps));
    s.tx_vap_id = static_cast<uint32_t>(get_vap_priv_int_param(s.name, kParamTxVapId));
    s.fils_enable = get_vap_priv_int_param(s.name, kParamFilsEnable);
    s.util_valid = static_cast<uint8_t>(get_vap_priv_int_param(s.name, kParamUtilValid));
    if (s.util_valid)
        s.chan_util = static_cast<uint16_t>(get_vap_priv_int_param(s.name, kParamChanUtil));
    free(block);

    uint16_t per_sum = 0, count = 0;
    uint64_t tx_sum = 0, rx_sum = 0;
    for (sta_rec *st = first_sta(vap); st != nullptr; st = next_sta(st)) {
        nodelevel_gather_stats(sock, st);
        s.has_stations = 1;
        per_sum = static_cast<uint16_t>(per_sum + static_cast<uint16_t>(st->last_per));
        tx_sum += st->avg_tx_rate;
        rx_sum += st->avg_rx_rate;
        for (int k = 0; k < 4; k++)
            s.excess_retries_ac[k] += st->excess_retries_ac[k];
        s.tx_mgmt_packets += st->tx_mgmt_packets;
        s.rx_mgmt_packets += st->rx_mgmt_packets;
        count++;
    }
    if (count > 0) {
        s.avg_tx_rate = static_cast<uint32_t>(tx_sum / count);
        s.avg_rx_rate = static_cast<uint32_t>(rx_sum / count);
        s.last_per = static_cast<uint16_t>(per_sum / count);
    }
    return 0;
}

void radio_fill_kind0(radio_rec *radio, const uint8_t *block, const uint8_t *buf)
{
    radio_stats &s = radio->s;
    for (size_t k = 0; k < kRadioBlock0Entries; k++) {
        const uint8_t *e = block + k * kRadioBlock0Entry;
        s.rx_phy_errors += u64(e, 64) - u64(e, 160) - u64(e, 312) - u64(e, 168);
        s.rx_crc_errors += u64(e, 48);
    }
    s.tx_mgmt_frames = u32(buf, 24);
    s.rx_mgmt_frames = u32(buf, 60);
    s.tx_beacon_frames = u32(buf, 72);
    s.self_bss_util = buf[340];
    s.obss_util = buf[341];
    s.rx_rssi = buf[2407];
}

void radio_fill_kind12(radio_rec *radio, const uint8_t *b)
{
    radio_stats &s = radio->s;
    s.tx_beacon_frames = u64(b, 0);
    s.tx_mgmt_frames = u32(b, 12);
    s.rx_mgmt_frames = static_cast<uint32_t>(u32(b, 16) + u32(b, 20));
    s.rx_ctl_frames = u32(b, 24);
    s.rx_rssi = b[32];
    s.rx_phy_errors = static_cast<uint64_t>(u32(b, 152)) + u32(b, 56);
    s.tx_ctl_frames = u32(b, 68);
    s.self_bss_util = b[93];
    s.obss_util = b[94];
    s.chan_nf = static_cast<int16_t>(u16(b, 104));
    s.rx_mgmt_frames_rssi_dropped = u32(b, 132);
    s.cc_tx_frame = u32(b, 136);
    s.cc_rx_frame = u32(b, 140);
    s.cc_rx_clear = u32(b, 144);
    s.cc_cycle = u32(b, 148);
    s.cc_phy_err = u32(b, 152);
    s.cc_chan_tx_pwr = u32(b, 156);
    s.rx_crc_errors = u32(b, 304);
    s.rnr_created_vaps = u32(b, 320);
    s.rnr_active_vaps = u32(b, 324);
    s.rnr_count = u32(b, 328);
    s.soc_status_6g = u32(b, 332);
}

int radiolevel_gather_stats(int sock, radio_rec *radio, uint8_t recursive)
{
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, kRadioBufLen));
    if (buf == nullptr) {
        printf(kMsgNoMem, "radiolevel_gather_stats", 1819);
        return -1;
    }
    if (driver.cfg80211_mode && !recursive) {
        free(buf);
        return collect_radiolevel_stats(radio);
    }

    radio_stats &s = radio->s;
    radio_ptr_req req{};
    req.len = kRadioBufLen;
    req.addr = buf;
    req.kind = -1;
    int r = send_driver_command(s.name, &req, sizeof req, kSubcmdRadioPtr, kIoctlRadioPtr);
    s.radio_kind = static_cast<uint8_t>(driver.cfg80211_mode ? r : req.kind);

    if (s.radio_kind == 0) {
        uint8_t *block = static_cast<uint8_t *>(calloc(1, kRadioBlock0Len));
        uint8_t *buf0 = static_cast<uint8_t *>(calloc(1, kRadioBuf0Len));
        if (block != nullptr && buf0 != nullptr) {
            send_driver_command(s.name, block, kRadioBlock0Len, kSubcmdRadioStats, kIoctlRadioStats);
            radio_ptr_req req0{};
            req0.len = kRadioBuf0Len;
            req0.addr = buf0;
            send_driver_command(s.name, &req0, sizeof req0, kSubcmdRadioPtr, kIoctlRadioPtr);
            radio_fill_kind0(radio, block, buf0);
        }
        free(block);
        free(buf0);
    } else if (s.radio_kind == 1 || s.radio_kind == 2) {
        uint8_t block[kRadioBlock12Len];
        memset(block, 0, sizeof block);
        send_driver_command(s.name, block, sizeof block, kSubcmdRadioStats, kIoctlRadioStats);
        radio_fill_kind12(radio, block);
    }

    const uint64_t beacons = s.tx_beacon_frames;
    s.thrput_valid = 0;
    s.per_period_valid = 0;
    if (s.radio_kind == 0 || s.radio_kind == 1)
        s.total_per = static_cast<uint8_t>(get_radio_priv_int_param(s.name, kParamTotalPer));

    uint64_t util_sum = 0, tx_sum = 0, rx_sum = 0;
    uint32_t util_count = 0, rate_count = 0;
    uint16_t per_sum = 0;
    uint32_t vap_count = 0;
    for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v)) {
        vaplevel_gather_stats(sock, v, recursive);
        const vap_stats &vs = v->s;
        uint8_t g = vs.ema_group_index;
        if (g < kEmaGroups) {
            s.ema_profile_periodicity[g] = vs.profile_periodicity;
            s.ema_active_vaps[g] = vs.active_vaps;
            s.ema_tx_vap_id[g] = vs.tx_vap_id;
        }
        s.tx_data_packets += vs.tx_data_packets;
        s.tx_data_bytes += vs.tx_data_bytes;
        s.tx_ucast_data_packets += vs.tx_ucast_data_packets;
        s.tx_mbcast_data_packets += vs.tx_mbcast_data_packets;
        for (int k = 0; k < 4; k++) {
            s.tx_data_packets_ac[k] += vs.tx_data_packets_ac[k];
            s.rx_data_packets_ac[k] += vs.rx_data_packets_ac[k];
        }
        s.rx_mic_errors += vs.rx_mic_errors;
        s.rx_decrypt_errors += vs.rx_decrypt_errors;
        s.rx_errors += vs.rx_errors;
        s.tx_dropped += vs.tx_dropped;
        s.tx_failures += vs.tx_failures;
        s.conn_refuse_radio_limit += vs.conn_refuse_radio_limit;
        s.conn_refuse_vap_limit += vs.conn_refuse_vap_limit;
        s.auth_attempts += vs.auth_attempts;
        s.auth_success += vs.auth_success;
        s.mlme_auth_attempts += vs.mlme_auth_attempts;
        s.mlme_auth_success += vs.mlme_auth_success;
        s.rx_data_packets += vs.rx_data_packets;
        s.rx_data_bytes += vs.rx_data_bytes;
        s.tx_mgmt_frames += vs.tx_mgmt_packets;
        s.rx_mgmt_frames += vs.rx_mgmt_packets;
        if (beacons == 0)
            s.tx_beacon_frames += static_cast<uint64_t>(vs.beacon_success) + vs.beacon_failed;
        s.util_valid |= vs.util_valid;
        if (vs.util_valid) {
            util_sum += vs.chan_util;
            util_count++;
        }
        if (vs.has_stations) {
            s.rates_valid = 1;
            tx_sum += vs.avg_tx_rate;
            rx_sum += vs.avg_rx_rate;
            rate_count++;
        }
        per_sum = static_cast<uint16_t>(per_sum + static_cast<uint16_t>(vs.last_per));
        vap_count++;
    }
    if (vap_count > 0) {
        if (s.util_valid && util_count > 0)
            s.chan_util = static_cast<uint16_t>(util_sum / util_count);
        if (s.rates_valid && rate_count > 0) {
            s.avg_tx_rate = static_cast<uint32_t>(tx_sum / rate_count);
            s.avg_rx_rate = static_cast<uint32_t>(rx_sum / rate_count);
        }
        s.total_per = static_cast<uint8_t>(per_sum / vap_count);
    }
    free(buf);
    return 0;
}

int aplevel_gather_stats(int sock, ap_rec *root, uint8_t recursive)
{
    root->util_valid = 1;
    root->per_period_valid = 1;
    uint64_t util_sum = 0, tx_sum = 0, rx_sum = 0;
    uint32_t util_count = 0, rate_count = 0, per_count = 0;
    uint16_t per_sum = 0;
    bool any = false;
    for (radio_rec *r = first_radio(root); r != nullptr; r = next_radio(r)) {
        any = true;
        radiolevel_gather_stats(sock, r, recursive);
        const radio_stats &s = r->s;
        root->tx_data_packets += s.tx_data_packets;
        root->tx_data_bytes += s.tx_data_bytes;
        root->rx_data_packets += s.rx_data_packets;
        root->rx_data_bytes += s.rx_data_bytes;
        root->tx_ucast_data_packets += s.tx_ucast_data_packets;
        root->tx_mbcast_data_packets += s.tx_mbcast_data_packets;
        root->rx_phy_errors += s.rx_phy_errors;
        root->rx_crc_errors += s.rx_crc_errors;
        root->rx_mic_errors += s.rx_mic_errors;
        root->rx_decrypt_errors += s.rx_decrypt_errors;
        root->rx_errors += s.rx_errors;
        root->tx_dropped += s.tx_dropped;
        root->tx_failures += s.tx_failures;
        root->util_valid &= s.util_valid;
        if (root->util_valid) {
            util_sum += s.chan_util;
            util_count++;
        }
        if (s.rates_valid) {
            root->rates_valid = 1;
            tx_sum += s.avg_tx_rate;
            rx_sum += s.avg_rx_rate;
            rate_count++;
        }
        if (s.thrput_valid) {
            root->thrput_valid = 1;
            root->throughput += s.throughput;
        }
        root->total_per = s.total_per;
        root->per_period_valid &= s.per_period_valid;
        if (root->per_period_valid) {
            per_sum = static_cast<uint16_t>(per_sum + s.per_period);
            per_count++;
        }
    }
    if (any) {
        if (root->util_valid && util_count > 0)
            root->resource_util = static_cast<uint16_t>(util_sum / util_count);
        if (root->rates_valid && rate_count > 0) {
            root->avg_tx_rate = static_cast<uint32_t>(tx_sum / rate_count);
            root->avg_rx_rate = static_cast<uint32_t>(rx_sum / rate_count);
        }
        if (root->per_period_valid && per_count > 0)
            root->per_period = static_cast<uint8_t>(per_sum / per_count);
    }
    return 0;
}

}  // extern "C"
