// The x86-64 SHA-1 block kernels: the SHA extensions, AVX2 (two blocks' message schedules in one
// 256-bit register), AVX and SSSE3 (vector message schedule, scalar rounds). Each computes the
// FIPS 180-4 compression exactly as sha1_block_plain does.

#include "crypto/fipsmodule/sha/sha.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

constexpr std::uint32_t SHA1_K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// ---- SSSE3 and AVX: one body, compiled once per instruction set ----

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i rol32x4(__m128i x, int n) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// W[t] + K[t] for t = 0..79 of one block. Rounds 16-31 take W[t-3] from the vector being built, so
// its last lane is fixed up afterwards; from 32 on the equivalent recurrence
// W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) has no such dependency.
[[gnu::always_inline, gnu::target("ssse3")]] inline void sha1_schedule_x4(const std::uint8_t* data, std::uint32_t* wk) {
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i w[20];
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i) {
        if (i < 4) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
        } else if (i < 8) {
            const __m128i x = _mm_xor_si128(_mm_xor_si128(w[i - 4], _mm_alignr_epi8(w[i - 3], w[i - 4], 8)),
                                            _mm_xor_si128(w[i - 2], _mm_srli_si128(w[i - 1], 4)));
            __m128i r = rol32x4(x, 1);
            w[i] = _mm_xor_si128(r, rol32x4(_mm_slli_si128(r, 12), 1));
        } else {
            const __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_alignr_epi8(w[i - 1], w[i - 2], 8), w[i - 4]),
                                            _mm_xor_si128(w[i - 7], w[i - 8]));
            w[i] = rol32x4(x, 2);
        }
        const __m128i k = _mm_set1_epi32(static_cast<int>(SHA1_K[i / 5]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wk + 4 * i), _mm_add_epi32(w[i], k));
    }
}

// ---- AVX2: the same schedule for two blocks, one per 128-bit half ----

[[gnu::always_inline, gnu::target("avx2")]] inline __m256i rol32x8(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

[[gnu::always_inline, gnu::target("avx2")]] inline void sha1_schedule_x8(const std::uint8_t* block_a,
                                                                         const std::uint8_t* block_b,
                                                                         std::uint32_t* wk_a, std::uint32_t* wk_b) {
    const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9,
                                          10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m256i w[20];
#pragma GCC unroll 20
    for (int i = 0; i < 20; ++i) {
        if (i < 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_a + 16 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_b + 16 * i));
            w[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), bswap);
        } else if (i < 8) {
            const __m256i x = _mm256_xor_si256(_mm256_xor_si256(w[i - 4], _mm256_alignr_epi8(w[i - 3], w[i - 4], 8)),
                                               _mm256_xor_si256(w[i - 2], _mm256_srli_si256(w[i - 1], 4)));
            const __m256i r = rol32x8(x, 1);
            w[i] = _mm256_xor_si256(r, rol32x8(_mm256_slli_si256(r, 12), 1));
        } else {
            const __m256i x = _mm256_xor_si256(_mm256_xor_si256(_mm256_alignr_epi8(w[i - 1], w[i - 2], 8), w[i - 4]),
                                               _mm256_xor_si256(w[i - 7], w[i - 8]));
            w[i] = rol32x8(x, 2);
        }
        const __m256i sum = _mm256_add_epi32(w[i], _mm256_set1_epi32(static_cast<int>(SHA1_K[i / 5])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wk_a + 4 * i), _mm256_castsi256_si128(sum));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wk_b + 4 * i), _mm256_extracti128_si256(sum, 1));
    }
}

}  // namespace

[[gnu::target("ssse3")]] void sha1_block_ssse3(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(16) std::uint32_t wk[80];
    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        sha1_schedule_x4(data, wk);
        sha_detail::sha1_rounds(h, wk);
    }
}

[[gnu::target("avx")]] void sha1_block_avx(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(16) std::uint32_t wk[80];
    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        sha1_schedule_x4(data, wk);
        sha_detail::sha1_rounds(h, wk);
    }
}

