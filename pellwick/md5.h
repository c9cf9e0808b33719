// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct md5_context {
    uint32_t state[4];
    uint64_t length;   // bytes hashed so far
    uint8_t block[64]; // partial input block
};

void md5_init(md5_context *ctx);
void md5_update(md5_context *ctx, const void *data, size_t len);
void md5_final(md5_context *ctx, uint8_t digest[16]);

// One-shot digest of a byte string.
void md5_digest(const void *data, size_t len, uint8_t digest[16]);

// HMAC-MD5 (RFC 2104) of a byte string under a key of any length.
void hmac_md5(const void *key, size_t key_len, const void *data, size_t len, uint8_t digest[16]);

// A key's HMAC-MD5 states after its inner and outer pad blocks, so that a
// message is hashed without hashing the pads again.
struct hmac_md5_key {
    md5_context inner;
    md5_context outer;
};

void hmac_md5_key_init(hmac_md5_key *key, const void *secret, size_t len);

// Starts a message: ctx continues from the key's inner state.
void hmac_md5_begin(const hmac_md5_key *key, md5_context *ctx);

// Ends the message hashed into ctx and writes its HMAC.
void hmac_md5_end(const hmac_md5_key *key, md5_context *ctx, uint8_t digest[16]);

} // extern "C"
