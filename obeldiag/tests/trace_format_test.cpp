// Texts the trace tool parses, byte for byte.
#include "trace_writers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using namespace trace_format;

// Stores the five words as block `index` in little-endian byte order, the order block_lines reads
// back through get_le32: 0xDEADBEEF becomes EF BE AD DE. The other blocks in the buffer stay as
// they are.
void put_block(uint8_t *blocks, size_t index, std::array<uint32_t, 5> words)
{
    uint8_t *b = blocks + index * kBlockBytes;
    for (size_t w = 0; w < 5; ++w)
        for (size_t i = 0; i < 4; ++i)
            b[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
}

// The buffer starts zeroed, so the blocks not filled here have a first word of 0 and block_lines
// skips them. Block 1 shows that the first word alone decides: its other four words are set, yet
// "hwsch" must be missing. Index 12 must pick the name "c" and index 19 the last name, "lpeceb1",
// so a skipped block must not shift the names after it.
TEST(TraceFormat, MacGroupHasLinesOnlyForBlocksWithAnEnableMask)
{
    uint8_t blocks[kMacBlocks * kBlockBytes] = {};
    put_block(blocks, 0, {0x1, 0x2, 0x3, 0x4, 0x5});
    put_block(blocks, 1, {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}); // no mask: no line
    put_block(blocks, 12, {0xDEADBEEF, 0, 0xA, 0x10, 0xFFFFFFFF});
    put_block(blocks, 19, {0x80000000, 1, 1, 1, 1});
    EXPECT_EQ(mac_config(1, blocks), "subsys_cfg_start:mac1;\n"
                                     "sw:0x1, 0x2, 0x3, 0x4, 0x5;\n"
                                     "c:0xdeadbeef, 0x0, 0xa, 0x10, 0xffffffff;\n"
                                     "lpeceb1:0x80000000, 0x1, 0x1, 0x1, 0x1;\n"
                                     "subsys_cfg_end:mac1;\n");
}

// 255 is the largest value request byte 4 can hold; read as a signed byte it would print as -1.
// With every block zero, the start and end lines must still appear.
TEST(TraceFormat, MacNumberIsPrintedUnsigned)
{
    uint8_t blocks[kMacBlocks * kBlockBytes] = {};
    EXPECT_EQ(mac_config(255, blocks), "subsys_cfg_start:mac255;\nsubsys_cfg_end:mac255;\n");
}

TEST(TraceFormat, EveryMacBlockNameInOrder)
{
    uint8_t blocks[kMacBlocks * kBlockBytes] = {};
    // The value is i + 1 because a first word of 0 would drop the line: plain i would lose "sw" at
    // index 0.
    for (size_t i = 0; i < kMacBlocks; ++i)
        put_block(blocks, i, {static_cast<uint32_t>(i + 1), 0, 0, 0, 0});
    std::string names;
    const std::string text = mac_config(0, blocks);
    // Starts after the first newline to pass over the start line. The end line also has a colon,
    // so its "subsys_cfg_end" is collected last and appears in the expected names.
    for (size_t pos = text.find('\n') + 1; pos < text.size();) {
        size_t colon = text.find(':', pos), end = text.find('\n', pos);
        names += text.substr(pos, colon - pos) + " ";
        pos = end + 1;
    }
    EXPECT_EQ(names, "sw hwsch pdg txdma rxdma txole rxole crypto txpcu rxpcu rri ampi c mxi mcmn rxdma1 "
                     "lepc rxoleb1 sfm lpeceb1 subsys_cfg_end ");
}

TEST(TraceFormat, UmacGroupEndsWithTheTriggerTrailer)
{
    uint8_t blocks[kUmacBlocks * kBlockBytes] = {};
    put_block(blocks, 0, {7, 6, 5, 4, 3});
    // Index 13 is the last of the 14 UMAC blocks.
    put_block(blocks, 13, {0xABC, 0, 0, 0, 0x1});
    // The swap and memw values are cut from the same mask text by precision: 10 characters give
    // one word, 21 give two words and the comma between them (10 + 1 + 10).
    EXPECT_EQ(umac_config(blocks), "subsys_cfg_start:umac;\n"
                                   "usw:0x7, 0x6, 0x5, 0x4, 0x3;\n"
                                   "phy_b:0xabc, 0x0, 0x0, 0x0, 0x1;\n"
                                   "subsys_cfg_end:umac;\n"
                                   "swap:0xFFFFFFFF;\n"
                                   "trigger_start:trc;\n"
                                   "wfi:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "ts0:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "ts1:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "ts2:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "ts3:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "ts4:0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "trigger_end:trc;\n"
                                   "memw:0xFFFFFFFF,0xFFFFFFFF;\n"
                                   "seq_end;\n");
}

TEST(TraceFormat, HardwareEventRegisterText)
{
    struct Case {
        uint32_t address, value;
        const char *text;
    };
    // The address comes first; both numbers are lower-case hex without prefix or padding, so 16
    // and 255 give "10 ff".
    const Case cases[] = {
        {16, 255, "10 ff"},
        {0, 0, "0 0"},
        {0xFFFFFFFF, 0x80000000, "ffffffff 80000000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hwevent_reg(c.address, c.value), c.text);
}

TEST(TraceFormat, TimestampTakesTheLeadingDecimalNumber)
{
    struct Case {
        const char *text;
        int64_t value;
    };
    const Case cases[] = {
        {"123456789\n", 123456789},
        {"42abc", 42},
        {"", 0},
        {"-17\n", -17},
        {"garbage", 0},
        // Only 16 bytes are read: the rest of a longer number is cut off.
        {"12345678901234567890", 1234567890123456},
        {"9223372036854775807", 9223372036854775},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Passes at most 16 bytes, as get_timestamp's single read does.
        EXPECT_EQ(timestamp_value(c.text, strlen(c.text) < 16 ? strlen(c.text) : 16), c.value);
    }
}

} // namespace
