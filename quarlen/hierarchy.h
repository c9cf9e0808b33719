// Statistics hierarchy: the access point, its radios, their VAPs and the
// VAPs' stations, built once per run from sysfs and the driver's station
// lists.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum stats_type : int32_t {
    STATS_TYPE_AP = 1,
    STATS_TYPE_RADIO = 2,
    STATS_TYPE_VAP = 3,
    STATS_TYPE_STA = 4,
};

// Common header of the four record types.
struct stats_hdr {
    int32_t type;           // stats_type
    stats_hdr *first_child; // first radio, VAP or station
    stats_hdr *parent;      // null for the access point
    stats_hdr *next;        // next sibling, in append order
    stats_hdr *prev;        // previous sibling
    uint8_t flag;           // always 0
};

// Access-point record (the root).
struct ap_rec {
    stats_hdr hdr;
    uint64_t tx_data_packets;
    uint64_t tx_data_bytes;
    uint64_t rx_data_packets;
    uint64_t rx_data_bytes;
    uint64_t tx_ucast_data_packets;
    uint64_t tx_mbcast_data_packets;
    uint8_t rates_valid;
    uint32_t avg_tx_rate; // kbps
    uint32_t avg_rx_rate; // kbps
    uint8_t util_valid;
    uint16_t resource_util; // 0 to 255
    uint64_t rx_phy_errors;
    uint64_t rx_crc_errors;
    uint64_t rx_mic_errors;
    uint64_t rx_decrypt_errors;
    uint64_t rx_errors;
    uint64_t tx_dropped;
    uint64_t tx_failures;
    uint8_t thrput_valid;
    uint32_t throughput; // kbps
    uint8_t total_per;
    uint8_t per_period_valid;
    uint8_t per_period;
};

constexpr int kEmaGroups = 9;

// Radio statistics, laid out as the driver's radio summary reply (496 bytes,
// little-endian). The first 24 bytes stand where the reply's header is and
// are never used.
struct radio_stats {
    uint8_t hdr_area[24];
    uint64_t tx_data_packets;
    uint64_t tx_data_bytes;
    uint64_t rx_data_packets;
    uint64_t rx_data_bytes;
    uint64_t tx_ucast_data_packets;
    uint64_t tx_mbcast_data_packets;
    uint64_t tx_data_packets_ac[4]; // best effort, background, video, voice
    uint64_t rx_data_packets_ac[4];
    uint64_t tx_beacon_frames;
    uint64_t tx_mgmt_frames;
    uint64_t rx_mgmt_frames;
    uint64_t rx_mgmt_frames_rssi_dropped;
    uint32_t avg_tx_rate; // kbps
    uint32_t avg_rx_rate; // kbps
    uint8_t rates_valid;  // some VAP of the radio has stations
    uint8_t rx_rssi;
    uint8_t thrput_valid;
    uint8_t util_valid;
    uint16_t chan_util; // 0 to 255
    uint8_t total_per;  // %
    uint8_t per_period_valid;
    uint64_t rx_phy_errors;
    uint64_t rx_crc_errors;
    uint64_t rx_mic_errors;
    uint64_t rx_decrypt_errors;
    uint64_t rx_errors;
    uint64_t tx_dropped;
    uint64_t tx_failures;
    uint64_t rx_ctl_frames;
    uint64_t tx_ctl_frames;
    uint64_t conn_refuse_radio_limit;
    uint64_t conn_refuse_vap_limit;
    uint64_t auth_attempts;
    uint64_t auth_success;
    uint64_t mlme_auth_attempts;
    uint64_t mlme_auth_success;
    uint32_t throughput; // kbps
    uint8_t per_period;  // %
    uint8_t self_bss_util;
    uint8_t obss_util;
    uint8_t radio_kind; // selects the raw counter blocks
    char name[16];      // never taken from a reply
    uint8_t hwaddr[6];  // never taken from a reply
    uint8_t rsvd0[2];
    int32_t chan_nf; // dBm
    uint32_t cc_tx_frame;
    uint32_t cc_rx_frame;
    uint32_t cc_rx_clear;
    uint32_t cc_cycle;
    uint32_t cc_phy_err;
    uint32_t cc_chan_tx_pwr;
    uint8_t ema_flag;
    uint8_t ema_group_count;
    uint8_t rsvd1[2];
    uint32_t ema_profile_periodicity[kEmaGroups];
    uint32_t ema_active_vaps[kEmaGroups];
    uint32_t ema_tx_vap_id[kEmaGroups]; // 255: none
    uint32_t rnr_created_vaps;
    uint32_t rnr_active_vaps;
    uint32_t rnr_count;
    uint32_t soc_status_6g;
    uint32_t rsvd2;
};

