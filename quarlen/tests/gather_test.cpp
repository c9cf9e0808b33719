// Decoding of the driver's counter blocks: where sums wrap at 32 bits and
// where they do not, signed fields, and what a summary reply may not touch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gather.h"

namespace {

// Writes the bytes low end first whatever the host's byte order, so 0x1234 becomes 34 12 00 00.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    put32(b, off, static_cast<uint32_t>(v));
    put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

TEST(StationBlock, ErrorSumsWrapWhereTheDriverCountsIn32Bits)
{
    // All other counters stay zero, so each expected sum comes only from the values placed here.
    std::vector<uint8_t> b(kStaBlockLen, 0);
    // 0xFFFFFFF0 + 0x10 wraps to 0, and the 5 at offset 28 is what remains.
    put32(b, 132, 0xFFFFFFF0u); // MIC parts: 32-bit sum wraps
    put32(b, 24, 0x10);
    put32(b, 28, 0x5);
    put32(b, 20, 0xFFFFFFFFu); // Rx errors parts, added in 64 bits
    put32(b, 32, 2);
    put32(b, 72, 0xFFFFFFFFu); // decryption + 136: a 32-bit sum inside
    put32(b, 136, 3);
    put32(b, 68, 0xFFFFFFFFu); // Tx Dropped = 68 + 280 in 32 bits
    put32(b, 280, 2);
    put32(b, 164, 0xFFFFFFFFu); // Packets Queued = 164 + 40 in 64 bits
    put32(b, 40, 1);
    put32(b, 1200, 0xABCD1234u); // flow ID is 16-bit
    // Must follow the write at 1200, which also covers this byte. 0xFF is then masked to 0x7,
    // while the flow ID keeps the low half, 0x1234.
    b[1202] = 0xFF;              // only three TWT flag bits exist

    sta_rec s{};
    sta_fill_from_block(&s, b.data());
    EXPECT_EQ(s.rx_mic_errors, 5u);
    EXPECT_EQ(s.rx_decrypt_errors, 0xFFFFFFFFu);
    // The terms are MIC errors 5, offset 20, offset 32, and the decryption pair, which has already
    // wrapped from 0xFFFFFFFF + 3 to 2. Adding these in 64 bits gives 0x100000008.
    EXPECT_EQ(s.rx_errors, 5u + 0xFFFFFFFFull + 2u + 2u);
    EXPECT_EQ(s.tx_dropped, 1u);
    EXPECT_EQ(s.packets_queued, 0x100000000ull);
    EXPECT_EQ(s.host_discard, 0xFFFFFFFFu);
    EXPECT_EQ(s.twt_flags, 0x7);
    EXPECT_EQ(s.twt_flow_id, 0x1234);
}

TEST(StationBlock, McsAndResourceUnitRunsEndWhereTheNextBegins)
{
    std::vector<uint8_t> b(kStaBlockLen, 0);
    // Each 32-bit slot holds its own offset, so an expected value below is simply the place it was
    // read from. Six resource units from 540 end at 564, and 75 MCS counters from there end at
    // 864, where the Rx runs begin with the same sizes.
    for (size_t off = 540; off < 1188; off += 4)
        put32(b, off, static_cast<uint32_t>(off));
    sta_rec s{};
    sta_fill_from_block(&s, b.data());
    EXPECT_EQ(s.tx_ru[0], 540u);
    EXPECT_EQ(s.tx_ru[5], 560u);
    EXPECT_EQ(s.tx_mcs[0], 564u);
    EXPECT_EQ(s.tx_mcs[74], 860u);
    EXPECT_EQ(s.rx_ru[0], 864u);
    EXPECT_EQ(s.rx_mcs[0], 888u);
    EXPECT_EQ(s.rx_mcs[74], 1184u);
}

// A station whose station-info record gives the rates.
sta_rec *station(vap_rec *vap, uint32_t tx_rate, uint8_t idx, uint8_t rate_byte, uint32_t rx_rate)
{
    // Allocated on the heap and zeroed; the VAP's list holds it until free_stations releases it.
    sta_rec *s = static_cast<sta_rec *>(calloc(1, sizeof(sta_rec)));
    std::vector<uint8_t> si(kStaInfoLen, 0);
    put32(si, stainfo::kTxRate, tx_rate);
    si[stainfo::kTxRateIdx] = idx;
    // The index picks one byte of the rate set, which matters only when the Tx rate is 0.
    si[stainfo::kRates + idx] = rate_byte;
    put32(si, stainfo::kRxRate, rx_rate);
    memcpy(s->stainfo, si.data(), kStaInfoLen);
    stats_append_child(&vap->hdr, &s->hdr);
    return s;
}

void free_stations(vap_rec *vap)
{
    for (stats_hdr *s = vap->hdr.first_child; s;) {
        stats_hdr *n = s->next;
        free(s);
        s = n;
    }
    // The VAP outlives its stations, and a test goes on using it, so the freed list must not stay
    // reachable.
    vap->hdr.first_child = nullptr;
}

TEST(StationRates, UnknownTxRateFallsBackToTheRateSet)
{
    vap_rec vap{};
    sta_rec *a = station(&vap, 0, 3, 0x8C, 1000); // basic-rate bit masked off: 12 x 500
    sta_rec *b = station(&vap, 6000, 0, 0, 3001);
    // Sets the rate of each station as well as the VAP's averages. For Rx, (1000 + 3001) / 2 is
    // 2000.5 and is cut to 2000.
    vaplevel_average_rates(&vap);
    EXPECT_EQ(a->avg_tx_rate, 6000u);
    EXPECT_EQ(b->avg_tx_rate, 6000u);
    EXPECT_EQ(vap.s.avg_tx_rate, 6000u);
    EXPECT_EQ(vap.s.avg_rx_rate, 2000u); // truncating
    free_stations(&vap);

    vap.s.avg_tx_rate = 77; // no station: left as it was
    vaplevel_average_rates(&vap);
    EXPECT_EQ(vap.s.avg_tx_rate, 77u);
}

TEST(StationRates, RadioSumsVapAveragesIn32Bits)
{
    radio_rec radio{};
    vap_rec v1{}, v2{};
    stats_append_child(&radio.hdr, &v1.hdr);
    stats_append_child(&radio.hdr, &v2.hdr);
    station(&v1, 0xFFFFFFF0u, 0, 0, 1);
    station(&v2, 0x20, 0, 0, 2);
    // No VAP average has been computed yet, so this call has to do that itself before adding. With
    // one station per VAP each average is that station's rate, and 0xFFFFFFF0 + 0x20 wraps to
    // 0x10.
    radiolevel_sum_vap_rates(&radio);
    EXPECT_EQ(radio.s.avg_tx_rate, 0x10u);
    EXPECT_EQ(radio.s.avg_rx_rate, 3u);
    free_stations(&v1);
    free_stations(&v2);
}

TEST(RadioBlocks, KindZeroSubtractsPerEntryAndReadsTheBuffer)
{
    std::vector<uint8_t> block(kRadioBlock0Len, 0), buf(kRadioBuf0Len, 0);
    for (size_t k = 0; k < kRadioBlock0Entries; k++) {
        size_t e = k * kRadioBlock0Entry;
        // The three values at 160, 312 and 168 are taken off this one within each entry, so entry
        // k contributes 100 + k - 60 = 40 + k.
        put64(block, e + 64, 100 + k);
        put64(block, e + 160, 10);
        put64(block, e + 312, 20);
        put64(block, e + 168, 30);
        put64(block, e + 48, k + 1);
    }
    // These come from the second buffer and all differ, so two swapped offsets would show.
    put32(buf, 24, 11);
    put32(buf, 60, 22);
    put32(buf, 72, 33);
    buf[340] = 44;
    buf[341] = 55;
    buf[2407] = 66;
    radio_rec r{};
    radio_fill_kind0(&r, block.data(), buf.data());
    // Entries 0 to 11 give 12 * 40 plus 0 + 1 + ... + 11 = 66, together 546. The CRC sum is 1 + 2
    // + ... + 12 = 78.
    EXPECT_EQ(r.s.rx_phy_errors, 12u * 40 + 66); // sum of (100+k-60)
    EXPECT_EQ(r.s.rx_crc_errors, 78u);
    EXPECT_EQ(r.s.tx_mgmt_frames, 11u);
    EXPECT_EQ(r.s.rx_mgmt_frames, 22u);
    EXPECT_EQ(r.s.tx_beacon_frames, 33u);
    EXPECT_EQ(r.s.self_bss_util, 44);
    EXPECT_EQ(r.s.obss_util, 55);
    EXPECT_EQ(r.s.rx_rssi, 66);
}

TEST(RadioBlocks, KindOneWidensNoiseFloorWithSign)
{
    std::vector<uint8_t> b(kRadioBlock12Len, 0);
    // Only 0xFF9C counts: read as a signed 16-bit number it is -100, and it must stay negative in
    // the wider field. The 0x1234 above it is dropped.
    put32(b, 104, 0x1234FF9Cu); // -100 in the low 16 bits
    put32(b, 16, 0xFFFFFFFFu);  // Rx Mgmt = 16 + 20 in 32 bits
    put32(b, 20, 2);
    // The same kind of pair as Rx Mgmt, but widened before adding, so the carry is kept and the
    // sum is 0x100000000.
    put32(b, 152, 0xFFFFFFFFu); // PHY errors = 152 + 56 in 64 bits
    put32(b, 56, 1);
    put32(b, 32, 0x1234567F); // RSSI is the low byte
    radio_rec r{};
    radio_fill_kind12(&r, b.data());
    EXPECT_EQ(r.s.chan_nf, -100);
    EXPECT_EQ(r.s.rx_mgmt_frames, 1u);
    EXPECT_EQ(r.s.rx_phy_errors, 0x100000000ull);
    EXPECT_EQ(r.s.cc_phy_err, 0xFFFFFFFFu);
    EXPECT_EQ(r.s.rx_rssi, 0x7F);
}

TEST(SummaryReplies, NeverOverwriteHeaderNameOrAddress)
{
    radio_rec r{};
    vap_rec v{};
    // Serves only as a recognisable pointer value; the test compares it and never follows it.
    stats_hdr *marker = reinterpret_cast<stats_hdr *>(&v);
    r.hdr.first_child = marker;
    strcpy(r.s.name, "wifi0");
    memset(r.s.hwaddr, 0xAA, 6);
    v.hdr.first_child = marker;
    strcpy(v.s.name, "ath0");
    memset(v.s.hwaddr, 0xBB, 6);

    // The replies span the whole structure, so they carry 0x5A in the name and address too. Those
    // fields keeping their old values shows that the copy skips them.
    std::vector<uint8_t> rr(sizeof(radio_stats), 0x5A), vr(sizeof(vap_stats), 0x5A);
    radio_copy_summary(&r, rr.data());
    vap_copy_summary(&v, vr.data());
    EXPECT_EQ(r.hdr.first_child, marker);
    EXPECT_STREQ(r.s.name, "wifi0");
    EXPECT_EQ(r.s.hwaddr[5], 0xAA);
    EXPECT_EQ(r.s.rsvd0[0], 0x5A); // right after the address: copied
    EXPECT_EQ(r.s.tx_data_packets, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(r.s.radio_kind, 0x5A);
    EXPECT_EQ(r.s.rsvd2, 0x5A5A5A5Au);
    EXPECT_STREQ(v.s.name, "ath0");
    EXPECT_EQ(v.s.hwaddr[0], 0xBB);
    // The expected value repeats 0x5A once for each byte of the field, so a field filled only in
    // part would not match.
    EXPECT_EQ(v.s.chan_util, 0x5A5A);
    EXPECT_EQ(v.s.rx_mic_errors, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(v.s.dpp_offchan_completed, 0x5A5A5A5A5A5A5A5Aull);
}

} // namespace
