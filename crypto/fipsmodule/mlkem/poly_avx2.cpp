// The AVX2 kernels of the ML-KEM polynomial layer, sixteen signed 16-bit lanes per register.
//
// Within a half of 128 coefficients, index i has seven bits i6..i0; eight registers of sixteen
// lanes give three register bits and four lane bits. Loaded in the standard order the register
// bits are (i6, i5, i4) and the lane bits (i3, i2, i1, i0). Each butterfly layer needs its index
// bit among the register bits, so between layers an exchange of 128-bit halves, 64-bit, 32-bit or
// 16-bit parts between two registers swaps one register bit with one lane bit. After the four
// exchanges the lanes hold (i6, i5, i4, i3): register a holds the sixteen coefficients whose
// index is a modulo 8, which is the vector order. The forward transform ends there, the inverse
// starts there and undoes the exchanges, and the 12-bit codec crosses it while it packs.

#include "crypto/fipsmodule/mlkem/mlkem_avx2.h"

#if defined(__x86_64__)

#include <array>
#include <cstring>
#include <type_traits>

#include "crypto/internal.h"

QEL_LC_TARGET_AVX2_BEGIN

#include <immintrin.h>

#include "crypto/fipsmodule/mlkem/avx2_exchange.h"

namespace qel::lc {

// Every exported kernel is flattened: the helpers, lambdas and fixed-count loops below become one
// straight-line body with the registers kept in registers.
#define QEL_LC_KERNEL __attribute__((flatten))

namespace {

constexpr std::int16_t QINV = -3327;                                          // q^-1 mod 2^16, signed
constexpr std::int16_t BARRETT_V = 20159;                                     // round(2^26 / q)
constexpr std::int16_t INVERSE_SCALE = 1441, INVERSE_SCALE_TWISTED = -10079;  // 2^32 / 128 mod q
constexpr std::int16_t R2 = 1353, R2_TWISTED = 20553;                         // 2^32 mod q

// Row offsets in the constant block.
constexpr int ROW_REVERSE_WORDS = 0;
constexpr int ROW_REVERSE_DWORDS = 16;
constexpr int ROW_LAYER1 = 32;
constexpr int ROWS_HALF = 48;  // first half; the second 224 entries further
constexpr int HALF_STRIDE = 224;
// Inside a half's rows: layers 2 to 6 take a twisted and a plain row each, layer 7 four rows.
constexpr int L2 = 0, L3 = 32, L4 = 64, L5 = 96, L6 = 128, L7_EVEN = 160, L7_ODD = 192;
constexpr int ROWS_CACHE_PLAIN = 496, ROWS_CACHE_TWISTED = 560;

constexpr std::int16_t twisted(std::int16_t z) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int32_t>(z) * QINV));
}

constexpr std::array<std::int16_t, MLKEM_AVX2_CONSTS> make_consts() {
    std::array<std::int16_t, MLKEM_AVX2_CONSTS> c{};
    const auto& z = mlkem_zetas;
    for (int lane = 0; lane < 2; ++lane) {
        for (int w = 0; w < 8; ++w) {  // bytes 14,15, 12,13, ..., 0,1 in each 128-bit lane
            c[ROW_REVERSE_WORDS + 8 * lane + w] = static_cast<std::int16_t>((14 - 2 * w) | ((15 - 2 * w) << 8));
        }
    }
    for (int d = 0; d < 8; ++d) c[ROW_REVERSE_DWORDS + 2 * d] = static_cast<std::int16_t>(7 - d);
    for (int l = 0; l < 4; ++l) {
        c[ROW_LAYER1 + l] = twisted(z[1]);
        c[ROW_LAYER1 + 4 + l] = z[1];
    }
    auto put = [&c](int at, auto zeta_of_lane) {
        for (int l = 0; l < 16; ++l) {
            c[at + l] = twisted(zeta_of_lane(l));
            c[at + 16 + l] = zeta_of_lane(l);
        }
    };
    for (int h = 0; h < 2; ++h) {
        const int base = ROWS_HALF + HALF_STRIDE * h;
        put(base + L2, [&](int) { return z[2 + h]; });
        put(base + L3, [&](int l) { return z[4 + 2 * h + (l >> 3)]; });
        put(base + L4, [&](int l) { return z[8 + 4 * h + (l >> 2)]; });
        put(base + L5, [&](int l) { return z[16 + 8 * h + (l >> 1)]; });
        put(base + L6, [&](int l) { return z[32 + 16 * h + l]; });
        put(base + L7_EVEN, [&](int l) { return z[64 + 32 * h + 2 * l]; });
        put(base + L7_ODD, [&](int l) { return z[65 + 32 * h + 2 * l]; });
    }
    for (int row = 0; row < 4; ++row) {  // zeta[64 + 2l], [65 + 2l], [96 + 2l], [97 + 2l]
        for (int l = 0; l < 16; ++l) {
            const std::int16_t zeta = z[64 + 32 * (row >> 1) + (row & 1) + 2 * l];
            c[ROWS_CACHE_PLAIN + 16 * row + l] = zeta;
            c[ROWS_CACHE_TWISTED + 16 * row + l] = twisted(zeta);
        }
    }
    return c;
}

