// Fields read and written at an odd offset, with guard bytes on both sides:
// each case gives a value and the bytes it is stored as.
#include <gtest/gtest.h>

#include <vector>

#include "bytes.h"

namespace {

// Every getter widened and every putter narrowed to one signature, so that
// one table holds all five fields.
using Get = uint64_t (*)(const uint8_t *);
using Put = void (*)(uint8_t *, uint64_t);

template <auto F>
uint64_t get(const uint8_t *p)
{
    return F(p);
}

template <typename T, void (*F)(uint8_t *, T)>
void put(uint8_t *p, uint64_t v)
{
    F(p, static_cast<T>(v));
}

struct Field {
    Get get;
    Put put;
};

constexpr Field kLe16{get<get_le16>, put<uint16_t, put_le16>};
constexpr Field kLe32{get<get_le32>, put<uint32_t, put_le32>};
constexpr Field kLe64{get<get_le64>, put<uint64_t, put_le64>};
constexpr Field kBe16{get<get_be16>, put<uint16_t, put_be16>};
constexpr Field kBe32{get<get_be32>, put<uint32_t, put_be32>};

struct Case {
    Field field;
    uint64_t value;
    std::vector<uint8_t> stored;
};

const Case kCases[] = {
    {kLe16, 0x0102, {0x02, 0x01}},
    {kLe16, 0xFF80, {0x80, 0xFF}},
    {kLe32, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {kLe32, 0xFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF}},
    {kLe32, 0x80000000, {0x00, 0x00, 0x00, 0x80}},
    {kLe64, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {kLe64, 0x80000000000000FF, {0xFF, 0, 0, 0, 0, 0, 0, 0x80}},
    {kLe64, 0x00000001FFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0}},
    {kBe16, 0x0102, {0x01, 0x02}},
    {kBe16, 0x80FF, {0x80, 0xFF}},
    {kBe32, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {kBe32, 0xFF000080, {0xFF, 0x00, 0x00, 0x80}},
};

constexpr size_t kAt = 3; // odd, so no field is aligned
constexpr uint8_t kGuard = 0xA5;

// The stored bytes with guard bytes on both sides.
std::vector<uint8_t> framed(const std::vector<uint8_t> &stored)
{
    std::vector<uint8_t> buf(kAt + stored.size() + kAt, kGuard);
    for (size_t i = 0; i < stored.size(); ++i)
        buf[kAt + i] = stored[i];
    return buf;
}

TEST(Bytes, GetReadsTheStoredOrder)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        const std::vector<uint8_t> buf = framed(c.stored);
        EXPECT_EQ(c.field.get(buf.data() + kAt), c.value);
    }
}

TEST(Bytes, PutWritesTheStoredOrderAndNothingElse)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        std::vector<uint8_t> buf(kAt + c.stored.size() + kAt, kGuard);
        c.field.put(buf.data() + kAt, c.value);
        EXPECT_EQ(buf, framed(c.stored));
    }
}

} // namespace