static_assert(sizeof(radio_stats) == 496);
static_assert(offsetof(radio_stats, tx_data_packets) == 24);
static_assert(offsetof(radio_stats, tx_data_packets_ac) == 72);
static_assert(offsetof(radio_stats, rx_data_packets_ac) == 104);
static_assert(offsetof(radio_stats, tx_beacon_frames) == 136);
static_assert(offsetof(radio_stats, rx_mgmt_frames_rssi_dropped) == 160);
static_assert(offsetof(radio_stats, avg_tx_rate) == 168);
static_assert(offsetof(radio_stats, rates_valid) == 176);
static_assert(offsetof(radio_stats, chan_util) == 180);
static_assert(offsetof(radio_stats, per_period_valid) == 183);
static_assert(offsetof(radio_stats, rx_phy_errors) == 184);
static_assert(offsetof(radio_stats, tx_failures) == 232);
static_assert(offsetof(radio_stats, mlme_auth_success) == 296);
static_assert(offsetof(radio_stats, throughput) == 304);
static_assert(offsetof(radio_stats, radio_kind) == 311);
static_assert(offsetof(radio_stats, name) == 312);
static_assert(offsetof(radio_stats, hwaddr) == 328);
static_assert(offsetof(radio_stats, chan_nf) == 336);
static_assert(offsetof(radio_stats, cc_chan_tx_pwr) == 360);
static_assert(offsetof(radio_stats, ema_flag) == 364);
static_assert(offsetof(radio_stats, ema_profile_periodicity) == 368);
static_assert(offsetof(radio_stats, ema_active_vaps) == 404);
static_assert(offsetof(radio_stats, ema_tx_vap_id) == 440);
static_assert(offsetof(radio_stats, rnr_created_vaps) == 476);
static_assert(offsetof(radio_stats, soc_status_6g) == 488);

