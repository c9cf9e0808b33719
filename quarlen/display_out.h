// The display's output buffer, shared by its two sinks. Output is assembled
// in one buffer and handed to the stream in large unlocked writes: labels are
// copied and padded, never run through a format, since a large access point
// prints hundreds of thousands of lines. Every public display operation
// empties the buffer before it returns. Inline: a few of these run for every
// line printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

constexpr size_t kOutBuf = 8192; // bytes
constexpr size_t kNumMax = 21;   // sign and 20 digits

struct out_buffer {
    FILE *f;  // stream the buffered bytes belong to
    size_t n; // bytes buffered
    char b[kOutBuf];
};
extern out_buffer out;

inline void out_flush()
{
    if (out.n > 0)
        fwrite_unlocked(out.b, 1, out.n, out.f);
    out.n = 0;
}

// Room for `need` bytes (need <= kOutBuf) at the end of the buffer.
inline char *out_room(FILE *f, size_t need)
{
    if (out.f != f) {
        out_flush();
        out.f = f;
    }
    if (out.n + need > sizeof out.b)
        out_flush();
    return out.b + out.n;
}

inline void out_put(FILE *f, const char *s, size_t n)
{
    if (n > sizeof out.b) {
        out_room(f, 0);
        out_flush();
        fwrite_unlocked(s, 1, n, f);
        return;
    }
    memcpy(out_room(f, n), s, n);
    out.n += n;
}

inline void put_text(FILE *f, const char *s)
{
    out_put(f, s, strlen(s));
}

inline void put_char(FILE *f, char c)
{
    *out_room(f, 1) = c;
    out.n++;
}

// Interface names fill their 16 bytes at most.
inline void put_name(FILE *f, const char *name, size_t size)
{
    out_put(f, name, strnlen(name, size));
}

inline constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of `v` at `p`, which has room for kNumMax bytes.
// Returns: their count.
inline size_t put_u64(char *p, uint64_t v)
{
    size_t n = 1;
    for (uint64_t t = v; t >= 10; t /= 10)
        n++;
    char *e = p + n;
    while (v >= 100) {
        unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        e -= 2;
        e[0] = kDigits2[2 * r];
        e[1] = kDigits2[2 * r + 1];
    }
    if (v >= 10) {
        e -= 2;
        e[0] = kDigits2[2 * v];
        e[1] = kDigits2[2 * v + 1];
    } else {
        *--e = static_cast<char>('0' + v);
    }
    return n;
}

inline size_t put_i64(char *p, int64_t v)
{
    if (v >= 0)
        return put_u64(p, static_cast<uint64_t>(v));
    *p = '-';
    return 1 + put_u64(p + 1, 0 - static_cast<uint64_t>(v));
}

inline void put_int(FILE *f, int64_t v)
{
    out.n += put_i64(out_room(f, kNumMax), v);
}
