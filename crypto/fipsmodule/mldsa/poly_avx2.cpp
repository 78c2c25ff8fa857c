// The AVX2 kernels of the ML-DSA polynomial layer, eight signed 32-bit lanes per register.
//
// Within a block of 64 coefficients, index i has six bits i5..i0; eight registers of eight lanes
// give three register bits and three lane bits. Loaded in the standard order the register bits
// are (i5, i4, i3) and the lane bits (i2, i1, i0). Each butterfly level needs its index bit among
// the register bits, so between levels an exchange of 128-bit halves, 64-bit or 32-bit parts
// between two registers swaps one register bit with one lane bit. After the three exchanges the
// register bits are (i2, i1, i0) and the lanes (i5, i4, i3): the block is transposed, which is the
// vector order. The forward transform ends there and the inverse starts there.
//
// Products: the signed 32 x 32 -> 64-bit multiply reads the even lanes, so a register of eight
// coefficients is multiplied as its even lanes and its odd lanes moved down, and the two sets of
// results (in the high halves of 64-bit lanes) are merged by a blend.

#include "crypto/fipsmodule/mldsa/mldsa_avx2.h"

#if defined(__x86_64__)

#include <array>
#include <type_traits>

#include "qel_lc/bn.h"

#include "crypto/internal.h"

QEL_LC_TARGET_AVX2_BEGIN

#include <immintrin.h>

#include "crypto/fipsmodule/mlkem/avx2_exchange.h"

namespace qel::lc {

// Every exported kernel is flattened: the helpers, lambdas and fixed-count loops below become one
// straight-line body with the registers kept in registers.
#define QEL_LC_KERNEL __attribute__((flatten))

namespace {

constexpr std::int32_t INVERSE_NTT_SCALE = 41978;  // 2^64 / 256 mod q

// Word offsets in the constant block.
constexpr int AT_Q = 0, AT_QINV = 8, AT_SCALE_TWISTED = 16, AT_SCALE = 24;
constexpr int AT_RUN_TWISTED = 32, AT_RUN = 328;
constexpr int RUN_LENGTH = 296;
// Positions in the twiddle run.
constexpr int RUN_FOLDED = 0, RUN_LEVEL16 = 8, RUN_LEVEL8 = 40, RUN_LEVEL4 = 72, RUN_LEVEL2 = 104, RUN_LEVEL1 = 168;

constexpr std::int32_t twisted(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * MLDSA_QINV);
}

constexpr std::int32_t centred_mod_q(std::int64_t v) {
    v %= MLDSA_Q;
    if (v < 0) v += MLDSA_Q;
    if (v > (MLDSA_Q - 1) / 2) v -= MLDSA_Q;
    return static_cast<std::int32_t>(v);
}

constexpr std::array<std::int32_t, RUN_LENGTH> make_run() {
    std::array<std::int32_t, RUN_LENGTH> run{};
    constexpr std::int64_t MONT_INVERSE = 8265825;  // 2^-32 mod q
    run[RUN_FOLDED] = centred_mod_q(std::int64_t{mldsa_zetas[1]} * INVERSE_NTT_SCALE % MLDSA_Q * MONT_INVERSE);
    for (int k = 1; k < 8; ++k) run[k] = mldsa_zetas[k];
    for (int k = 8; k < 16; ++k) {
        for (int r = 0; r < 4; ++r) run[RUN_LEVEL16 + 4 * (k - 8) + r] = mldsa_zetas[k];
    }
    for (int k = 16; k < 32; ++k) {
        for (int r = 0; r < 2; ++r) run[RUN_LEVEL8 + 2 * (k - 16) + r] = mldsa_zetas[k];
    }
    for (int k = 32; k < 64; ++k) run[RUN_LEVEL4 + k - 32] = mldsa_zetas[k];
    for (int i = 0; i < 32; ++i) {
        run[RUN_LEVEL2 + i] = mldsa_zetas[64 + 2 * i];
        run[RUN_LEVEL2 + 32 + i] = mldsa_zetas[65 + 2 * i];
    }
    for (int g = 0; g < 4; ++g) {
        for (int i = 0; i < 32; ++i) run[RUN_LEVEL1 + 32 * g + i] = mldsa_zetas[128 + 4 * i + g];
    }
    return run;
}

constexpr std::array<std::int32_t, MLDSA_AVX2_CONSTS> make_consts() {
    std::array<std::int32_t, MLDSA_AVX2_CONSTS> c{};
    for (int l = 0; l < 8; ++l) {
        c[AT_Q + l] = MLDSA_Q;
        c[AT_QINV + l] = static_cast<std::int32_t>(MLDSA_QINV);
        c[AT_SCALE_TWISTED + l] = twisted(INVERSE_NTT_SCALE);
        c[AT_SCALE + l] = INVERSE_NTT_SCALE;
    }
    const auto run = make_run();
    for (int p = 0; p < RUN_LENGTH; ++p) {
        c[AT_RUN_TWISTED + p] = twisted(run[p]);
        c[AT_RUN + p] = run[p];
    }
    return c;
}

constexpr auto CONSTS = make_consts();
static_assert(CONSTS[AT_SCALE_TWISTED] == -8395782 && CONSTS[AT_RUN + RUN_FOLDED] == -3975713);

// ---- Lane arithmetic ----

__m256i load(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
void store(std::int32_t* p, __m256i x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }
__m256i broadcast(const std::int32_t* p) { return _mm256_set1_epi32(*p); }

// The odd lanes moved down into the even ones (the high halves of 64-bit lanes duplicated).
__m256i odd_down(__m256i a) { return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a))); }

