// The x86-64 AVX2 + BMI2 SHA-512 block kernel. Two blocks share each message schedule: the low
// 128-bit lane of a 256-bit register holds two words of the first block, the high lane the same two
// words of the second, so one schedule pass serves both blocks. The rounds run in scalar registers
// in their RORX and ANDN form. It computes the FIPS 180-4 compression exactly as
// sha512_block_plain does.

#include "crypto/fipsmodule/sha/sha.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

#define QEL_LC_SHA512_AVX2_TARGET gnu::target("avx2,bmi,bmi2")

[[gnu::always_inline, QEL_LC_SHA512_AVX2_TARGET]] inline __m256i ror64x4(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// The round constants with each pair repeated, so one 256-bit load adds K[t..t+1] to both blocks.
alignas(64) constexpr auto SHA512_K_TWICE = [] {
    std::array<std::uint64_t, 160> k{};
    for (int i = 0; i < 40; ++i) {
        k[4 * i] = k[4 * i + 2] = SHA512_K[2 * i];
        k[4 * i + 1] = k[4 * i + 3] = SHA512_K[2 * i + 1];
    }
    return k;
}();

// W[t..t+1] + K[t..t+1] of both blocks into wk[4 * (t / 2) ..]: the first block's pair, then the
// second's, as the register holds them.
[[gnu::always_inline, QEL_LC_SHA512_AVX2_TARGET]] inline void store_wk(std::uint64_t* wk, int n, __m256i w) {
    const __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(SHA512_K_TWICE.data() + 4 * n));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * n), _mm256_add_epi64(w, k));
}

// W[t] + K[t] of the two blocks at `first` and `second` (which may be the same block), interleaved
// in pairs as store_wk leaves them. The first block's rounds run beside the schedule, its words
// eight steps behind the words being scheduled, so the vector work overlaps them; the second
// block's rounds are left to the caller.
[[gnu::always_inline, QEL_LC_SHA512_AVX2_TARGET]] inline void schedule_two_run_first(std::uint64_t* h,
                                                                                     const std::uint8_t* first,
                                                                                     const std::uint8_t* second,
                                                                                     std::uint64_t* wk) {
    const __m256i bswap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                          14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    // Rotating each word right by eight bits is a byte shuffle: one instruction instead of three.
    const __m256i ror8 = _mm256_set_epi8(8, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1, 8, 15, 14, 13, 12, 11,
                                         10, 9, 0, 7, 6, 5, 4, 3, 2, 1);
    __m256i w[40];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m256i both = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second + 16 * i),
                                                 reinterpret_cast<const __m128i*>(first + 16 * i));
        w[i] = _mm256_shuffle_epi8(both, bswap);
        store_wk(wk, i, w[i]);
    }
    sha_detail::sha512_vars v = sha_detail::sha512_load(h);
#pragma GCC unroll 40
    for (int i = 0; i < 40; ++i) {
        // The rounds read their words back from wk: held in registers for eight steps instead, they
        // would push the schedule's registers onto the stack.
        asm("" ::: "memory");
        const int n = i + 8;
        if (n < 40) {
            // W[t..t+1] with t = 2n: W[t-15..t-14] and W[t-7..t-6] straddle two registers, within
            // each lane.
            const __m256i w15 = _mm256_alignr_epi8(w[n - 7], w[n - 8], 8);
            const __m256i w7 = _mm256_alignr_epi8(w[n - 3], w[n - 4], 8);
            const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(ror64x4(w15, 1), _mm256_shuffle_epi8(w15, ror8)),
                                                _mm256_srli_epi64(w15, 7));
            const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(ror64x4(w[n - 1], 19), ror64x4(w[n - 1], 61)),
                                                _mm256_srli_epi64(w[n - 1], 6));
            w[n] = _mm256_add_epi64(_mm256_add_epi64(w[n - 8], s0), _mm256_add_epi64(w7, s1));
            store_wk(wk, n, w[n]);
        }
        sha_detail::sha512_round<true>(v, wk[4 * i]);
        sha_detail::sha512_round<true>(v, wk[4 * i + 1]);
    }
    sha_detail::sha512_add(h, v);
}

}  // namespace

[[QEL_LC_SHA512_AVX2_TARGET]] void sha512_block_avx2(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks) {
    alignas(32) std::uint64_t wk[160];
    while (blocks > 0) {
        // A last odd block is scheduled twice over; its second copy is never used.
        const std::uint8_t* second = blocks > 1 ? data + SHA512_CBLOCK : data;
        schedule_two_run_first(h, data, second, wk);
        if (blocks > 1) {
            sha_detail::sha512_vars v = sha_detail::sha512_load(h);
#pragma GCC unroll 80
            for (int t = 0; t < 80; ++t) sha_detail::sha512_round<true>(v, wk[4 * (t / 2) + 2 + t % 2]);
            sha_detail::sha512_add(h, v);
        }
        const std::size_t done = blocks > 1 ? 2 : 1;
        blocks -= done;
        data += done * SHA512_CBLOCK;
    }
}

#undef QEL_LC_SHA512_AVX2_TARGET

}  // namespace qel::lc

#endif  // __x86_64__
