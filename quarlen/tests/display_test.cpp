// Output details that the golden files do not vary: value-dependent texts,
// padding of long labels, and the small lookup tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display.h"

namespace {

// Runs a display operation into a string.
template <typename F>
std::string capture(F fn)
{
    // open_memstream allocates this buffer and keeps the pointer and length up to date, but they
    // are only valid after a flush or close. Hence fclose comes before the string is built, and
    // the buffer is freed by hand.
    char *data = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&data, &len);
    fn(f);
    fclose(f);
    std::string out(data, len);
    free(data);
    return out;
}

bool has_line(const std::string &out, const std::string &line)
{
    // Matches whole lines only, either after a newline or at the very start of the output, so an
    // expected "= 6" is not satisfied by "= 60".
    return out.find("\n" + line + "\n") != std::string::npos || out.rfind(line + "\n", 0) == 0;
}

TEST(TwtPercentage, NeverDividesByZeroAndShowsOneAsHundred)
{
    // The result is twt * 100 / all, truncated, and 0 when all is 0. A quotient of exactly 1 shows
    // as 100, while 1 of 101 truncates to 0. The last row has the quotient 2^32 + 1: it shows 1
    // and not 100, so the comparison with 1 is made before the cut to 32 bits.
    struct Case {
        uint64_t twt, all;
        uint32_t shown;
    } cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {50, 100, 50},
        {1, 100, 100},
        {1, 50, 2},
        {1, 101, 0},
        {300, 100, 300},
        {(1ull << 32) + 1, 100, 1}, // only the low 32 bits of a quotient above 2^32 are shown
    };
    for (const Case &c : cases)
        EXPECT_EQ(twt_percentage(c.twt, c.all), c.shown) << c.twt << "/" << c.all;
}

TEST(PhyModeNames, OutOfRangeIndexShowsElevenB)
{
    EXPECT_STREQ(phy_mode_name(0), "IEEE80211_MODE_AUTO");
    // Index 32 is the last with a name of its own; 33 is the first to fall back.
    EXPECT_STREQ(phy_mode_name(32), "IEEE80211_MODE_11AXA_HE80_80");
    EXPECT_STREQ(phy_mode_name(33), "IEEE80211_MODE_11B");
    EXPECT_STREQ(phy_mode_name(40), "IEEE80211_MODE_11B");
}

TEST(MacText, LowerCaseHexAndEmptyForNull)
{
    const uint8_t mac[6] = {0x0A, 0xBC, 0, 0xFF, 1, 0x9e};
    EXPECT_STREQ(macaddr_to_str(mac), "0a:bc:00:ff:01:9e");
    EXPECT_STREQ(macaddr_to_str(nullptr), "");
}

// The records are fixture members linked by pointers, so nothing here needs freeing. SetUp links
// only the VAP under the radio; a test that wants a station attaches it itself.
struct Tree : ::testing::Test {
    radio_rec radio{};
    vap_rec vap{};
    sta_rec sta{};
    void SetUp() override
    {
        strcpy(radio.s.name, "wifi0");
        strcpy(vap.s.name, "ath0");
        stats_append_child(&radio.hdr, &vap.hdr);
        // The display options are global, so the mesh flag is cleared before and after each test
        // to keep one test from changing another's output.
        display.mesh = 0;
    }
    void TearDown() override { display.mesh = 0; }
    void attach_station() { stats_append_child(&vap.hdr, &sta.hdr); }
};

TEST_F(Tree, VapWithoutStationsShowsNoStaAndNoStationBlocks)
{
    // A rate that is not zero, to show that the missing station and not the value leads to "<NO
    // STA>".
    vap.s.avg_tx_rate = 5;
    std::string out = capture([&](FILE *f) { vaplevel_display_stats(f, &vap, 1); });
    EXPECT_TRUE(has_line(out, "Average Tx Rate (kbps)          = <NO STA>"));
    EXPECT_TRUE(has_line(out, "Average Rx Rate (kbps)          = <NO STA>"));
    EXPECT_EQ(out.find("Node Level Stats"), std::string::npos);
    EXPECT_TRUE(has_line(out, "IE Overflow count for Tx/Non-Tx VAP Beacon resource overflow = 0"));
    // Searching backwards from position 0 can match only there, so this checks that the heading
    // opens the output.
    EXPECT_EQ(out.rfind("VAP Level Stats: ath0 (under radio wifi0)\n", 0), 0u);
}