constexpr std::array<mlkem_rej_index_entry, 256> make_rej_table() {
    std::array<mlkem_rej_index_entry, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int at = 0;
        for (int i = 0; i < 8; ++i) {
            if ((m >> i) & 1) {
                t[m][at++] = static_cast<std::uint8_t>(2 * i);
                t[m][at++] = static_cast<std::uint8_t>(2 * i + 1);
            }
        }
        while (at < 16) t[m][at++] = 0xFF;
    }
    return t;
}

// ---- Lane arithmetic ----

// The constants every kernel broadcasts once at entry.
struct lanes {
    __m256i q, qinv, v;
    lanes() : q(_mm256_set1_epi16(MLKEM_Q)), qinv(_mm256_set1_epi16(QINV)), v(_mm256_set1_epi16(BARRETT_V)) {}
};

__m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
void store(std::int16_t* p, __m256i x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }

// Montgomery product by a constant row z with its twisted row zt: the low halves of a*z and
// lo*q agree, so the difference of the high halves is exactly the portable Montgomery product.
__m256i mont_const(__m256i a, __m256i zt, __m256i z, const lanes& k) {
    const __m256i lo = _mm256_mullo_epi16(a, zt);
    const __m256i hi = _mm256_mulhi_epi16(a, z);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(lo, k.q));
}

// Montgomery product of two variables, a_twisted = a * q^-1 formed once per register of a.
__m256i mont_mul(__m256i a, __m256i a_twisted, __m256i b, const lanes& k) {
    const __m256i hi = _mm256_mulhi_epi16(a, b);
    const __m256i lo = _mm256_mullo_epi16(a_twisted, b);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(lo, k.q));
}

// Barrett reduction with the quotient rounded down: [0, q] for every 16-bit input.
__m256i barrett_down(__m256i a, const lanes& k) {
    __m256i t = _mm256_srai_epi16(_mm256_mulhi_epi16(a, k.v), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, k.q));
}

// ---- Exchanges: swap one register bit with one lane bit between registers a and b ----

using avx2_exchange::pairs;
using avx2_exchange::swap128;
using avx2_exchange::swap16;
using avx2_exchange::swap32;
using avx2_exchange::swap64;

// After the four exchanges register r holds index bits (i0, i2, i1) as its bits (2, 1, 0); block
// a = 4 i2 + 2 i1 + i0 of the vector order is that register.
constexpr int block_register(int a) { return 4 * (a & 1) + 2 * ((a >> 2) & 1) + ((a >> 1) & 1); }

void load_vector_half(__m256i (&x)[8], const std::int16_t* half) {
#pragma GCC unroll 16
    for (int a = 0; a < 8; ++a) x[block_register(a)] = load(half + 16 * a);
}

void store_vector_half(std::int16_t* half, const __m256i (&x)[8]) {
#pragma GCC unroll 16
    for (int a = 0; a < 8; ++a) store(half + 16 * a, x[block_register(a)]);
}

