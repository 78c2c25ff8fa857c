/*
 * Computes RIPEMD-160 digests. ripemd160_init sets the five chaining words. ripemd160_update hands
 * bytes to the shared MD32 buffering code, which calls ripemd160_block for each full 64-byte
 * block. ripemd160_final pads the tail through the same code and writes the words out
 * little-endian. That code works on the caller's ripemd160_state through fields(), so init must
 * run first.
 */
#include "crypto/decrepit/ripemd/ripemd.h"

#include "crypto/fipsmodule/digest/md32_common.h"

namespace qel::lc {

namespace {

// Points the generic MD32 code at this state's chaining words, length counters, partial-block
// buffer and fill count, so its updates land directly in ctx.
md32_fields fields(ripemd160_state* ctx) { return {ctx->h, &ctx->Nl, &ctx->Nh, ctx->data, &ctx->num}; }

// The word order, rotations and constants of the left and right lines, per step.
constexpr int R_LEFT[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr int R_RIGHT[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                             0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                             11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                             9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
constexpr int S_LEFT[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr int S_RIGHT[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr std::uint32_t K_LEFT[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr std::uint32_t K_RIGHT[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// Boolean function for round j; at step 70 (round 4) the left line takes the default case while
// the right line takes x ^ y ^ z.
std::uint32_t f(int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

}  // namespace

// Consumes `blocks` whole 64-byte blocks, updating h in place; zero blocks leave h untouched. Both
// lines start each block from the same h.
void ripemd160_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += RIPEMD160_CBLOCK) {
        std::uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
        std::uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
        std::uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
        for (int j = 0; j < 80; ++j) {
            // Step 37 gives round 2, so the left line uses f case 2 and K_LEFT[2].
            const int round = j / 16;
            std::uint32_t t = rotl32(al + f(round, bl, cl, dl) + X[R_LEFT[j]] + K_LEFT[round], S_LEFT[j]) + el;
            al = el;
            el = dl;
            dl = rotl32(cl, 10);
            cl = bl;
            bl = t;
            // The right line runs the functions in reverse order.
            t = rotl32(ar + f(4 - round, br, cr, dr) + X[R_RIGHT[j]] + K_RIGHT[round], S_RIGHT[j]) + er;
            ar = er;
            er = dr;
            dr = rotl32(cr, 10);
            cr = br;
            br = t;
        }
        // Each output word mixes words from both lines and shifts one place. t holds the new h[0]
        // because h[1] is overwritten next, and old h[0] is still read by the h[4] update before
        // being replaced last.
        const std::uint32_t t = h[1] + cl + dr;
        h[1] = h[2] + dl + er;
        h[2] = h[3] + el + ar;
        h[3] = h[4] + al + br;
        h[4] = h[0] + bl + cr;
        h[0] = t;
    }
}

// Zeroing the whole state leaves the counters and buffer empty.
int ripemd160_init(ripemd160_state* ctx) {
    *ctx = {};
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xefcdab89;
    ctx->h[2] = 0x98badcfe;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xc3d2e1f0;
    return 1;
}

int ripemd160_update(ripemd160_state* ctx, const void* data, std::size_t length) {
    return crypto_md32_update(ripemd160_block, fields(ctx), data, length);
}

int ripemd160_final(std::uint8_t* out, ripemd160_state* ctx) {
    // Pads and processes the buffered tail; the five words then fill the 20 output bytes.
    crypto_md32_final(ripemd160_block, fields(ctx), false);
    for (int i = 0; i < 5; ++i) store_le32(out + 4 * i, ctx->h[i]);
    return 1;
}

}  // namespace qel::lc