// Merges the results of the even set and the odd set, both in the high halves of 64-bit lanes.
__m256i merge_high(__m256i even, __m256i odd) { return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA); }

// The Montgomery reduction of 64-bit lanes x whose quotient t is given: the high half of x - t q.
// The low halves of x and t q agree, so the high halves subtract without a borrow.
__m256i reduce_high(__m256i x, __m256i t, __m256i q) { return _mm256_sub_epi32(x, _mm256_mul_epi32(t, q)); }

// Montgomery product by a twiddle row z with its twisted row zt (z q^-1 mod 2^32): the quotient
// is the low half of a zt, one multiplication instead of two.
__m256i mont_twiddle(__m256i a, __m256i zt, __m256i z, __m256i q) {
    const __m256i ao = odd_down(a);
    const __m256i even = reduce_high(_mm256_mul_epi32(a, z), _mm256_mul_epi32(a, zt), q);
    const __m256i odd = reduce_high(_mm256_mul_epi32(ao, odd_down(z)), _mm256_mul_epi32(ao, odd_down(zt)), q);
    return merge_high(even, odd);
}

// The same with one twiddle in every lane: its odd set is itself.
__m256i mont_twiddle_broadcast(__m256i a, __m256i zt, __m256i z, __m256i q) {
    const __m256i ao = odd_down(a);
    const __m256i even = reduce_high(_mm256_mul_epi32(a, z), _mm256_mul_epi32(a, zt), q);
    const __m256i odd = reduce_high(_mm256_mul_epi32(ao, z), _mm256_mul_epi32(ao, zt), q);
    return merge_high(even, odd);
}

// The Montgomery reduction of exact 64-bit lanes (the sums of products).
__m256i reduce_wide(__m256i x, __m256i qinv, __m256i q) { return reduce_high(x, _mm256_mul_epi32(x, qinv), q); }

// ---- Exchanges: swap one register bit with one lane bit between registers a and b ----

using avx2_exchange::pairs;
using avx2_exchange::swap128;
using avx2_exchange::swap32;
using avx2_exchange::swap64;

void transpose(__m256i (&x)[8]) {
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap128(a, b); });
    pairs<2>(x, [](__m256i& a, __m256i& b, int) { swap64(a, b); });
    pairs<1>(x, [](__m256i& a, __m256i& b, int) { swap32(a, b); });
}

// ---- Transforms ----

// A twiddle row of the run: twisted and plain, eight lanes.
struct twiddle {
    __m256i zt, z;
};

twiddle row_at(const std::int32_t* consts, int position) {
    return {load(consts + AT_RUN_TWISTED + position), load(consts + AT_RUN + position)};
}