// Standard-order registers (register bits i6 i5 i4) into the vector order, and back.
void exchange_to_vector(__m256i (&x)[8]) {
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap128(a, b); });
    pairs<2>(x, [](__m256i& a, __m256i& b, int) { swap64(a, b); });
    pairs<1>(x, [](__m256i& a, __m256i& b, int) { swap32(a, b); });
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap16(a, b); });
}

void exchange_to_standard(__m256i (&x)[8]) {
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap16(a, b); });
    pairs<1>(x, [](__m256i& a, __m256i& b, int) { swap32(a, b); });
    pairs<2>(x, [](__m256i& a, __m256i& b, int) { swap64(a, b); });
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap128(a, b); });
}

// ---- Transforms ----

void forward_butterfly(__m256i& a, __m256i& b, __m256i zt, __m256i z, const lanes& k) {
    const __m256i t = mont_const(b, zt, z, k);
    b = _mm256_sub_epi16(a, t);
    a = _mm256_add_epi16(a, t);
}

void inverse_butterfly(__m256i& a, __m256i& b, __m256i zt, __m256i z, const lanes& k) {
    const __m256i t = a;
    a = _mm256_add_epi16(a, b);
    b = mont_const(_mm256_sub_epi16(b, t), zt, z, k);
}

// Layers 2 to 7 of one half, in registers.
void ntt_half(std::int16_t* half, const std::int16_t* rows, const lanes& k) {
    __m256i x[8];
#pragma GCC unroll 16
    for (int r = 0; r < 8; ++r) x[r] = load(half + 16 * r);
    auto layer = [&](auto step, int row) {
        const __m256i zt = load(rows + row), z = load(rows + row + 16);
        pairs<decltype(step)::value>(x, [&](__m256i& a, __m256i& b, int) { forward_butterfly(a, b, zt, z, k); });
    };
    layer(std::integral_constant<int, 4>{}, L2);
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap128(a, b); });
    layer(std::integral_constant<int, 2>{}, L3);
    pairs<2>(x, [](__m256i& a, __m256i& b, int) { swap64(a, b); });
    layer(std::integral_constant<int, 1>{}, L4);
    pairs<1>(x, [](__m256i& a, __m256i& b, int) { swap32(a, b); });
    layer(std::integral_constant<int, 4>{}, L5);
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap16(a, b); });
    layer(std::integral_constant<int, 2>{}, L6);
    // Layer 7: register bit 1 is i2, which picks the even or odd zeta row.
    const __m256i even_t = load(rows + L7_EVEN), even = load(rows + L7_EVEN + 16);
    const __m256i odd_t = load(rows + L7_ODD), odd = load(rows + L7_ODD + 16);
    pairs<1>(x, [&](__m256i& a, __m256i& b, int r) {
        if (r & 2) {
            forward_butterfly(a, b, odd_t, odd, k);
        } else {
            forward_butterfly(a, b, even_t, even, k);
        }
    });
    store_vector_half(half, x);
}

// Layer 1 pairs coefficient j with j + 128, in two passes of 64 pairs.
template <bool Inverse>
void layer1(std::int16_t* c, const std::int16_t* consts, const lanes& k) {
    std::int64_t zt_bits, z_bits;
    std::memcpy(&zt_bits, consts + ROW_LAYER1, 8);
    std::memcpy(&z_bits, consts + ROW_LAYER1 + 4, 8);
    const __m256i zt = _mm256_set1_epi64x(zt_bits), z = _mm256_set1_epi64x(z_bits);
#pragma GCC unroll 16
    for (int pass = 0; pass < 2; ++pass) {
#pragma GCC unroll 16
        for (int r = 0; r < 4; ++r) {
            std::int16_t* lo = c + 64 * pass + 16 * r;
            __m256i a = load(lo), b = load(lo + 128);
            if constexpr (Inverse) {
                inverse_butterfly(a, b, zt, z, k);
            } else {
                forward_butterfly(a, b, zt, z, k);
            }
            store(lo, a);
            store(lo + 128, b);
        }
    }
}

