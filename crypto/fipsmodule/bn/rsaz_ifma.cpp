// AVX-512 IFMA kernels of the dual exponentiation (52-bit digits). The product is digit-serial
// almost-Montgomery multiplication: per digit b[i], the low halves of a * b[i] and m * y are added,
// the accumulator drops one (then zero) digit, and the high halves land on the shifted positions.

// GCC 12's AVX-512 headers build "undefined" vectors by self-initialisation, which its own
// -Wuninitialized (or -Wmaybe-uninitialized, where a cast sits under a branch) then reports once
// the intrinsics are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "crypto/fipsmodule/bn/rsaz_ifma.h"

#define QEL_LC_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma,avx512bw,avx512dq")))

namespace qel::lc {

namespace {

constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << 52) - 1;
using bn_dword = unsigned __int128;

// Brings digits below 2^64 to 52 bits, for a value below 2^(52 N) in N lanes of R registers,
// without a branch or a lane-by-lane carry chain: one pass moves each digit's carry a lane up, which
// leaves carries of at most one; a lane then passes a carry on where it overflows or where it holds
// 2^52 - 1 and receives one, which adding the overflow mask (one lane up) to the all-ones mask works
// out for every lane at once. The masks are 64-bit words, eight registers to a word, added with carry
// from word to word (GCC 12 at -O1 widens a mask register to 128 bits by storing its one byte and
// loading eight, so a 128-bit integer is no way to hold them).
template <int R>
QEL_LC_IFMA_TARGET inline void normalise(__m512i (&digits)[R]) {
    constexpr int W = (R + 7) / 8;
    const __m512i digit_mask = _mm512_set1_epi64(DIGIT_MASK);
    __m512i previous_carry = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (int k = 0; k < R; k++) {
        const __m512i carry = _mm512_srli_epi64(digits[k], 52);
        digits[k] =
            _mm512_add_epi64(_mm512_and_si512(digits[k], digit_mask), _mm512_alignr_epi64(carry, previous_carry, 7));
        previous_carry = carry;
    }
    std::uint64_t overflow[W] = {};
    std::uint64_t all_ones[W] = {};
#pragma GCC unroll 16
    for (int k = 0; k < R; k++) {
        const int shift = 8 * (k % 8);
        overflow[k / 8] |= static_cast<std::uint64_t>(_mm512_cmpgt_epu64_mask(digits[k], digit_mask)) << shift;
        all_ones[k / 8] |= static_cast<std::uint64_t>(_mm512_cmpeq_epu64_mask(digits[k], digit_mask)) << shift;
    }
    std::uint64_t carried[W];
    std::uint64_t shifted_in = 0;
    std::uint64_t carry_in = 0;
    for (int w = 0; w < W; w++) {
        const std::uint64_t shifted = (overflow[w] << 1) | shifted_in;
        shifted_in = overflow[w] >> 63;
        const std::uint64_t partial = shifted + all_ones[w];
        const std::uint64_t sum = partial + carry_in;
        carry_in = static_cast<std::uint64_t>(partial < shifted) | static_cast<std::uint64_t>(sum < partial);
        carried[w] = sum ^ all_ones[w];
    }
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
    for (int k = 0; k < R; k++) {
        const auto lanes = static_cast<__mmask8>(carried[k / 8] >> (8 * (k % 8)));
        digits[k] = _mm512_and_si512(_mm512_mask_add_epi64(digits[k], lanes, digits[k], one), digit_mask);
    }
}

// acc += the low (or high) halves of x v, over one value's 512-bit registers and its tail.
template <bool HIGH, bool TAIL, int Z>
QEL_LC_IFMA_TARGET inline void madd52(__m512i (&acc)[Z], __m256i& acc_tail, const __m512i (&x)[Z], __m256i x_tail,
                                      __m512i v) {
#pragma GCC unroll 10
    for (int k = 0; k < Z; k++) {
        acc[k] = HIGH ? _mm512_madd52hi_epu64(acc[k], x[k], v) : _mm512_madd52lo_epu64(acc[k], x[k], v);
    }
    if constexpr (TAIL) {
        const __m256i v_tail = _mm512_castsi512_si256(v);
        acc_tail =
            HIGH ? _mm256_madd52hi_epu64(acc_tail, x_tail, v_tail) : _mm256_madd52lo_epu64(acc_tail, x_tail, v_tail);
    }
}

// H independent almost-Montgomery products (H = 1 or 2) of D digits in S-word slots, interleaved in
// one loop. Each value lives in Z = S / 8 512-bit registers and, when S is not a multiple of 8, its
// top four words in a 256-bit register: a half-empty 512-bit register would cost a full one's
// multiply-adds.
template <int D, int S, int H>
QEL_LC_IFMA_TARGET inline void amm(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                   const std::uint64_t* m, const std::uint64_t* k0) {
    static_assert(S % 4 == 0 && S >= 8);
    constexpr int Z = S / 8;
    constexpr bool TAIL = S % 8 != 0;
    __m512i acc[H][Z];
    __m512i va[H][Z];
    __m512i vm[H][Z];
    __m256i acc_tail[H];
    __m256i va_tail[H];
    __m256i vm_tail[H];
    const __m512i zero = _mm512_setzero_si512();
    const __m256i zero_tail = _mm256_setzero_si256();
    for (int h = 0; h < H; h++) {
        for (int k = 0; k < Z; k++) {
            acc[h][k] = zero;
            va[h][k] = _mm512_loadu_si512(a + h * S + 8 * k);
            vm[h][k] = _mm512_loadu_si512(m + h * S + 8 * k);
        }
        acc_tail[h] = zero_tail;
        if constexpr (TAIL) {
            va_tail[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + h * S + 8 * Z));
            vm_tail[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + h * S + 8 * Z));
        }
    }
    // a_0 b_i for every row, split at 2^52, ahead of the loop: the rows read them instead of each
    // taking a 128-bit scalar product.
    alignas(64) std::uint64_t ab_low[H][S];
    alignas(64) std::uint64_t ab_high[H][S];
    for (int h = 0; h < H; h++) {
        const __m512i a0 = _mm512_set1_epi64(static_cast<long long>(a[h * S]));
        for (int k = 0; k < S / 4; k++) {
            const __m256i bk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + h * S + 4 * k));
            const __m256i a0k = _mm512_castsi512_si256(a0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(ab_low[h] + 4 * k),
                               _mm256_madd52lo_epu64(zero_tail, a0k, bk));
            _mm256_store_si256(reinterpret_cast<__m256i*>(ab_high[h] + 4 * k),
                               _mm256_madd52hi_epu64(zero_tail, a0k, bk));
        }
    }
    // The lowest digit, kept in a scalar register: the next y needs only that digit, and computing
    // it on the scalar side keeps the shift and the high halves off its path. The vector's lowest
    // lane is never read, so the carries that go on in the scalar skip it until the end.
    std::uint64_t low[H];
    // m_0 2^12 (below 2^64): the top word of its product by y is the high half of m_0 y.
    std::uint64_t m0_shifted[H];
    // Two short values (the 1024-bit pair) take two measures that cost more than they gain in
    // longer rows. First, y goes through memory into the vector registers: a broadcast from memory
    // is a load, where one from a general register also takes a shuffle, and in a row this short
    // the shuffles and the multiply-adds contend for the same ports; longer rows have the ports to
    // spare and feel the load's latency on y's path instead. Second, the low halves of a b_(i+1)
    // are added a row ahead, with the high halves of a b_i, into the registers that the row adds
    // after its shift: a row starts with its a b_i already in the accumulator, and the path from one
    // y to the next loses a multiply-add; longer rows have no registers to spare for that.
    constexpr bool SHORT_PAIR = H == 2 && S <= 24;
    std::uint64_t y_slot[H];
    for (int h = 0; h < H; h++) {
        low[h] = 0;
        m0_shifted[h] = m[h * S] << 12;
        if constexpr (SHORT_PAIR) {
            madd52<false, TAIL>(acc[h], acc_tail[h], va[h], va_tail[h],
                                _mm512_set1_epi64(static_cast<long long>(b[h * S])));
        }
    }
    for (int i = 0; i < D; i++) {
#pragma GCC unroll 2
        for (int h = 0; h < H; h++) {
            const __m512i bv = _mm512_set1_epi64(static_cast<long long>(b[h * S + i]));
            // What the row adds after its shift: the high halves of a b_i and m y, in registers of
            // their own so that they stay off the chain from one row's accumulator to the next
            // (and for the short pair the next row's low halves of a b_(i+1)).
            __m512i high[Z];
            __m256i high_tail = zero_tail;
            for (int k = 0; k < Z; k++) high[k] = zero;
            if constexpr (SHORT_PAIR) {
                madd52<true, TAIL>(high, high_tail, va[h], va_tail[h], bv);
                if (i + 1 < D) {
                    const __m512i next = _mm512_set1_epi64(static_cast<long long>(b[h * S + i + 1]));
                    madd52<false, TAIL>(high, high_tail, va[h], va_tail[h], next);
                }
            } else {
                madd52<false, TAIL>(acc[h], acc_tail[h], va[h], va_tail[h], bv);
            }
            const std::uint64_t acc0 = low[h] + ab_low[h][i];
            // The second digit is read before m y is added, and its share of m y is added on the
            // scalar side: the read does not wait for the vector product that waits for y.
            const auto digit1 = static_cast<std::uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(acc[h][0]), 1));
            const std::uint64_t y = (acc0 * k0[h]) & DIGIT_MASK;
            __m512i yv;
            if constexpr (SHORT_PAIR) {
                y_slot[h] = y;
                __asm__("vpbroadcastq %1, %0" : "=v"(yv) : "m"(y_slot[h]));
            } else {
                yv = _mm512_set1_epi64(static_cast<long long>(y));
            }
            madd52<false, TAIL>(acc[h], acc_tail[h], vm[h], vm_tail[h], yv);
            // The lowest digit is now a multiple of 2^52: keep its carry, drop the digit. y makes the
            // low half of m_0 y equal -acc0 mod 2^52, so the carry needs no product.
            const std::uint64_t carry = (acc0 + ((0 - acc0) & DIGIT_MASK)) >> 52;
            const auto my_high = static_cast<std::uint64_t>((static_cast<bn_dword>(m0_shifted[h]) * y) >> 64);
            const std::uint64_t m1y = (m[h * S + 1] * y) & DIGIT_MASK;
            low[h] = digit1 + m1y + carry + ab_high[h][i] + my_high;
            if constexpr (SHORT_PAIR) {
                madd52<true, TAIL>(high, high_tail, vm[h], vm_tail[h], yv);
            } else {
                // Both high halves register by register, which schedules better in long rows.
#pragma GCC unroll 10
                for (int k = 0; k < Z; k++) {
                    high[k] = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(high[k], va[h][k], bv), vm[h][k], yv);
                }
                if constexpr (TAIL) {
                    high_tail =
                        _mm256_madd52hi_epu64(_mm256_madd52hi_epu64(high_tail, va_tail[h], _mm512_castsi512_si256(bv)),
                                              vm_tail[h], _mm512_castsi512_si256(yv));
                }
            }
