// The x86-64 SHA-256 block kernels: the SHA extensions, and AVX and SSSE3 (vector message
// schedule, scalar rounds). Each computes the FIPS 180-4 compression exactly as
// sha256_block_plain does.

#include "crypto/fipsmodule/sha/sha.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i ror32x4(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i small_sigma0(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(ror32x4(x, 7), ror32x4(x, 18)), _mm_srli_epi32(x, 3));
}

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i small_sigma1(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(ror32x4(x, 17), ror32x4(x, 19)), _mm_srli_epi32(x, 10));
}

// W[t] + K[t] for t = 0..63 of one block, four words per step. sigma1 needs W[t-2], which for the
// upper two words of a step is in the step itself, so it is applied in two halves.
[[gnu::always_inline, gnu::target("ssse3")]] inline void sha256_schedule_x4(const std::uint8_t* data,
                                                                            std::uint32_t* wk) {
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (i < 4) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
        } else {
            __m128i x = _mm_add_epi32(w[i - 4], small_sigma0(_mm_alignr_epi8(w[i - 3], w[i - 4], 4)));
            x = _mm_add_epi32(x, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
            x = _mm_add_epi32(x, small_sigma1(_mm_srli_si128(w[i - 1], 8)));
            x = _mm_add_epi32(x, small_sigma1(_mm_slli_si128(x, 8)));
            w[i] = x;
        }
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wk + 4 * i), _mm_add_epi32(w[i], k));
    }
}

}  // namespace

[[gnu::target("ssse3")]] void sha256_block_ssse3(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(16) std::uint32_t wk[64];
    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        sha256_schedule_x4(data, wk);
        sha_detail::sha256_rounds(h, wk);
    }
}

[[gnu::target("avx")]] void sha256_block_avx(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(16) std::uint32_t wk[64];
    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        sha256_schedule_x4(data, wk);
        sha_detail::sha256_rounds(h, wk);
    }
}

[[gnu::target("sha,sse4.1,ssse3")]] void sha256_block_shaext(std::uint32_t* h, const std::uint8_t* data,
                                                             std::size_t blocks) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // The rounds instruction wants {A, B, E, F} and {C, D, G, H}, A and C in the top lanes.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xb1);                // C D A B
    state1 = _mm_shuffle_epi32(state1, 0x1b);          // E F G H
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // A B E F
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);       // C D G H

    for (; blocks > 0; --blocks, data += SHA_CBLOCK) {
        const __m128i abef_save = state0;
        const __m128i cdgh_save = state1;
        __m128i m[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
        }

        // Group i: rounds 4i..4i+3 with m[i % 4] = W[4i..4i+3]. The words of group i+1 are
        // finished here (W[t-7] added, msg2), and msg1 starts those of group i+3.
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i msg = _mm_add_epi32(m[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * i)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (i >= 3 && i <= 14) {
                const __m128i w7 = _mm_alignr_epi8(m[i % 4], m[(i + 3) % 4], 4);
                m[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) % 4], w7), m[i % 4]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0e);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (i >= 1 && i <= 12) m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], m[i % 4]);
        }

        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1b);        // F E B A
    state1 = _mm_shuffle_epi32(state1, 0xb1);     // D C H G
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);  // D C B A
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

}  // namespace qel::lc

#endif  // __x86_64__
