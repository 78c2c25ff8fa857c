#pragma once

// Register exchanges shared by the AVX2 kernels of ML-KEM and ML-DSA. Eight registers hold a
// block of coefficients, three index bits choosing the register and the rest the lane; an
// exchange between registers a and b (whose register bit differs) swaps that register bit with
// one lane bit: the 128-bit half, the 64-bit or 32-bit part within it, or the 16-bit part within
// a 32-bit one. The same exchanges move a block into the vector order and back whatever the lane
// width, so they live here once. Compiled for AVX2 wherever they are included; only kernels
// entered after the AVX2 test call them.

#if defined(__x86_64__)

#include "crypto/internal.h"

QEL_LC_TARGET_AVX2_BEGIN

#include <immintrin.h>

namespace qel::lc::avx2_exchange {

inline void swap128(__m256i& a, __m256i& b) {
    const __m256i t = _mm256_permute2x128_si256(a, b, 0x20);
    b = _mm256_permute2x128_si256(a, b, 0x31);
    a = t;
}

inline void swap64(__m256i& a, __m256i& b) {
    const __m256i t = _mm256_unpacklo_epi64(a, b);
    b = _mm256_unpackhi_epi64(a, b);
    a = t;
}

inline void swap32(__m256i& a, __m256i& b) {
    const __m256i t = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    a = t;
}

inline void swap16(__m256i& a, __m256i& b) {
    const __m256i t = _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
    b = _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA);
    a = t;
}

// Applies `op` to the register pairs (r, r + Step) for every r whose bit Step is clear.
template <int Step, class Op>
void pairs(__m256i (&x)[8], Op op) {
#pragma GCC unroll 16
    for (int r = 0; r < 8; ++r) {
        if ((r & Step) == 0) op(x[r], x[r + Step], r);
    }
}

}  // namespace qel::lc::avx2_exchange

QEL_LC_TARGET_END

#endif  // __x86_64__