#pragma GCC unroll 10
            for (int k = 0; k < Z - 1; k++) {
                acc[h][k] = _mm512_add_epi64(_mm512_alignr_epi64(acc[h][k + 1], acc[h][k], 1), high[k]);
            }
            if constexpr (TAIL) {
                acc[h][Z - 1] = _mm512_add_epi64(
                    _mm512_alignr_epi64(_mm512_zextsi256_si512(acc_tail[h]), acc[h][Z - 1], 1), high[Z - 1]);
                acc_tail[h] = _mm256_add_epi64(_mm256_alignr_epi64(zero_tail, acc_tail[h], 1), high_tail);
            } else {
                acc[h][Z - 1] = _mm512_add_epi64(_mm512_alignr_epi64(zero, acc[h][Z - 1], 1), high[Z - 1]);
            }
        }
    }
#pragma GCC unroll 2
    for (int h = 0; h < H; h++) {
        acc[h][0] = _mm512_mask_set1_epi64(acc[h][0], 1, static_cast<long long>(low[h]));
        __m512i digits[TAIL ? Z + 1 : Z];
        for (int k = 0; k < Z; k++) digits[k] = acc[h][k];
        if constexpr (TAIL) digits[Z] = _mm512_zextsi256_si512(acc_tail[h]);
        normalise(digits);
        for (int k = 0; k < Z; k++) _mm512_storeu_si512(r + h * S + 8 * k, digits[k]);
        if constexpr (TAIL) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + h * S + 8 * Z), _mm512_castsi512_si256(digits[Z]));
        }
    }
}

