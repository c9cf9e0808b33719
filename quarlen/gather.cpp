// Statistics gathering. The full path reads the raw counter blocks and
// gathers every child on the way; the summary path (vendor commands without
// recursion) copies one driver-computed block per radio or VAP.
#include "gather.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bytes.h"
#include "driver.h"

namespace {

// The two marked radio are asked of the radio's interface through get_radio_priv_int_param, the
// others of the VAP's through get_vap_priv_int_param.
constexpr int kParamPpduRate = 114; // radio
constexpr int kParamTotalPer = 89;  // radio
constexpr int kParamProfilePeriod = 706;
constexpr int kParamActiveVaps = 707;
constexpr int kParamTxVapId = 708;
constexpr int kParamFilsEnable = 709;
constexpr int kParamUtilValid = 260;
constexpr int kParamChanUtil = 261;

// One counter copied from a reply block into a record: `count` elements of
// `width` bytes from `from` on, stored into fields of `size` bytes at `to`.
// `halves`: the VAP block keeps unicast and multicast counters in two halves
// kVapHalf apart, and the field is their sum.
struct field_copy {
    // Sixteen bits are enough for each offset in the tables below. A constant that did not fit
    // would be a narrowing error in the braced row and stop the build, rather than being cut
    // short.
    uint16_t to;
    uint8_t size;
    uint8_t count;
    uint16_t from;
    uint8_t width;
    // Rows that leave this out read a single counter.
    bool halves = false;
};

// With 360, the counter at 1040 has its twin at 1400.
constexpr size_t kVapHalf = 360; // bytes between a VAP counter and its multicast twin

// Where the field lies in the record, its element size and its element count.
#define FIELD(rec, field)                                                                                    \
    offsetof(rec, field), sizeof(std::remove_all_extents_t<decltype(rec::field)>),                           \
        std::max<size_t>(1, std::extent_v<decltype(rec::field)>)

// A row's block and record widths together, as copy_fields dispatches on them.
constexpr unsigned row_kind(size_t width, size_t size)
{
    // The pair stays unique as long as size is below 16: (4, 4) gives 68, (4, 8) gives 72 and (8,
    // 8) gives 136. That is what lets the results serve as distinct case labels.
    return static_cast<unsigned>(width * 16 + size);
}

// This list and the switch in copy_fields must change together. The switch treats a kind it has no
// case for as 8 to 8, so a kind accepted here without a case there would be moved with the wrong
// widths.
constexpr bool row_kind_moved(unsigned k)
{
    return k == row_kind(1, 1) || k == row_kind(2, 2) || k == row_kind(4, 4) || k == row_kind(4, 8) ||
           k == row_kind(8, 8);
}

// Every row is a kind copy_fields moves, reads inside the block and writes inside the record.
template <size_t N>
constexpr bool rows_fit(const field_copy (&rows)[N], size_t block_len, size_t rec_len)
{
    for (const field_copy &r : rows) {
        // The end is that of the furthest byte read. The VAP row for tx_data_bytes starts at 1040,
        // is 8 bytes wide and has halves, so it ends at 1040 + 8 + 360 = 1408, inside the
        // 1580-byte block.
        size_t end = r.from + size_t{r.count} * r.width + (r.halves ? kVapHalf : 0);
        if (!row_kind_moved(row_kind(r.width, r.size)) || end > block_len ||
            r.to + size_t{r.count} * r.size > rec_len)
            return false;
    }
    return true;
}

// Blocks are little-endian and are read as native integers: true of every
// machine this runs on.
static_assert(std::endian::native == std::endian::little);

// One row's elements, as counters of type From in the block and To in the
// record: the type is settled once per row, each element is a plain load and store.
template <typename From, typename To>
void move_row(uint8_t *to, const uint8_t *from, size_t count, bool halves)
{
    for (size_t i = 0; i < count; i++) {
        // The initializer belongs to y alone; x is filled by the copy below. With y at 0, a row
        // without halves stores just x.
        From x, y = 0;
        // Block offsets are byte positions with no promise of alignment for From, and memcpy reads
        // them without needing any.
        memcpy(&x, from + i * sizeof(From), sizeof x);
        if (halves)
            memcpy(&y, from + i * sizeof(From) + kVapHalf, sizeof y);
        // The addition is done in 64 bits and then narrowed to the field. Two 32-bit halves going
        // into a 64-bit field would keep their carry, while a field of the block's own width wraps
        // at that width.
        To v = static_cast<To>(static_cast<uint64_t>(x) + y);
        memcpy(to + i * sizeof(To), &v, sizeof v);
    }
}

template <size_t N>
void copy_fields(void *rec, const uint8_t *b, const field_copy (&rows)[N])
{
    // Fields without a row are left as they were, so a decoder can set or add to those before or
    // after this call. Fields with a row are overwritten, not added to.
    uint8_t *base = static_cast<uint8_t *>(rec);
    for (const field_copy &r : rows) {
        uint8_t *to = base + r.to;
        const uint8_t *from = b + r.from;
        switch (row_kind(r.width, r.size)) {
        case row_kind(1, 1):
            move_row<uint8_t, uint8_t>(to, from, r.count, r.halves);
            break;
        case row_kind(2, 2):
            move_row<uint16_t, uint16_t>(to, from, r.count, r.halves);
            break;
        case row_kind(4, 4):
            move_row<uint32_t, uint32_t>(to, from, r.count, r.halves);
            break;
        // Both types are unsigned, so widening fills with zeros: 0xFFFFFFFF becomes 4294967295 in
        // the 64-bit field.
        case row_kind(4, 8):
            move_row<uint32_t, uint64_t>(to, from, r.count, r.halves);
            break;
        // The default stands for 8 to 8. It is right because each table is checked by rows_fit at
        // build time, which leaves no other kind to arrive here.
        default:
            move_row<uint64_t, uint64_t>(to, from, r.count, r.halves);
            break;
        }
    }
}

// Sum of a VAP counter's unicast and multicast halves.
uint64_t both(const uint8_t *b, size_t off)
{
    // Offsets passed here are not covered by the rows_fit checks. The second read ends at off +
    // 368, so off may be at most 1212 in the 1580-byte block; the largest in use is 1168.
    return get_le64(b + off) + get_le64(b + off + kVapHalf);
}

// Element counts come from the record's declaration, so lengthening an array there also lengthens
// the read from the block. Fields made from several counters, such as rx_errors and tx_dropped,
// have no row and are set in sta_fill_from_block.
constexpr field_copy kStaFields[] = {
    {FIELD(sta_rec, tx_data_packets), 164, 4},
    {FIELD(sta_rec, tx_data_bytes), 256, 8},
    {FIELD(sta_rec, tx_success_data_packets), 168, 4},
    {FIELD(sta_rec, tx_success_data_bytes), 264, 8},
    {FIELD(sta_rec, tx_data_packets_ac), 176, 8},
    {FIELD(sta_rec, rx_data_packets_ac), 208, 8},
    {FIELD(sta_rec, rx_data_packets), 76, 4},
    {FIELD(sta_rec, rx_data_bytes), 96, 8},
    {FIELD(sta_rec, tx_bytes_last_sec), 332, 4},
    {FIELD(sta_rec, tx_packets_last_sec), 336, 4},
    {FIELD(sta_rec, rx_bytes_last_sec), 340, 4},
    {FIELD(sta_rec, rx_packets_last_sec), 344, 4},
    {FIELD(sta_rec, rx_ucast_data_packets), 84, 4},
    {FIELD(sta_rec, rx_ucast_data_bytes), 448, 8},
    {FIELD(sta_rec, rx_mcast_data_packets), 88, 4},
    {FIELD(sta_rec, rx_mcast_data_bytes), 456, 8},
    {FIELD(sta_rec, tx_success_ucast_data_packets), 240, 4},
    {FIELD(sta_rec, tx_ru), 540, 4},
    {FIELD(sta_rec, rx_ru), 864, 4},
    {FIELD(sta_rec, tx_mcs), 564, 4},
    {FIELD(sta_rec, rx_mcs), 888, 4},
    {FIELD(sta_rec, tx_success_ucast_data_bytes), 464, 8},
    {FIELD(sta_rec, tx_success_mcast_data_packets), 244, 4},
    {FIELD(sta_rec, tx_success_mcast_data_bytes), 472, 8},
    {FIELD(sta_rec, tx_success_bcast_data_packets), 248, 4},
    {FIELD(sta_rec, tx_success_bcast_data_bytes), 480, 8},
    {FIELD(sta_rec, last_per), 104, 8},
    {FIELD(sta_rec, host_discard), 68, 4},
    {FIELD(sta_rec, rx_decrypt_errors), 72, 4},
    {FIELD(sta_rec, tx_failed), 40, 4},
    {FIELD(sta_rec, last_tx_rate), 316, 4},
    {FIELD(sta_rec, last_rx_rate), 320, 4},
    {FIELD(sta_rec, last_mgmt_rx_rate), 48, 4},
    {FIELD(sta_rec, rx_mpdu_count), 488, 8},
    {FIELD(sta_rec, rx_ppdu_count), 496, 8},
    {FIELD(sta_rec, rx_retry_count), 504, 8},
    {FIELD(sta_rec, rx_mgmt_rssi), 8, 1},
    {FIELD(sta_rec, tx_mgmt_packets), 36, 4},
    {FIELD(sta_rec, rx_mgmt_packets), 12, 4},
    {FIELD(sta_rec, ack_rssi), 388, 4},
    {FIELD(sta_rec, excess_retries_ac), 416, 8},
    {FIELD(sta_rec, avg_ppdu_tx_rate), 512, 4},
    {FIELD(sta_rec, avg_ppdu_rx_rate), 516, 4},
    {FIELD(sta_rec, msdu_tx_failed_retry), 528, 4},
    {FIELD(sta_rec, msdu_tx_retry), 532, 4},
    {FIELD(sta_rec, msdu_tx_multi_retry), 536, 4},
    {FIELD(sta_rec, twt_tx_packets), 1188, 4},
    {FIELD(sta_rec, twt_rx_packets), 1192, 4},
    {FIELD(sta_rec, twt_event_type), 1196, 4},
    {FIELD(sta_rec, twt_flow_id), 1200, 2},
    {FIELD(sta_rec, twt_dialog_id), 1204, 4},
    {FIELD(sta_rec, twt_wake_duration), 1208, 4},
    {FIELD(sta_rec, twt_wake_interval), 1212, 4},
    {FIELD(sta_rec, twt_sp_offset), 1216, 4},
};
// A wrong offset, an unsupported width or a record change that no longer fits fails here at build
// time, which is why copy_fields checks nothing when it runs.
static_assert(rows_fit(kStaFields, kStaBlockLen, sizeof(sta_rec)));

// The same offset can appear with and without halves. The tx_data_packets row adds the counters at
// 1000 and 1360, while tx_ucast_data_packets takes 1000 alone and tx_mbcast_data_packets takes
// 1360 alone, so the first equals the sum of the other two.
constexpr field_copy kVapFields[] = {
    {FIELD(vap_stats, tx_data_packets), 1000, 8, true},
    {FIELD(vap_stats, tx_data_bytes), 1040, 8, true},
    {FIELD(vap_stats, tx_data_payload_bytes), 1056, 8, true},
    {FIELD(vap_stats, tx_data_packets_ac), 1072, 8, true},
    {FIELD(vap_stats, rx_data_packets_ac), 1104, 8, true},
    {FIELD(vap_stats, rx_data_packets), 1008, 8, true},
    {FIELD(vap_stats, rx_data_bytes), 1048, 8, true},
    {FIELD(vap_stats, rx_data_payload_bytes), 1064, 8, true},
    {FIELD(vap_stats, tx_ucast_data_packets), 1000, 8},
    {FIELD(vap_stats, rx_ucast_data_packets), 1008, 8},
    {FIELD(vap_stats, tx_mbcast_data_packets), 1360, 8},
    {FIELD(vap_stats, rx_mbcast_data_packets), 1368, 8},
    {FIELD(vap_stats, tx_bcast_data_packets), 1376, 8},
    {FIELD(vap_stats, tx_bcast_data_bytes), 1384, 8},
    {FIELD(vap_stats, rx_bcast_data_packets), 1392, 8},
    {FIELD(vap_stats, tx_failures), 240, 8},
    {FIELD(vap_stats, host_discard), 216, 8},
    {FIELD(vap_stats, last_tx_rate_ucast), 1184, 8},
    {FIELD(vap_stats, last_tx_rate_mcast), 1544, 8},
    {FIELD(vap_stats, last_tx_rate_ucast_mcs), 1192, 8},
    {FIELD(vap_stats, last_tx_rate_mcast_mcs), 1552, 8},
    {FIELD(vap_stats, tx_offer_data_packets), 768, 8},
    {FIELD(vap_stats, tx_offer_data_bytes), 776, 8},
    {FIELD(vap_stats, tx_mgmt_failures), 784, 8},
    {FIELD(vap_stats, offchan_tx_mgmt), 408, 4},
    {FIELD(vap_stats, offchan_tx_data), 416, 4},
    {FIELD(vap_stats, offchan_tx_failed), 424, 4},
    {FIELD(vap_stats, swba_beacons), 248, 8},
    {FIELD(vap_stats, retries), 1200, 8},
    {FIELD(vap_stats, tx_mgmt_packets), 952, 8},
    {FIELD(vap_stats, rx_mgmt_packets), 960, 8},
    {FIELD(vap_stats, beacon_success), 440, 4},
    {FIELD(vap_stats, beacon_failed), 448, 4},
    {FIELD(vap_stats, conn_refuse_radio_limit), 456, 8},
    {FIELD(vap_stats, conn_refuse_vap_limit), 464, 8},
    {FIELD(vap_stats, auth_attempts), 472, 8},
    {FIELD(vap_stats, auth_success), 480, 8},
    {FIELD(vap_stats, mlme_auth_attempts), 488, 8},
    {FIELD(vap_stats, mlme_auth_success), 496, 8},
    {FIELD(vap_stats, tx_eapol_packets), 1208, 8},
    {FIELD(vap_stats, peer_delete_req), 528, 8},
    {FIELD(vap_stats, peer_delete_resp), 536, 8},
    {FIELD(vap_stats, peer_delete_all_req), 544, 8},
    {FIELD(vap_stats, peer_delete_all_resp), 552, 8},
    {FIELD(vap_stats, probe_req_drops), 560, 8},
    {FIELD(vap_stats, oob_probe_reqs), 568, 8},
    {FIELD(vap_stats, wildcard_probe_drops), 576, 8},
    {FIELD(vap_stats, fils_frames_sent), 808, 8},
    {FIELD(vap_stats, fils_frames_sent_fail), 816, 8},
    {FIELD(vap_stats, unsol_probe_success_6g), 824, 8},
    {FIELD(vap_stats, unsol_probe_failed_6g), 832, 8},
    {FIELD(vap_stats, probe_20tu_status_6g), 840, 8},
    {FIELD(vap_stats, probe_20tu_interval_6g), 848, 8},
};
static_assert(rows_fit(kVapFields, kVapBlockLen, sizeof(vap_stats)));

// These offsets belong to the buffer fetched through radio_ptr_req, not to the block of entries
// that radio_fill_kind0 sums. The two have different lengths, so a row must be checked against
// kRadioBuf0Len.
constexpr field_copy kRadio0Fields[] = {
    {FIELD(radio_stats, tx_mgmt_frames), 24, 4},   {FIELD(radio_stats, rx_mgmt_frames), 60, 4},
    {FIELD(radio_stats, tx_beacon_frames), 72, 4}, {FIELD(radio_stats, self_bss_util), 340, 1},
    {FIELD(radio_stats, obss_util), 341, 1},       {FIELD(radio_stats, rx_rssi), 2407, 1},
};
static_assert(rows_fit(kRadio0Fields, kRadioBuf0Len, sizeof(radio_stats)));

// rx_mgmt_frames, rx_phy_errors and chan_nf have no row because radio_fill_kind12 derives them.
// The counter at 152 is used twice: as cc_phy_err here and as a part of rx_phy_errors there.
constexpr field_copy kRadio12Fields[] = {
    {FIELD(radio_stats, tx_beacon_frames), 0, 8},  {FIELD(radio_stats, tx_mgmt_frames), 12, 4},
    {FIELD(radio_stats, rx_ctl_frames), 24, 4},    {FIELD(radio_stats, rx_rssi), 32, 1},
    {FIELD(radio_stats, tx_ctl_frames), 68, 4},    {FIELD(radio_stats, self_bss_util), 93, 1},
    {FIELD(radio_stats, obss_util), 94, 1},        {FIELD(radio_stats, rx_mgmt_frames_rssi_dropped), 132, 4},
    {FIELD(radio_stats, cc_tx_frame), 136, 4},     {FIELD(radio_stats, cc_rx_frame), 140, 4},
    {FIELD(radio_stats, cc_rx_clear), 144, 4},     {FIELD(radio_stats, cc_cycle), 148, 4},
    {FIELD(radio_stats, cc_phy_err), 152, 4},      {FIELD(radio_stats, cc_chan_tx_pwr), 156, 4},
    {FIELD(radio_stats, rx_crc_errors), 304, 4},   {FIELD(radio_stats, rnr_created_vaps), 320, 4},
    {FIELD(radio_stats, rnr_active_vaps), 324, 4}, {FIELD(radio_stats, rnr_count), 328, 4},
    {FIELD(radio_stats, soc_status_6g), 332, 4},
};
static_assert(rows_fit(kRadio12Fields, kRadioBlock12Len, sizeof(radio_stats)));

#undef FIELD

// Copies [from, to) of a summary reply into the record at the same offsets.
void copy_range(void *rec, const uint8_t *reply, size_t from, size_t to)
{
    // This works only while the reply has the layout of the record itself. The length is an
    // unsigned difference, so from must not exceed to.
    memcpy(static_cast<uint8_t *>(rec) + from, reply + from, to - from);
}

} // namespace