// A row reversed over all sixteen lanes, over its 32-bit parts, or over its 64-bit parts.
__m256i reverse_words(__m256i row, const std::int16_t* consts) {
    return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(row, 0x4E), load(consts + ROW_REVERSE_WORDS));
}
__m256i reverse_dwords(__m256i row, const std::int16_t* consts) {
    return _mm256_permutevar8x32_epi32(row, load(consts + ROW_REVERSE_DWORDS));
}
__m256i reverse_qwords(__m256i row) { return _mm256_permute4x64_epi64(row, 0x1B); }

// Layers 7 to 2 of one half. The inverse takes the zetas of the other half's forward rows read
// backwards. One register of sums is reduced after each of layers 5, 4, 3 and 2 (the ones whose
// bound would otherwise grow past 16 bits or past the output bound); every other value stays
// within 16 bits by the bounds of the Montgomery products.
void ntt_inverse_half(std::int16_t* half, const std::int16_t* other_rows, const std::int16_t* consts, const lanes& k) {
    __m256i x[8];
    load_vector_half(x, half);
    const __m256i st = _mm256_set1_epi16(INVERSE_SCALE_TWISTED), s = _mm256_set1_epi16(INVERSE_SCALE);
#pragma GCC unroll 16
    for (auto& r : x) r = mont_const(r, st, s, k);
    auto layer = [&](auto step, __m256i zt, __m256i z) {
        pairs<decltype(step)::value>(x, [&](__m256i& a, __m256i& b, int) { inverse_butterfly(a, b, zt, z, k); });
    };
    auto row = [&](int at) { return load(other_rows + at); };
    // Layer 7: i2 = 0 takes the odd row reversed, i2 = 1 the even row reversed.
    const __m256i odd_t = reverse_words(row(L7_ODD), consts), odd = reverse_words(row(L7_ODD + 16), consts);
    const __m256i even_t = reverse_words(row(L7_EVEN), consts), even = reverse_words(row(L7_EVEN + 16), consts);
    pairs<1>(x, [&](__m256i& a, __m256i& b, int r) {
        if (r & 2) {
            inverse_butterfly(a, b, even_t, even, k);
        } else {
            inverse_butterfly(a, b, odd_t, odd, k);
        }
    });
    layer(std::integral_constant<int, 2>{}, reverse_words(row(L6), consts), reverse_words(row(L6 + 16), consts));
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap16(a, b); });
    layer(std::integral_constant<int, 4>{}, reverse_dwords(row(L5), consts), reverse_dwords(row(L5 + 16), consts));
    x[0] = barrett_down(x[0], k);
    pairs<1>(x, [](__m256i& a, __m256i& b, int) { swap32(a, b); });
    layer(std::integral_constant<int, 1>{}, reverse_qwords(row(L4)), reverse_qwords(row(L4 + 16)));
    x[0] = barrett_down(x[0], k);
    pairs<2>(x, [](__m256i& a, __m256i& b, int) { swap64(a, b); });
    layer(std::integral_constant<int, 2>{}, reverse_qwords(row(L3)), reverse_qwords(row(L3 + 16)));
    x[1] = barrett_down(x[1], k);
    pairs<4>(x, [](__m256i& a, __m256i& b, int) { swap128(a, b); });
    layer(std::integral_constant<int, 4>{}, row(L2), row(L2 + 16));
    x[0] = barrett_down(x[0], k);
#pragma GCC unroll 16
    for (int r = 0; r < 8; ++r) store(half + 16 * r, x[r]);
}

// ---- Bit packing of sixteen coefficients ----

// Loads exactly N bytes (N < 16) into the low bytes of a register, the rest zero.
template <int N>
__m128i load_partial(const std::uint8_t* in) {
    static_assert(N == 4 || N == 6 || N == 8 || N == 10);
    std::uint16_t tail = 0;
    __m128i v;
    if constexpr (N >= 8) {
        v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
        if constexpr (N == 10) {
            std::memcpy(&tail, in + 8, 2);
            v = _mm_insert_epi16(v, tail, 4);
        }
    } else {
        std::int32_t low;
        std::memcpy(&low, in, 4);
        v = _mm_cvtsi32_si128(low);
        if constexpr (N == 6) {
            std::memcpy(&tail, in + 4, 2);
            v = _mm_insert_epi16(v, tail, 2);
        }
    }
    return v;
}

