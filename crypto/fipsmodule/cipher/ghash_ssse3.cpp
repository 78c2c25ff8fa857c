// The byte-shuffle GHASH for processors with SSSE3 but no carry-less multiply. The table holds
// the 16 multiples of H by 4-bit polynomials, transposed so that entry i holds byte i of every
// multiple: one byte shuffle then looks up byte i of the multiples for all 16 nibbles of the
// accumulator at once. Every entry is read for every multiplication and all lookups happen in
// registers, so no memory address depends on the data.
//
// Arithmetic is on the byte-reversed accumulator, where multiplying by x is a one-bit right shift
// and a bit falling out of the bottom comes back as 0xE1 in the top byte.

#include <cstring>
#include <initializer_list>

#include "crypto/fipsmodule/cipher/gcm.h"
#include "crypto/internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace qel::lc {

namespace {

using u128 = unsigned __int128;

inline u128 times_x(u128 v) {
    const u128 carry = v & 1;
    return (v >> 1) ^ ((static_cast<u128>(0) - carry) & (static_cast<u128>(0xe1) << 120));
}

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i byte_reverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// v · x^8: one byte right, the byte that falls out folded back into the top by x^128 = x^7+x^2+x+1.
[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i times_x8(__m128i v) {
    const __m128i out = _mm_slli_si128(v, 15);  // the outgoing byte, placed in the top byte
    const __m128i fold = _mm_xor_si128(_mm_xor_si128(out, _mm_srli_epi64(out, 1)),
                                       _mm_xor_si128(_mm_srli_epi64(out, 2), _mm_srli_epi64(out, 7)));
    return _mm_xor_si128(_mm_srli_si128(v, 1), fold);
}

// The byte-reversed accumulator times H.
[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i multiply(__m128i a, const std::uint8_t table[16][16]) {
    const __m128i low_mask = _mm_set1_epi8(0x0f);
    const __m128i lo_nibbles = _mm_and_si128(a, low_mask);
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi16(a, 4), low_mask);
    __m128i r = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        const __m128i entry = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table[i]));
        const __m128i t_hi = _mm_shuffle_epi8(entry, hi_nibbles);
        const __m128i t_lo = _mm_shuffle_epi8(entry, lo_nibbles);
        if (i != 0) r = times_x8(r);
        // The low-nibble multiples enter shifted by x^4: their high halves here, their low halves
        // one byte further down.
        r = _mm_xor_si128(r, _mm_xor_si128(t_hi, _mm_and_si128(_mm_srli_epi16(t_lo, 4), low_mask)));
        const __m128i carry = _mm_and_si128(_mm_slli_epi16(t_lo, 4), _mm_set1_epi8(static_cast<char>(0xf0)));
        r = _mm_xor_si128(r, times_x8(carry));
    }
    return r;
}

// Clears the vector registers that held the accumulator, the table or intermediate values.
inline void clear_vector_registers() {
    __asm__ volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
}

}  // namespace

void ghash_init_nibble_table(std::uint8_t table[16][16], const std::uint64_t h[2]) {
    u128 multiples[16];
    multiples[0] = 0;
    multiples[8] = (static_cast<u128>(h[0]) << 64) | h[1];
    multiples[4] = times_x(multiples[8]);
    multiples[2] = times_x(multiples[4]);
    multiples[1] = times_x(multiples[2]);
    for (int j = 1; j < 16; ++j) {
        if (j == 1 || j == 2 || j == 4 || j == 8) continue;
        multiples[j] = 0;
        for (int bit : {1, 2, 4, 8}) {
            if ((j & bit) != 0) multiples[j] ^= multiples[bit];
        }
    }
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) table[i][j] = static_cast<std::uint8_t>(multiples[j] >> (8 * i));
    }
    mem_cleanse(multiples, sizeof(multiples));
}

[[gnu::target("ssse3")]] void ghash_mul_ssse3(std::uint8_t acc[16], const std::uint8_t table[16][16]) {
    const __m128i a = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), byte_reverse(multiply(a, table)));
    clear_vector_registers();
}

[[gnu::target("ssse3")]] void ghash_blocks_ssse3(std::uint8_t acc[16], const std::uint8_t table[16][16],
                                                 const std::uint8_t* data, std::size_t length) {
    __m128i a = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    for (; length >= 16; length -= 16, data += 16) {
        a = _mm_xor_si128(a, byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data))));
        a = multiply(a, table);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), byte_reverse(a));
    clear_vector_registers();
}

}  // namespace qel::lc

#endif