extern "C" {

void sta_compute_rates(sta_rec *sta)
{
    // The rates come from the station-list entry saved in the record, not from the counter block,
    // so they can be worked out without asking the driver again.
    const uint8_t *si = sta->stainfo;
    uint32_t tx = get_le32(si + stainfo::kTxRate);
    if (tx == 0) {
        // The index is one byte, so the rate-set byte lies inside the record.
        uint8_t rate = si[stainfo::kRates + si[stainfo::kTxRateIdx]] & 0x7F;
        // Masking leaves 0 to 127, so the product is at most 63500. A byte of 0x8C leaves 12 and
        // gives 6000.
        tx = rate * 500u;
    }
    sta->avg_tx_rate = tx;
    // The receive rate has no fallback: a stored 0 stays 0.
    sta->avg_rx_rate = get_le32(si + stainfo::kRxRate);
}

void sta_fill_from_block(sta_rec *s, const uint8_t *b)
{
    // The record's stainfo must already be filled, as nodestats_walk does, because the last part
    // of this function reads it and not the block.
    copy_fields(s, b, kStaFields);
    // Sums of 32-bit counters wrap at 32 bits, as the driver's own tools show them.
    uint32_t mic = get_le32(b + 132) + get_le32(b + 24) + get_le32(b + 28);
    s->rx_mic_errors = mic;
    // This sum wraps at 32 bits before it joins the wider total below: 0xFFFFFFFF and 2 give 1.
    uint32_t decrypt_sum = get_le32(b + 72) + get_le32(b + 136);
    // The cast on the first operand makes each following addition 64-bit, so the total does not
    // wrap again, though mic and decrypt_sum go in as already wrapped.
    s->rx_errors = static_cast<uint64_t>(mic) + get_le32(b + 20) + get_le32(b + 32) + decrypt_sum;
    s->tx_dropped = static_cast<uint32_t>(get_le32(b + 68) + get_le32(b + 280));
    // Widening before the addition keeps the carry, unlike tx_dropped above, which is cut to 32
    // bits.
    s->packets_queued = static_cast<uint64_t>(get_le32(b + 164)) + get_le32(b + 40);
    // Only the low three bits are kept: a byte of 0x0D gives 5.
    s->twt_flags = b[1202] & 0x7;

    const uint8_t *si = s->stainfo;
    s->rx_rssi = si[stainfo::kRssi];
    s->chan_width = si[stainfo::kChanWidth];
    s->ht_cap = get_le16(si + stainfo::kHtCap);
    s->vht_cap = get_le32(si + stainfo::kVhtCap);
    sta_compute_rates(s);
}

int nodelevel_gather_stats(int sock, sta_rec *sta)
{
    // The VAP and radio are reached through the station's parent links, so the station has to be
    // in the tree before this is called.
    vap_rec *vap = sta_vap(sta);
    radio_rec *radio = vap_radio(vap);
    sta->ppdu_rate_flag = static_cast<uint8_t>(get_radio_priv_int_param(radio->s.name, kParamPpduRate));

    uint8_t block[kStaBlockLen];
    memset(block, 0, sizeof block);
    // One buffer serves as request and reply: the station's address goes in at the front to say
    // which station is meant, and the counters come back over it. The rest is cleared first so the
    // request holds no stray stack bytes.
    memcpy(block, sta->mac, sizeof sta->mac);
    // On failure the record is left undecoded. Apart from ppdu_rate_flag, set above, its fields
    // keep their earlier values, rates included.
    if (int r = driver.ops->sta_block(vap->s.name, sock, block, kStaBlockLen); r < 0)
        return r;
    sta_fill_from_block(sta, block);
    return 0;
}

void vaplevel_average_rates(vap_rec *vap)
{
    uint64_t tx_sum = 0, rx_sum = 0;
    uint16_t count = 0;
    for (sta_rec *s = first_sta(vap); s != nullptr; s = next_sta(s)) {
        // Refreshing each station here means the average does not depend on nodelevel_gather_stats
        // having run, which the summary path skips.
        sta_compute_rates(s);
        tx_sum += s->avg_tx_rate;
        rx_sum += s->avg_rx_rate;
        count++;
    }
    // Besides avoiding a division by zero, this leaves the VAP's stored averages alone when it has
    // no stations. Division drops the remainder: rates 6000, 12000 and 12001 give 30001 / 3 =
    // 10000.
    if (count > 0) {
        vap->s.avg_tx_rate = static_cast<uint32_t>(tx_sum / count);
        vap->s.avg_rx_rate = static_cast<uint32_t>(rx_sum / count);
    }
}

void radiolevel_sum_vap_rates(radio_rec *radio)
{
    // The radio fields receive a plain sum, not an average. collect_radiolevel_stats does the
    // division later, once it knows the divisor.
    uint32_t tx = 0, rx = 0;
    for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v)) {
        // Each VAP's average must be refreshed before it is added. A VAP without stations adds
        // whatever its fields already hold.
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
    // These rows assign, so this must run before anything is added to the same fields.
    // vaplevel_gather_stats later adds its stations' management packets to tx_mgmt_packets and
    // rx_mgmt_packets, and a decode after that would wipe them out.
    copy_fields(&s, b, kVapFields);
    // This and rx_decrypt_errors have to be set before rx_errors, which takes both finished values
    // as terms.
    s.rx_mic_errors = both(b, 1152) + both(b, 920) + both(b, 936);
    s.rx_decrypt_errors = both(b, 1144);
    s.rx_errors = both(b, 1152) + both(b, 1144) + get_le64(b + 520) + get_le64(b + 592) + get_le64(b + 656) +
                  both(b, 896) + both(b, 872) + both(b, 1160) + s.rx_decrypt_errors + s.rx_mic_errors;
    // The second term has no multicast twin and is read once. It is the same counter that the
    // table stores as host_discard.
    s.tx_dropped = both(b, 1168) + get_le64(b + 216);
}

