// AVX2 kernels of the 1024-bit exponentiation (29-bit digits). The product is digit-serial almost
// Montgomery multiplication on ten 256-bit accumulators; 32-bit multiplies of normalised digits
// leave room for eight steps before the accumulator digits are normalised again.

#include <immintrin.h>

#include <cstring>

#include "crypto/fipsmodule/bn/rsaz_avx2.h"

#define QEL_LC_AVX2_TARGET __attribute__((target("avx2")))

namespace qel::lc {

namespace {

// Thirty-six digits of 29 bits cover 1044 bits, 20 bits above the 1024-bit value. Ten vectors of
// four lanes give the 40 words of each value, and the last 4 lanes stay zero.
constexpr int DIGITS = 36;
constexpr int DIGIT_BITS = 29;
constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << DIGIT_BITS) - 1;
constexpr int VECTORS = 10;

// Carries move from low digits to high ones, and the carry out of t[n-1] is dropped. Digits may
// enter above 29 bits and leave below 2^29.
void normalise(std::uint64_t* t, int n) {
    std::uint64_t carry = 0;
    for (int j = 0; j < n; j++) {
        const std::uint64_t v = t[j] + carry;
        t[j] = v & DIGIT_MASK;
        carry = v >> DIGIT_BITS;
    }
}

// Each of the 36 steps adds a*b[i] and y*m so that the low lane becomes a multiple of 2^29, then
// shifts all lanes down one digit. Thirty-six such divisions by 2^29 give the factor 2^-1044. r is
// written only at the end, so it may alias a or b.
QEL_LC_AVX2_TARGET void amm(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* m,
                            std::uint64_t n0) {
    // Aligned to 32 bytes for the aligned AVX2 stores and loads of the normalisation round trips.
    alignas(32) std::uint64_t t[4 * VECTORS];
    __m256i acc[VECTORS];
    __m256i va[VECTORS];
    __m256i vm[VECTORS];
    for (int k = 0; k < VECTORS; k++) {
        acc[k] = _mm256_setzero_si256();
        va[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * k));
        vm[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * k));
    }
    for (int i = 0; i < DIGITS; i++) {
        const __m256i bv = _mm256_set1_epi64x(static_cast<long long>(b[i]));
#pragma GCC unroll 10
        // _mm256_mul_epu32 multiplies only the low 32 bits of each lane. For normalised 29-bit
        // digits each product is below 2^58.
        for (int k = 0; k < VECTORS; k++) acc[k] = _mm256_add_epi64(acc[k], _mm256_mul_epu32(va[k], bv));
        const auto acc0 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(acc[0])));
        const std::uint64_t y = (acc0 * n0) & DIGIT_MASK;
        const __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
#pragma GCC unroll 10
        for (int k = 0; k < VECTORS; k++) acc[k] = _mm256_add_epi64(acc[k], _mm256_mul_epu32(vm[k], yv));
        // The lowest digit is a multiple of 2^29 now: carry it and drop the digit.
        const std::uint64_t carry = (acc0 + m[0] * y) >> DIGIT_BITS;
#pragma GCC unroll 10
        for (int k = 0; k < VECTORS; k++) {
            // Rotating lanes down and blending lane 3 (mask 0xc0) from the next vector's rotated
            // lane 0 shifts the 40-lane value down one digit. The top lane becomes zero, and the
            // dropped low digit returns as the carry added next.
            const __m256i low = _mm256_permute4x64_epi64(acc[k], _MM_SHUFFLE(0, 3, 2, 1));
            const __m256i next = k + 1 < VECTORS ? _mm256_permute4x64_epi64(acc[k + 1], _MM_SHUFFLE(0, 3, 2, 1))
                                                 : _mm256_setzero_si256();
            acc[k] = _mm256_blend_epi32(low, next, 0xc0);
        }
        acc[0] = _mm256_add_epi64(acc[0], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(carry)));
        // Each step adds two products below 2^58 to a lane, so eight steps stay under about 2^62.
        // Normalising after steps 7, 15, 23 and 31 keeps lanes from overflowing. The last four
        // steps are normalised after the loop.
        if (i % 8 == 7) {
            // Every eight steps the digits are brought back to 29 bits before they could overflow.
            for (int k = 0; k < VECTORS; k++) _mm256_store_si256(reinterpret_cast<__m256i*>(t + 4 * k), acc[k]);
            normalise(t, 4 * VECTORS);
            for (int k = 0; k < VECTORS; k++) acc[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 4 * k));
        }
    }
    for (int k = 0; k < VECTORS; k++) _mm256_store_si256(reinterpret_cast<__m256i*>(t + 4 * k), acc[k]);
    normalise(t, 4 * VECTORS);
    std::memcpy(r, t, sizeof(t));
}

}  // namespace

