// Discovery pieces that need no driver: interface-name rules, the growable
// name lists and the walk over a station list as the driver delivers it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hierarchy.h"
#include "znq_nl80211_wrapper.h"

namespace {

// The prefix is matched exactly and in lower case, and at least one digit must follow with nothing
// after the digits: "wifi" fails for want of a digit, "wifi1.2" because of the dot after a good
// start.
TEST(RadioNameRule, AcceptsWifiFollowedOnlyByDigits)
{
    struct Case {
        const char *name;
        int valid;
    } cases[] = {
        {"wifi0", 1}, {"wifi12", 1}, {"wifi10", 1}, {"wifi0123456789", 1}, {"wifi", 0}, {"wifi0a", 0},
        {"wlan0", 0}, {"wifia", 0},  {"Wifi0", 0},  {"ath0", 0},           {"", 0},     {"wifi1.2", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_radio_ifname_valid(c.name), c.valid) << c.name;
}

struct NameList : ::testing::Test {
    // Zeroed from the start, because TearDown passes the list to sys_ifnames_deinit even when a
    // failed ASSERT ends the test early.
    sys_ifnames list{};
    void TearDown() override { sys_ifnames_deinit(&list); }
};

TEST_F(NameList, FillsToCapacityThenGrowsByTenSlots)
{
    ASSERT_EQ(sys_ifnames_init(&list, kIfnamesRadioInit), 0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(sys_ifnames_add(&list, ("wifi" + std::to_string(i)).c_str()), 0);
    // Adding never grows the list by itself: a full list answers -12, and the caller has to extend
    // it and add the name again.
    EXPECT_EQ(sys_ifnames_add(&list, "wifi4"), -12); // full
    ASSERT_EQ(sys_ifnames_extend(&list), 0);
    // The four initial slots plus one step of ten.
    EXPECT_EQ(list.capacity, 14);
    for (int i = 4; i < 14; i++)
        ASSERT_EQ(sys_ifnames_add(&list, ("wifi" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(sys_ifnames_add(&list, "wifi14"), -12);
    EXPECT_EQ(list.used, 14);
    // The first and last names together show that growing kept the old entries and that the new
    // slots follow them.
    EXPECT_STREQ(list.items[0], "wifi0");
    EXPECT_STREQ(list.items[13], "wifi13");
}

TEST_F(NameList, RejectsNameThatDoesNotFitItsSlot)
{
    // Two slots, so the refusal below can only come from the name's length and not from a full
    // list.
    ASSERT_EQ(sys_ifnames_init(&list, 2), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sys_ifnames_add(&list, "abcdefghijklmnop"), -1); // 16 characters
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarlen: Error - sys_ifnames_add(): 580 Error creating ifname \n");
    EXPECT_EQ(sys_ifnames_add(&list, "abcdefghijklmno"), 0); // 15 fit
    // The refused name used up no slot; only the 15-character one counts.
    EXPECT_EQ(list.used, 1);
}

// A station-info record with its length field, MAC and a marker byte.
std::vector<uint8_t> stainfo(uint16_t reclen, uint8_t id)
{
    // The record is kStaInfoLen bytes long whatever reclen claims, which lets a test pair real
    // bytes with a false length.
    std::vector<uint8_t> r(kStaInfoLen, 0);
    // The length is stored low byte first: 700 is 0x02BC and becomes BC 02.
    r[0] = static_cast<uint8_t>(reclen);
    r[1] = static_cast<uint8_t>(reclen >> 8);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, id};
    memcpy(&r[stainfo::kMac], mac, 6);
    // The id is repeated in the very last byte so that ids() can compare it with the MAC and
    // notice a copy that stopped early.
    r[kStaInfoLen - 1] = id;
    return r;
}

struct Walk : ::testing::Test {
    vap_rec vap{};
    void TearDown() override
    {
        stats_hdr *s = vap.hdr.first_child;
        while (s) {
            // The link must be read before the record holding it is freed.
            stats_hdr *n = s->next;
            free(s);
            s = n;
        }
    }
    // Returns the last MAC byte of each station in list order, checking type, parent and copied
    // record on the way.
    std::vector<uint8_t> ids()
    {
        std::vector<uint8_t> out;
        for (sta_rec *s = first_sta(&vap); s; s = next_sta(s)) {
            EXPECT_EQ(s->hdr.type, STATS_TYPE_STA);
            EXPECT_EQ(s->hdr.parent, &vap.hdr);
            EXPECT_EQ(s->stainfo[kStaInfoLen - 1], s->mac[5]); // the record copied whole
            out.push_back(s->mac[5]);
        }
        return out;
    }
};

TEST_F(Walk, StopsAtBadLengthFieldsAndShortRemainders)
{
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> records;
        size_t extra; // trailing bytes after the records
        std::vector<uint8_t> expect;
    };
    // A record is taken if 624 bytes remain, and only then does its length decide the next step.
    // So the record claiming 1300 still yields station 2 before the walk ends, while length 0,
    // which could never advance, hides the record after it.
    std::vector<Case> cases = {
        {"three records in order", {stainfo(624, 1), stainfo(624, 2), stainfo(624, 3)}, 0, {1, 2, 3}},
        {"length 0 ends after the record", {stainfo(0, 1), stainfo(624, 2)}, 0, {1}},
        {"length past the end ends the walk", {stainfo(624, 1), stainfo(1300, 2)}, 0, {1, 2}},
        {"short remainder makes no station", {stainfo(624, 1)}, 623, {1}},
        {"nothing below one record", {}, 623, {}},
    };
    for (const Case &c : cases) {
        // Frees the previous case's stations; the reset that follows drops the dangling child
        // pointer, which the next walk or the final TearDown would otherwise follow.
        TearDown();
        vap = vap_rec{};
        std::vector<uint8_t> buf;
        for (const auto &r : c.records)
            buf.insert(buf.end(), r.begin(), r.end());
        buf.insert(buf.end(), c.extra, 0xEE);
        // Exactly the bytes that arrived: ASan sees any read past them.
        uint8_t *exact = static_cast<uint8_t *>(malloc(buf.size() ? buf.size() : 1));
        memcpy(exact, buf.data(), buf.size());
        EXPECT_EQ(nodestats_walk(&vap, exact, buf.size()), 0) << c.what;
        // The input is gone before ids() reads the stations, so they must hold their own copies of
        // the records.
        free(exact);
        EXPECT_EQ(ids(), c.expect) << c.what;
    }
}

TEST_F(Walk, RecordsShorterThanTheirCopyAreSteppedByTheirOwnLength)
{
    // Two records 700 bytes apart: the second starts at 700, not 624.
    std::vector<uint8_t> buf(700 + kStaInfoLen, 0);
    // Bytes 624 to 699 stay zero. A walk stepping by a fixed 624 would land in that gap and report
    // id 0 instead of 2.
    auto a = stainfo(700, 1), b = stainfo(624, 2);
    memcpy(buf.data(), a.data(), a.size());
    memcpy(buf.data() + 700, b.data(), b.size());
    ASSERT_EQ(nodestats_walk(&vap, buf.data(), buf.size()), 0);
    EXPECT_EQ(ids(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(Walk, ChunkCallbackWalksWholeChunksAndRearmsTheLength)
{
    // Far larger than any length set below, so rec.len alone decides how much is walked.
    std::vector<uint8_t> buf(31200, 0);
    auto a = stainfo(624, 7), b = stainfo(624, 8);
    memcpy(buf.data(), a.data(), a.size());
    memcpy(buf.data() + 624, b.data(), b.size());
    znq_vendor_data rec{};
    rec.buf = buf.data();
    rec.cb = nodestats_list_callback;

    // The callback receives only the data record; the VAP that gets the stations comes from this
    // global.
    hierarchy.cur_vap = &vap;
    rec.len = 623; // short chunk: nothing, length left alone
    nodestats_list_callback(&rec);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(rec.len, 623u);

    rec.len = 2 * 624;
    nodestats_list_callback(&rec);
    EXPECT_EQ(ids(), (std::vector<uint8_t>{7, 8}));
    // A walked chunk leaves 3072 in the length, so it has to be set again before the next call.
    EXPECT_EQ(rec.len, 3072u);

    // The chunk below is a complete record, so only the missing VAP can keep the count at two.
    // This also leaves no global pointer to the fixture's VAP.
    hierarchy.cur_vap = nullptr; // no VAP being received: ignored
    rec.len = 624;
    nodestats_list_callback(&rec);
    EXPECT_EQ(ids().size(), 2u);
}

} // namespace