// VAP statistics, laid out as the driver's VAP summary reply (656 bytes).
struct vap_stats {
    uint8_t hdr_area[24];
    uint64_t tx_data_packets;
    uint64_t tx_data_bytes;
    uint64_t tx_data_payload_bytes;
    uint64_t tx_data_packets_ac[4];
    uint64_t rx_data_packets_ac[4];
    uint64_t rx_data_packets;
    uint64_t rx_data_bytes;
    uint64_t rx_data_payload_bytes;
    uint64_t tx_ucast_data_packets;
    uint64_t rx_ucast_data_packets;
    uint64_t tx_mbcast_data_packets;
    uint64_t rx_mbcast_data_packets;
    uint64_t tx_bcast_data_packets;
    uint64_t tx_bcast_data_bytes;
    uint64_t rx_bcast_data_packets;
    uint32_t avg_tx_rate; // kbps
    uint32_t avg_rx_rate; // kbps
    uint8_t util_valid;
    uint8_t has_stations;
    uint16_t chan_util; // 0 to 255
    char name[16];      // never taken from a reply
    uint8_t hwaddr[6];  // never taken from a reply
    uint8_t rsvd0[6];
    uint64_t rx_mic_errors;
    uint64_t rx_decrypt_errors;
    uint64_t rx_errors;
    uint64_t tx_failures;
    uint64_t tx_dropped;
    uint64_t host_discard;
    uint64_t rx_dropped;
    uint64_t last_tx_rate_ucast;
    uint64_t last_tx_rate_mcast;
    uint64_t last_tx_rate_ucast_mcs;
    uint64_t last_tx_rate_mcast_mcs;
    uint64_t tx_offer_data_packets;
    uint64_t tx_offer_data_bytes;
    uint64_t tx_mgmt_failures;
    uint64_t last_per;
    uint32_t offchan_tx_mgmt;
    uint32_t offchan_tx_data;
    uint64_t swba_beacons;
    uint64_t retries;
    uint64_t tx_mgmt_packets;
    uint64_t rx_mgmt_packets;
    uint64_t excess_retries_ac[4];
    uint32_t beacon_success;
    uint32_t beacon_failed;
    uint64_t conn_refuse_radio_limit;
    uint64_t conn_refuse_vap_limit;
    uint64_t auth_attempts;
    uint64_t auth_success;
    uint64_t mlme_auth_attempts;
    uint64_t mlme_auth_success;
    uint64_t tx_eapol_packets;
    uint64_t peer_delete_req;
    uint64_t peer_delete_resp;
    uint64_t peer_delete_all_req;
    uint64_t peer_delete_all_resp;
    uint64_t probe_req_drops;
    uint64_t oob_probe_reqs;
    uint64_t wildcard_probe_drops;
    uint32_t offchan_tx_failed;
    uint8_t ema_group_index;
    uint8_t rsvd1[3];
    uint32_t profile_periodicity;
    uint32_t active_vaps;
    uint32_t tx_vap_id;
    uint32_t rsvd2;
    int64_t fils_enable;
    uint64_t fils_frames_sent;
    uint64_t fils_frames_sent_fail;
    uint64_t unsol_probe_success_6g;
    uint64_t unsol_probe_failed_6g;
    uint64_t probe_20tu_status_6g;
    uint64_t probe_20tu_interval_6g;
    uint64_t nontx_profile_rollback;
    uint64_t ie_overflow;
    uint64_t dpp_offchan_queued;
    uint64_t dpp_offchan_completed;
};

static_assert(sizeof(vap_stats) == 656);
static_assert(offsetof(vap_stats, tx_data_packets) == 24);
static_assert(offsetof(vap_stats, rx_data_packets_ac) == 80);
static_assert(offsetof(vap_stats, rx_data_packets) == 112);
static_assert(offsetof(vap_stats, rx_bcast_data_packets) == 184);
static_assert(offsetof(vap_stats, avg_tx_rate) == 192);
static_assert(offsetof(vap_stats, util_valid) == 200);
static_assert(offsetof(vap_stats, has_stations) == 201);
static_assert(offsetof(vap_stats, chan_util) == 202);
static_assert(offsetof(vap_stats, name) == 204);
static_assert(offsetof(vap_stats, hwaddr) == 220);
static_assert(offsetof(vap_stats, rx_mic_errors) == 232);
static_assert(offsetof(vap_stats, last_per) == 344);
static_assert(offsetof(vap_stats, offchan_tx_mgmt) == 352);
static_assert(offsetof(vap_stats, swba_beacons) == 360);
static_assert(offsetof(vap_stats, excess_retries_ac) == 392);
static_assert(offsetof(vap_stats, beacon_success) == 424);
static_assert(offsetof(vap_stats, conn_refuse_radio_limit) == 432);
static_assert(offsetof(vap_stats, tx_eapol_packets) == 480);
static_assert(offsetof(vap_stats, wildcard_probe_drops) == 536);
static_assert(offsetof(vap_stats, offchan_tx_failed) == 544);
static_assert(offsetof(vap_stats, ema_group_index) == 548);
static_assert(offsetof(vap_stats, profile_periodicity) == 552);
static_assert(offsetof(vap_stats, tx_vap_id) == 560);
static_assert(offsetof(vap_stats, fils_enable) == 568);
static_assert(offsetof(vap_stats, probe_20tu_interval_6g) == 616);
static_assert(offsetof(vap_stats, nontx_profile_rollback) == 624);
static_assert(offsetof(vap_stats, dpp_offchan_completed) == 648);

struct radio_rec {
    stats_hdr hdr;
    radio_stats s;
};

struct vap_rec {
    stats_hdr hdr;
    vap_stats s;
};

