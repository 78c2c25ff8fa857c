/*
 * Computes MD4 digests. md4_init sets the four chaining words, md4_update hands input to the
 * shared 32-bit block helper, which calls md4_block for each whole 64-byte block, and md4_final
 * finishes the buffered input through the same helper before writing the state out little-endian.
 * A state must be initialised before any update, and final comes last.
 */
#include "crypto/md4/md4.h"

#include "crypto/fipsmodule/digest/md32_common.h"

namespace qel::lc {

namespace {

// Points the shared helper at the chaining words, bit counters, partial-block buffer and fill
// count, so it updates the md4_state in place.
md32_fields fields(md4_state* md4) { return {md4->h, &md4->Nl, &md4->Nh, md4->data, &md4->num}; }

// RFC 1320, 3.4: the word order and shifts of rounds 2 and 3.
constexpr int ROUND2_ORDER[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
constexpr int ROUND3_ORDER[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
constexpr int SHIFTS[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};

}  // namespace

void md4_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += MD4_CBLOCK) {
        std::uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // Forty-eight steps, sixteen per round; for example, step 21 is round 1 with j 5, so it
        // takes X[ROUND2_ORDER[5]], which is X[5], and shifts by SHIFTS[1][1], which is 5.
        for (int i = 0; i < 48; ++i) {
            const int round = i / 16, j = i % 16;
            std::uint32_t f, k;
            if (round == 0) {
                // Takes c where b has a bit set and d where it does not, without a complement.
                f = d ^ (b & (c ^ d));
                k = X[j];
            } else if (round == 1) {
                f = (b & c) | (b & d) | (c & d);
                k = X[ROUND2_ORDER[j]] + 0x5a827999;
            } else {
                f = b ^ c ^ d;
                k = X[ROUND3_ORDER[j]] + 0x6ed9eba1;
            }
            const std::uint32_t t = rotl32(a + f + k, SHIFTS[round][j % 4]);
            // The registers turn one place per step, so each of a, d, c and b is replaced once
            // every four steps.
            a = d;
            d = c;
            c = b;
            b = t;
        }
        // The block's result is added to the incoming chaining value.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

int md4_init(md4_state* md4) {
    *md4 = {};
    md4->h[0] = 0x67452301;
    md4->h[1] = 0xefcdab89;
    md4->h[2] = 0x98badcfe;
    md4->h[3] = 0x10325476;
    return 1;
}

int md4_update(md4_state* md4, const void* data, std::size_t length) {
    return crypto_md32_update(md4_block, fields(md4), data, length);
}

// Writes MD4_DIGEST_LENGTH bytes, so out must hold 16.
int md4_final(std::uint8_t* out, md4_state* md4) {
    crypto_md32_final(md4_block, fields(md4), false);
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, md4->h[i]);
    return 1;
}

}  // namespace qel::lc