// Stores exactly the N low bytes of v (N < 16).
template <int N>
void store_partial(std::uint8_t* out, __m128i v) {
    static_assert(N == 4 || N == 6 || N == 8 || N == 10);
    if constexpr (N >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
        if constexpr (N == 10) {
            const auto tail = static_cast<std::uint16_t>(_mm_extract_epi16(v, 4));
            std::memcpy(out + 8, &tail, 2);
        }
    } else {
        const std::int32_t low = _mm_cvtsi128_si32(v);
        std::memcpy(out, &low, 4);
        if constexpr (N == 6) {
            const auto tail = static_cast<std::uint16_t>(_mm_extract_epi16(v, 2));
            std::memcpy(out + 4, &tail, 2);
        }
    }
}

// For field k of a group of eight D-bit fields: the three bytes it may touch, in a 32-bit lane
// (fields 0-3 in the low 128-bit lane, 4-7 in the high one), and its bit offset in the first.
template <int D>
struct field_rows {
    alignas(32) std::uint8_t shuffle[32];
    alignas(32) std::uint32_t shift[8];
};

template <int D>
constexpr field_rows<D> make_field_rows() {
    field_rows<D> f{};
    for (int k = 0; k < 8; ++k) {
        const int first = k * D / 8;
        const int lane = k / 4, dword = k % 4;
        for (int b = 0; b < 4; ++b) {
            f.shuffle[16 * lane + 4 * dword + b] = b < 3 ? static_cast<std::uint8_t>(first + b) : 0x80;
        }
        f.shift[k] = static_cast<std::uint32_t>(k * D % 8);
    }
    return f;
}

template <int D>
constexpr field_rows<D> FIELD_ROWS = make_field_rows<D>();

// Eight D-bit fields starting at byte 0 of `bytes` (in both 128-bit lanes) as eight 32-bit values.
template <int D>
__m256i fields8(__m128i bytes) {
    const __m256i both = _mm256_broadcastsi128_si256(bytes);
    const __m256i spread =
        _mm256_shuffle_epi8(both, _mm256_load_si256(reinterpret_cast<const __m256i*>(FIELD_ROWS<D>.shuffle)));
    const __m256i aligned =
        _mm256_srlv_epi32(spread, _mm256_load_si256(reinterpret_cast<const __m256i*>(FIELD_ROWS<D>.shift)));
    return _mm256_and_si256(aligned, _mm256_set1_epi32((1 << D) - 1));
}

// ByteDecode_D of sixteen values from exactly 2D bytes, as sixteen 16-bit lanes.
template <int D>
__m256i unpack16(const std::uint8_t* in) {
    __m128i low, high;  // bytes 0-15 and bytes D to D + 15
    if constexpr (2 * D <= 16) {
        low = load_partial<2 * D>(in);
        high = _mm_srli_si128(low, D);
    } else {
        low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        high = _mm_alignr_epi8(load_partial<2 * D - 16>(in + 16), low, D);
    }
    const __m256i packed = _mm256_packus_epi32(fields8<D>(low), fields8<D>(high));
    return _mm256_permute4x64_epi64(packed, 0xD8);
}

// ByteEncode_D of sixteen values below 2^D into exactly 2D bytes: pairs into 32-bit parts by a
// multiply-add, parts into 64-bit ones and those into 128-bit lanes by shifts, then the lanes
// side by side.
template <int D>
void pack16(std::uint8_t* out, __m256i y) {
    __m256i t = _mm256_madd_epi16(y, _mm256_set1_epi32(1 | (1 << (16 + D))));
    t = _mm256_sllv_epi32(t, _mm256_set_epi32(0, 32 - 2 * D, 0, 32 - 2 * D, 0, 32 - 2 * D, 0, 32 - 2 * D));
    t = _mm256_srli_epi64(t, 32 - 2 * D);
    const __m256i carried = _mm256_bsrli_epi128(_mm256_slli_epi64(t, 4 * D), 8);
    t = _mm256_blend_epi32(t, _mm256_srli_epi64(t, 64 - 4 * D), 0xCC);
    t = _mm256_or_si256(t, carried);  // D bytes at the bottom of each 128-bit lane
    const __m128i low = _mm256_castsi256_si128(t), high = _mm256_extracti128_si256(t, 1);
    const __m128i joined = _mm_or_si128(low, _mm_slli_si128(high, D));
    if constexpr (2 * D <= 16) {
        store_partial<2 * D>(out, joined);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), joined);
        store_partial<2 * D - 16>(out + 16, _mm_srli_si128(high, 16 - D));
    }
}