// Station-info record of the driver's station list.
constexpr size_t kStaInfoLen = 624;
namespace stainfo {
constexpr size_t kRecLen = 0; // 16-bit: where the next record starts
constexpr size_t kRssi = 35;
constexpr size_t kMac = 45;
constexpr size_t kRates = 52; // rate set, 500 kb/s units in bits 0-6
constexpr size_t kRatesMax = 255;
constexpr size_t kTxRateIdx = 96;
constexpr size_t kTxRate = 100;  // 32-bit kb/s, 0 when not known
constexpr size_t kAssocId = 106; // 16-bit
constexpr size_t kHtCap = 200;   // 16-bit
constexpr size_t kRxRate = 204;  // 32-bit kb/s
constexpr size_t kPhyMode = 212; // 16-bit
constexpr size_t kMeshChains = 232;
constexpr size_t kChains = 233;
constexpr size_t kQam256 = 234;
constexpr size_t kChanWidth = 236;
constexpr size_t kVhtCap = 240; // 32-bit
} // namespace stainfo

constexpr int kMcsGroups = 5;
constexpr int kMcsPerGroup = 15;
constexpr int kMcsEntries = kMcsGroups * kMcsPerGroup;
constexpr int kRuSizes = 6;

// Station record (the tool's own layout).
struct sta_rec {
    stats_hdr hdr;
    uint64_t tx_data_packets;
    uint64_t tx_data_bytes;
    uint64_t tx_success_data_packets;
    uint64_t tx_success_data_bytes;
    uint64_t tx_data_packets_ac[4];
    uint64_t rx_data_packets_ac[4];
    uint64_t rx_data_packets;
    uint64_t rx_data_bytes;
    uint64_t tx_bytes_last_sec;
    uint64_t tx_packets_last_sec;
    uint64_t rx_bytes_last_sec;
    uint64_t rx_packets_last_sec;
    uint64_t rx_ucast_data_packets;
    uint64_t rx_ucast_data_bytes;
    uint64_t rx_mcast_data_packets;
    uint64_t rx_mcast_data_bytes;
    uint64_t tx_success_ucast_data_packets;
    uint32_t tx_ru[kRuSizes]; // RU 26, 52, 106, 242, 484, 996
    uint32_t tx_mcs[kMcsEntries];
    uint32_t rx_ru[kRuSizes];
    uint32_t rx_mcs[kMcsEntries];
    uint64_t tx_success_ucast_data_bytes;
    uint64_t tx_success_mcast_data_packets;
    uint64_t tx_success_mcast_data_bytes;
    uint64_t tx_success_bcast_data_packets;
    uint64_t tx_success_bcast_data_bytes;
    uint64_t last_per;
    uint32_t avg_tx_rate; // kbps
    uint32_t avg_rx_rate; // kbps
    uint64_t host_discard;
    uint64_t rx_mic_errors;
    uint64_t rx_decrypt_errors;
    uint64_t rx_errors;
    uint64_t tx_dropped;
    uint64_t packets_queued;
    uint64_t tx_failed;
    uint64_t last_tx_rate;
    uint64_t last_rx_rate;
    uint64_t last_mgmt_rx_rate;
    uint64_t rx_mpdu_count;
    uint64_t rx_ppdu_count;
    uint64_t rx_retry_count;
    uint8_t rx_rssi;
    uint8_t rx_mgmt_rssi;
    uint8_t chan_width;
    uint32_t ht_cap;
    uint32_t vht_cap;
    uint64_t tx_mgmt_packets;
    uint64_t rx_mgmt_packets;
    uint32_t ack_rssi[4];
    uint32_t avg_ppdu_tx_rate; // kbps
    uint32_t avg_ppdu_rx_rate; // kbps
    uint8_t ppdu_rate_flag;
    uint8_t stainfo[kStaInfoLen]; // the station's record from the station list
    uint8_t mac[6];
    uint64_t excess_retries_ac[4];
    uint32_t msdu_tx_failed_retry;
    uint32_t msdu_tx_retry;
    uint32_t msdu_tx_multi_retry;
    uint64_t twt_tx_packets;
    uint64_t twt_rx_packets;
    uint32_t twt_event_type;
    uint16_t twt_flow_id;
    uint8_t twt_flags; // bit 0 broadcast, 1 trigger, 2 announcement
    uint32_t twt_dialog_id;
    uint32_t twt_wake_duration; // µs
    uint32_t twt_wake_interval; // µs
    uint32_t twt_sp_offset;     // µs
};

