// MD5 as RFC 1321 defines it; used for RADIUS password hiding and replies.
#include "md5.h"

#include <cstring>
#include <utility>

#include "bytes.h"

namespace {

constexpr uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr uint8_t kShifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

inline uint32_t rotate_left(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// The round function of step I (RFC 1321 section 3.4).
template <int I>
inline uint32_t mix(uint32_t b, uint32_t c, uint32_t d)
{
    if constexpr (I < 16)
        return (b & c) | (~b & d);
    else if constexpr (I < 32)
        return (d & b) | (~d & c);
    else if constexpr (I < 48)
        return b ^ c ^ d;
    else
        return c ^ (b | ~d);
}

// The message word step I reads.
constexpr int word_of(int i)
{
    return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

template <int I>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint32_t *words)
{
    a = b + rotate_left(a + mix<I>(b, c, d) + kSineTable[I] + words[word_of(I)], kShifts[I]);
}

// Four steps, the registers turning one place at each; every index is a
// constant, so the 64 steps compile to straight code.
template <int Q>
inline void quad(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *words)
{
    step<4 * Q>(a, b, c, d, words);
    step<4 * Q + 1>(d, a, b, c, words);
    step<4 * Q + 2>(c, d, a, b, words);
    step<4 * Q + 3>(b, c, d, a, words);
}

template <int... Q>
inline void all_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *words,
                      std::integer_sequence<int, Q...>)
{
    (quad<Q>(a, b, c, d, words), ...);
}

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = get_le32(block + i * 4);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    all_steps(a, b, c, d, words, std::make_integer_sequence<int, 16>{});
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" {

void md5_init(md5_context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->length = 0;
}

void md5_update(md5_context *ctx, const void *data, size_t len)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t used = ctx->length % 64;
    ctx->length += len;
    // Whole blocks are hashed where they lie, without a copy.
    while (used == 0 && len >= 64) {
        transform(ctx->state, bytes);
        bytes += 64;
        len -= 64;
    }
    while (len > 0) {
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->block + used, bytes, take);
        used += take;
        bytes += take;
        len -= take;
        if (used == 64) {
            transform(ctx->state, ctx->block);
            used = 0;
        }
    }
}

void md5_final(md5_context *ctx, uint8_t digest[16])
{
    // Saved first, because the padding goes through md5_update and would be counted too.
    uint64_t bits = ctx->length * 8;
    static const uint8_t padding[64] = {0x80};
    size_t used = ctx->length % 64;
    // Pads until 8 bytes of the block remain. With 3 bytes used it adds 53; with 56 used the
    // length no longer fits, so it adds 64 and runs into another block. The amount is 1 to 64, so
    // the 0x80 marker is always included and the array is never overrun.
    md5_update(ctx, padding, used < 56 ? 56 - used : 120 - used);
    uint8_t length_bytes[8];
    put_le64(length_bytes, bits);
    // These 8 bytes complete the block, so the last transform runs here and the state is final.
    // The context needs md5_init before it can hash anything else.
    md5_update(ctx, length_bytes, sizeof length_bytes);
    for (int i = 0; i < 4; ++i)
        put_le32(digest + i * 4, ctx->state[i]);
}

void md5_digest(const void *data, size_t len, uint8_t digest[16])
{
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
}

void hmac_md5_key_init(hmac_md5_key *key, const void *secret, size_t len)
{
    constexpr size_t block = 64; // MD5 block size, bytes
    uint8_t key_block[block] = {};
    if (len > block)
        md5_digest(secret, len, key_block);
    else if (len > 0)
        memcpy(key_block, secret, len);
    uint8_t pad[block];
    for (size_t i = 0; i < block; ++i)
        pad[i] = key_block[i] ^ 0x36;
    md5_init(&key->inner);
    md5_update(&key->inner, pad, block);
    for (size_t i = 0; i < block; ++i)
        pad[i] = key_block[i] ^ 0x5c;
    md5_init(&key->outer);
    md5_update(&key->outer, pad, block);
}

void hmac_md5_begin(const hmac_md5_key *key, md5_context *ctx)
{
    *ctx = key->inner;
}

void hmac_md5_end(const hmac_md5_key *key, md5_context *ctx, uint8_t digest[16])
{
    uint8_t inner[16];
    md5_final(ctx, inner);
    *ctx = key->outer;
    md5_update(ctx, inner, sizeof inner);
    md5_final(ctx, digest);
}

void hmac_md5(const void *key, size_t key_len, const void *data, size_t len, uint8_t digest[16])
{
    hmac_md5_key keyed;
    hmac_md5_key_init(&keyed, key, key_len);
    md5_context ctx;
    hmac_md5_begin(&keyed, &ctx);
    md5_update(&ctx, data, len);
    hmac_md5_end(&keyed, &ctx, digest);
}

} // extern "C"
