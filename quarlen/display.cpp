// Statistics display. Texts, order, padding and number formats are what
// scripts on the box parse, so they stay exactly as they are.
#include "display.h"

#include <cstring>

namespace {

constexpr int kLabelWidth = 31;

constexpr const char *kDisabled = "<DISABLED>";
constexpr const char *kNoSta = "<NO STA>";

struct mcs_label {
    const char *label;
    bool valid;
};

constexpr mcs_label kInvalid{"INVALID ", false};

constexpr mcs_label kMcsLabels[kMcsGroups][kMcsPerGroup] = {
    {   // OFDM
        {"OFDM 48 Mbps", true}, {"OFDM 24 Mbps", true}, {"OFDM 12 Mbps", true}, {"OFDM 6 Mbps ", true},
        {"OFDM 54 Mbps", true}, {"OFDM 36 Mbps", true}, {"OFDM 18 Mbps", true}, {"OFDM 9 Mbps ", true},
        kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid,
    },
    {   // CCK
        {"CCK 11 Mbps Long  ", true}, {"CCK 5.5 Mbps Long ", true}, {"CCK 2 Mbps Long   ", true},
        {"CCK 1 Mbps Long   ", true}, {"CCK 11 Mbps Short ", true}, {"CCK 5.5 Mbps Short", true},
        {"CCK 2 Mbps Short  ", true},
        kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid,
    },
    {   // HT
        {"HT MCS 0 (BPSK 1/2)  ", true}, {"HT MCS 1 (QPSK 1/2)  ", true}, {"HT MCS 2 (QPSK 3/4)  ", true},
        {"HT MCS 3 (16-QAM 1/2)", true}, {"HT MCS 4 (16-QAM 3/4)", true}, {"HT MCS 5 (64-QAM 2/3)", true},
        {"HT MCS 6 (64-QAM 3/4)", true}, {"HT MCS 7 (64-QAM 5/6)", true},
        kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid,
    },
    {   // VHT
        {"VHT MCS 0 (BPSK 1/2)     ", true}, {"VHT MCS 1 (QPSK 1/2)     ", true},
        {"VHT MCS 2 (QPSK 3/4)     ", true}, {"VHT MCS 3 (16-QAM 1/2)   ", true},
        {"VHT MCS 4 (16-QAM 3/4)   ", true}, {"VHT MCS 5 (64-QAM 2/3)   ", true},
        {"VHT MCS 6 (64-QAM 3/4)   ", true}, {"VHT MCS 7 (64-QAM 5/6)   ", true},
        {"VHT MCS 8 (256-QAM 3/4)  ", true}, {"VHT MCS 9 (256-QAM 5/6)  ", true},
        {"VHT MCS 10 (1024-QAM 3/4)", true}, {"VHT MCS 11 (1024-QAM 5/6)", true},
        kInvalid, kInvalid, kInvalid,
    },
    {   // HE
        {"HE MCS 0 (BPSK 1/2)     ", true}, {"HE MCS 1 (QPSK 1/2)     ", true},
        {"HE MCS 2 (QPSK 3/4)     ", true}, {"HE MCS 3 (16-QAM 1/2)   ", true},
        {"HE MCS 4 (16-QAM 3/4)   ", true}, {"HE MCS 5 (64-QAM 2/3)   ", true},
        {"HE MCS 6 (64-QAM 3/4)   ", true}, {"HE MCS 7 (64-QAM 5/6)   ", true},
        {"HE MCS 8 (256-QAM 3/4)  ", true}, {"HE MCS 9 (256-QAM 5/6)  ", true},
        {"HE MCS 10 (1024-QAM 3/4)", true}, {"HE MCS 11 (1024-QAM 5/6)", true},
        {"HE MCS 12 (4096-QAM 3/4)", true}, {"HE MCS 13 (4096-QAM 5/6)", true},
        kInvalid,
    },
};

constexpr const char *kRuNames[kRuSizes] = {"RU_26", "RU_52", "RU_106", "RU_242", "RU_484", "RU_996"};

constexpr const char *kPhyModes[] = {
    "IEEE80211_MODE_AUTO", "IEEE80211_MODE_11A", "IEEE80211_MODE_11B", "IEEE80211_MODE_11G",
    "IEEE80211_MODE_FH", "IEEE80211_MODE_TURBO_A", "IEEE80211_MODE_TURBO_G", "IEEE80211_MODE_11NA_HT20",
    "IEEE80211_MODE_11NG_HT20", "IEEE80211_MODE_11NA_HT40PLUS", "IEEE80211_MODE_11NA_HT40MINUS",
    "IEEE80211_MODE_11NG_HT40PLUS", "IEEE80211_MODE_11NG_HT40MINUS", "IEEE80211_MODE_11NG_HT40",
    "IEEE80211_MODE_11NA_HT40", "IEEE80211_MODE_11AC_VHT20", "IEEE80211_MODE_11AC_VHT40PLUS",
    "IEEE80211_MODE_11AC_VHT40MINUS", "IEEE80211_MODE_11AC_VHT40", "IEEE80211_MODE_11AC_VHT80",
    "IEEE80211_MODE_11AC_VHT160", "IEEE80211_MODE_11AC_VHT80_80", "IEEE80211_MODE_11AXA_HE20",
    "IEEE80211_MODE_11AXG_HE20", "IEEE80211_MODE_11AXA_HE40PLUS", "IEEE80211_MODE_11AXA_HE40MINUS",
    "IEEE80211_MODE_11AXG_HE40PLUS", "IEEE80211_MODE_11AXG_HE40MINUS", "IEEE80211_MODE_11AXA_HE40",
    "IEEE80211_MODE_11AXG_HE40", "IEEE80211_MODE_11AXA_HE80", "IEEE80211_MODE_11AXA_HE160",
    "IEEE80211_MODE_11AXA_HE80_80",
};
constexpr unsigned kPhyModeCount = sizeof kPhyModes / sizeof kPhyModes[0];
static_assert(kPhyModeCount == 33);
constexpr unsigned kPhyModeFallback = 2;   // 11B

constexpr const char *kAcLabels[4] = {" Best effort", " Background", " Video", " Voice"};

// Lines are assembled in a local buffer and handed to the stream in one
// unlocked write: the labels are copied and padded, never run through a
// format, since a large access point prints hundreds of thousands of them.
constexpr size_t kLineMax = 160;   // longest label (61) + " = " + a 20-digit value, with room to spare

size_t put_u64(char *p, uint64_t v)
{
    char t[20];
    size_t n = 0;
    do {
        t[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        p[i] = t[n - 1 - i];
    return n;
}

size_t put_i64(char *p, int64_t v)
{
    if (v >= 0)
        return put_u64(p, static_cast<uint64_t>(v));
    *p = '-';
    return 1 + put_u64(p + 1, 0 - static_cast<uint64_t>(v));
}

void put_text(FILE *f, const char *s) { fwrite_unlocked(s, 1, strlen(s), f); }

// "%-*s = " with the label padded to kLabelWidth; returns the bytes written
// into `buf`, or 0 when the label would not leave room for a value.
size_t put_prefix(char *buf, const char *label)
{
    size_t n = strlen(label);
    if (n > kLineMax - 32)
        return 0;
    memcpy(buf, label, n);
    if (n < kLabelWidth) {
        memset(buf + n, ' ', kLabelWidth - n);
        n = kLabelWidth;
    }
    memcpy(buf + n, " = ", 3);
    return n + 3;
}

void signed_line(FILE *f, const char *label, int64_t v)
{
    char buf[kLineMax];
    size_t n = put_prefix(buf, label);
    if (n == 0) {
        fprintf(f, "%-*s = %lld\n", kLabelWidth, label, static_cast<long long>(v));
        return;
    }
    n += put_i64(buf + n, v);
    buf[n++] = '\n';
    fwrite_unlocked(buf, 1, n, f);
}

void llu(FILE *f, const char *label, uint64_t v)
{
    char buf[kLineMax];
    size_t n = put_prefix(buf, label);
    if (n == 0) {
        fprintf(f, "%-*s = %llu\n", kLabelWidth, label, static_cast<unsigned long long>(v));
        return;
    }
    n += put_u64(buf + n, v);
    buf[n++] = '\n';
    fwrite_unlocked(buf, 1, n, f);
}
void u(FILE *f, const char *label, uint32_t v) { llu(f, label, v); }
void hu(FILE *f, const char *label, uint16_t v) { llu(f, label, v); }
void hhu(FILE *f, const char *label, uint8_t v) { llu(f, label, v); }
void hi(FILE *f, const char *label, int16_t v) { signed_line(f, label, v); }

void text(FILE *f, const char *label, const char *v)
{
    char buf[kLineMax];
    size_t n = put_prefix(buf, label);
    size_t vn = strlen(v);
    if (n == 0 || n + vn + 1 > sizeof buf) {
        fprintf(f, "%-*s = %s\n", kLabelWidth, label, v);
        return;
    }
    memcpy(buf + n, v, vn);
    n += vn;
    buf[n++] = '\n';
    fwrite_unlocked(buf, 1, n, f);
}

void put_int(FILE *f, int v)
{
    char buf[24];
    fwrite_unlocked(buf, 1, put_i64(buf, v), f);
}

// "%s: %d\n", as the MCS and RU tables print their counts.
void colon_line(FILE *f, const char *label, int v)
{
    char buf[kLineMax];
    size_t n = strlen(label);
    if (n > kLineMax - 16) {
        fprintf(f, "%s: %d\n", label, v);
        return;
    }
    memcpy(buf, label, n);
    buf[n++] = ':';
    buf[n++] = ' ';
    n += put_i64(buf + n, v);
    buf[n++] = '\n';
    fwrite_unlocked(buf, 1, n, f);
}

void ac_group(FILE *f, const char *heading, const uint64_t v[4])
{
    put_text(f, heading);
    for (int k = 0; k < 4; k++)
        llu(f, kAcLabels[k], v[k]);
}

void mcs_table(FILE *f, const char *heading, const uint32_t counts[kMcsEntries])
{
    put_text(f, heading);
    for (int g = 0; g < kMcsGroups; g++)
        for (int i = 0; i < kMcsPerGroup; i++)
            if (kMcsLabels[g][i].valid)
                colon_line(f, kMcsLabels[g][i].label, static_cast<int>(counts[g * kMcsPerGroup + i]));
}

// Multicast share of a multi/broadcast count; a broadcast count larger than
// the total leaves the total itself.
uint64_t mcast_only(uint64_t mbcast, uint64_t bcast) { return mbcast < bcast ? mbcast : mbcast - bcast; }

void mesh_block(FILE *f, const sta_rec *s)
{
    const uint8_t *si = s->stainfo;
    fprintf(f, "\n ------ mesh stats for %s ------\n", macaddr_to_str(s->mac));
    uint16_t aid = static_cast<uint16_t>(si[stainfo::kAssocId] | (si[stainfo::kAssocId + 1] << 8));
    hhu(f, "associd: ", static_cast<uint8_t>(aid));
    uint16_t mode = static_cast<uint16_t>(si[stainfo::kPhyMode] | (si[stainfo::kPhyMode + 1] << 8));
    fprintf(f, "HW mode: %s \n", phy_mode_name(mode));
    fprintf(f, "chainmask (NSS) - tx: %d rx: %d \n", si[stainfo::kMeshChains] & 0xF, si[stainfo::kMeshChains] >> 4);
    fprintf(f, "256 QAM support: %s \n", si[stainfo::kQam256] ? "Yes" : "No");
    llu(f, "Last rx rate (data): ", s->last_rx_rate);
    hhu(f, "Rx RSSI (data): ", s->rx_rssi);
    llu(f, "Last rx rate (mgmt): ", s->last_mgmt_rx_rate);
    hhu(f, "Rx RSSI (mgmt): ", s->rx_mgmt_rssi);
    llu(f, "Rx Data Bytes: ", s->rx_data_bytes);
    llu(f, "Rx MIC Errors: ", s->rx_mic_errors);
    llu(f, "Rx Decryption errors: ", s->rx_decrypt_errors);
    llu(f, "Rx errors: ", s->rx_errors);
    llu(f, "Last tx rate", s->last_tx_rate);
    llu(f, "Tx Data Packets", s->tx_data_packets);
    llu(f, "Tx Data Bytes", s->tx_data_bytes);
    llu(f, "Tx failures", s->tx_dropped);
    put_text(f, "--------------------------------------- \n");
}

}  // namespace

extern "C" {

display_state display;

const char *macaddr_to_str(const uint8_t *mac)
{
    if (mac == nullptr) {
        display.mac_text[0] = '\0';
        return display.mac_text;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char *p = display.mac_text;
    for (int i = 0; i < 6; i++) {
        *p++ = kHex[mac[i] >> 4];
        *p++ = kHex[mac[i] & 0xF];
        *p++ = i < 5 ? ':' : '\0';
    }
    return display.mac_text;
}

const char *phy_mode_name(unsigned index)
{
    return kPhyModes[index < kPhyModeCount ? index : kPhyModeFallback];
}

uint32_t twt_percentage(uint64_t twt_packets, uint64_t all_packets)
{
    // Nothing sent (or received) outside TWT either: 0 % rather than a division by zero.
    if (all_packets == 0)
        return 0;
    // The test for 1 is made on the whole quotient, before it is cut to 32 bits.
    uint64_t pct = twt_packets * 100 / all_packets;
    return pct == 1 ? 100 : static_cast<uint32_t>(pct);
}

int aplevel_display_stats(FILE *f, const ap_rec *ap, uint8_t recursive)
{
    put_text(f, "AP Level Stats:\n");
    put_text(f, "\n");
    if (first_radio(ap) == nullptr) {
        put_text(f, "WLAN stats:\nNo radio interfaces found\n\n");
        return 0;
    }
    put_text(f, "WLAN Stats:\n");
    llu(f, "Tx Data Packets", ap->tx_data_packets);
    llu(f, "Tx Data Bytes", ap->tx_data_bytes);
    llu(f, "Rx Data Packets", ap->rx_data_packets);
    llu(f, "Rx Data Bytes", ap->rx_data_bytes);
    llu(f, "Tx Unicast Data Packets", ap->tx_ucast_data_packets);
    llu(f, "Tx Multi/Broadcast Data Packets", ap->tx_mbcast_data_packets);
    if (ap->util_valid)
        hu(f, "Resource Utilization (0-255)", ap->resource_util);
    else
        text(f, "Resource Utilization (0-255)", kDisabled);
    if (ap->rates_valid) {
        u(f, "Average Tx Rate (kbps)", ap->avg_tx_rate);
        u(f, "Average Rx Rate (kbps)", ap->avg_rx_rate);
    } else {
        text(f, "Average Tx Rate (kbps)", kNoSta);
        text(f, "Average Rx Rate (kbps)", kNoSta);
    }
    llu(f, "Rx PHY errors", ap->rx_phy_errors);
    llu(f, "Rx CRC errors", ap->rx_crc_errors);
    llu(f, "Rx MIC errors", ap->rx_mic_errors);
    llu(f, "Rx Decryption errors", ap->rx_decrypt_errors);
    llu(f, "Rx errors", ap->rx_errors);
    llu(f, "Tx failures", ap->tx_failures);
    llu(f, "Tx Dropped", ap->tx_dropped);
    if (ap->thrput_valid)
        u(f, "Throughput (kbps)", ap->throughput);
    else
        text(f, "Throughput (kbps)", kDisabled);
    hhu(f, "Total PER (%)", ap->total_per);
    if (ap->per_period_valid)
        hhu(f, "PER over configured period (%)", ap->per_period);
    else
        text(f, "PER over configured period (%)", kDisabled);
    put_text(f, "\n");
    if (recursive)
        for (const radio_rec *r = first_radio(ap); r != nullptr; r = next_radio(r))
            radiolevel_display_stats(f, r, recursive);
    return 0;
}

int radiolevel_display_stats(FILE *f, const radio_rec *radio, uint8_t recursive)
{
    const radio_stats &s = radio->s;
    fprintf(f, "Radio Level Stats: %s\n", s.name);
    llu(f, "Tx Data Packets", s.tx_data_packets);
    llu(f, "Tx Data Bytes", s.tx_data_bytes);
    llu(f, "Rx Data Packets", s.rx_data_packets);
    llu(f, "Rx Data Bytes", s.rx_data_bytes);
    llu(f, "Tx Unicast Data Packets", s.tx_ucast_data_packets);
    llu(f, "Tx Multi/Broadcast Data Packets", s.tx_mbcast_data_packets);
    ac_group(f, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    if (s.util_valid)
        hu(f, "Channel Utilization (0-255)", s.chan_util);
    else
        text(f, "Channel Utilization (0-255)", kDisabled);
    llu(f, "Tx Beacon Frames", s.tx_beacon_frames);
    llu(f, "Tx Mgmt Frames", s.tx_mgmt_frames);
    llu(f, "Rx Mgmt Frames", s.rx_mgmt_frames);
    llu(f, "Rx Mgmt Frames dropped(RSSI too low)", s.rx_mgmt_frames_rssi_dropped);
    llu(f, "Tx Ctl Frames", s.tx_ctl_frames);
    llu(f, "Rx Ctl Frames", s.rx_ctl_frames);
    hhu(f, "Rx RSSI", s.rx_rssi);
    llu(f, "Rx PHY errors", s.rx_phy_errors);
    llu(f, "Rx CRC errors", s.rx_crc_errors);
    llu(f, "Rx MIC errors", s.rx_mic_errors);
    llu(f, "Rx Decryption errors", s.rx_decrypt_errors);
    llu(f, "Rx errors", s.rx_errors);
    llu(f, "Tx failures", s.tx_failures);
    llu(f, "Tx Dropped", s.tx_dropped);
    llu(f, "Connections refuse Radio limit", s.conn_refuse_radio_limit);
    llu(f, "Connections refuse Vap limit", s.conn_refuse_vap_limit);
    llu(f, "802.11 Auth Attempts", s.auth_attempts);
    llu(f, "802.11 Auth Success", s.auth_success);
    llu(f, "MLME Authorize Attempts", s.mlme_auth_attempts);
    llu(f, "MLME Authorize Success", s.mlme_auth_success);
    hhu(f, "Self BSS chan util", s.self_bss_util);
    hhu(f, "OBSS chan util", s.obss_util);
    put_text(f, "veridium_cycle_counts:\n");
    hi(f, "veridium_cycle_cnt: Chan NF (BDF averaged NF_dBm)", static_cast<int16_t>(s.chan_nf));
    u(f, "veridium_cycle_cnt: Tx Frame Cnt", s.cc_tx_frame);
    u(f, "veridium_cycle_cnt: Rx Frame Cnt", s.cc_rx_frame);
    u(f, "veridium_cycle_cnt: Rx Clear Cnt", s.cc_rx_clear);
    u(f, "veridium_cycle_cnt: Cycle Cnt", s.cc_cycle);
    u(f, "veridium_cycle_cnt: Phy Err Cnt", s.cc_phy_err);
    u(f, "veridium_cycle_cnt: Chan Tx Pwr", s.cc_chan_tx_pwr);
    if (s.ema_flag) {
        int groups = s.ema_group_count < kEmaGroups ? s.ema_group_count : kEmaGroups;
        for (int g = 0; g < groups; g++) {
            if (s.ema_group_count > 1)
                fprintf(f, "EMA/MBSSID stats for group id:%d -------\n", g);
            if (s.ema_profile_periodicity[g] == 0)
                text(f, "Current profile periodicity", kDisabled);
            else
                u(f, "Current profile periodicity", s.ema_profile_periodicity[g]);
            u(f, "Number of Active Vaps", s.ema_active_vaps[g]);
            if (s.ema_tx_vap_id[g] == 255)
                text(f, "TX Vap ID", kDisabled);
            else
                u(f, "TX Vap ID", s.ema_tx_vap_id[g]);
        }
    } else {
        u(f, "Number of Active Vaps", s.ema_active_vaps[0]);
    }
    if (s.thrput_valid)
        u(f, "Throughput (kbps)", s.throughput);
    else
        text(f, "Throughput (kbps)", kDisabled);
    if (s.per_period_valid)
        hhu(f, "PER over configured period (%)", s.per_period);
    else
        text(f, "PER over configured period (%)", kDisabled);
    hhu(f, "Total PER (%)", s.total_per);
    put_text(f, "Co-located RNR stats:\n");
    u(f, " Created vap:", s.rnr_created_vaps);
    u(f, " Active vap:", s.rnr_active_vaps);
    u(f, " RNR count:", s.rnr_count);
    u(f, " 6GHz SoC status:", s.soc_status_6g);
    put_text(f, "\n");
    if (recursive)
        for (const vap_rec *v = first_vap(radio); v != nullptr; v = next_vap(v))
            vaplevel_display_stats(f, v, recursive);
    return 0;
}

int vaplevel_display_stats(FILE *f, const vap_rec *vap, uint8_t recursive)
{
    const vap_stats &s = vap->s;
    const radio_rec *radio = vap_radio(vap);
    fprintf(f, "VAP Level Stats: %s (under radio %s)\n", s.name, radio ? radio->s.name : "");
    llu(f, "Tx Data Packets", s.tx_data_packets);
    llu(f, "Tx Data Bytes", s.tx_data_bytes);
    llu(f, "Tx Offer Data Packets", s.tx_offer_data_packets);
    llu(f, "Tx Offer Data Bytes", s.tx_offer_data_bytes);
    llu(f, "Tx Data Payload Bytes", s.tx_data_payload_bytes);
    llu(f, "Tx Eapol Packets", s.tx_eapol_packets);
    llu(f, "Rx Data Packets", s.rx_data_packets);
    llu(f, "Rx Data Bytes", s.rx_data_bytes);
    llu(f, "Rx Data Payload Bytes", s.rx_data_payload_bytes);
    ac_group(f, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    llu(f, "Tx Unicast Data Packets", s.tx_ucast_data_packets);
    llu(f, "Rx Unicast Data Packets", s.rx_ucast_data_packets);
    llu(f, "Tx Multi/Broadcast Data Packets", s.tx_mbcast_data_packets);
    llu(f, "Rx Multi/Broadcast Data Packets", s.rx_mbcast_data_packets);
    llu(f, "Last Packet Error Rate(PER)", s.last_per);
    if (s.has_stations) {
        u(f, "Average Tx Rate (kbps)", s.avg_tx_rate);
        u(f, "Average Rx Rate (kbps)", s.avg_rx_rate);
    } else {
        text(f, "Average Tx Rate (kbps)", kNoSta);
        text(f, "Average Rx Rate (kbps)", kNoSta);
    }
    llu(f, "Tx multicast Data Packets", mcast_only(s.tx_mbcast_data_packets, s.tx_bcast_data_packets));
    llu(f, "Tx Broadcast Data Packets", s.tx_bcast_data_packets);
    llu(f, "Tx Broadcast Data Bytes", s.tx_bcast_data_bytes);
    llu(f, "Rx multicast Data Packets", mcast_only(s.rx_mbcast_data_packets, s.rx_bcast_data_packets));
    llu(f, "Rx Broadcast Data Packets", s.rx_bcast_data_packets);
    llu(f, "Packets Dropped", s.rx_dropped + s.tx_dropped);
    llu(f, "Packets Errored", s.rx_errors + s.tx_failures);
    llu(f, "Rx errors", s.rx_errors);
    llu(f, "Rx Dropped", s.rx_dropped);
    llu(f, "Tx failures", s.tx_failures);
    llu(f, "Tx Dropped", s.tx_dropped);
    llu(f, "Tx Mgmt Failures", s.tx_mgmt_failures);
    llu(f, "Host Discard", s.host_discard);
    llu(f, "Rx MIC Errors", s.rx_mic_errors);
    llu(f, "Last Tx rate for unicast Packets       ", s.last_tx_rate_ucast);
    llu(f, "Last Tx rate for unicast Packets(mcs)  ", s.last_tx_rate_ucast_mcs);
    llu(f, "Last Tx rate for multicast Packets     ", s.last_tx_rate_mcast);
    llu(f, "Last Tx rate for multicast Packets(mcs)", s.last_tx_rate_mcast_mcs);
    u(f, "Total number of offchan TX mgmt frames", s.offchan_tx_mgmt);
    u(f, "Total number of offchan TX data frames", s.offchan_tx_data);
    u(f, "Number of failed offchan TX frames", s.offchan_tx_failed);
    llu(f, "Total beacons sent to fw in SWBA intr", s.swba_beacons);
    llu(f, "Retries", s.retries);
    llu(f, "Tx Mgmt Packets", s.tx_mgmt_packets);
    llu(f, "Rx Mgmt Packets", s.rx_mgmt_packets);
    llu(f, "Connections refuse Radio limit", s.conn_refuse_radio_limit);
    llu(f, "Connections refuse Vap limit", s.conn_refuse_vap_limit);
    llu(f, "802.11 Auth Attempts", s.auth_attempts);
    llu(f, "802.11 Auth Success", s.auth_success);
    llu(f, "MLME Authorize Attempts", s.mlme_auth_attempts);
    llu(f, "MLME Authorize Success", s.mlme_auth_success);
    llu(f, "Peer delete req", s.peer_delete_req);
    llu(f, "Peer delete resp", s.peer_delete_resp);
    llu(f, "Peer delete all req", s.peer_delete_all_req);
    llu(f, "Peer delete all resp", s.peer_delete_all_resp);
    ac_group(f, "Excessive retries per AC:\n", s.excess_retries_ac);
    llu(f, "Beacon success", s.beacon_success);
    llu(f, "Beacon failed", s.beacon_failed);
    llu(f, "Probe request drops", s.probe_req_drops);
    llu(f, "OOB probe requests", s.oob_probe_reqs);
    llu(f, "Wildcard probe requests drops", s.wildcard_probe_drops);
    llu(f, "FILS enable", static_cast<uint64_t>(s.fils_enable));
    llu(f, "FILS frames sent", s.fils_frames_sent);
    llu(f, "FILS frames sent fail", s.fils_frames_sent_fail);
    put_text(f, "6GHz stats:\n");
    llu(f, " unsolicited probe response success", s.unsol_probe_success_6g);
    llu(f, " unsolicited probe response failed", s.unsol_probe_failed_6g);
    llu(f, " 20TU probe response status", s.probe_20tu_status_6g);
    llu(f, " 20TU probe response interval", s.probe_20tu_interval_6g);
    llu(f, "Non-Tx Profile rollback count when ema_ext enabled", s.nontx_profile_rollback);
    llu(f, "IE Overflow count for Tx/Non-Tx VAP Beacon resource overflow", s.ie_overflow);
    llu(f, "Total number of dpp offchan tx mgmt frames queued", s.dpp_offchan_queued);
    llu(f, "Total number of dpp offchan tx mgmt frames completed", s.dpp_offchan_completed);
    put_text(f, "\n");
    if (recursive)
        for (const sta_rec *st = first_sta(vap); st != nullptr; st = next_sta(st))
            nodelevel_display_stats(f, st);
    return 0;
}

int nodelevel_display_stats(FILE *f, const sta_rec *s)
{
    const vap_rec *vap = sta_vap(s);
    const uint8_t *si = s->stainfo;
    put_text(f, "Node Level Stats: ");
    put_text(f, macaddr_to_str(s->mac));
    put_text(f, " (under VAP ");
    fwrite_unlocked(vap ? vap->s.name : "", 1, vap ? strnlen(vap->s.name, sizeof vap->s.name) : 0, f);
    put_text(f, ")\n");
    llu(f, "Tx Data Packets", s->tx_data_packets);
    llu(f, "Tx Data Bytes", s->tx_data_bytes);
    llu(f, "Tx Success Data Packets", s->tx_success_data_packets);
    llu(f, "Tx Success Data Bytes", s->tx_success_data_bytes);
    ac_group(f, "Tx Data Packets per AC:\n", s->tx_data_packets_ac);
    ac_group(f, "Rx Data Packets per AC:\n", s->rx_data_packets_ac);
    llu(f, "Tx Success Unicast Data Packets", s->tx_success_ucast_data_packets);
    mcs_table(f, "TX MCS Stats\n", s->tx_mcs);
    mcs_table(f, "RX MCS Stats\n", s->rx_mcs);
    put_text(f, "TX OFDMA Stats\n");
    for (int i = 0; i < kRuSizes; i++)
        colon_line(f, kRuNames[i], static_cast<int>(s->tx_ru[i]));
    llu(f, "Tx Success Unicast Data Bytes", s->tx_success_ucast_data_bytes);
    llu(f, "Tx Success Multicast Data Packets", s->tx_success_mcast_data_packets);
    llu(f, "Tx Success Multicast Data Bytes", s->tx_success_mcast_data_bytes);
    llu(f, "Tx Success Broadcast Data Packets", s->tx_success_bcast_data_packets);
    llu(f, "Tx Success Broadcast Data Bytes", s->tx_success_bcast_data_bytes);
    llu(f, "Last Packet Error Rate (PER)", s->last_per);
    llu(f, "Rx Data Packets", s->rx_data_packets);
    llu(f, "Rx Data Bytes", s->rx_data_bytes);
    llu(f, "Rx Unicast   Data Packets", s->rx_ucast_data_packets);
    llu(f, "Rx Unicast   Data Bytes", s->rx_ucast_data_bytes);
    llu(f, "Rx Multicast Data Packets", s->rx_mcast_data_packets);
    llu(f, "Rx Multicast Data Bytes", s->rx_mcast_data_bytes);
    u(f, "Average Tx Rate (kbps)", s->avg_tx_rate);
    u(f, "Average Rx Rate (kbps)", s->avg_rx_rate);
    llu(f, "Last tx rate", s->last_tx_rate);
    llu(f, "Last rx rate", s->last_rx_rate);
    llu(f, "Last mgmt rx rate", s->last_mgmt_rx_rate);
    llu(f, "Rx MIC Errors", s->rx_mic_errors);
    llu(f, "Rx Decryption errors", s->rx_decrypt_errors);
    llu(f, "Rx errors", s->rx_errors);
    llu(f, "Packets Queued", s->packets_queued);
    llu(f, "Tx failed", s->tx_failed);
    llu(f, "Host Discard", s->host_discard);
    llu(f, "Tx Mgmt Packets", s->tx_mgmt_packets);
    llu(f, "Rx Mgmt Packets", s->rx_mgmt_packets);
    llu(f, "Rx mpdu count", s->rx_mpdu_count);
    llu(f, "Rx ppdu count", s->rx_ppdu_count);
    llu(f, "Rx retry count", s->rx_retry_count);
    llu(f, "MSDU: Tx failed retry count", s->msdu_tx_failed_retry);
    llu(f, "MSDU: Tx retry count", s->msdu_tx_retry);
    llu(f, "MSDU: Tx multiple retry count", s->msdu_tx_multi_retry);
    if (s->ppdu_rate_flag) {
        u(f, "Avg ppdu Tx rate(kbps)", s->avg_ppdu_tx_rate);
        u(f, "Avg ppdu Rx rate(kbps)", s->avg_ppdu_rx_rate);
    }
    llu(f, "Tx Dropped(valid for offload driver)    ", s->tx_dropped);
    hhu(f, "Rx RSSI", s->rx_rssi);
    hhu(f, "Rx MGMT RSSI", s->rx_mgmt_rssi);
    ac_group(f, "Excessive retries per AC:\n", s->excess_retries_ac);
    u(f, "Ack RSSI chain 1", s->ack_rssi[0]);
    u(f, "Ack RSSI chain 2", s->ack_rssi[1]);
    u(f, "Ack RSSI chain 3", s->ack_rssi[2]);
    u(f, "Ack RSSI chain 4", s->ack_rssi[3]);
    switch (s->chan_width) {
    case 0: u(f, "Band Width", 20); break;
    case 1: u(f, "Band Width", 40); break;
    case 2: u(f, "Band Width", 80); break;
    case 3:
    case 4: u(f, "Band Width", 160); break;
    default: put_text(f, "Band Width: Unknown\n"); break;
    }
    int stbc_tx = ((s->ht_cap & 0x80) || (s->vht_cap & 0x80)) ? 1 : 0;
    int stbc_rx = ((s->ht_cap & 0x300) || (s->vht_cap & 0x700)) ? 1 : 0;
    put_text(f, "stbc                            tx(");
    put_int(f, stbc_tx);
    put_text(f, ") rx(");
    put_int(f, stbc_rx);
    put_text(f, ")\n");
    put_text(f, "chainmask (NSS)                 tx(");
    put_int(f, si[stainfo::kChains] & 0xF);
    put_text(f, ") rx(");
    put_int(f, si[stainfo::kChains] >> 4);
    put_text(f, ")\n");
    llu(f, "Tx packets for last one second ", s->tx_packets_last_sec);
    llu(f, "Tx bytes for last one second", s->tx_bytes_last_sec);
    llu(f, "Rx packets for last one second ", s->rx_packets_last_sec);
    llu(f, "Rx bytes for last one second", s->rx_bytes_last_sec);
    u(f, "TWT event type ", s->twt_event_type);
    u(f, "TWT flow ID ", s->twt_flow_id);
    u(f, "Broadcast TWT  ", s->twt_flags & 0x1);
    u(f, "TWT Trigger ", (s->twt_flags >> 1) & 0x1);
    u(f, "TWT Announcement ", (s->twt_flags >> 2) & 0x1);
    u(f, "TWT Dialog ID", s->twt_dialog_id);
    u(f, "TWT Wake duration (us)", s->twt_wake_duration);
    u(f, "TWT Wake interval (us)", s->twt_wake_interval);
    u(f, "TWT SP offset (us)", s->twt_sp_offset);
    u(f, "Percentage of TX pkt in TWT session", twt_percentage(s->twt_tx_packets, s->tx_success_data_packets));
    u(f, "Percentage of RX pkt in TWT session", twt_percentage(s->twt_rx_packets, s->rx_data_packets));
    put_text(f, "\n");
    if (display.mesh)
        mesh_block(f, s);
    return 0;
}

}  // extern "C"