twiddle broadcast_at(const std::int32_t* consts, int position) {
    return {broadcast(consts + AT_RUN_TWISTED + position), broadcast(consts + AT_RUN + position)};
}

// A row read backwards: the inverse meets the forward twiddles in the opposite order.
twiddle reversed_row_at(const std::int32_t* consts, int position) {
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const twiddle t = row_at(consts, position);
    return {_mm256_permutevar8x32_epi32(t.zt, reverse), _mm256_permutevar8x32_epi32(t.z, reverse)};
}

void forward_butterfly(__m256i& a, __m256i& b, const twiddle& w, __m256i q, bool broadcasted) {
    const __m256i t = broadcasted ? mont_twiddle_broadcast(b, w.zt, w.z, q) : mont_twiddle(b, w.zt, w.z, q);
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}

// a + b and (b - a) zeta, the portable (a - b)(-zeta).
void inverse_butterfly(__m256i& a, __m256i& b, const twiddle& w, __m256i q, bool broadcasted) {
    const __m256i d = _mm256_sub_epi32(b, a);
    a = _mm256_add_epi32(a, b);
    b = broadcasted ? mont_twiddle_broadcast(d, w.zt, w.z, q) : mont_twiddle(d, w.zt, w.z, q);
}

// Eight registers from coefficients first + stride m (m = 0 .. 7), and back: a sweep of the
// column pass (first 8 r, stride 32) or a block (first 64 b, stride 8).
void load_rows(__m256i (&x)[8], const mldsa_poly* a, int first, int stride) {
#pragma GCC unroll 16
    for (int m = 0; m < 8; ++m) x[m] = load(a->coeffs + first + stride * m);
}

void store_rows(mldsa_poly* a, const __m256i (&x)[8], int first, int stride) {
#pragma GCC unroll 16
    for (int m = 0; m < 8; ++m) store(a->coeffs + first + stride * m, x[m]);
}

constexpr int COLUMN_STRIDE = 32, BLOCK_STRIDE = 8;

// Levels 32 down to 1 of block b, which ends transposed.
void ntt_block(mldsa_poly* a, int b, const std::int32_t* consts, __m256i q) {
    __m256i x[8];
    load_rows(x, a, 64 * b, BLOCK_STRIDE);
    const twiddle w32 = broadcast_at(consts, 4 + b);
    pairs<4>(x, [&](__m256i& u, __m256i& v, int) { forward_butterfly(u, v, w32, q, true); });
    pairs<4>(x, [](__m256i& u, __m256i& v, int) { swap128(u, v); });
    // Registers (i2, i4, i3), lanes (i5, i1, i0): the twiddle follows i5.
    const twiddle w16 = row_at(consts, RUN_LEVEL16 + 8 * b);
    pairs<2>(x, [&](__m256i& u, __m256i& v, int) { forward_butterfly(u, v, w16, q, false); });
    pairs<2>(x, [](__m256i& u, __m256i& v, int) { swap64(u, v); });
    // Registers (i2, i1, i3), lanes (i5, i4, i0).
    const twiddle w8 = row_at(consts, RUN_LEVEL8 + 8 * b);
    pairs<1>(x, [&](__m256i& u, __m256i& v, int) { forward_butterfly(u, v, w8, q, false); });
    pairs<1>(x, [](__m256i& u, __m256i& v, int) { swap32(u, v); });
    // Registers (i2, i1, i0), lanes (i5, i4, i3): whole registers pair from here on.
    const twiddle w4 = row_at(consts, RUN_LEVEL4 + 8 * b);
    pairs<4>(x, [&](__m256i& u, __m256i& v, int) { forward_butterfly(u, v, w4, q, false); });
    const twiddle w2[2] = {row_at(consts, RUN_LEVEL2 + 8 * b), row_at(consts, RUN_LEVEL2 + 32 + 8 * b)};
    pairs<2>(x, [&](__m256i& u, __m256i& v, int r) { forward_butterfly(u, v, w2[r >> 2], q, false); });
    const twiddle w1[4] = {row_at(consts, RUN_LEVEL1 + 8 * b), row_at(consts, RUN_LEVEL1 + 32 + 8 * b),
                           row_at(consts, RUN_LEVEL1 + 64 + 8 * b), row_at(consts, RUN_LEVEL1 + 96 + 8 * b)};
    pairs<1>(x, [&](__m256i& u, __m256i& v, int r) { forward_butterfly(u, v, w1[r >> 1], q, false); });
    store_rows(a, x, 64 * b, BLOCK_STRIDE);
}