// Compress_D of sixteen coefficients in [0, q): round(2^D x / q) mod 2^D without a division.
template <int D>
__m256i compress16(__m256i x) {
    const __m256i v = _mm256_set1_epi16(BARRETT_V);
    if constexpr (D <= 5) {
        const __m256i t = _mm256_mulhi_epi16(x, v);
        const __m256i y = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(1 << (D + 5)));
        return _mm256_and_si256(y, _mm256_set1_epi16((1 << D) - 1));
    } else {
        // The quotient of 8x by q from the high half of 8x * V, lowered by one where the low half
        // shows the exact product fell just short (the carry test on lo against x + offset).
        constexpr int OFFSET = D == 10 ? 15 : 36;
        const __m256i lo = _mm256_mullo_epi16(x, _mm256_set1_epi16(static_cast<std::int16_t>(8 * BARRETT_V)));
        __m256i hi = _mm256_mulhi_epi16(_mm256_slli_epi16(x, 3), v);
        const __m256i below = _mm256_sub_epi16(lo, _mm256_add_epi16(x, _mm256_set1_epi16(OFFSET)));
        hi = _mm256_sub_epi16(hi, _mm256_srli_epi16(_mm256_andnot_si256(lo, below), 15));
        const __m256i y = _mm256_mulhrs_epi16(hi, _mm256_set1_epi16(1 << (D + 2)));
        return _mm256_and_si256(y, _mm256_set1_epi16((1 << D) - 1));
    }
}

template <int D>
void compress_poly(std::uint8_t* out, const mlkem_poly* a) {
#pragma GCC unroll 16
    for (int i = 0; i < MLKEM_N / 16; ++i) pack16<D>(out + 2 * D * i, compress16<D>(load(a->coeffs + 16 * i)));
}

// Decompress_D: (y q + 2^(D-1)) >> D is the rounding high product of y * 2^(15-D) by q.
template <int D>
void decompress_poly(mlkem_poly* r, const std::uint8_t* in) {
    const __m256i q = _mm256_set1_epi16(MLKEM_Q);
#pragma GCC unroll 16
    for (int i = 0; i < MLKEM_N / 16; ++i) {
        const __m256i y = _mm256_slli_epi16(unpack16<D>(in + 2 * D * i), 15 - D);
        store(r->coeffs + 16 * i, _mm256_mulhrs_epi16(y, q));
    }
}

template <int K>
void basemul_acc(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                 const mlkem_polyvec_cache<K>* b_cache) {
    const lanes k;
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 16
        for (int m = 0; m < 4; ++m) {
            const int even_at = 128 * h + 32 * m, odd_at = even_at + 16, cache_at = 16 * (4 * h + m);
            __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
#pragma GCC unroll 16
            for (int j = 0; j < K; ++j) {
                const __m256i ae = load(a->vec[j].coeffs + even_at), ao = load(a->vec[j].coeffs + odd_at);
                const __m256i be = load(b->vec[j].coeffs + even_at), bo = load(b->vec[j].coeffs + odd_at);
                const __m256i cache = load(b_cache->vec[j].coeffs + cache_at);
                const __m256i ae_t = _mm256_mullo_epi16(ae, k.qinv), ao_t = _mm256_mullo_epi16(ao, k.qinv);
                const __m256i gamma_part = mont_mul(ao, ao_t, cache, k);
                // The cache holds +zeta for every pair; odd pairs take -zeta, so subtract there.
                even = _mm256_add_epi16(even, mont_mul(ae, ae_t, be, k));
                even = (m & 1) ? _mm256_sub_epi16(even, gamma_part) : _mm256_add_epi16(even, gamma_part);
                odd = _mm256_add_epi16(odd, mont_mul(ae, ae_t, bo, k));
                odd = _mm256_add_epi16(odd, mont_mul(ao, ao_t, be, k));
            }
            store(r->coeffs + even_at, even);
            store(r->coeffs + odd_at, odd);
        }
    }
}

}  // namespace

