// MD5 against the test suite of RFC 1321, one-shot and fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "md5.h"

namespace {

// Compares the one-shot digest, the init, update and final sequence, and the HMAC with known
// results. Digests are turned into lower-case hex text first, so a mismatch prints readably. The
// same vectors serve the one-shot and the piecewise test, so a failure in the second alone points
// at the buffering between updates.
std::string hex(const uint8_t digest[16])
{
    // 32 digits and the terminator. Each snprintf writes two digits and a NUL that the next pair
    // overwrites; the last NUL lands in out[32].
    char out[33];
    for (int i = 0; i < 16; ++i)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

struct vector_case {
    const char *input;
    const char *digest;
};

// The last two inputs have 62 and 80 bytes, so both need a second 64-byte block, the first for its
// padding alone.
constexpr vector_case kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, MatchesReferenceVectors)
{
    for (const vector_case &v : kRfcVectors) {
        uint8_t digest[16];
        md5_digest(v.input, strlen(v.input), digest);
        EXPECT_EQ(hex(digest), v.digest) << '"' << v.input << '"';
    }
}

// Feeding in uneven pieces crosses block boundaries at every offset.
TEST(Md5, IncrementalEqualsOneShot)
{
    for (const vector_case &v : kRfcVectors) {
        size_t len = strlen(v.input);
        // Small pieces fill the block buffer; 64 and 65 hash whole blocks in place.
        for (size_t piece : {1, 2, 3, 4, 5, 6, 7, 64, 65}) {
            md5_context ctx;
            md5_init(&ctx);
            // The last piece is cut to what is left: 80 bytes in pieces of 64 go in as 64 and 16,
            // in pieces of 65 as 65 and 15.
            for (size_t off = 0; off < len; off += piece)
                md5_update(&ctx, v.input + off, std::min(piece, len - off));
            uint8_t digest[16];
            md5_final(&ctx, digest);
            EXPECT_EQ(hex(digest), v.digest) << "piece " << piece;
        }
    }
}

// Lengths around the 56-byte padding limit.
TEST(Md5, PaddingBoundaries)
{
    // Padding adds one byte and an 8-byte length. 55 bytes fill a block exactly (55 + 1 + 8 = 64),
    // 56 push the length into a second one, and 64 leave a block of padding alone.
    struct {
        size_t len;
        const char *digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &c : cases) {
        std::string input(c.len, 'a');
        uint8_t digest[16];
        md5_digest(input.data(), input.size(), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.len;
    }
}

} // namespace

// RFC 2202 vectors, plus an empty key: short, long (hashed first) and no key.
TEST(HmacMd5, KnownVectors)
{
    // The 80-byte key is longer than the 64-byte block, so it is hashed before use.
    struct {
        std::string key, data;
        const char *digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto &c : cases) {
        uint8_t digest[16];
        hmac_md5(c.key.data(), c.key.size(), c.data.data(), c.data.size(), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.data;
    }
}