// Levels 1 up to 32 of block b in the vector order, which ends in the standard order. Group s of
// a level meets the forward twiddle of group (groups - 1 - s): block 3 - b, lanes reversed.
void ntt_inverse_block(mldsa_poly* a, int b, const std::int32_t* consts, __m256i q) {
    __m256i x[8];
    load_rows(x, a, 64 * b, BLOCK_STRIDE);
    const int mirror = 8 * (3 - b);
    const twiddle w1[4] = {
        reversed_row_at(consts, RUN_LEVEL1 + 96 + mirror), reversed_row_at(consts, RUN_LEVEL1 + 64 + mirror),
        reversed_row_at(consts, RUN_LEVEL1 + 32 + mirror), reversed_row_at(consts, RUN_LEVEL1 + mirror)};
    pairs<1>(x, [&](__m256i& u, __m256i& v, int r) { inverse_butterfly(u, v, w1[r >> 1], q, false); });
    const twiddle w2[2] = {reversed_row_at(consts, RUN_LEVEL2 + 32 + mirror),
                           reversed_row_at(consts, RUN_LEVEL2 + mirror)};
    pairs<2>(x, [&](__m256i& u, __m256i& v, int r) { inverse_butterfly(u, v, w2[r >> 2], q, false); });
    const twiddle w4 = reversed_row_at(consts, RUN_LEVEL4 + mirror);
    pairs<4>(x, [&](__m256i& u, __m256i& v, int) { inverse_butterfly(u, v, w4, q, false); });
    pairs<1>(x, [](__m256i& u, __m256i& v, int) { swap32(u, v); });
    const twiddle w8 = reversed_row_at(consts, RUN_LEVEL8 + mirror);
    pairs<1>(x, [&](__m256i& u, __m256i& v, int) { inverse_butterfly(u, v, w8, q, false); });
    pairs<2>(x, [](__m256i& u, __m256i& v, int) { swap64(u, v); });
    const twiddle w16 = reversed_row_at(consts, RUN_LEVEL16 + mirror);
    pairs<2>(x, [&](__m256i& u, __m256i& v, int) { inverse_butterfly(u, v, w16, q, false); });
    pairs<4>(x, [](__m256i& u, __m256i& v, int) { swap128(u, v); });
    const twiddle w32 = broadcast_at(consts, 7 - b);
    pairs<4>(x, [&](__m256i& u, __m256i& v, int) { inverse_butterfly(u, v, w32, q, true); });
    store_rows(a, x, 64 * b, BLOCK_STRIDE);
}

// Pointwise Montgomery product of two registers: the quotient from the low half of each product.
__m256i mont_product(__m256i a, __m256i b, __m256i qinv, __m256i q) {
    const __m256i even = reduce_wide(_mm256_mul_epi32(a, b), qinv, q);
    const __m256i odd = reduce_wide(_mm256_mul_epi32(odd_down(a), odd_down(b)), qinv, q);
    return merge_high(even, odd);
}

template <int L>
void pointwise_acc(mldsa_poly* out, const mldsa_polyvec<L>* row, const mldsa_polyvec<L>* vec,
                   const std::int32_t* consts) {
    const __m256i q = load(consts + AT_Q), qinv = load(consts + AT_QINV);
#pragma GCC unroll 32
    for (int i = 0; i < MLDSA_N; i += 8) {
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) {
            const __m256i a = load(row->vec[l].coeffs + i), b = load(vec->vec[l].coeffs + i);
            even = _mm256_add_epi64(even, _mm256_mul_epi32(a, b));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(odd_down(a), odd_down(b)));
        }
        store(out->coeffs + i, merge_high(reduce_wide(even, qinv, q), reduce_wide(odd, qinv, q)));
    }
}