// Name list used during discovery.
struct sys_ifnames {
    char **items; // slot addresses, each slot 16 bytes
    int capacity;
    int used;
};

constexpr int kIfnamesRadioInit = 4;
constexpr int kIfnamesVapInit = 60;
constexpr int kIfnamesGrowth = 10;

// The list owns its slots until sys_ifnames_deinit frees them.
// Returns: 0, -ENOMEM (no list) or -1 (a slot could not be allocated).
int sys_ifnames_init(sys_ifnames *list, int capacity);
// Copies name into the next slot.
// Returns: 0, -ENOMEM (list full or absent) or -1 (name of 16 bytes or more).
int sys_ifnames_add(sys_ifnames *list, const char *name);
// Returns: 0, or -ENOMEM with the slots made so far kept in the list.
int sys_ifnames_extend(sys_ifnames *list);
void sys_ifnames_deinit(sys_ifnames *list);

// Returns: 1 when the name is a radio (VAP) interface, else 0.
int is_radio_ifname_valid(const char *name);
int is_vap_ifname_valid(const char *name);

// Outcome of stats_hierachy_init.
enum hierarchy_result {
    HIERARCHY_BUILT = 0,    // complete, or cut short by a station-list failure
    HIERARCHY_END_RUN = -1, // teardown and exit without statistics
};

// Builds the tree under the caller's root; the records are the tree's until
// stats_hierachy_deinit frees them. Returns: a hierarchy_result.
int stats_hierachy_init(ap_rec *root, int sock);
void stats_hierachy_deinit(ap_rec *root);

// Returns: the parent radio of a VAP, a record of the tree, or null when it has none.
radio_rec *is_vap_radiochild(ap_rec *root, vap_rec *vap);

// Fetches one VAP's station list. Returns 0, -1 (request failed: the VAP must
// be dropped and discovery stop) or -ENOMEM (out of memory: end the run).
int nodestats_hierarchy_init(vap_rec *vap, int sock);

// The two ways to fetch it, one per driver mode; same results.
int nodestats_list_ioctl(vap_rec *vap, int sock);
int nodestats_list_vendor(vap_rec *vap, int sock);

struct znq_vendor_data;
void nodestats_list_callback(znq_vendor_data *rec);

// Creates station records for the station-info records in buf[0..len).
// Returns 0, or -ENOMEM when a station record cannot be allocated.
int nodestats_walk(vap_rec *vap, const uint8_t *buf, size_t len);

// Appends child under parent, at the end of its list.
void stats_append_child(stats_hdr *parent, stats_hdr *child);

struct hierarchy_state {
    vap_rec *cur_vap; // VAP whose station list is being received
};
extern hierarchy_state hierarchy;

} // extern "C"

// Typed walks over the tree.
inline radio_rec *first_radio(const ap_rec *ap)
{
    return reinterpret_cast<radio_rec *>(ap->hdr.first_child);
}
inline radio_rec *next_radio(const radio_rec *r)
{
    return reinterpret_cast<radio_rec *>(r->hdr.next);
}
inline vap_rec *first_vap(const radio_rec *r)
{
    return reinterpret_cast<vap_rec *>(r->hdr.first_child);
}
inline vap_rec *next_vap(const vap_rec *v)
{
    return reinterpret_cast<vap_rec *>(v->hdr.next);
}
inline sta_rec *first_sta(const vap_rec *v)
{
    return reinterpret_cast<sta_rec *>(v->hdr.first_child);
}
inline sta_rec *next_sta(const sta_rec *s)
{
    return reinterpret_cast<sta_rec *>(s->hdr.next);
}
inline radio_rec *vap_radio(const vap_rec *v)
{
    return reinterpret_cast<radio_rec *>(v->hdr.parent);
}
inline vap_rec *sta_vap(const sta_rec *s)
{
    return reinterpret_cast<vap_rec *>(s->hdr.parent);
}
