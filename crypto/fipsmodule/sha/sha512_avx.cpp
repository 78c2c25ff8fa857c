// The x86-64 AVX SHA-512 block kernel: the message schedule two words per 128-bit register, the
// rounds in scalar registers. It computes the FIPS 180-4 compression exactly as
// sha512_block_plain does.

#include "crypto/fipsmodule/sha/sha.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

[[gnu::always_inline, gnu::target("avx")]] inline __m128i ror64x2(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

}  // namespace

[[gnu::target("avx")]] void sha512_block_avx(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks) {
    const __m128i bswap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    alignas(16) std::uint64_t wk[80];
    for (; blocks > 0; --blocks, data += SHA512_CBLOCK) {
        __m128i w[40];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA512_K + 2 * i));
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * i), _mm_add_epi64(w[i], k));
        }
        sha_detail::sha512_vars v = sha_detail::sha512_load(h);
        // Step i runs rounds 2i and 2i+1 and, beside them, schedules the words eight steps ahead,
        // so the vector work overlaps the scalar rounds.
#pragma GCC unroll 40
        for (int i = 0; i < 40; ++i) {
            const int n = i + 8;
            if (n < 40) {
                // W[t..t+1] with t = 2n: W[t-15..t-14] and W[t-7..t-6] straddle two registers.
                const __m128i w15 = _mm_alignr_epi8(w[n - 7], w[n - 8], 8);
                const __m128i w7 = _mm_alignr_epi8(w[n - 3], w[n - 4], 8);
                const __m128i s0 =
                    _mm_xor_si128(_mm_xor_si128(ror64x2(w15, 1), ror64x2(w15, 8)), _mm_srli_epi64(w15, 7));
                const __m128i s1 = _mm_xor_si128(_mm_xor_si128(ror64x2(w[n - 1], 19), ror64x2(w[n - 1], 61)),
                                                 _mm_srli_epi64(w[n - 1], 6));
                w[n] = _mm_add_epi64(_mm_add_epi64(w[n - 8], s0), _mm_add_epi64(w7, s1));
                const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA512_K + 2 * n));
                _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * n), _mm_add_epi64(w[n], k));
            }
            sha_detail::sha512_round(v, wk[2 * i]);
            sha_detail::sha512_round(v, wk[2 * i + 1]);
        }
        sha_detail::sha512_add(h, v);
    }
}

}  // namespace qel::lc

#endif  // __x86_64__