// ---- Rounding ----

// Decompose of eight values in [0, q): the high parts (the top range already folded to 0) and the
// low parts. c = round(a / 2 gamma2) by two 16-bit fixed-point products, whose inputs stay below
// 2^16 so the upper 16-bit halves of the lanes remain 0.
template <std::int32_t GAMMA2>
void decompose8(__m256i a, __m256i& high, __m256i& low) {
    constexpr bool WIDE = GAMMA2 == MLDSA_GAMMA2_32;
    constexpr std::int16_t M = WIDE ? 1025 : 11275, R = WIDE ? 512 : 128;
    constexpr std::int32_t TOP = MLDSA_Q - 1 - GAMMA2;
    __m256i c = _mm256_srli_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
    c = _mm256_mulhi_epu16(c, _mm256_set1_epi32(M));
    c = _mm256_mulhrs_epi16(c, _mm256_set1_epi32(R));
    const __m256i top = _mm256_cmpgt_epi32(a, _mm256_set1_epi32(TOP));
    high = _mm256_andnot_si256(top, c);
    // Above the top the rounded quotient is the last one, so a - (q - 1) - 1 = a - q.
    low = _mm256_add_epi32(_mm256_sub_epi32(a, _mm256_mullo_epi32(c, _mm256_set1_epi32(2 * GAMMA2))), top);
}

template <std::int32_t GAMMA2>
void decompose(mldsa_poly* a1, mldsa_poly* a) {
#pragma GCC unroll 32
    for (int i = 0; i < MLDSA_N; i += 8) {
        __m256i high, low;
        decompose8<GAMMA2>(load(a->coeffs + i), high, low);
        store(a1->coeffs + i, high);
        store(a->coeffs + i, low);
    }
}

template <std::int32_t GAMMA2>
void use_hint(mldsa_poly* a, const mldsa_poly* hint) {
    for (int i = 0; i < MLDSA_N; i += 8) {
        __m256i high, low;
        decompose8<GAMMA2>(load(a->coeffs + i), high, low);
        const __m256i h = load(hint->coeffs + i);
        // +hint where the low part is positive, -hint elsewhere.
        const __m256i positive = _mm256_cmpgt_epi32(low, _mm256_setzero_si256());
        const __m256i d = _mm256_sub_epi32(h, _mm256_slli_epi32(_mm256_andnot_si256(positive, h), 1));
        __m256i r = _mm256_add_epi32(high, d);
        if constexpr (GAMMA2 == MLDSA_GAMMA2_32) {
            r = _mm256_and_si256(r, _mm256_set1_epi32(15));
        } else {
            r = _mm256_blendv_epi8(r, _mm256_set1_epi32(43), r);                       // -1 wraps to 43
            r = _mm256_andnot_si256(_mm256_cmpgt_epi32(r, _mm256_set1_epi32(43)), r);  // 44 wraps to 0
        }
        store(a->coeffs + i, r);
    }
}

// ---- z unpacking ----

// For a group of eight W-bit fields loaded as bytes 0-15 (low 128-bit lane) and bytes
// HIGH_START .. HIGH_START + 15 (high lane): the three bytes under each field and its bit offset.
template <int W>
struct z_rows {
    static constexpr int HIGH_START = W == 18 ? 2 : 4;
    alignas(32) std::uint8_t shuffle[32];
    alignas(32) std::uint32_t shift[8];
};

template <int W>
constexpr z_rows<W> make_z_rows() {
    z_rows<W> f{};
    for (int k = 0; k < 8; ++k) {
        const int first = k * W / 8 - (k < 4 ? 0 : z_rows<W>::HIGH_START);
        for (int b = 0; b < 4; ++b) f.shuffle[4 * k + b] = b < 3 ? static_cast<std::uint8_t>(first + b) : 0x80;
        f.shift[k] = static_cast<std::uint32_t>(k * W % 8);
    }
    return f;
}

template <int W>
constexpr z_rows<W> Z_ROWS = make_z_rows<W>();

constexpr std::array<mldsa_rej_index_entry, 256> make_rej_table() {
    std::array<mldsa_rej_index_entry, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int at = 0;
        for (int i = 0; i < 8; ++i) {
            if ((m >> i) & 1) t[m][at++] = static_cast<std::uint8_t>(i);
        }
    }
    return t;
}