// Entry index[h] of operand h from a table of 32 entries of H operands each. Every entry is loaded
// in full and kept under a comparison mask, eight words at a time (the top four words of a value
// whose slot is not a multiple of eight in a 256-bit register), so which entries count never shows in
// the loads.
template <int S, int H>
QEL_LC_IFMA_TARGET inline void select(std::uint64_t* out, const std::uint64_t* table, const std::size_t (&index)[H]) {
    constexpr int Z = S / 8;
    constexpr bool TAIL = S % 8 != 0;
    __m512i x[H][Z];
    __m256i x_tail[H];
    __m512i index_v[H];
    for (int h = 0; h < H; h++) {
        for (int k = 0; k < Z; k++) x[h][k] = _mm512_setzero_si512();
        x_tail[h] = _mm256_setzero_si256();
        index_v[h] = _mm512_set1_epi64(static_cast<long long>(index[h]));
    }
    for (int e = 0; e < 32; e++) {
        const __m512i ev = _mm512_set1_epi64(e);
        const std::uint64_t* entry = table + static_cast<std::size_t>(e) * H * S;
        for (int h = 0; h < H; h++) {
            const __mmask8 lanes = _mm512_cmpeq_epi64_mask(ev, index_v[h]);
            for (int k = 0; k < Z; k++) {
                x[h][k] = _mm512_mask_mov_epi64(x[h][k], lanes, _mm512_loadu_si512(entry + h * S + 8 * k));
            }
            if constexpr (TAIL) {
                const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + h * S + 8 * Z));
                x_tail[h] = _mm256_mask_mov_epi64(x_tail[h], lanes, top);
            }
        }
    }
    for (int h = 0; h < H; h++) {
        for (int k = 0; k < Z; k++) _mm512_storeu_si512(out + h * S + 8 * k, x[h][k]);
        if constexpr (TAIL) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + h * S + 8 * Z), x_tail[h]);
    }
}

}  // namespace