void vap_copy_summary(vap_rec *vap, const uint8_t *reply)
{
    // The two ranges leave out the header area and the stretch from name to the end of hwaddr, so
    // what discovery put there survives the reply. Everything else is replaced, computed averages
    // included, so a caller that needs those must save them first.
    copy_range(&vap->s, reply, sizeof(vap->s.hdr_area), offsetof(vap_stats, name));
    copy_range(&vap->s, reply, offsetof(vap_stats, hwaddr) + sizeof(vap->s.hwaddr), sizeof(vap_stats));
}

void radio_copy_summary(radio_rec *radio, const uint8_t *reply)
{
    // The same two gaps as in vap_copy_summary keep the radio's header area, name and address.
    copy_range(&radio->s, reply, sizeof(radio->s.hdr_area), offsetof(radio_stats, name));
    copy_range(&radio->s, reply, offsetof(radio_stats, hwaddr) + sizeof(radio->s.hwaddr),
               sizeof(radio_stats));
}

namespace {

// The failure messages of the two summaries and of the radio buffer carry a
// fixed line number, but their function name comes from __func__: renaming
// collect_vaplevel_stats, collect_radiolevel_stats or radiolevel_gather_stats
// changes what the box reports.
int collect_vaplevel_stats(vap_rec *vap)
{
    // The averages are computed before the request and held in locals, because vap_copy_summary
    // overwrites both fields with the driver's values.
    vaplevel_average_rates(vap);
    uint32_t avg_tx = vap->s.avg_tx_rate, avg_rx = vap->s.avg_rx_rate;
    uint8_t reply[sizeof(vap_stats)];
    if (driver.ops->summary(vap->s.name, kSubcmdVapSummary, reply, sizeof reply) < 0) {
        fprintf(stderr, "quarlen: Error - %s(): %d Couldn't send NL command to get vap stats \n", __func__,
                1687);
        return -EIO;
    }
    vap_copy_summary(vap, reply);
    // Both sides must agree that there are stations: the tree built by discovery and the driver's
    // reply. If either has none, the driver's own averages from the reply stay in the record.
    if (first_sta(vap) != nullptr && reply[offsetof(vap_stats, has_stations)]) {
        vap->s.avg_tx_rate = avg_tx;
        vap->s.avg_rx_rate = avg_rx;
    }
    return 0;
}

int collect_radiolevel_stats(radio_rec *radio)
{
    // The sums are taken first and kept in locals, since radio_copy_summary replaces the two
    // fields that hold them.
    radiolevel_sum_vap_rates(radio);
    uint32_t tx_sum = radio->s.avg_tx_rate, rx_sum = radio->s.avg_rx_rate;
    uint8_t reply[sizeof(radio_stats)];
    if (driver.ops->summary(radio->s.name, kSubcmdRadioSummary, reply, sizeof reply) < 0) {
        fprintf(stderr, "quarlen: Error - %s(): %d Couldn't send NL command to get radio stats \n", __func__,
                1752);
        return -EIO;
    }
    radio_copy_summary(radio, reply);
    if (first_vap(radio) != nullptr && reply[offsetof(radio_stats, rates_valid)]) {
        uint32_t d = get_le32(reply + offsetof(radio_stats, avg_tx_rate));
        // The divisor is whatever the driver left there. With 0, average over
        // the VAPs that have stations, as the full path does; with none of
        // those either, the driver's own figures from the reply stay.
        if (d == 0) {
            for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v))
                if (first_sta(v) != nullptr)
                    d++;
        }
        // Suppose the sums are 30000 sent and 24000 received, the reply's divisor is 0, and two of
        // three VAPs have stations. Then d becomes 2 and the averages are 15000 and 12000.
        if (d != 0) {
            radio->s.avg_rx_rate = rx_sum / d;
            radio->s.avg_tx_rate = tx_sum / d;
        }
    }
    return 0;
}

} // namespace

