// The four-way AVX2 Keccak-f[1600]: the four states are transposed so that one 256-bit register
// holds the same lane of all four, permuted together, and transposed back.

#include "crypto/fipsmodule/sha/sha.h"

#if defined(__x86_64__)

#include "crypto/internal.h"

// Supplies the Ops interface of keccak_permute, with each operation acting on the same lane of
// four states at once; andn maps to _mm256_andnot_si256, which computes ~a & b as chi expects.
QEL_LC_TARGET_AVX2_BEGIN

#include <immintrin.h>

#include "crypto/fipsmodule/sha/keccak_permute.h"

namespace qel::lc {

namespace {

struct avx2_ops {
    static __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
    static __m256i andn(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
    template <int N>
    static __m256i rol(__m256i a) {
        // The theta step uses this with N = 1; two shifts and an OR rotate every 64-bit element.
        return _mm256_or_si256(_mm256_slli_epi64(a, N), _mm256_srli_epi64(a, 64 - N));
    }
    // Takes a rho offset, so n runs over the values of RHO; offset 0 belongs to lane 0 alone and
    // comes back unchanged.
    static __m256i rol_n(__m256i a, int n) {
        // Whole-byte rotations are one byte shuffle.
        if (n == 0) return a;
        if (n == 8) {
            const __m256i rho8 = _mm256_set_epi8(14, 13, 12, 11, 10, 9, 8, 15, 6, 5, 4, 3, 2, 1, 0, 7, 14, 13, 12, 11,
                                                 10, 9, 8, 15, 6, 5, 4, 3, 2, 1, 0, 7);
            return _mm256_shuffle_epi8(a, rho8);
        }
        if (n == 56) {
            const __m256i rho56 = _mm256_set_epi8(8, 15, 14, 13, 12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1, 8, 15, 14, 13,
                                                  12, 11, 10, 9, 0, 7, 6, 5, 4, 3, 2, 1);
            return _mm256_shuffle_epi8(a, rho56);
        }
        // Any other offset, from 1 to 63, takes two shifts and an OR.
        return _mm256_or_si256(_mm256_slli_epi64(a, n), _mm256_srli_epi64(a, 64 - n));
    }
    // The round constant goes into all four elements, so every state gets the same iota step.
    static __m256i broadcast(std::uint64_t c) { return _mm256_set1_epi64x(static_cast<long long>(c)); }
};

}  // namespace

void keccak_f1600_x4_avx2(std::uint64_t A[4][25]) {
    __m256i lanes[25];
    for (int i = 0; i < 25; ++i) {
        // _mm256_set_epi64x takes its arguments highest element first, so state s lands in element
        // s, which the store loop below relies on when it writes element s back to A[s].
        lanes[i] = _mm256_set_epi64x(static_cast<long long>(A[3][i]), static_cast<long long>(A[2][i]),
                                     static_cast<long long>(A[1][i]), static_cast<long long>(A[0][i]));
    }
    keccak_detail::keccak_permute<avx2_ops>(lanes, keccak_detail::ROUND_CONSTANTS);
    for (int i = 0; i < 25; ++i) {
        // The aligned store faults unless the address is a multiple of 32, hence the alignas.
        alignas(32) std::uint64_t out[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), lanes[i]);
        for (int s = 0; s < 4; ++s) A[s][i] = out[s];
    }
}

}  // namespace qel::lc

QEL_LC_TARGET_END

#endif  // __x86_64__