void avx2_1024_to_redundant(std::uint64_t out[40], const std::uint64_t in[16]) {
    // Digit i starts at bit 29i. For example, i = 2 starts at bit 58, with shift 58 > 35, so 6
    // bits come from in[0] and 23 from in[1]. Digit 35 has no word 16 to read, so only its low 9
    // bits are set.
    for (int i = 0; i < DIGITS; i++) {
        const int bit = DIGIT_BITS * i;
        const int word = bit / 64;
        const int shift = bit % 64;
        std::uint64_t value = in[word] >> shift;
        if (shift > 64 - DIGIT_BITS && word + 1 < 16) value |= in[word + 1] << (64 - shift);
        out[i] = value & DIGIT_MASK;
    }
    for (int i = DIGITS; i < 40; i++) out[i] = 0;
}

void avx2_1024_from_redundant(std::uint64_t out[16], const std::uint64_t in[40]) {
    std::uint64_t t[40];
    std::memcpy(t, in, sizeof(t));
    // Normalising first keeps every digit within 29 bits before packing. Bits that would land past
    // word 15 are discarded.
    normalise(t, 40);
    std::memset(out, 0, 16 * sizeof(std::uint64_t));
    for (int i = 0; i < DIGITS; i++) {
        const int bit = DIGIT_BITS * i;
        const int word = bit / 64;
        const int shift = bit % 64;
        if (word < 16) out[word] |= t[i] << shift;
        if (shift > 64 - DIGIT_BITS && word + 1 < 16) out[word + 1] |= t[i] >> (64 - shift);
    }
}

QEL_LC_AVX2_TARGET void avx2_1024_mont_mul(std::uint64_t r[40], const std::uint64_t a[40], const std::uint64_t b[40],
                                           const std::uint64_t m[40], std::uint64_t n0) {
    amm(r, a, b, m, n0);
}

QEL_LC_AVX2_TARGET void avx2_1024_mont_sqr(std::uint64_t r[40], const std::uint64_t a[40], const std::uint64_t m[40],
                                           std::uint64_t n0, int count) {
    // The copy lets every squaring run in place on r.
    if (r != a) std::memcpy(r, a, 40 * sizeof(std::uint64_t));
    for (int i = 0; i < count; i++) amm(r, r, r, m, n0);
}

void avx2_1024_table_store(std::uint8_t* table, const std::uint64_t value[40], std::size_t idx) {
    // Row j (512 bytes) holds digits 4j to 4j+3 of all 32 entries, 16 bytes each. Nine rows hold
    // the 36 digits; the zero words are not stored. idx must be below 32.
    for (int j = 0; j < 9; j++) {
        std::uint8_t* cell = table + 512 * j + 16 * idx;
        for (int d = 0; d < 4; d++) {
            const auto digit = static_cast<std::uint32_t>(value[4 * j + d]);
            std::memcpy(cell + 4 * d, &digit, 4);
        }
    }
}

QEL_LC_AVX2_TARGET void avx2_1024_table_load(std::uint64_t out[40], const std::uint8_t* table, std::size_t idx) {
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(idx));
    for (int j = 0; j < 9; j++) {
        const std::uint8_t* row = table + 512 * j;
        __m128i acc = _mm_setzero_si128();
        // All 32 cells are read and masked by comparison, so which memory is touched does not
        // depend on idx. An idx of 32 or more yields zero.
        for (int i = 0; i < 32; i++) {
            const __m128i mask = _mm_cmpeq_epi32(_mm_set1_epi32(i), wanted);
            const __m128i cell = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * i));
            acc = _mm_or_si128(acc, _mm_and_si128(cell, mask));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j), _mm256_cvtepu32_epi64(acc));
    }
    for (int i = DIGITS; i < 40; i++) out[i] = 0;
}

}  // namespace qel::lc