alignas(32) const std::array<std::int16_t, MLKEM_AVX2_CONSTS> mlkem_avx2_consts = make_consts();
alignas(16) const std::array<mlkem_rej_index_entry, 256> mlkem_rej_index_table = make_rej_table();

QEL_LC_KERNEL void mlkem_ntt_avx2(mlkem_poly* r, const std::int16_t* consts) {
    const lanes k;
    layer1<false>(r->coeffs, consts, k);
    ntt_half(r->coeffs, consts + ROWS_HALF, k);
    ntt_half(r->coeffs + 128, consts + ROWS_HALF + HALF_STRIDE, k);
}

QEL_LC_KERNEL void mlkem_ntt_inverse_avx2(mlkem_poly* r, const std::int16_t* consts) {
    const lanes k;
    ntt_inverse_half(r->coeffs, consts + ROWS_HALF + HALF_STRIDE, consts, k);
    ntt_inverse_half(r->coeffs + 128, consts + ROWS_HALF, consts, k);
    layer1<true>(r->coeffs, consts, k);
}

// Cache block 4h + m holds the odd block 2m + 1 of half h times +zeta[64 + 32h + 2n + m/2].
QEL_LC_KERNEL void mlkem_cache_compute_avx2(mlkem_poly_cache* x, const mlkem_poly* b, const std::int16_t* consts) {
    const lanes k;
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
#pragma GCC unroll 16
        for (int m = 0; m < 4; ++m) {
            const int row = 16 * (2 * h + (m >> 1));
            const __m256i odd = load(b->coeffs + 128 * h + 16 * (2 * m + 1));
            store(x->coeffs + 16 * (4 * h + m),
                  mont_const(odd, load(consts + ROWS_CACHE_TWISTED + row), load(consts + ROWS_CACHE_PLAIN + row), k));
        }
    }
}

QEL_LC_KERNEL void mlkem_basemul_acc_k2_avx2(mlkem_poly* r, const mlkem_polyvec<2>* a, const mlkem_polyvec<2>* b,
                                             const mlkem_polyvec_cache<2>* b_cache) {
    basemul_acc<2>(r, a, b, b_cache);
}
QEL_LC_KERNEL void mlkem_basemul_acc_k3_avx2(mlkem_poly* r, const mlkem_polyvec<3>* a, const mlkem_polyvec<3>* b,
                                             const mlkem_polyvec_cache<3>* b_cache) {
    basemul_acc<3>(r, a, b, b_cache);
}
QEL_LC_KERNEL void mlkem_basemul_acc_k4_avx2(mlkem_poly* r, const mlkem_polyvec<4>* a, const mlkem_polyvec<4>* b,
                                             const mlkem_polyvec_cache<4>* b_cache) {
    basemul_acc<4>(r, a, b, b_cache);
}

// Rounded-down Barrett gives [0, q]; q itself is taken down to 0 by a sign mask.
QEL_LC_KERNEL void mlkem_reduce_avx2(mlkem_poly* r) {
    const lanes k;
#pragma GCC unroll 16
    for (int i = 0; i < MLKEM_N; i += 16) {
        const __m256i t = _mm256_sub_epi16(barrett_down(load(r->coeffs + i), k), k.q);
        store(r->coeffs + i, _mm256_add_epi16(t, _mm256_and_si256(_mm256_srai_epi16(t, 15), k.q)));
    }
}

QEL_LC_KERNEL void mlkem_to_mont_avx2(mlkem_poly* r) {
    const lanes k;
    const __m256i zt = _mm256_set1_epi16(R2_TWISTED), z = _mm256_set1_epi16(R2);
#pragma GCC unroll 16
    for (int i = 0; i < MLKEM_N; i += 16) store(r->coeffs + i, mont_const(load(r->coeffs + i), zt, z, k));
}