TEST_F(Tree, MulticastCountNeverGoesBelowZero)
{
    // Multicast is the combined count less broadcast: 10 - 4 gives 6. For Rx, 3 - 9 would be
    // negative, and the combined count 3 is shown unreduced, neither 0 nor a wrapped 64-bit
    // number.
    vap.s.tx_mbcast_data_packets = 10;
    vap.s.tx_bcast_data_packets = 4;
    vap.s.rx_mbcast_data_packets = 3;
    vap.s.rx_bcast_data_packets = 9;
    std::string out = capture([&](FILE *f) { vaplevel_display_stats(f, &vap, 0); });
    EXPECT_TRUE(has_line(out, "Tx multicast Data Packets       = 6"));
    EXPECT_TRUE(has_line(out, "Rx multicast Data Packets       = 3"));
}

TEST_F(Tree, BandWidthByCode)
{
    attach_station();
    // Codes 3 and 4 share one text, and a code outside the table changes the form of the line, not
    // just its value.
    struct Case {
        uint8_t code;
        const char *line;
    } cases[] = {
        {0, "Band Width                      = 20"},  {1, "Band Width                      = 40"},
        {2, "Band Width                      = 80"},  {3, "Band Width                      = 160"},
        {4, "Band Width                      = 160"}, {7, "Band Width: Unknown"},
    };
    for (const Case &c : cases) {
        sta.chan_width = c.code;
        std::string out = capture([&](FILE *f) { nodelevel_display_stats(f, &sta); });
        EXPECT_TRUE(has_line(out, c.line)) << int(c.code);
    }
}

TEST_F(Tree, MeshBlockOnlyWithFlagAndShowsLowByteOfAssociationId)
{
    attach_station();
    sta.mac[5] = 0x42;
    // 300 is 0x012C, stored low byte first as 2C 01. The mesh block shows only the first byte,
    // 0x2C, which is 44.
    sta.stainfo[stainfo::kAssocId] = 300 & 0xFF;
    sta.stainfo[stainfo::kAssocId + 1] = 300 >> 8;
    // Beyond the name table, so the mesh block must show the fallback name.
    sta.stainfo[stainfo::kPhyMode] = 40;
    // The low half of the byte is the tx count and the high half the rx count, so 0x21 reads as tx
    // 1, rx 2.
    sta.stainfo[stainfo::kMeshChains] = 0x21;
    // Dropped and failed differ so that the "Tx failures" line reveals which of them it prints.
    sta.tx_dropped = 9;
    sta.tx_failed = 1;
    std::string plain = capture([&](FILE *f) { nodelevel_display_stats(f, &sta); });
    EXPECT_EQ(plain.find("mesh stats"), std::string::npos);

    display.mesh = 1;
    std::string out = capture([&](FILE *f) { nodelevel_display_stats(f, &sta); });
    EXPECT_TRUE(has_line(out, " ------ mesh stats for 00:00:00:00:00:42 ------"));
    EXPECT_TRUE(has_line(out, "associd:                        = 44"));
    EXPECT_TRUE(has_line(out, "HW mode: IEEE80211_MODE_11B "));
    EXPECT_TRUE(has_line(out, "chainmask (NSS) - tx: 1 rx: 2 "));
    EXPECT_TRUE(has_line(out, "Tx failures                     = 9")); // the station's Tx Dropped
}