int vaplevel_gather_stats(int sock, vap_rec *vap, uint8_t recursive)
{
    // The summary path needs both a driver mode that offers it and a caller that did not ask for
    // recursion. Without the summary operation the full path runs even when recursive is 0, and
    // each station is then queried.
    if (driver.ops->summary != nullptr && !recursive)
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
    // The value is narrowed to a byte before it is tested, and chan_util is asked for only when
    // that byte is nonzero. Otherwise chan_util keeps its earlier value.
    s.util_valid = static_cast<uint8_t>(get_vap_priv_int_param(s.name, kParamUtilValid));
    if (s.util_valid)
        s.chan_util = static_cast<uint16_t>(get_vap_priv_int_param(s.name, kParamChanUtil));
    // Everything needed is in the record by now, so the block need not stay allocated during the
    // station requests.
    free(block);

    uint16_t per_sum = 0, count = 0;
    uint64_t tx_sum = 0, rx_sum = 0;
    // Deliberately 16-bit: the PER sum wraps as the figures the box has always shown.
    for (sta_rec *st = first_sta(vap); st != nullptr; st = next_sta(st)) {
        nodelevel_gather_stats(sock, st); // deliberately unchecked: a failed station still counts, with zeros
        s.has_stations = 1;
        per_sum = static_cast<uint16_t>(per_sum + static_cast<uint16_t>(st->last_per));
        tx_sum += st->avg_tx_rate;
        rx_sum += st->avg_rx_rate;
        // excess_retries_ac has no row in kVapFields, so nothing resets it here. Gathering twice
        // into the same record would count the stations twice.
        for (int k = 0; k < 4; k++)
            s.excess_retries_ac[k] += st->excess_retries_ac[k];
        s.tx_mgmt_packets += st->tx_mgmt_packets;
        s.rx_mgmt_packets += st->rx_mgmt_packets;
        count++;
    }
    if (count > 0) {
        s.avg_tx_rate = static_cast<uint32_t>(tx_sum / count);
        s.avg_rx_rate = static_cast<uint32_t>(rx_sum / count);
        // Both the sum and the values added to it are cut to 16 bits. Two stations at 40000 and
        // 30000 add up to 70000, which wraps to 4464, and the stored result is 2232.
        s.last_per = static_cast<uint16_t>(per_sum / count);
    }
    return 0;
}