template <int W>
void unpack_z(mldsa_poly* a, const std::uint8_t* in) {
    const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(Z_ROWS<W>.shuffle));
    const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(Z_ROWS<W>.shift));
    const __m256i mask = _mm256_set1_epi32((1 << W) - 1), gamma1 = _mm256_set1_epi32(1 << (W - 1));
#pragma GCC unroll 32
    for (int g = 0; g < MLDSA_N / 8; ++g) {
        const std::uint8_t* group = in + W * g;
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + z_rows<W>::HIGH_START));
        __m256i f = _mm256_shuffle_epi8(_mm256_setr_m128i(low, high), shuffle);
        f = _mm256_and_si256(_mm256_srlv_epi32(f, shift), mask);
        store(a->coeffs + 8 * g, _mm256_sub_epi32(gamma1, f));
    }
}

}  // namespace

const std::array<std::int32_t, MLDSA_AVX2_CONSTS> mldsa_avx2_consts alignas(32) = CONSTS;

QEL_LC_KERNEL void mldsa_ntt_avx2(mldsa_poly* a, const std::int32_t* consts) {
    const __m256i q = load(consts + AT_Q);
    const twiddle w128 = broadcast_at(consts, 1);
    const twiddle w64[2] = {broadcast_at(consts, 2), broadcast_at(consts, 3)};
#pragma GCC unroll 4
    for (int sweep = 0; sweep < 4; ++sweep) {
        __m256i x[8];
        load_rows(x, a, 8 * sweep, COLUMN_STRIDE);
        pairs<4>(x, [&](__m256i& u, __m256i& v, int) { forward_butterfly(u, v, w128, q, true); });
        pairs<2>(x, [&](__m256i& u, __m256i& v, int r) { forward_butterfly(u, v, w64[r >> 2], q, true); });
        store_rows(a, x, 8 * sweep, COLUMN_STRIDE);
    }
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) ntt_block(a, b, consts, q);
}

// Levels 64 and 128 in columns, then the scaling by 41978 of every coefficient, as the portable
// inverse does it: the same integers, not merely the same residues.
QEL_LC_KERNEL void mldsa_ntt_inverse_avx2(mldsa_poly* a, const std::int32_t* consts) {
    const __m256i q = load(consts + AT_Q);
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) ntt_inverse_block(a, b, consts, q);
    const twiddle w64[2] = {broadcast_at(consts, 3), broadcast_at(consts, 2)};
    const twiddle w128 = broadcast_at(consts, 1);
    const twiddle scale = {load(consts + AT_SCALE_TWISTED), load(consts + AT_SCALE)};
#pragma GCC unroll 4
    for (int sweep = 0; sweep < 4; ++sweep) {
        __m256i x[8];
        load_rows(x, a, 8 * sweep, COLUMN_STRIDE);
        pairs<2>(x, [&](__m256i& u, __m256i& v, int r) { inverse_butterfly(u, v, w64[r >> 2], q, true); });
        pairs<4>(x, [&](__m256i& u, __m256i& v, int) { inverse_butterfly(u, v, w128, q, true); });
#pragma GCC unroll 8
        for (auto& r : x) r = mont_twiddle_broadcast(r, scale.zt, scale.z, q);
        store_rows(a, x, 8 * sweep, COLUMN_STRIDE);
    }
}

QEL_LC_KERNEL void mldsa_ntt_reorder_avx2(mldsa_poly* a) {
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) {
        __m256i x[8];
        load_rows(x, a, 64 * b, BLOCK_STRIDE);
        transpose(x);
        store_rows(a, x, 64 * b, BLOCK_STRIDE);
    }
}

QEL_LC_KERNEL void mldsa_pointwise_avx2(mldsa_poly* a, const mldsa_poly* b, const std::int32_t* consts) {
    const __m256i q = load(consts + AT_Q), qinv = load(consts + AT_QINV);
#pragma GCC unroll 32
    for (int i = 0; i < MLDSA_N; i += 8) {
        store(a->coeffs + i, mont_product(load(a->coeffs + i), load(b->coeffs + i), qinv, q));
    }
}