TEST_F(Tree, EmaGroupsHeadedOnlyWhenMoreThanOne)
{
    radio.s.ema_flag = 1;
    radio.s.ema_group_count = 1;
    // A periodicity of 0 and a Tx VAP ID of 255 are the values shown as "<DISABLED>".
    radio.s.ema_profile_periodicity[0] = 0;
    radio.s.ema_active_vaps[0] = 3;
    radio.s.ema_tx_vap_id[0] = 255;
    std::string one = capture([&](FILE *f) { radiolevel_display_stats(f, &radio, 0); });
    EXPECT_EQ(one.find("EMA/MBSSID stats for group id"), std::string::npos);
    EXPECT_TRUE(has_line(one, "Current profile periodicity     = <DISABLED>"));
    EXPECT_TRUE(has_line(one, "TX Vap ID                       = <DISABLED>"));

    // The count is capped before the groups are walked, so 12 shows ids 0 to 8 and none past the
    // arrays.
    radio.s.ema_group_count = 12; // at most nine groups exist
    std::string many = capture([&](FILE *f) { radiolevel_display_stats(f, &radio, 0); });
    EXPECT_NE(many.find("EMA/MBSSID stats for group id:8 -------\n"), std::string::npos);
    EXPECT_EQ(many.find("group id:9"), std::string::npos);

    // With no group the whole section disappears, although ema_flag is still set.
    radio.s.ema_group_count = 0;
    std::string none = capture([&](FILE *f) { radiolevel_display_stats(f, &radio, 0); });
    EXPECT_EQ(none.find("Number of Active Vaps"), std::string::npos);
}

TEST_F(Tree, NumbersAtTheEdgesOfTheirWidthsPrintAsPrintfWould)
{
    // The lines are assembled without printf; every digit count, and the
    // signed noise floor, must still come out as the printf formats give it.
    const uint64_t values[] = {0,
                               9,
                               10,
                               99,
                               100,
                               101,
                               999,
                               1000,
                               4294967295ull,
                               4294967296ull,
                               10000000000000000000ull,
                               18446744073709551615ull};
    for (uint64_t v : values) {
        vap.s.tx_data_packets = v;
        std::string out = capture([&](FILE *f) { vaplevel_display_stats(f, &vap, 0); });
        char want[80];
        snprintf(want, sizeof want, "%-*s = %llu", 31, "Tx Data Packets", static_cast<unsigned long long>(v));
        EXPECT_TRUE(has_line(out, want)) << v;
    }
    // The last value loses its upper bits: 0x12345 becomes 0x2345 and prints as 9029.
    const int32_t floors[] = {0, -1, -95, 32767, -32768, 0x12345}; // shown as 16-bit
    for (int32_t nf : floors) {
        radio.s.chan_nf = nf;
        std::string out = capture([&](FILE *f) { radiolevel_display_stats(f, &radio, 0); });
        char want[120];
        // This label is longer than 31 characters, and a printf width only pads and never cuts, so
        // the full label is expected with " = " right behind it.
        snprintf(want, sizeof want, "%-*s = %hi", 31, "veridium_cycle_cnt: Chan NF (BDF averaged NF_dBm)",
                 static_cast<short>(nf));
        EXPECT_TRUE(has_line(out, want)) << nf;
    }
}

TEST_F(Tree, JsonEscapesNamesAndKeepsTheDocumentWhole)
{
    strcpy(vap.s.name, "a\"b\\c\x01\xe9");
    attach_station();
    // Set before display_begin, since the opening and closing of the document depend on it as well
    // as the VAP block between them.
    display.json = 1;
    std::string out = capture([&](FILE *f) {
        display_begin(f);
        vaplevel_display_stats(f, &vap, 1);
        display_end(f);
    });
    // Cleared by hand because TearDown resets only the mesh flag.
    display.json = 0;
    EXPECT_EQ(out.rfind("{\"vap\":{\"name\":\"a\\\"b\\\\c\\u0001\\u00e9\",\"radio\":\"wifi0\",", 0), 0u)
        << out;
    EXPECT_NE(
        out.find(",\"stations\":[{\"mac\":\"00:00:00:00:00:00\",\"vap\":\"a\\\"b\\\\c\\u0001\\u00e9\","),
        std::string::npos);
    EXPECT_NE(out.find("\"average_tx_rate_kbps\":null"), std::string::npos);
    // The closing characters end the station, the station array, the VAP and the document, in that
    // order.
    EXPECT_EQ(out.substr(out.size() - 5), "}]}}\n") << out.substr(out.size() - 20);
    // The first newline is also the last character, so the whole document is one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

} // namespace