void radio_fill_kind0(radio_rec *radio, const uint8_t *block, const uint8_t *buf)
{
    radio_stats &s = radio->s;
    // The block is 12 entries of 376 bytes, and the totals are added onto the record. Both fields
    // are expected to start at zero, as they do in a newly allocated record.
    for (size_t k = 0; k < kRadioBlock0Entries; k++) {
        const uint8_t *e = block + k * kRadioBlock0Entry;
        // Unsigned arithmetic works modulo 2^64, so an entry whose difference is below zero still
        // balances against the others: 5 - 8 in one entry and 10 in another give 7.
        s.rx_phy_errors += get_le64(e + 64) - get_le64(e + 160) - get_le64(e + 312) - get_le64(e + 168);
        s.rx_crc_errors += get_le64(e + 48);
    }
    // None of these rows touches the two error totals, so the copy does not disturb the sums
    // above.
    copy_fields(&s, buf, kRadio0Fields);
}

void radio_fill_kind12(radio_rec *radio, const uint8_t *b)
{
    radio_stats &s = radio->s;
    copy_fields(&s, b, kRadio12Fields);
    // The two counters are added in 32 bits and wrap there, whereas rx_phy_errors below is widened
    // first and keeps its carry.
    s.rx_mgmt_frames = static_cast<uint32_t>(get_le32(b + 16) + get_le32(b + 20));
    s.rx_phy_errors = static_cast<uint64_t>(get_le32(b + 152)) + get_le32(b + 56);
    // The bytes A1 FF read as 0xFFA1, which becomes -95.
    s.chan_nf = static_cast<int16_t>(get_le16(b + 104)); // a 16-bit dBm figure, sign-extended
}

