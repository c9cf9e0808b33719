// Statistics display. Texts, order, padding and number formats are what
// scripts on the box parse, so they stay exactly as they are.
#include "display.h"

#include <cstring>

#include "bytes.h"
#include "display_out.h"
#include "display_sink.h"

namespace {

constexpr const char *kDisabled = "<DISABLED>";
constexpr const char *kNoSta = "<NO STA>";
// Stored in ema_tx_vap_id; the radio display compares against it and shows "<DISABLED>" in place
// of the number 255.
constexpr uint32_t kNoTxVap = 255; // EMA group without a transmitting VAP

// One slot of the MCS table. A slot with valid false is skipped by mcs_table but still takes up
// its index, so the labels after it stay lined up with the counters.
struct mcs_label {
    const char *label;
    bool valid;
};

constexpr mcs_label kInvalid{"INVALID ", false};

// The position is the key: row g, slot i names counts[g * kMcsPerGroup + i]. With 15 slots to a
// row, "VHT MCS 2" (row 3, slot 2) names counts[47]. The OFDM and CCK rows are not in order of
// speed, so sorting them would put labels on the wrong counters. The trailing blanks pad the
// labels of a group to one width and are part of the output.
constexpr mcs_label kMcsLabels[kMcsGroups][kMcsPerGroup] = {
    {
        // OFDM
        {"OFDM 48 Mbps", true},
        {"OFDM 24 Mbps", true},
        {"OFDM 12 Mbps", true},
        {"OFDM 6 Mbps ", true},
        {"OFDM 54 Mbps", true},
        {"OFDM 36 Mbps", true},
        {"OFDM 18 Mbps", true},
        {"OFDM 9 Mbps ", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // CCK
        {"CCK 11 Mbps Long  ", true},
        {"CCK 5.5 Mbps Long ", true},
        {"CCK 2 Mbps Long   ", true},
        {"CCK 1 Mbps Long   ", true},
        {"CCK 11 Mbps Short ", true},
        {"CCK 5.5 Mbps Short", true},
        {"CCK 2 Mbps Short  ", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // HT
        {"HT MCS 0 (BPSK 1/2)  ", true},
        {"HT MCS 1 (QPSK 1/2)  ", true},
        {"HT MCS 2 (QPSK 3/4)  ", true},
        {"HT MCS 3 (16-QAM 1/2)", true},
        {"HT MCS 4 (16-QAM 3/4)", true},
        {"HT MCS 5 (64-QAM 2/3)", true},
        {"HT MCS 6 (64-QAM 3/4)", true},
        {"HT MCS 7 (64-QAM 5/6)", true},
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // VHT
        {"VHT MCS 0 (BPSK 1/2)     ", true},
        {"VHT MCS 1 (QPSK 1/2)     ", true},
        {"VHT MCS 2 (QPSK 3/4)     ", true},
        {"VHT MCS 3 (16-QAM 1/2)   ", true},
        {"VHT MCS 4 (16-QAM 3/4)   ", true},
        {"VHT MCS 5 (64-QAM 2/3)   ", true},
        {"VHT MCS 6 (64-QAM 3/4)   ", true},
        {"VHT MCS 7 (64-QAM 5/6)   ", true},
        {"VHT MCS 8 (256-QAM 3/4)  ", true},
        {"VHT MCS 9 (256-QAM 5/6)  ", true},
        {"VHT MCS 10 (1024-QAM 3/4)", true},
        {"VHT MCS 11 (1024-QAM 5/6)", true},
        kInvalid,
        kInvalid,
        kInvalid,
    },
    {
        // HE
        {"HE MCS 0 (BPSK 1/2)     ", true},
        {"HE MCS 1 (QPSK 1/2)     ", true},
        {"HE MCS 2 (QPSK 3/4)     ", true},
        {"HE MCS 3 (16-QAM 1/2)   ", true},
        {"HE MCS 4 (16-QAM 3/4)   ", true},
        {"HE MCS 5 (64-QAM 2/3)   ", true},
        {"HE MCS 6 (64-QAM 3/4)   ", true},
        {"HE MCS 7 (64-QAM 5/6)   ", true},
        {"HE MCS 8 (256-QAM 3/4)  ", true},
        {"HE MCS 9 (256-QAM 5/6)  ", true},
        {"HE MCS 10 (1024-QAM 3/4)", true},
        {"HE MCS 11 (1024-QAM 5/6)", true},
        {"HE MCS 12 (4096-QAM 3/4)", true},
        {"HE MCS 13 (4096-QAM 5/6)", true},
        kInvalid,
    },
};

// Runs parallel to a station's tx_ru counters: the display uses one index for both, so the order
// here must be the order of that array.
constexpr const char *kRuNames[kRuSizes] = {"RU_26", "RU_52", "RU_106", "RU_242", "RU_484", "RU_996"};

// Indexed by the numeric phy mode from the station record, so an entry may not be moved or
// inserted in the middle: the names after it would shift by one. For instance 0 gives AUTO, 19
// gives 11AC_VHT80 and 32 gives 11AXA_HE80_80.
constexpr const char *kPhyModes[] = {
    "IEEE80211_MODE_AUTO",
    "IEEE80211_MODE_11A",
    "IEEE80211_MODE_11B",
    "IEEE80211_MODE_11G",
    "IEEE80211_MODE_FH",
    "IEEE80211_MODE_TURBO_A",
    "IEEE80211_MODE_TURBO_G",
    "IEEE80211_MODE_11NA_HT20",
    "IEEE80211_MODE_11NG_HT20",
    "IEEE80211_MODE_11NA_HT40PLUS",
    "IEEE80211_MODE_11NA_HT40MINUS",
    "IEEE80211_MODE_11NG_HT40PLUS",
    "IEEE80211_MODE_11NG_HT40MINUS",
    "IEEE80211_MODE_11NG_HT40",
    "IEEE80211_MODE_11NA_HT40",
    "IEEE80211_MODE_11AC_VHT20",
    "IEEE80211_MODE_11AC_VHT40PLUS",
    "IEEE80211_MODE_11AC_VHT40MINUS",
    "IEEE80211_MODE_11AC_VHT40",
    "IEEE80211_MODE_11AC_VHT80",
    "IEEE80211_MODE_11AC_VHT160",
    "IEEE80211_MODE_11AC_VHT80_80",
    "IEEE80211_MODE_11AXA_HE20",
    "IEEE80211_MODE_11AXG_HE20",
    "IEEE80211_MODE_11AXA_HE40PLUS",
    "IEEE80211_MODE_11AXA_HE40MINUS",
    "IEEE80211_MODE_11AXG_HE40PLUS",
    "IEEE80211_MODE_11AXG_HE40MINUS",
    "IEEE80211_MODE_11AXA_HE40",
    "IEEE80211_MODE_11AXG_HE40",
    "IEEE80211_MODE_11AXA_HE80",
    "IEEE80211_MODE_11AXA_HE160",
    "IEEE80211_MODE_11AXA_HE80_80",
};
constexpr unsigned kPhyModeCount = sizeof kPhyModes / sizeof kPhyModes[0];
// Catches an entry added or dropped by accident; it cannot notice two entries that changed places.
static_assert(kPhyModeCount == 33);
// Index into kPhyModes that phy_mode_name uses for a mode number past the end of the table.
constexpr unsigned kPhyModeFallback = 2; // 11B

// Label k belongs to element k of each four-element per-AC array given to ac_group. The leading
// blank indents the line under its heading and is part of the text.
constexpr const char *kAcLabels[4] = {" Best effort", " Background", " Video", " Voice"};

// Where a display goes: the stream, and the form the run asked for.
struct display_to {
    FILE *f;
    // Points at one of the two shared sink tables, kJsonSink or kTextSink; it is borrowed and
    // never freed here.
    const display_sink *sink;
};

display_to to_stream(FILE *f)
{
    // The form is looked up afresh on each call, and each level function calls this for itself.
    // display.json must therefore keep its value from display_begin to display_end, or one
    // document would mix both forms.
    return {f, display.json ? &kJsonSink : &kTextSink};
}

// The value lines, whatever the width of the counter behind them.
void number(const display_to &to, const char *label, uint64_t v)
{
    to.sink->number(to.f, label, v);
}
void signed_number(const display_to &to, const char *label, int64_t v)
{
    // Kept apart from number() because a negative value passed as uint64_t would come out as a
    // huge positive one.
    to.sink->signed_number(to.f, label, v);
}
// A value that is not there ("<DISABLED>", "<NO STA>"; null: unknown).
void absent(const display_to &to, const char *label, const char *word)
{
    to.sink->absent(to.f, label, word);
}
void count_line(const display_to &to, const char *label, int v)
{
    to.sink->count(to.f, label, v);
}
void tx_rx(const display_to &to, const char *label, int tx, int rx)
{
    to.sink->tx_rx(to.f, label, tx, rx);
}
void section(const display_to &to, const char *heading)
{
    // Opens a nested group that stays open until close() is called; each section() in the level
    // functions needs its own close() before the level itself ends.
    to.sink->section(to.f, heading);
}
void close(const display_to &to)
{
    to.sink->close(to.f);
}
void plain(const display_to &to, const char *s)
{
    to.sink->plain(to.f, s);
}

// A value, or the word that stands in for it when it is not valid.
void value_or(const display_to &to, const char *label, bool valid, uint64_t v, const char *word = kDisabled)
{
    // When the flag is clear the counter behind the line is not shown at all, but the line is
    // still written, so its label does not vanish from the output.
    if (valid)
        number(to, label, v);
    else
        absent(to, label, word);
}

void avg_rates(const display_to &to, bool valid, uint32_t tx, uint32_t rx)
{
    // One flag governs both rates, so they are shown together or replaced together by "<NO STA>".
    value_or(to, "Average Tx Rate (kbps)", valid, tx, kNoSta);
    value_or(to, "Average Rx Rate (kbps)", valid, rx, kNoSta);
}

// Counter lines that more than one level prints, each label written once.
template <typename R>
struct counter_line {
    // Handed to the sink exactly as written, including inner and trailing blanks.
    const char *label;
    // Pointer to member, applied to a record with rec.*field. It accepts only uint64_t members; a
    // counter of another width fails to compile here and needs its own number() call.
    uint64_t R::*field;
};

// Instantiated here for ap_rec and radio_stats, which must both have members of these names. The
// order of the entries is the order of the printed lines, so a new entry changes both levels at
// once.
template <typename R>
constexpr counter_line<R> kTrafficLines[] = {
    {"Tx Data Packets", &R::tx_data_packets},
    {"Tx Data Bytes", &R::tx_data_bytes},
    {"Rx Data Packets", &R::rx_data_packets},
    {"Rx Data Bytes", &R::rx_data_bytes},
    {"Tx Unicast Data Packets", &R::tx_ucast_data_packets},
    {"Tx Multi/Broadcast Data Packets", &R::tx_mbcast_data_packets},
};

// Shared by the access point and radio levels. The VAP and station displays write their error
// lines out one by one, because they use other labels and another order.
template <typename R>
constexpr counter_line<R> kErrorLines[] = {
    {"Rx PHY errors", &R::rx_phy_errors}, {"Rx CRC errors", &R::rx_crc_errors},
    {"Rx MIC errors", &R::rx_mic_errors}, {"Rx Decryption errors", &R::rx_decrypt_errors},
    {"Rx errors", &R::rx_errors},         {"Tx failures", &R::tx_failures},
    {"Tx Dropped", &R::tx_dropped},
};

// Shared by the radio and VAP levels, so a label changed here changes in both displays.
template <typename R>
constexpr counter_line<R> kAdmissionLines[] = {
    {"Connections refuse Radio limit", &R::conn_refuse_radio_limit},
    {"Connections refuse Vap limit", &R::conn_refuse_vap_limit},
    {"802.11 Auth Attempts", &R::auth_attempts},
    {"802.11 Auth Success", &R::auth_success},
    {"MLME Authorize Attempts", &R::mlme_auth_attempts},
    {"MLME Authorize Success", &R::mlme_auth_success},
};

template <typename R, size_t N>
void counters(const display_to &to, const R &rec, const counter_line<R> (&lines)[N])
{
    // N is deduced from the table, so adding a line to a table needs no change here.
    for (const counter_line<R> &l : lines)
        number(to, l.label, rec.*l.field);
}

// A level's children: in JSON an array under `key`.
template <typename C, typename Show>
void children(const display_to &to, const char *key, const C *first, C *(*next)(const C *), Show show)
{
    // The list is opened before the first child is looked at, so a level without children still
    // yields an empty list under its key. In the loop next(c) runs after show(c), so the record
    // must still be intact when show returns.
    to.sink->list_open(to.f, key);
    for (const C *c = first; c != nullptr; c = next(c))
        show(c);
    to.sink->list_close(to.f);
}

// Closes a level's own object and hands the buffer to the stream.
int level_end(const display_to &to)
{
    // Closing comes before the flush so that the end of the level goes out with it. In a recursive
    // run each child ends this way too, so output reaches the stream level by level and not in one
    // piece at the end. The result is 0 in each case.
    close(to);
    out_flush();
    return 0;
}

void ac_group(const display_to &to, const char *heading, const uint64_t v[4])
{
    // Expects four counters in the order of kAcLabels: best effort, background, video, voice. The
    // group is opened and closed here, so callers add nothing around it.
    section(to, heading);
    for (int k = 0; k < 4; k++)
        number(to, kAcLabels[k], v[k]);
    close(to);
}

void mcs_table(const display_to &to, const char *heading, const uint32_t counts[kMcsEntries])
{
    section(to, heading);
    // Walks the flat counter array as rows of kMcsPerGroup. Counters in invalid slots are passed
    // over even when they are not zero, since there is no label to show them under.
    for (int g = 0; g < kMcsGroups; g++)
        for (int i = 0; i < kMcsPerGroup; i++)
            if (kMcsLabels[g][i].valid)
                count_line(to, kMcsLabels[g][i].label, static_cast<int>(counts[g * kMcsPerGroup + i]));
    close(to);
}

// Multicast share of a multi/broadcast count; a broadcast count larger than
// the total leaves the total itself.
uint64_t mcast_only(uint64_t mbcast, uint64_t bcast)
{
    // The test keeps the unsigned subtraction from wrapping. For example 100 and 30 give 70, while
    // 20 and 30 give 20 and not a number near 2^64.
    return mbcast < bcast ? mbcast : mbcast - bcast;
}

// Extra block at the end of a station's display, written when display.mesh is set. It repeats
// several counters of the station level under labels of its own, most of the first ones with a
// colon and blank built in.
void mesh_block(const display_to &to, const sta_rec *s)
{
    // Raw station information, read by byte offset. The 16-bit fields go through get_le16, so
    // their value does not depend on the byte order or alignment rules of the host.
    const uint8_t *si = s->stainfo;
    to.sink->mesh_open(to.f, macaddr_to_str(s->mac));
    uint16_t aid = get_le16(si + stainfo::kAssocId);
    // An association id of 0x0123 (291) is thus shown as 0x23, which is 35.
    number(to, "associd: ",
           static_cast<uint8_t>(aid)); // deliberately the low byte only, as it has always been shown
    uint16_t mode = get_le16(si + stainfo::kPhyMode);
    // One byte holds both chain counts, transmit in the low four bits and receive in the high
    // four: 0x42 gives tx 2 and rx 4. The station level reads the byte at kChains instead, so the
    // two displays need not agree.
    int tx = si[stainfo::kMeshChains] & 0xF, rx = si[stainfo::kMeshChains] >> 4;
    to.sink->mesh_modes(to.f, phy_mode_name(mode), tx, rx, si[stainfo::kQam256] != 0);
    number(to, "Last rx rate (data): ", s->last_rx_rate);
    number(to, "Rx RSSI (data): ", s->rx_rssi);
    number(to, "Last rx rate (mgmt): ", s->last_mgmt_rx_rate);
    number(to, "Rx RSSI (mgmt): ", s->rx_mgmt_rssi);
    number(to, "Rx Data Bytes: ", s->rx_data_bytes);
    number(to, "Rx MIC Errors: ", s->rx_mic_errors);
    number(to, "Rx Decryption errors: ", s->rx_decrypt_errors);
    number(to, "Rx errors: ", s->rx_errors);
    // From here on the labels have no colon of their own, unlike those above; the difference is
    // part of the fixed text.
    number(to, "Last tx rate", s->last_tx_rate);
    number(to, "Tx Data Packets", s->tx_data_packets);
    number(to, "Tx Data Bytes", s->tx_data_bytes);
    // Deliberately the drop count, under the label the mesh block has always had.
    number(to, "Tx failures", s->tx_dropped);
    to.sink->mesh_close(to.f);
}

} // namespace

out_buffer out;

extern "C" {

// Settings and scratch space shared by the whole display: json picks the sink, mesh turns on the
// mesh block, and mac_text holds the last formatted address. None of it is locked here, so
// displays must not run at the same time in several threads.
display_state display;

// Returns the shared buffer display.mac_text, not a new string: the next call overwrites it, so a
// caller that needs two addresses at once must copy the first. A null address gives an empty
// string.
const char *macaddr_to_str(const uint8_t *mac)
{
    if (mac == nullptr) {
        display.mac_text[0] = '\0';
        return display.mac_text;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char *p = display.mac_text;
    // Each byte becomes two lower-case hex digits and a separator, with the terminator in place of
    // the last colon. That makes 6 * 3 = 18 bytes, which mac_text must have room for.
    for (int i = 0; i < 6; i++) {
        *p++ = kHex[mac[i] >> 4];
        *p++ = kHex[mac[i] & 0xF];
        *p++ = i < 5 ? ':' : '\0';
    }
    return display.mac_text;
}

const char *phy_mode_name(unsigned index)
{
    // An index of 33 or more yields "IEEE80211_MODE_11B", so the result is never null. As the
    // index is unsigned, a negative number passed in turns into a large one and takes the same
    // path.
    return kPhyModes[index < kPhyModeCount ? index : kPhyModeFallback];
}

void display_begin(FILE *f)
{
    // Must come before the level displays of a run, with display_end after them; the sink writes
    // whatever its form needs around the levels.
    to_stream(f).sink->begin(f);
}

void display_end(FILE *f)
{
    to_stream(f).sink->end(f);
    // The levels flush for themselves, but what the sink's end() adds comes after the last of
    // those flushes and needs its own.
    out_flush();
}

void display_error(FILE *f, const char *text)
{
    // Writes a JSON document whatever display.json says, unlike the other entry points, which
    // choose their sink by it. The caller decides whether this form fits the run.
    json_error_document(f, text);
    out_flush();
}

uint32_t twt_percentage(uint64_t twt_packets, uint64_t all_packets)
{
    // Nothing sent (or received) outside TWT either: 0 % rather than a division by zero.
    if (all_packets == 0)
        return 0;
    // Deliberately 1 % shows as 100 %, as the figure has always been printed; the
    // test is made on the whole quotient, before it is cut to 32 bits.
    uint64_t pct = twt_packets * 100 / all_packets;
    // 50 of 200 packets give 25; 3 of 200 give 300 / 200 = 1 and so show 100. A quotient of 2^32 +
    // 1 is not equal to 1 before the cut, so it shows as 1. Nothing limits the result to 100: 3 of
    // 2 gives 150.
    return pct == 1 ? 100 : static_cast<uint32_t>(pct);
}

// Top of the recursion: access point, then radios, their VAPs and their stations. Each level can
// also be displayed alone by calling its function with recursive set to 0.
int aplevel_display_stats(FILE *f, const ap_rec *ap, uint8_t recursive)
{
    const display_to to = to_stream(f);
    static constexpr display_head kHead = {.title = "AP Level Stats:\n\n", .key = "access_point"};
    to.sink->level_open(f, &kHead);
    // Without a radio the counters are left out altogether; only the notice and an empty "radios"
    // list are written, and the result is still 0.
    if (first_radio(ap) == nullptr) {
        plain(to, "WLAN stats:\nNo radio interfaces found\n\n");
        // Closed here, not through level_end: a fifth caller of it made the
        // optimised display about 3 % dearer per station (callgrind).
        to.sink->list_open(f, "radios");
        to.sink->list_close(f);
        close(to);
        out_flush();
        return 0;
    }
    // Spelt with a capital S here and a small one in the notice for no radios; the two texts are
    // distinct and both belong to the fixed output.
    plain(to, "WLAN Stats:\n");
    counters(to, *ap, kTrafficLines<ap_rec>);
    value_or(to, "Resource Utilization (0-255)", ap->util_valid, ap->resource_util);
    avg_rates(to, ap->rates_valid, ap->avg_tx_rate, ap->avg_rx_rate);
    counters(to, *ap, kErrorLines<ap_rec>);
    value_or(to, "Throughput (kbps)", ap->thrput_valid, ap->throughput);
    number(to, "Total PER (%)", ap->total_per);
    value_or(to, "PER over configured period (%)", ap->per_period_valid, ap->per_period);
    plain(to, "\n");
    // The flag is handed down unchanged, so any non-zero value goes all the way to the stations.
    // The children's results are ignored, as each level returns 0.
    if (recursive)
        children(to, "radios", first_radio(ap), next_radio,
                 [&](const radio_rec *r) { radiolevel_display_stats(f, r, recursive); });
    return level_end(to);
}

int radiolevel_display_stats(FILE *f, const radio_rec *radio, uint8_t recursive)
{
    // The record is used without a test, so radio must not be null.
    const radio_stats &s = radio->s;
    const display_to to = to_stream(f);
    // The name is passed with the size of its field, which gives the sink a bound to read by. The
    // listed flag marks an element of a list, which the access point's own head is not.
    const display_head head = {.title = "Radio Level Stats: ",
                               .key = "radio",
                               .listed = true,
                               .name_key = "name",
                               .name = s.name,
                               .name_size = sizeof s.name};
    to.sink->level_open(f, &head);
    counters(to, s, kTrafficLines<radio_stats>);
    ac_group(to, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(to, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    value_or(to, "Channel Utilization (0-255)", s.util_valid, s.chan_util);
    number(to, "Tx Beacon Frames", s.tx_beacon_frames);
    number(to, "Tx Mgmt Frames", s.tx_mgmt_frames);
    number(to, "Rx Mgmt Frames", s.rx_mgmt_frames);
    number(to, "Rx Mgmt Frames dropped(RSSI too low)", s.rx_mgmt_frames_rssi_dropped);
    number(to, "Tx Ctl Frames", s.tx_ctl_frames);
    number(to, "Rx Ctl Frames", s.rx_ctl_frames);
    number(to, "Rx RSSI", s.rx_rssi);
    counters(to, s, kErrorLines<radio_stats>);
    counters(to, s, kAdmissionLines<radio_stats>);
    number(to, "Self BSS chan util", s.self_bss_util);
    number(to, "OBSS chan util", s.obss_util);
    section(to, "veridium_cycle_counts:\n");
    // The low 16 bits are read as a signed number, because a noise floor in dBm is normally
    // negative: 0xFFA1 (65441) shows as -95.
    signed_number(to, "veridium_cycle_cnt: Chan NF (BDF averaged NF_dBm)", static_cast<int16_t>(s.chan_nf));
    number(to, "veridium_cycle_cnt: Tx Frame Cnt", s.cc_tx_frame);
    number(to, "veridium_cycle_cnt: Rx Frame Cnt", s.cc_rx_frame);
    number(to, "veridium_cycle_cnt: Rx Clear Cnt", s.cc_rx_clear);
    number(to, "veridium_cycle_cnt: Cycle Cnt", s.cc_cycle);
    number(to, "veridium_cycle_cnt: Phy Err Cnt", s.cc_phy_err);
    number(to, "veridium_cycle_cnt: Chan Tx Pwr", s.cc_chan_tx_pwr);
    close(to);
    if (s.ema_flag) {
        // Limits the group index to kEmaGroups, whatever count the record reports, so the loop
        // stays inside the per-group arrays.
        int groups = s.ema_group_count < kEmaGroups ? s.ema_group_count : kEmaGroups;
        to.sink->list_open(f, "EMA/MBSSID groups");
        for (int g = 0; g < groups; g++) {
            // The sink is told whether there is more than one group by the reported count, not by
            // the limited one.
            to.sink->ema_group_open(f, g, s.ema_group_count > 1);
            // A periodicity of 0 stands for no value and shows as "<DISABLED>".
            value_or(to, "Current profile periodicity", s.ema_profile_periodicity[g] != 0,
                     s.ema_profile_periodicity[g]);
            number(to, "Number of Active Vaps", s.ema_active_vaps[g]);
            value_or(to, "TX Vap ID", s.ema_tx_vap_id[g] != kNoTxVap, s.ema_tx_vap_id[g]);
            close(to);
        }
        to.sink->list_close(f);
    } else {
        // Without EMA there are no groups to list, and slot 0 alone supplies the count of active
        // VAPs, written directly in the radio's object.
        number(to, "Number of Active Vaps", s.ema_active_vaps[0]);
    }
    value_or(to, "Throughput (kbps)", s.thrput_valid, s.throughput);
    value_or(to, "PER over configured period (%)", s.per_period_valid, s.per_period);
    number(to, "Total PER (%)", s.total_per);
    section(to, "Co-located RNR stats:\n");
    number(to, " Created vap:", s.rnr_created_vaps);
    number(to, " Active vap:", s.rnr_active_vaps);
    number(to, " RNR count:", s.rnr_count);
    number(to, " 6GHz SoC status:", s.soc_status_6g);
    close(to);
    plain(to, "\n");
    if (recursive)
        children(to, "vaps", first_vap(radio), next_vap,
                 [&](const vap_rec *v) { vaplevel_display_stats(f, v, recursive); });
    return level_end(to);
}

int vaplevel_display_stats(FILE *f, const vap_rec *vap, uint8_t recursive)
{
    const vap_stats &s = vap->s;
    // May be null, in which case the head below carries a null parent. The sizeof on radio->s.name
    // there is still fine, as its operand is not evaluated.
    const radio_rec *radio = vap_radio(vap);
    const display_to to = to_stream(f);
    const display_head head = {.title = "VAP Level Stats: ",
                               .key = "vap",
                               .listed = true,
                               .name_key = "name",
                               .name = s.name,
                               .name_size = sizeof s.name,
                               .parent_title = " (under radio ",
                               .parent_key = "radio",
                               .parent = radio ? radio->s.name : nullptr,
                               .parent_size = sizeof radio->s.name};
    to.sink->level_open(f, &head);
    // The traffic lines are written out here because offer, payload and EAPOL lines stand between
    // them; the shared kTrafficLines table could not keep that order.
    number(to, "Tx Data Packets", s.tx_data_packets);
    number(to, "Tx Data Bytes", s.tx_data_bytes);
    number(to, "Tx Offer Data Packets", s.tx_offer_data_packets);
    number(to, "Tx Offer Data Bytes", s.tx_offer_data_bytes);
    number(to, "Tx Data Payload Bytes", s.tx_data_payload_bytes);
    number(to, "Tx Eapol Packets", s.tx_eapol_packets);
    number(to, "Rx Data Packets", s.rx_data_packets);
    number(to, "Rx Data Bytes", s.rx_data_bytes);
    number(to, "Rx Data Payload Bytes", s.rx_data_payload_bytes);
    ac_group(to, "Tx Data Packets per AC:\n", s.tx_data_packets_ac);
    ac_group(to, "Rx Data Packets per AC:\n", s.rx_data_packets_ac);
    number(to, "Tx Unicast Data Packets", s.tx_ucast_data_packets);
    number(to, "Rx Unicast Data Packets", s.rx_ucast_data_packets);
    number(to, "Tx Multi/Broadcast Data Packets", s.tx_mbcast_data_packets);
    number(to, "Rx Multi/Broadcast Data Packets", s.rx_mbcast_data_packets);
    number(to, "Last Packet Error Rate(PER)", s.last_per);
    // A VAP without stations has no meaningful average, so both lines show "<NO STA>" and not 0.
    avg_rates(to, s.has_stations, s.avg_tx_rate, s.avg_rx_rate);
    number(to, "Tx multicast Data Packets", mcast_only(s.tx_mbcast_data_packets, s.tx_bcast_data_packets));
    number(to, "Tx Broadcast Data Packets", s.tx_bcast_data_packets);
    number(to, "Tx Broadcast Data Bytes", s.tx_bcast_data_bytes);
    number(to, "Rx multicast Data Packets", mcast_only(s.rx_mbcast_data_packets, s.rx_bcast_data_packets));
    number(to, "Rx Broadcast Data Packets", s.rx_bcast_data_packets);
    // Sum of both directions, whose parts follow further down as "Rx Dropped" and "Tx Dropped": 3
    // and 4 show as 7 here. The errored line below does the same with Rx errors and Tx failures.
    number(to, "Packets Dropped", s.rx_dropped + s.tx_dropped);
    number(to, "Packets Errored", s.rx_errors + s.tx_failures);
    number(to, "Rx errors", s.rx_errors);
    number(to, "Rx Dropped", s.rx_dropped);
    number(to, "Tx failures", s.tx_failures);
    number(to, "Tx Dropped", s.tx_dropped);
    number(to, "Tx Mgmt Failures", s.tx_mgmt_failures);
    number(to, "Host Discard", s.host_discard);
    number(to, "Rx MIC Errors", s.rx_mic_errors);
    number(to, "Last Tx rate for unicast Packets       ", s.last_tx_rate_ucast);
    number(to, "Last Tx rate for unicast Packets(mcs)  ", s.last_tx_rate_ucast_mcs);
    number(to, "Last Tx rate for multicast Packets     ", s.last_tx_rate_mcast);
    number(to, "Last Tx rate for multicast Packets(mcs)", s.last_tx_rate_mcast_mcs);
    number(to, "Total number of offchan TX mgmt frames", s.offchan_tx_mgmt);
    number(to, "Total number of offchan TX data frames", s.offchan_tx_data);
    number(to, "Number of failed offchan TX frames", s.offchan_tx_failed);
    number(to, "Total beacons sent to fw in SWBA intr", s.swba_beacons);
    number(to, "Retries", s.retries);
    number(to, "Tx Mgmt Packets", s.tx_mgmt_packets);
    number(to, "Rx Mgmt Packets", s.rx_mgmt_packets);
    counters(to, s, kAdmissionLines<vap_stats>);
    number(to, "Peer delete req", s.peer_delete_req);
    number(to, "Peer delete resp", s.peer_delete_resp);
    number(to, "Peer delete all req", s.peer_delete_all_req);
    number(to, "Peer delete all resp", s.peer_delete_all_resp);
    ac_group(to, "Excessive retries per AC:\n", s.excess_retries_ac);
    number(to, "Beacon success", s.beacon_success);
    number(to, "Beacon failed", s.beacon_failed);
    number(to, "Probe request drops", s.probe_req_drops);
    number(to, "OOB probe requests", s.oob_probe_reqs);
    number(to, "Wildcard probe requests drops", s.wildcard_probe_drops);
    number(to, "FILS enable", static_cast<uint64_t>(s.fils_enable));
    number(to, "FILS frames sent", s.fils_frames_sent);
    number(to, "FILS frames sent fail", s.fils_frames_sent_fail);
    section(to, "6GHz stats:\n");
    number(to, " unsolicited probe response success", s.unsol_probe_success_6g);
    number(to, " unsolicited probe response failed", s.unsol_probe_failed_6g);
    number(to, " 20TU probe response status", s.probe_20tu_status_6g);
    number(to, " 20TU probe response interval", s.probe_20tu_interval_6g);
    close(to);
    number(to, "Non-Tx Profile rollback count when ema_ext enabled", s.nontx_profile_rollback);
    number(to, "IE Overflow count for Tx/Non-Tx VAP Beacon resource overflow", s.ie_overflow);
    number(to, "Total number of dpp offchan tx mgmt frames queued", s.dpp_offchan_queued);
    number(to, "Total number of dpp offchan tx mgmt frames completed", s.dpp_offchan_completed);
    plain(to, "\n");
    // The station display takes no recursive flag, since stations are the last level.
    if (recursive)
        children(to, "stations", first_sta(vap), next_sta,
                 [&](const sta_rec *st) { nodelevel_display_stats(f, st); });
    return level_end(to);
}

int nodelevel_display_stats(FILE *f, const sta_rec *s)
{
    const vap_rec *vap = sta_vap(s);
    const uint8_t *si = s->stainfo;
    const display_to to = to_stream(f);
    // The name points into the shared address buffer, so level_open has to use it before
    // macaddr_to_str runs again, which mesh_block does later. Its size of 17 is twelve hex digits
    // and five colons, without the terminator.
    const display_head head = {.title = "Node Level Stats: ",
                               .key = "station",
                               .listed = true,
                               .name_key = "mac",
                               .name = macaddr_to_str(s->mac),
                               .name_size = 17,
                               .parent_title = " (under VAP ",
                               .parent_key = "vap",
                               .parent = vap ? vap->s.name : nullptr,
                               .parent_size = sizeof vap->s.name};
    to.sink->level_open(f, &head);
    number(to, "Tx Data Packets", s->tx_data_packets);
    number(to, "Tx Data Bytes", s->tx_data_bytes);
    number(to, "Tx Success Data Packets", s->tx_success_data_packets);
    number(to, "Tx Success Data Bytes", s->tx_success_data_bytes);
    ac_group(to, "Tx Data Packets per AC:\n", s->tx_data_packets_ac);
    ac_group(to, "Rx Data Packets per AC:\n", s->rx_data_packets_ac);
    number(to, "Tx Success Unicast Data Packets", s->tx_success_ucast_data_packets);
    mcs_table(to, "TX MCS Stats\n", s->tx_mcs);
    mcs_table(to, "RX MCS Stats\n", s->rx_mcs);
    section(to, "TX OFDMA Stats\n");
    for (int i = 0; i < kRuSizes; i++)
        count_line(to, kRuNames[i], static_cast<int>(s->tx_ru[i]));
    close(to);
    number(to, "Tx Success Unicast Data Bytes", s->tx_success_ucast_data_bytes);
    number(to, "Tx Success Multicast Data Packets", s->tx_success_mcast_data_packets);
    number(to, "Tx Success Multicast Data Bytes", s->tx_success_mcast_data_bytes);
    number(to, "Tx Success Broadcast Data Packets", s->tx_success_bcast_data_packets);
    number(to, "Tx Success Broadcast Data Bytes", s->tx_success_bcast_data_bytes);
    number(to, "Last Packet Error Rate (PER)", s->last_per);
    number(to, "Rx Data Packets", s->rx_data_packets);
    number(to, "Rx Data Bytes", s->rx_data_bytes);
    number(to, "Rx Unicast   Data Packets", s->rx_ucast_data_packets);
    number(to, "Rx Unicast   Data Bytes", s->rx_ucast_data_bytes);
    number(to, "Rx Multicast Data Packets", s->rx_mcast_data_packets);
    number(to, "Rx Multicast Data Bytes", s->rx_mcast_data_bytes);
    // The flag is fixed to true because the station itself is there, so a rate of 0 shows as 0 and
    // never as "<NO STA>".
    avg_rates(to, true, s->avg_tx_rate, s->avg_rx_rate);
    number(to, "Last tx rate", s->last_tx_rate);
    number(to, "Last rx rate", s->last_rx_rate);
    number(to, "Last mgmt rx rate", s->last_mgmt_rx_rate);
    number(to, "Rx MIC Errors", s->rx_mic_errors);
    number(to, "Rx Decryption errors", s->rx_decrypt_errors);
    number(to, "Rx errors", s->rx_errors);
    number(to, "Packets Queued", s->packets_queued);
    number(to, "Tx failed", s->tx_failed);
    number(to, "Host Discard", s->host_discard);
    number(to, "Tx Mgmt Packets", s->tx_mgmt_packets);
    number(to, "Rx Mgmt Packets", s->rx_mgmt_packets);
    number(to, "Rx mpdu count", s->rx_mpdu_count);
    number(to, "Rx ppdu count", s->rx_ppdu_count);
    number(to, "Rx retry count", s->rx_retry_count);
    number(to, "MSDU: Tx failed retry count", s->msdu_tx_failed_retry);
    number(to, "MSDU: Tx retry count", s->msdu_tx_retry);
    number(to, "MSDU: Tx multiple retry count", s->msdu_tx_multi_retry);
    if (s->ppdu_rate_flag) {
        number(to, "Avg ppdu Tx rate(kbps)", s->avg_ppdu_tx_rate);
        number(to, "Avg ppdu Rx rate(kbps)", s->avg_ppdu_rx_rate);
    }
    number(to, "Tx Dropped(valid for offload driver)    ", s->tx_dropped);
    number(to, "Rx RSSI", s->rx_rssi);
    number(to, "Rx MGMT RSSI", s->rx_mgmt_rssi);
    ac_group(to, "Excessive retries per AC:\n", s->excess_retries_ac);
    // The labels count chains from 1 and the array from 0, so chain 1 is ack_rssi[0].
    number(to, "Ack RSSI chain 1", s->ack_rssi[0]);
    number(to, "Ack RSSI chain 2", s->ack_rssi[1]);
    number(to, "Ack RSSI chain 3", s->ack_rssi[2]);
    number(to, "Ack RSSI chain 4", s->ack_rssi[3]);
    // Turns the width code into MHz: 0 is 20, 1 is 40, 2 is 80, and both 3 and 4 are 160. Any
    // other code is shown as unknown through the null word.
    switch (s->chan_width) {
    case 0:
        number(to, "Band Width", 20);
        break;
    case 1:
        number(to, "Band Width", 40);
        break;
    case 2:
        number(to, "Band Width", 80);
        break;
    case 3:
    case 4:
        number(to, "Band Width", 160);
        break;
    default:
        absent(to, "Band Width", nullptr);
        break;
    }
    // STBC bits of the HT and VHT capability fields: 0x80 is transmit in both, while receive is a
    // stream count of two bits in HT (0x300) and three in VHT (0x700). Either field is enough, and
    // the count is reduced to yes or no: an ht_cap of 0x180 gives tx 1 and rx 1.
    int stbc_tx = ((s->ht_cap & 0x80) || (s->vht_cap & 0x80)) ? 1 : 0;
    int stbc_rx = ((s->ht_cap & 0x300) || (s->vht_cap & 0x700)) ? 1 : 0;
    tx_rx(to, "stbc                            ", stbc_tx, stbc_rx);
    // Low four bits are transmit, high four are receive: 0x32 shows tx 2 and rx 3.
    tx_rx(to, "chainmask (NSS)                 ", si[stainfo::kChains] & 0xF, si[stainfo::kChains] >> 4);
    number(to, "Tx packets for last one second ", s->tx_packets_last_sec);
    number(to, "Tx bytes for last one second", s->tx_bytes_last_sec);
    number(to, "Rx packets for last one second ", s->rx_packets_last_sec);
    number(to, "Rx bytes for last one second", s->rx_bytes_last_sec);
    number(to, "TWT event type ", s->twt_event_type);
    number(to, "TWT flow ID ", s->twt_flow_id);
    // Three flags share one field: bit 0 is broadcast, bit 1 trigger, bit 2 announcement. A value
    // of 5 shows 1, 0 and 1.
    number(to, "Broadcast TWT  ", s->twt_flags & 0x1);
    number(to, "TWT Trigger ", (s->twt_flags >> 1) & 0x1);
    number(to, "TWT Announcement ", (s->twt_flags >> 2) & 0x1);
    number(to, "TWT Dialog ID", s->twt_dialog_id);
    number(to, "TWT Wake duration (us)", s->twt_wake_duration);
    number(to, "TWT Wake interval (us)", s->twt_wake_interval);
    number(to, "TWT SP offset (us)", s->twt_sp_offset);
    // The transmit share is taken of the successfully sent data packets, not of all those handed
    // over for sending; the receive share below is taken of all received data packets.
    number(to, "Percentage of TX pkt in TWT session",
           twt_percentage(s->twt_tx_packets, s->tx_success_data_packets));
    number(to, "Percentage of RX pkt in TWT session", twt_percentage(s->twt_rx_packets, s->rx_data_packets));
    plain(to, "\n");
    // Has to come before level_end, which closes the station's object; the mesh block belongs
    // inside it.
    if (display.mesh)
        mesh_block(to, s);
    return level_end(to);
}

} // extern "C"