QEL_LC_KERNEL void mldsa_pointwise_acc4_avx2(mldsa_poly* out, const mldsa_polyvec<4>* row, const mldsa_polyvec<4>* vec,
                                             const std::int32_t* consts) {
    pointwise_acc<4>(out, row, vec, consts);
}

QEL_LC_KERNEL void mldsa_pointwise_acc5_avx2(mldsa_poly* out, const mldsa_polyvec<5>* row, const mldsa_polyvec<5>* vec,
                                             const std::int32_t* consts) {
    pointwise_acc<5>(out, row, vec, consts);
}

QEL_LC_KERNEL void mldsa_pointwise_acc7_avx2(mldsa_poly* out, const mldsa_polyvec<7>* row, const mldsa_polyvec<7>* vec,
                                             const std::int32_t* consts) {
    pointwise_acc<7>(out, row, vec, consts);
}

QEL_LC_KERNEL void mldsa_caddq_avx2(mldsa_poly* a) {
    const __m256i q = _mm256_set1_epi32(MLDSA_Q);
#pragma GCC unroll 32
    for (int i = 0; i < MLDSA_N; i += 8) {
        const __m256i x = load(a->coeffs + i);
        store(a->coeffs + i, _mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), q)));
    }
}

// Every coefficient folded into one mask before the single decision.
QEL_LC_KERNEL int mldsa_chknorm_avx2(const mldsa_poly* a, std::int32_t bound) {
    const __m256i limit = _mm256_set1_epi32(bound - 1);
    __m256i over = _mm256_setzero_si256();
#pragma GCC unroll 32
    for (int i = 0; i < MLDSA_N; i += 8) {
        over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(load(a->coeffs + i)), limit));
    }
    return _mm256_testz_si256(over, over) ? 0 : 1;
}

QEL_LC_KERNEL void mldsa_decompose_32_avx2(mldsa_poly* a1, mldsa_poly* a) { decompose<MLDSA_GAMMA2_32>(a1, a); }
QEL_LC_KERNEL void mldsa_decompose_88_avx2(mldsa_poly* a1, mldsa_poly* a) { decompose<MLDSA_GAMMA2_88>(a1, a); }

QEL_LC_KERNEL void mldsa_use_hint_32_avx2(mldsa_poly* a, const mldsa_poly* hint) { use_hint<MLDSA_GAMMA2_32>(a, hint); }
QEL_LC_KERNEL void mldsa_use_hint_88_avx2(mldsa_poly* a, const mldsa_poly* hint) { use_hint<MLDSA_GAMMA2_88>(a, hint); }

QEL_LC_KERNEL void mldsa_unpack_z18_avx2(mldsa_poly* a, const std::uint8_t in[576]) { unpack_z<18>(a, in); }
QEL_LC_KERNEL void mldsa_unpack_z20_avx2(mldsa_poly* a, const std::uint8_t in[640]) { unpack_z<20>(a, in); }

// ---- Rejection sampling ----

const std::array<mldsa_rej_index_entry, 256> mldsa_rej_index_table = make_rej_table();

#define QEL_LC_REJECTION_KERNEL __attribute__((target("avx2,popcnt"), flatten))

namespace {

QEL_LC_REJECTION_KERNEL unsigned add_popcount(unsigned count, unsigned mask) {
    return count + static_cast<unsigned>(_mm_popcnt_u32(mask));
}

// Eight accepted-first values (sign-extended bytes, or 32-bit lanes) stored at out[count].
QEL_LC_REJECTION_KERNEL void store_lanes(std::int32_t* out, unsigned count, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), v);
}