int radiolevel_gather_stats(int sock, radio_rec *radio, uint8_t recursive)
{
    // The buffer is allocated before the path is chosen, so running out of memory gives -1 on the
    // summary path as well, although that path only frees it again.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, kRadioBufLen));
    if (buf == nullptr) {
        // Deliberately stdout and -1, unlike the other levels: callers and
        // scripts already treat this failure so.
        printf("ERROR!! %s:%d Failed to allocate memory\n", __func__, 1819);
        return -1;
    }
    if (driver.ops->summary != nullptr && !recursive) {
        free(buf);
        return collect_radiolevel_stats(radio);
    }

    radio_stats &s = radio->s;
    radio_ptr_req req{};
    req.len = kRadioBufLen;
    req.addr = buf;
    req.kind = -1;
    // The result is narrowed to a byte, so a negative answer such as -1 becomes 255. That matches
    // no kind below: no block is decoded, and the radio's totals come from its VAPs alone.
    s.radio_kind = static_cast<uint8_t>(driver.ops->radio_kind(s.name, &req));

    if (s.radio_kind == 0) {
        uint8_t *block = static_cast<uint8_t *>(calloc(1, kRadioBlock0Len));
        uint8_t *buf0 = static_cast<uint8_t *>(calloc(1, kRadioBuf0Len));
        // Both buffers are needed for the decode. If either is missing, the requests are skipped
        // and gathering goes on with the VAPs; freeing a null pointer afterwards does nothing.
        if (block != nullptr && buf0 != nullptr) {
            send_driver_command(s.name, block, kRadioBlock0Len, kSubcmdRadioStats, kIoctlRadioStats);
            // This command carries just a small struct holding the address and length of buf0. The
            // counters are read from buf0 itself, so it must stay allocated until radio_fill_kind0
            // is done.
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
        // Clearing the block means a failed command is decoded as zeros, since its result is not
        // checked.
        memset(block, 0, sizeof block);
        send_driver_command(s.name, block, sizeof block, kSubcmdRadioStats, kIoctlRadioStats);
        radio_fill_kind12(radio, block);
    }

    // The radio's own beacon count is saved before the VAP loop because the loop adds to the same
    // field. With a radio count of 0 and VAPs at 100 and 50, the total is 150; testing the live
    // field would stop adding after the first VAP.
    const uint64_t beacons = s.tx_beacon_frames;
    // Deliberately never valid on this path: the raw blocks carry no throughput or period PER.
    s.thrput_valid = 0;
    s.per_period_valid = 0;
    // This figure remains only for a radio without VAPs. With at least one, the average computed
    // after the loop replaces it.
    if (s.radio_kind == 0 || s.radio_kind == 1)
        s.total_per = static_cast<uint8_t>(get_radio_priv_int_param(s.name, kParamTotalPer));

    uint64_t util_sum = 0, tx_sum = 0, rx_sum = 0;
    uint32_t util_count = 0, rate_count = 0;
    uint16_t per_sum = 0;
    uint32_t vap_count = 0;
    for (vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v)) {
        // The result is not checked, so a VAP whose request fails is still summed with what its
        // record holds. The call must come first, as everything below reads the record it fills.
        vaplevel_gather_stats(sock, v, recursive);
        const vap_stats &vs = v->s;
        uint8_t g = vs.ema_group_index;
        // The bound keeps the index inside the three arrays, and a VAP with a larger index is left
        // out. When VAPs share an index, the last one in the list sets the values.
        if (g < kEmaGroups) {
            s.ema_profile_periodicity[g] = vs.profile_periodicity;
            s.ema_active_vaps[g] = vs.active_vaps;
            s.ema_tx_vap_id[g] = vs.tx_vap_id;
        }
        // The totals below are added onto the radio's record, not assigned, so each gather needs a
        // record that starts from zero.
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
        // The management counts add to what the radio block supplied. The VAP's own figure already
        // includes its stations, so theirs reach the radio through it.
        s.tx_mgmt_frames += vs.tx_mgmt_packets;
        s.rx_mgmt_frames += vs.rx_mgmt_packets;
        if (beacons == 0)
            s.tx_beacon_frames += static_cast<uint64_t>(vs.beacon_success) + vs.beacon_failed;
        s.util_valid |= vs.util_valid;
        // VAPs without a valid figure are left out of the divisor too: 100 and 200 with a third
        // invalid give 150, not 100.
        if (vs.util_valid) {
            util_sum += vs.chan_util;
            util_count++;
        }
        // Only VAPs with stations enter the rate average, so an idle VAP does not pull it down.
        if (vs.has_stations) {
            s.rates_valid = 1;
            tx_sum += vs.avg_tx_rate;
            rx_sum += vs.avg_rx_rate;
            rate_count++;
        }
        // Unlike the rates, this takes in each VAP, with stations or not: values of 10, 20 and 0
        // give 30 / 3 = 10.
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
    // Both flags start at 1 because the loop combines them with AND: one radio without valid
    // figures clears the flag for the whole box.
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
        // The test comes after the AND, so adding stops at the first radio that lacks a valid
        // figure. The partial sum is then unused, because the flag is checked again before
        // dividing.
        if (root->util_valid) {
            util_sum += s.chan_util;
            util_count++;
        }
        if (s.rates_valid) {
            root->rates_valid = 1;
            // Each radio weighs the same in this average, however many VAPs or stations it has.
            tx_sum += s.avg_tx_rate;
            rx_sum += s.avg_rx_rate;
            rate_count++;
        }
        if (s.thrput_valid) {
            // Throughput works the other way round from utilisation: one radio with a valid figure
            // is enough, and those without are left out of the sum.
            root->thrput_valid = 1;
            root->throughput += s.throughput;
        }
        root->total_per = s.total_per; // deliberately the last radio's, not an average, as always shown
        root->per_period_valid &= s.per_period_valid;
        // The full path sets per_period_valid to 0 on each radio, so a period figure can come out
        // only when the radios were filled from summary replies.
        if (root->per_period_valid) {
            per_sum = static_cast<uint16_t>(per_sum + s.per_period);
            per_count++;
        }
    }
    // With no radios there is nothing to divide, and the averages keep their earlier values.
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

} // extern "C"