[[gnu::target("avx2,bmi,bmi2")]] void sha1_block_avx2(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(32) std::uint32_t wk_a[80];
    alignas(32) std::uint32_t wk_b[80];
    for (; blocks >= 2; blocks -= 2, data += 2 * SHA_CBLOCK) {
        sha1_schedule_x8(data, data + SHA_CBLOCK, wk_a, wk_b);
        sha_detail::sha1_rounds(h, wk_a);
        sha_detail::sha1_rounds(h, wk_b);
    }
    if (blocks == 1) {
        // An odd last block is scheduled in both halves; the second copy is not used.
        sha1_schedule_x8(data, data, wk_a, wk_b);
        sha_detail::sha1_rounds(h, wk_a);
    }
}

[[gnu::target("sha,sse4.1,ssse3")]] void sha1_block_shaext(std::uint32_t* h, const std::uint8_t* data,
                                                           std::size_t blocks) {
    // Whole-register byte reversal: the message words big-endian, W0 in the top lane.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    __m128i e1;

    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        const __m128i abcd_save = abcd;
        const __m128i e_save = e0;
        __m128i m[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
        }

        // Group i covers rounds 4i..4i+3 with m[i % 4] = W[4i..4i+3]. After it, the three later
        // groups' words advance one step each: msg1 (W[t-16] ^ W[t-14]), XOR with W[t-8], and
        // msg2 (with W[t-3], rotated).
#define QEL_SHA1_GROUP(i, e_in, e_out, f)                                                               \
    do {                                                                                                \
        if ((i) == 0) {                                                                                 \
            e_in = _mm_add_epi32(e_in, m[0]);                                                           \
        } else {                                                                                        \
            e_in = _mm_sha1nexte_epu32(e_in, m[(i) % 4]);                                               \
        }                                                                                               \
        e_out = abcd;                                                                                   \
        if ((i) >= 3 && (i) <= 18) m[((i) + 1) % 4] = _mm_sha1msg2_epu32(m[((i) + 1) % 4], m[(i) % 4]); \
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, f);                                                      \
        if ((i) >= 1 && (i) <= 16) m[((i) + 3) % 4] = _mm_sha1msg1_epu32(m[((i) + 3) % 4], m[(i) % 4]); \
        if ((i) >= 2 && (i) <= 17) m[((i) + 2) % 4] = _mm_xor_si128(m[((i) + 2) % 4], m[(i) % 4]);      \
    } while (0)

        QEL_SHA1_GROUP(0, e0, e1, 0);
        QEL_SHA1_GROUP(1, e1, e0, 0);
        QEL_SHA1_GROUP(2, e0, e1, 0);
        QEL_SHA1_GROUP(3, e1, e0, 0);
        QEL_SHA1_GROUP(4, e0, e1, 0);
        QEL_SHA1_GROUP(5, e1, e0, 1);
        QEL_SHA1_GROUP(6, e0, e1, 1);
        QEL_SHA1_GROUP(7, e1, e0, 1);
        QEL_SHA1_GROUP(8, e0, e1, 1);
        QEL_SHA1_GROUP(9, e1, e0, 1);
        QEL_SHA1_GROUP(10, e0, e1, 2);
        QEL_SHA1_GROUP(11, e1, e0, 2);
        QEL_SHA1_GROUP(12, e0, e1, 2);
        QEL_SHA1_GROUP(13, e1, e0, 2);
        QEL_SHA1_GROUP(14, e0, e1, 2);
        QEL_SHA1_GROUP(15, e1, e0, 3);
        QEL_SHA1_GROUP(16, e0, e1, 3);
        QEL_SHA1_GROUP(17, e1, e0, 3);
        QEL_SHA1_GROUP(18, e0, e1, 3);
        QEL_SHA1_GROUP(19, e1, e0, 3);
#undef QEL_SHA1_GROUP

        // e0 holds A of round 76; E after round 79 is that rotated, which nexte supplies.
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
    h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace qel::lc

#endif  // __x86_64__