QEL_LC_KERNEL void mlkem_from_bytes_avx2(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]) {
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
        __m256i x[8];
#pragma GCC unroll 16
        for (int i = 0; i < 8; ++i) x[i] = unpack16<12>(in + 192 * h + 24 * i);
        exchange_to_vector(x);
        store_vector_half(r->coeffs + 128 * h, x);
    }
}

QEL_LC_KERNEL void mlkem_to_bytes_avx2(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a) {
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
        __m256i x[8];
        load_vector_half(x, a->coeffs + 128 * h);
        exchange_to_standard(x);
#pragma GCC unroll 16
        for (int i = 0; i < 8; ++i) pack16<12>(out + 192 * h + 24 * i, x[i]);
    }
}

QEL_LC_KERNEL void mlkem_to_vector_order_avx2(mlkem_poly* r) {
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
        __m256i x[8];
#pragma GCC unroll 16
        for (int i = 0; i < 8; ++i) x[i] = load(r->coeffs + 128 * h + 16 * i);
        exchange_to_vector(x);
        store_vector_half(r->coeffs + 128 * h, x);
    }
}

QEL_LC_KERNEL void mlkem_compress_d4_avx2(std::uint8_t out[128], const mlkem_poly* a) { compress_poly<4>(out, a); }
QEL_LC_KERNEL void mlkem_compress_d5_avx2(std::uint8_t out[160], const mlkem_poly* a) { compress_poly<5>(out, a); }
QEL_LC_KERNEL void mlkem_compress_d10_avx2(std::uint8_t out[320], const mlkem_poly* a) { compress_poly<10>(out, a); }
QEL_LC_KERNEL void mlkem_compress_d11_avx2(std::uint8_t out[352], const mlkem_poly* a) { compress_poly<11>(out, a); }
QEL_LC_KERNEL void mlkem_decompress_d4_avx2(mlkem_poly* r, const std::uint8_t in[128]) { decompress_poly<4>(r, in); }
QEL_LC_KERNEL void mlkem_decompress_d5_avx2(mlkem_poly* r, const std::uint8_t in[160]) { decompress_poly<5>(r, in); }
QEL_LC_KERNEL void mlkem_decompress_d10_avx2(mlkem_poly* r, const std::uint8_t in[320]) { decompress_poly<10>(r, in); }
QEL_LC_KERNEL void mlkem_decompress_d11_avx2(mlkem_poly* r, const std::uint8_t in[352]) { decompress_poly<11>(r, in); }

// Twelve bytes give eight candidates; the accepted ones are moved to the front by the table's
// shuffle for their mask and stored at the count reached, into a buffer with room for the last
// store past 255. Branches depend on the public matrix bytes only.
__attribute__((target("avx2,bmi2,popcnt"), flatten)) unsigned mlkem_rej_uniform_vector(
    std::int16_t r[MLKEM_N], const std::uint8_t* buf, std::size_t buflen, const mlkem_rej_index_entry* table) {
    if (buflen == 0) return 0;
    alignas(16) std::int16_t accepted[MLKEM_N + 8];
    const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i twelve_bits = _mm_set1_epi16(0x0FFF);
    const __m128i q = _mm_set1_epi16(MLKEM_Q);
    unsigned count = 0;
    for (std::size_t offset = 0; offset < buflen && count < MLKEM_N; offset += 12) {
        std::int32_t last4;
        std::memcpy(&last4, buf + offset + 8, 4);
        __m128i v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + offset)), last4, 2);
        v = _mm_shuffle_epi8(v, spread);
        v = _mm_blend_epi16(v, _mm_srli_epi16(v, 4), 0xAA);  // the odd candidates sit four bits up
        v = _mm_and_si128(v, twelve_bits);
        const auto bytes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(q, v)));
        const unsigned m = _pext_u32(bytes, 0x5555);
        v = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(table[m].data())));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(accepted + count), v);
        count += static_cast<unsigned>(_mm_popcnt_u32(m));
    }
    const unsigned n = count < MLKEM_N ? count : MLKEM_N;
    std::memcpy(r, accepted, 2 * n);
    return n;
}

}  // namespace qel::lc

#undef QEL_LC_KERNEL

QEL_LC_TARGET_END

#endif  // __x86_64__