QEL_LC_IFMA_TARGET void ifma_amm_x1_1024(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, std::uint64_t k0) {
    amm<20, 20, 1>(r, a, b, m, &k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x1_1536(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, std::uint64_t k0) {
    amm<30, 32, 1>(r, a, b, m, &k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x1_2048(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, std::uint64_t k0) {
    amm<40, 40, 1>(r, a, b, m, &k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x1_3072(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, std::uint64_t k0) {
    amm<60, 60, 1>(r, a, b, m, &k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x1_4096(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, std::uint64_t k0) {
    amm<79, 80, 1>(r, a, b, m, &k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x2_1024(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, const std::uint64_t k0[2]) {
    amm<20, 20, 2>(r, a, b, m, k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x2_1536(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, const std::uint64_t k0[2]) {
    amm<30, 32, 2>(r, a, b, m, k0);
}

QEL_LC_IFMA_TARGET void ifma_amm_x2_2048(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                                         const std::uint64_t* m, const std::uint64_t k0[2]) {
    amm<40, 40, 2>(r, a, b, m, k0);
}

QEL_LC_IFMA_TARGET void ifma_select_x2_1024(std::uint64_t* out, const std::uint64_t* table, std::size_t i1,
                                            std::size_t i2) {
    select<20, 2>(out, table, {i1, i2});
}

QEL_LC_IFMA_TARGET void ifma_select_x2_1536(std::uint64_t* out, const std::uint64_t* table, std::size_t i1,
                                            std::size_t i2) {
    select<32, 2>(out, table, {i1, i2});
}

QEL_LC_IFMA_TARGET void ifma_select_x2_2048(std::uint64_t* out, const std::uint64_t* table, std::size_t i1,
                                            std::size_t i2) {
    select<40, 2>(out, table, {i1, i2});
}

QEL_LC_IFMA_TARGET void ifma_select_x1_2048(std::uint64_t* out, const std::uint64_t* table, std::size_t i) {
    select<40, 1>(out, table, {i});
}

QEL_LC_IFMA_TARGET void ifma_select_x1_3072(std::uint64_t* out, const std::uint64_t* table, std::size_t i) {
    select<60, 1>(out, table, {i});
}

QEL_LC_IFMA_TARGET void ifma_select_x1_4096(std::uint64_t* out, const std::uint64_t* table, std::size_t i) {
    select<80, 1>(out, table, {i});
}

}  // namespace qel::lc