// The half-byte rule sixteen bytes (32 candidates) at a time, in four groups of eight; the first
// group that starts past 248 coefficients, and the bytes after the last full load, go to the
// portable rule. Which candidates are rejected says nothing about the accepted values, so the
// acceptance masks are declassified before they pick a table entry.
template <int ETA>
QEL_LC_REJECTION_KERNEL unsigned rej_eta(std::int32_t* out, const std::uint8_t* buf,
                                         const mldsa_rej_index_entry* table) {
    constexpr std::size_t LENGTH = ETA == 2 ? 136 : 272;
    const __m256i low_nibbles = _mm256_set1_epi16(0x0F0F);
    const __m256i bound = _mm256_set1_epi8(ETA == 2 ? 15 : 9), eta = _mm256_set1_epi8(ETA);
    unsigned count = 0;
    std::size_t offset = 0;
    while (count <= MLDSA_N - 8 && offset + 16 <= LENGTH) {
        const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + offset)));
        // Each 16-bit word becomes its byte's low half-byte, then its high one: stream order.
        const __m256i t = _mm256_and_si256(_mm256_or_si256(w, _mm256_slli_epi16(w, 4)), low_nibbles);
        const auto mask =
            static_cast<std::uint32_t>(constant_time_declassify_int(_mm256_movemask_epi8(_mm256_cmpgt_epi8(bound, t))));
        const __m256i values = _mm256_sub_epi8(eta, t);
        const __m128i halves[2] = {_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)};
        for (int g = 0; g < 4; ++g) {
            if (count > MLDSA_N - 8) break;
            const __m128i half = halves[g >> 1];
            const __m128i group = (g & 1) != 0 ? _mm_srli_si128(half, 8) : half;
            const unsigned m = (mask >> (8 * g)) & 0xFF;
            const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[m].data()));
            __m256i v = _mm256_cvtepi8_epi32(_mm_shuffle_epi8(group, order));
            if constexpr (ETA == 2) {
                // 2 - t to 2 - (t mod 5): plus 5 round(-v / 5), the rounded product by -6560 / 2^15.
                const __m256i q5 = _mm256_mulhrs_epi16(v, _mm256_set1_epi32(0xE660));
                v = _mm256_add_epi32(v, _mm256_add_epi32(_mm256_slli_epi32(q5, 2), q5));
            }
            store_lanes(out, count, v);
            count = add_popcount(count, m);
            offset += 4;
        }
    }
    return mldsa_rej_eta_from<ETA>(out, count, buf + offset, LENGTH - offset);
}

}  // namespace

// Twenty-four bytes give eight 23-bit candidates; the accepted ones are moved to the front by the
// table's permutation for their mask and stored at the count reached, which stays at or below 248
// before a store, so no store passes out[255]. The rest of the 840 bytes go to the portable rule.
// Branches depend on the public matrix bytes only.
QEL_LC_REJECTION_KERNEL unsigned mldsa_rej_uniform_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[840],
                                                        const mldsa_rej_index_entry* table) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,       // bytes 0-11
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);  // 12-23
    const __m256i low23 = _mm256_set1_epi32(0x7FFFFF), q = _mm256_set1_epi32(MLDSA_Q);
    unsigned count = 0;
    std::size_t offset = 0;
    while (count <= MLDSA_N - 8 && offset + 32 <= MLDSA_REJ_UNIFORM_FIRST_BYTES) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + offset));
        v = _mm256_permute4x64_epi64(v, 0x94);  // bytes 0-15 in the low half, 8-23 in the high one
        v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
        const auto m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
        const __m256i order = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[m].data())));
        store_lanes(out, count, _mm256_permutevar8x32_epi32(v, order));
        count = add_popcount(count, m);
        offset += 24;
    }
    return mldsa_rej_uniform_bytes(out, count, buf + offset, MLDSA_REJ_UNIFORM_FIRST_BYTES - offset);
}

QEL_LC_REJECTION_KERNEL unsigned mldsa_rej_eta2_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[136],
                                                     const mldsa_rej_index_entry* table) {
    return rej_eta<2>(out, buf, table);
}

QEL_LC_REJECTION_KERNEL unsigned mldsa_rej_eta4_avx2(std::int32_t out[MLDSA_N], const std::uint8_t buf[272],
                                                     const mldsa_rej_index_entry* table) {
    return rej_eta<4>(out, buf, table);
}

#undef QEL_LC_REJECTION_KERNEL
#undef QEL_LC_KERNEL

}  // namespace qel::lc

QEL_LC_TARGET_END

#endif  // __x86_64__
