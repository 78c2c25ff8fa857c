/*
 * Computes MD5 digests. md5_init loads the four chaining words. md5_update and md5_final hand
 * buffering, the 64-bit bit count and the padding to the shared md32 helpers, which reach the
 * state through the pointers that fields() bundles and call md5_block on each full 64-byte block.
 * md5_block uses the assembly routine on x86-64 and the portable loop elsewhere. The digest is the
 * four chaining words stored little-endian. Calls go init, then any number of updates, then final.
 */
#include "crypto/fipsmodule/md5/md5.h"

#include "crypto/fipsmodule/digest/md32_common.h"

namespace qel::lc {

namespace {

// RFC 1321, 3.4: T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The row is the round (i / 16) and the column cycles with i % 4; for example, step 17 takes row
// 1, column 1, a rotation of 9.
constexpr int SHIFTS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Points into the caller's state, so the shared helpers update h, the bit count, the partial block
// and its fill level in place.
md32_fields fields(md5_state* md5) { return {md5->h, &md5->Nl, &md5->Nh, md5->data, &md5->num}; }

}  // namespace

#if defined(__x86_64__)
extern "C" void qel_lc_md5_block_asm(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
#endif

void md5_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
#if defined(__x86_64__)
    qel_lc_md5_block_asm(h, data, blocks);
#else
    md5_block_portable(h, data, blocks);
#endif
}

void md5_block_portable(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    // The four chaining words stay in registers across the blocks.
    std::uint32_t A = h[0], B = h[1], C = h[2], D = h[3];
    for (; blocks > 0; --blocks, data += MD5_CBLOCK) {
        std::uint32_t X[16];
        // Message words are read little-endian.
        for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
        std::uint32_t a = A, b = B, c = C, d = D;
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int k;
            if (i < 16) {
                // Equals (b & c) | (~b & d), written with one operation fewer.
                f = d ^ (b & (c ^ d));
                k = i;
            } else if (i < 32) {
                f = c ^ (d & (b ^ c));
                // Picks the message word for this step; for example, step 17 reads X[(85 + 1) %
                // 16] = X[6].
                k = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
            }
            const std::uint32_t rotated = rotl32(a + f + X[k] + T[i], SHIFTS[i / 16][i % 4]);
            // The registers shift one place and the new b is b plus the rotated sum, so no
            // per-step renaming of a, b, c and d is needed.
            a = d;
            d = c;
            c = b;
            b = b + rotated;
        }
        // Each block's result is added to the chaining words it started from.
        A += a;
        B += b;
        C += c;
        D += d;
    }
    h[0] = A;
    h[1] = B;
    h[2] = C;
    h[3] = D;
}

int md5_init(md5_state* md5) {
    *md5 = {};
    md5->h[0] = 0x67452301;
    md5->h[1] = 0xefcdab89;
    md5->h[2] = 0x98badcfe;
    md5->h[3] = 0x10325476;
    return 1;
}

int md5_update(md5_state* md5, const void* data, std::size_t length) {
    return crypto_md32_update(md5_block, fields(md5), data, length);
}

int md5_final(std::uint8_t* out, md5_state* md5) {
    crypto_md32_final(md5_block, fields(md5), false);
    // Writes 16 bytes, so out must hold MD5_DIGEST_LENGTH.
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, md5->h[i]);
    return 1;
}

}  // namespace qel::lc
