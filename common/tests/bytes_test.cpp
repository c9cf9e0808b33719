// Fields read and written at an odd offset, with guard bytes on both sides:
// each case gives a value and the bytes it is stored as.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bytes.h"

namespace {

enum class Field { Le16, Le32, Le64, Be16, Be32 };

struct Case {
    Field field;
    uint64_t value;
    std::vector<uint8_t> stored;
};

const Case kCases[] = {
    {Field::Le16, 0x0102, {0x02, 0x01}},
    {Field::Le16, 0xFF80, {0x80, 0xFF}},
    {Field::Le32, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {Field::Le32, 0xFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF}},
    {Field::Le32, 0x80000000, {0x00, 0x00, 0x00, 0x80}},
    {Field::Le64, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {Field::Le64, 0x80000000000000FF, {0xFF, 0, 0, 0, 0, 0, 0, 0x80}},
    {Field::Le64, 0x00000001FFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0}},
    {Field::Be16, 0x0102, {0x01, 0x02}},
    {Field::Be16, 0x80FF, {0x80, 0xFF}},
    {Field::Be32, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {Field::Be32, 0xFF000080, {0xFF, 0x00, 0x00, 0x80}},
};

uint64_t get(Field f, const uint8_t *p)
{
    switch (f) {
    case Field::Le16:
        return get_le16(p);
    case Field::Le32:
        return get_le32(p);
    case Field::Le64:
        return get_le64(p);
    case Field::Be16:
        return get_be16(p);
    case Field::Be32:
        return get_be32(p);
    }
    return 0;
}

void put(Field f, uint8_t *p, uint64_t v)
{
    switch (f) {
    case Field::Le16:
        put_le16(p, static_cast<uint16_t>(v));
        break;
    case Field::Le32:
        put_le32(p, static_cast<uint32_t>(v));
        break;
    case Field::Le64:
        put_le64(p, v);
        break;
    case Field::Be16:
        put_be16(p, static_cast<uint16_t>(v));
        break;
    case Field::Be32:
        put_be32(p, static_cast<uint32_t>(v));
        break;
    }
}

constexpr size_t kAt = 3; // odd, so no field is aligned
constexpr uint8_t kGuard = 0xA5;

TEST(Bytes, GetReadsTheStoredOrder)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        std::vector<uint8_t> buf(kAt + c.stored.size() + kAt, kGuard);
        std::memcpy(buf.data() + kAt, c.stored.data(), c.stored.size());
        EXPECT_EQ(get(c.field, buf.data() + kAt), c.value);
    }
}

TEST(Bytes, PutWritesTheStoredOrderAndNothingElse)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << c.value);
        std::vector<uint8_t> buf(kAt + c.stored.size() + kAt, kGuard);
        put(c.field, buf.data() + kAt, c.value);
        std::vector<uint8_t> want(buf.size(), kGuard);
        std::memcpy(want.data() + kAt, c.stored.data(), c.stored.size());
        EXPECT_EQ(buf, want);
    }
}

} // namespace
