// The ChaCha20 vector kernels: one block in four SSSE3 registers (rows, with diagonal
// shuffles), four, eight and sixteen blocks with one register per state word (SSSE3, AVX2,
// AVX-512). Each computes RFC 8439 exactly; a final partial block goes through a stack buffer.

#include <cstring>
#include <optional>
#include <type_traits>

#include "crypto/chacha/chacha.h"
#include "crypto/internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace qel::lc {

namespace {

constexpr std::uint32_t SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// ---- SSSE3 ----

[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i rot16_128(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i rot8_128(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
[[gnu::always_inline, gnu::target("ssse3")]] inline __m128i rotl_128(__m128i x, int n) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

[[gnu::always_inline, gnu::target("ssse3")]] inline void xor_out(std::uint8_t* out, const std::uint8_t* in,
                                                                 const std::uint8_t* stream, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
}

// One round of a block held in four rows: the quarter round on the columns, then the rows turned
// so that the next round's quarter round works on the diagonals (or turned back after it).
[[gnu::always_inline, gnu::target("ssse3")]] inline void row_round(__m128i& a, __m128i& b, __m128i& c, __m128i& d,
                                                                   bool to_diagonals) {
    a = _mm_add_epi32(a, b);
    d = rot16_128(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl_128(_mm_xor_si128(b, c), 12);
    a = _mm_add_epi32(a, b);
    d = rot8_128(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d);
    b = rotl_128(_mm_xor_si128(b, c), 7);
    b = to_diagonals ? _mm_shuffle_epi32(b, 0x39) : _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = to_diagonals ? _mm_shuffle_epi32(d, 0x93) : _mm_shuffle_epi32(d, 0x39);
}

}  // namespace

[[gnu::target("ssse3")]] void chacha20_ctr32_ssse3(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                                                   const std::uint32_t key[8], const std::uint32_t counter[4]) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SIGMA));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4));
    __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter));
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    while (len > 0) {
        __m128i a = s0, b = s1, c = s2, d = s3;
        for (int i = 0; i < 10; ++i) {
            row_round(a, b, c, d, true);
            row_round(a, b, c, d, false);
        }
        a = _mm_add_epi32(a, s0);
        b = _mm_add_epi32(b, s1);
        c = _mm_add_epi32(c, s2);
        d = _mm_add_epi32(d, s3);
        if (len >= 64) {
            const __m128i* src = reinterpret_cast<const __m128i*>(in);
            __m128i* dst = reinterpret_cast<__m128i*>(out);
            _mm_storeu_si128(dst + 0, _mm_xor_si128(a, _mm_loadu_si128(src + 0)));
            _mm_storeu_si128(dst + 1, _mm_xor_si128(b, _mm_loadu_si128(src + 1)));
            _mm_storeu_si128(dst + 2, _mm_xor_si128(c, _mm_loadu_si128(src + 2)));
            _mm_storeu_si128(dst + 3, _mm_xor_si128(d, _mm_loadu_si128(src + 3)));
            in += 64;
            out += 64;
            len -= 64;
        } else {
            alignas(16) std::uint8_t stream[64];
            _mm_store_si128(reinterpret_cast<__m128i*>(stream), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(stream + 16), b);
            _mm_store_si128(reinterpret_cast<__m128i*>(stream + 32), c);
            _mm_store_si128(reinterpret_cast<__m128i*>(stream + 48), d);
            xor_out(out, in, stream, len);
            mem_cleanse(stream, sizeof(stream));
            len = 0;
        }
        s3 = _mm_add_epi32(s3, one);
    }
}

namespace {

// One quarter round on the words a, b, c, d of the array `x`, through the lane operations L.
#define QEL_QR(a, b, c, d)              \
    x[a] = L::add(x[a], x[b]);          \
    x[d] = L::r16(L::x(x[d], x[a]));    \
    x[c] = L::add(x[c], x[d]);          \
    x[b] = L::rl(L::x(x[b], x[c]), 12); \
    x[a] = L::add(x[a], x[b]);          \
    x[d] = L::r8(L::x(x[d], x[a]));     \
    x[c] = L::add(x[c], x[d]);          \
    x[b] = L::rl(L::x(x[b], x[c]), 7);

alignas(32) constexpr std::uint8_t AVX2_ROT16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t AVX2_ROT8[32] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                                    3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

// ---- AVX2 rounds in registers ----
//
// Sixteen state words fill all sixteen AVX2 registers, and compiled intrinsics spill several of
// them on every quarter round. These quarter rounds are written out so that every word stays in
// its register: the shift-and-or rotations need one scratch register, so the second `c` word is
// parked in memory while they run. Two quarter rounds are interleaved step by step, and the
// processor overlaps each pair with the next.

#define QEL_ADD_XOR_SHUF(I, MASK)           \
    "vpaddd %[b" #I "], %[a" #I "], %[a" #I \
    "]\n\t"                                 \
    "vpxor %[a" #I "], %[d" #I "], %[d" #I  \
    "]\n\t"                                 \
    "vpshufb %[" MASK "], %[d" #I "], %[d" #I "]\n\t"
#define QEL_ADD_XOR(I)                      \
    "vpaddd %[d" #I "], %[c" #I "], %[c" #I \
    "]\n\t"                                 \
    "vpxor %[c" #I "], %[b" #I "], %[b" #I "]\n\t"
#define QEL_ROTL(I, N, M)                \
    "vpsrld $" #M ", %[b" #I             \
    "], %[c1]\n\t"                       \
    "vpslld $" #N ", %[b" #I "], %[b" #I \
    "]\n\t"                              \
    "vpor %[c1], %[b" #I "], %[b" #I "]\n\t"
#define QEL_ROTL2(N, M) "vmovdqu %[c1], %[park]\n\t" QEL_ROTL(0, N, M) QEL_ROTL(1, N, M) "vmovdqu %[park], %[c1]\n\t"

// Two quarter rounds, on the words (A0, B0, C0, D0) and (A1, B1, C1, D1) of the array `x`.
#define QEL_AVX2_TWO_QR(A0, B0, C0, D0, A1, B1, C1, D1)                                                            \
    __asm__(QEL_ADD_XOR_SHUF(0, "r16") QEL_ADD_XOR_SHUF(1, "r16") QEL_ADD_XOR(0) QEL_ADD_XOR(1) QEL_ROTL2(12, 20)  \
                QEL_ADD_XOR_SHUF(0, "r8") QEL_ADD_XOR_SHUF(1, "r8") QEL_ADD_XOR(0) QEL_ADD_XOR(1) QEL_ROTL2(7, 25) \
            : [a0] "+x"(x[A0]), [b0] "+x"(x[B0]), [c0] "+x"(x[C0]), [d0] "+x"(x[D0]), [a1] "+x"(x[A1]),            \
              [b1] "+x"(x[B1]), [c1] "+x"(x[C1]), [d1] "+x"(x[D1]), [park] "=m"(park)                              \
            : [r16] "m"(AVX2_ROT16), [r8] "m"(AVX2_ROT8));

#define QEL_AVX2_COLUMN_ROUND() QEL_AVX2_TWO_QR(0, 4, 8, 12, 1, 5, 9, 13) QEL_AVX2_TWO_QR(2, 6, 10, 14, 3, 7, 11, 15)
#define QEL_AVX2_DIAGONAL_ROUND() QEL_AVX2_TWO_QR(0, 5, 10, 15, 1, 6, 11, 12) QEL_AVX2_TWO_QR(2, 7, 8, 13, 3, 4, 9, 14)

// Four (or eight) blocks with one register per state word, in SSSE3 or AVX2 registers.
struct sse_lanes;
struct avx2_lanes;
struct avx512_lanes;

template <typename T>
struct lanes;

template <>
struct lanes<sse_lanes> {
    using V = __m128i;
    static constexpr int N = 4;
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i set1(std::uint32_t v) {
        return _mm_set1_epi32(static_cast<int>(v));
    }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i add(__m128i a, __m128i b) {
        return _mm_add_epi32(a, b);
    }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i x(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i r16(__m128i a) { return rot16_128(a); }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i r8(__m128i a) { return rot8_128(a); }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i rl(__m128i a, int n) { return rotl_128(a, n); }
    [[gnu::always_inline, gnu::target("ssse3")]] static __m128i counters() { return _mm_set_epi32(3, 2, 1, 0); }
    [[gnu::always_inline, gnu::target("ssse3")]] static void column_round(__m128i* x) {
        using L = lanes<sse_lanes>;
        QEL_QR(0, 4, 8, 12) QEL_QR(1, 5, 9, 13) QEL_QR(2, 6, 10, 14) QEL_QR(3, 7, 11, 15)
    }
    [[gnu::always_inline, gnu::target("ssse3")]] static void diagonal_round(__m128i* x) {
        using L = lanes<sse_lanes>;
        QEL_QR(0, 5, 10, 15) QEL_QR(1, 6, 11, 12) QEL_QR(2, 7, 8, 13) QEL_QR(3, 4, 9, 14)
    }
    [[gnu::always_inline, gnu::target("ssse3")]] static void store(std::uint32_t* p, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // Four whole blocks: word registers transposed into block order and XORed with the input.
    [[gnu::always_inline, gnu::target("ssse3")]] static void xor_blocks(std::uint8_t* out, const std::uint8_t* in,
                                                                        const __m128i* v) {
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m128i a = v[4 * g], b = v[4 * g + 1], c = v[4 * g + 2], d = v[4 * g + 3];
            const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
            const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
            const __m128i rows[4] = {_mm_unpacklo_epi64(ab_lo, cd_lo), _mm_unpackhi_epi64(ab_lo, cd_lo),
                                     _mm_unpacklo_epi64(ab_hi, cd_hi), _mm_unpackhi_epi64(ab_hi, cd_hi)};
#pragma GCC unroll 4
            for (int blk = 0; blk < 4; ++blk) {
                const std::size_t off = 64 * blk + 16 * g;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off),
                                 _mm_xor_si128(rows[blk], _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off))));
            }
        }
    }
};

template <>
struct lanes<avx2_lanes> {
    using V = __m256i;
    static constexpr int N = 8;
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i set1(std::uint32_t v) {
        return _mm256_set1_epi32(static_cast<int>(v));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i add(__m256i a, __m256i b) {
        return _mm256_add_epi32(a, b);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i x(__m256i a, __m256i b) {
        return _mm256_xor_si256(a, b);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i r16(__m256i a) {
        return _mm256_shuffle_epi8(a, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                      14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i r8(__m256i a) {
        return _mm256_shuffle_epi8(a, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12,
                                                      15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i rl(__m256i a, int n) {
        return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n));
    }
    [[gnu::always_inline, gnu::target("avx2")]] static __m256i counters() {
        return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    }
    [[gnu::always_inline, gnu::target("avx2")]] static void column_round(__m256i* x) {
        __m256i park;
        QEL_AVX2_COLUMN_ROUND()
    }
    [[gnu::always_inline, gnu::target("avx2")]] static void diagonal_round(__m256i* x) {
        __m256i park;
        QEL_AVX2_DIAGONAL_ROUND()
    }
    [[gnu::always_inline, gnu::target("avx2")]] static void store(std::uint32_t* p, __m256i v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    // Eight whole blocks: 4x4 transposes within each 128-bit half (blocks 0-3 low, 4-7 high), then
    // the halves of two word groups joined into 32 bytes of one block.
    [[gnu::always_inline, gnu::target("avx2")]] static void xor_blocks(std::uint8_t* out, const std::uint8_t* in,
                                                                       const __m256i* v) {
        __m256i rows[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m256i a = v[4 * g], b = v[4 * g + 1], c = v[4 * g + 2], d = v[4 * g + 3];
            const __m256i ab_lo = _mm256_unpacklo_epi32(a, b), ab_hi = _mm256_unpackhi_epi32(a, b);
            const __m256i cd_lo = _mm256_unpacklo_epi32(c, d), cd_hi = _mm256_unpackhi_epi32(c, d);
            rows[g][0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
            rows[g][1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
            rows[g][2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
            rows[g][3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
        }
#pragma GCC unroll 4
        for (int blk = 0; blk < 4; ++blk) {
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const __m256i lo = _mm256_permute2x128_si256(rows[2 * half][blk], rows[2 * half + 1][blk], 0x20);
                const __m256i hi = _mm256_permute2x128_si256(rows[2 * half][blk], rows[2 * half + 1][blk], 0x31);
                const std::size_t off_lo = 64 * blk + 32 * half, off_hi = 64 * (blk + 4) + 32 * half;
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(out + off_lo),
                    _mm256_xor_si256(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off_lo))));
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(out + off_hi),
                    _mm256_xor_si256(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off_hi))));
            }
        }
    }
};

// Sixteen blocks in AVX-512 registers. The rotations are single instructions, and the sixteen
// state words leave another sixteen registers free, so plain intrinsics need no spills.
#define QEL_AVX512_TARGET "avx512f,avx2"

template <>
struct lanes<avx512_lanes> {
    using V = __m512i;
    static constexpr int N = 16;
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i set1(std::uint32_t v) {
        return _mm512_set1_epi32(static_cast<int>(v));
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i add(__m512i a, __m512i b) {
        return _mm512_add_epi32(a, b);
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i x(__m512i a, __m512i b) {
        return _mm512_xor_si512(a, b);
    }
    // The all-lanes rotates and unpacks are written as their masked forms under a full mask, with
    // the first operand as the pass-through source: the unmasked intrinsics pass an undefined
    // source that trips the compiler's uninitialised-use warning. The code is the same.
    static constexpr __mmask16 ALL = 0xffff;
    static constexpr __mmask8 ALL8 = 0xff;
    template <int n>
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i rl_n(__m512i a) {
        return _mm512_mask_rol_epi32(a, ALL, a, n);
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i r16(__m512i a) { return rl_n<16>(a); }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i r8(__m512i a) { return rl_n<8>(a); }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i rl(__m512i a, int n) {
        // The rotation count is an immediate; the quarter round only asks for 12 and 7.
        return n == 12 ? rl_n<12>(a) : rl_n<7>(a);
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static __m512i counters() {
        return _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }
    // The four quarter rounds of a round advance step by step together: the steps of the four are
    // independent, so the processor finds them side by side.
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void four_quarter_rounds(__m512i* x, const int* a,
                                                                                           const int* b, const int* c,
                                                                                           const int* d) {
#define QEL_QR4(OUT, IN, OP) _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) x[OUT[q]] = OP(x[OUT[q]], x[IN[q]]);
        QEL_QR4(a, b, add)
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) x[d[q]] = r16(lanes::x(x[d[q]], x[a[q]]));
        QEL_QR4(c, d, add)
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) x[b[q]] = rl_n<12>(lanes::x(x[b[q]], x[c[q]]));
        QEL_QR4(a, b, add)
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) x[d[q]] = r8(lanes::x(x[d[q]], x[a[q]]));
        QEL_QR4(c, d, add)
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) x[b[q]] = rl_n<7>(lanes::x(x[b[q]], x[c[q]]));
#undef QEL_QR4
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void column_round(__m512i* x) {
        static constexpr int a[4] = {0, 1, 2, 3}, b[4] = {4, 5, 6, 7}, c[4] = {8, 9, 10, 11}, d[4] = {12, 13, 14, 15};
        four_quarter_rounds(x, a, b, c, d);
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void diagonal_round(__m512i* x) {
        static constexpr int a[4] = {0, 1, 2, 3}, b[4] = {5, 6, 7, 4}, c[4] = {10, 11, 8, 9}, d[4] = {15, 12, 13, 14};
        four_quarter_rounds(x, a, b, c, d);
    }
    // The first column round from its words that are the same in every block (`first`, see
    // first_column_constants): only the quarter round on the counter column differs, so it alone
    // runs in the vectors, from the sum of words 0 and 4; the other columns are broadcast.
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void first_column_round(__m512i* x,
                                                                                          const std::uint32_t* first,
                                                                                          const std::uint32_t* key) {
        __m512i a = set1(first[0]), b = set1(key[0]), c = set1(key[4]), d = x[12];
        d = r16(lanes::x(d, a));
        c = add(c, d);
        b = rl_n<12>(lanes::x(b, c));
        a = add(a, b);
        d = r8(lanes::x(d, a));
        c = add(c, d);
        b = rl_n<7>(lanes::x(b, c));
        x[0] = a;
        x[4] = b;
        x[8] = c;
        x[12] = d;
#pragma GCC unroll 4
        for (int q = 1; q < 4; ++q) {
            x[q] = set1(first[q]);
            x[4 + q] = set1(first[4 + q]);
            x[8 + q] = set1(first[8 + q]);
            x[12 + q] = set1(first[12 + q]);
        }
    }
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void store(std::uint32_t* p, __m512i v) {
        _mm512_storeu_si512(p, v);
    }
    // Sixteen whole blocks: 4x4 word transposes within each 128-bit lane (lane j then holds four
    // words of blocks 4j + k), then for each k a 4x4 transpose of 128-bit lanes across the four
    // word groups, which gathers the 64 bytes of one block.
    [[gnu::always_inline, gnu::target(QEL_AVX512_TARGET)]] static void xor_blocks(std::uint8_t* out,
                                                                                  const std::uint8_t* in,
                                                                                  const __m512i* v) {
        __m512i rows[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const __m512i a = v[4 * g], b = v[4 * g + 1], c = v[4 * g + 2], d = v[4 * g + 3];
            const __m512i ab_lo = _mm512_mask_unpacklo_epi32(a, ALL, a, b);
            const __m512i ab_hi = _mm512_mask_unpackhi_epi32(a, ALL, a, b);
            const __m512i cd_lo = _mm512_mask_unpacklo_epi32(c, ALL, c, d);
            const __m512i cd_hi = _mm512_mask_unpackhi_epi32(c, ALL, c, d);
            rows[g][0] = _mm512_mask_unpacklo_epi64(ab_lo, ALL8, ab_lo, cd_lo);
            rows[g][1] = _mm512_mask_unpackhi_epi64(ab_lo, ALL8, ab_lo, cd_lo);
            rows[g][2] = _mm512_mask_unpacklo_epi64(ab_hi, ALL8, ab_hi, cd_hi);
            rows[g][3] = _mm512_mask_unpackhi_epi64(ab_hi, ALL8, ab_hi, cd_hi);
        }
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            // Lanes 0 and 1 of two groups, then lanes 2 and 3.
            const __m512i r0 = rows[0][k], r1 = rows[1][k], r2 = rows[2][k], r3 = rows[3][k];
            const __m512i g01_lo = _mm512_mask_shuffle_i32x4(r0, ALL, r0, r1, 0x44);
            const __m512i g01_hi = _mm512_mask_shuffle_i32x4(r0, ALL, r0, r1, 0xee);
            const __m512i g23_lo = _mm512_mask_shuffle_i32x4(r2, ALL, r2, r3, 0x44);
            const __m512i g23_hi = _mm512_mask_shuffle_i32x4(r2, ALL, r2, r3, 0xee);
            const __m512i block[4] = {_mm512_mask_shuffle_i32x4(g01_lo, ALL, g01_lo, g23_lo, 0x88),
                                      _mm512_mask_shuffle_i32x4(g01_lo, ALL, g01_lo, g23_lo, 0xdd),
                                      _mm512_mask_shuffle_i32x4(g01_hi, ALL, g01_hi, g23_hi, 0x88),
                                      _mm512_mask_shuffle_i32x4(g01_hi, ALL, g01_hi, g23_hi, 0xdd)};
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const std::size_t off = 64 * (4 * j + k);
                _mm512_storeu_si512(out + off, _mm512_xor_si512(block[j], _mm512_loadu_si512(in + off)));
            }
        }
    }
};

#define QEL_CHACHA_WIDE(NAME, T, ATTR)                                                            \
    [[gnu::target(ATTR)]] void NAME(std::uint8_t* out, const std::uint8_t* in, std::size_t len,   \
                                    const std::uint32_t key[8], const std::uint32_t counter[4]) { \
        using L = lanes<T>;                                                                       \
        using V = typename L::V;                                                                  \
        constexpr int N = L::N;                                                                   \
        std::uint32_t ctr = counter[0];                                                           \
        alignas(32) std::uint32_t words[16][N];                                                   \
        while (len > 0) {                                                                         \
            V x[16], in_state[16];                                                                \
            for (int i = 0; i < 4; ++i) in_state[i] = L::set1(SIGMA[i]);                          \
            for (int i = 0; i < 8; ++i) in_state[4 + i] = L::set1(key[i]);                        \
            in_state[12] = L::add(L::set1(ctr), L::counters());                                   \
            for (int i = 1; i < 4; ++i) in_state[12 + i] = L::set1(counter[i]);                   \
            for (int i = 0; i < 16; ++i) x[i] = in_state[i];                                      \
            for (int r = 0; r < 10; ++r) {                                                        \
                L::column_round(x);                                                               \
                L::diagonal_round(x);                                                             \
            }                                                                                     \
            for (int i = 0; i < 16; ++i) x[i] = L::add(x[i], in_state[i]);                        \
            if (len >= 64 * N) {                                                                  \
                L::xor_blocks(out, in, x);                                                        \
                in += 64 * N;                                                                     \
                out += 64 * N;                                                                    \
                len -= 64 * N;                                                                    \
                ctr += N;                                                                         \
                continue;                                                                         \
            }                                                                                     \
            for (int i = 0; i < 16; ++i) L::store(words[i], x[i]);                                \
            for (int blk = 0; blk < N && len > 0; ++blk) {                                        \
                alignas(16) std::uint32_t stream[16];                                             \
                for (int i = 0; i < 16; ++i) stream[i] = words[i][blk];                           \
                const std::size_t now = len < 64 ? len : 64;                                      \
                xor_out(out, in, reinterpret_cast<const std::uint8_t*>(stream), now);             \
                in += now;                                                                        \
                out += now;                                                                       \
                len -= now;                                                                       \
            }                                                                                     \
            ctr += N;                                                                             \
        }                                                                                         \
        mem_cleanse(words, sizeof(words));                                                        \
    }

}  // namespace

QEL_CHACHA_WIDE(chacha20_ctr32_ssse3_4x, sse_lanes, "ssse3")
QEL_CHACHA_WIDE(chacha20_ctr32_avx2, avx2_lanes, "avx2")
QEL_CHACHA_WIDE(chacha20_ctr32_avx512, avx512_lanes, QEL_AVX512_TARGET)

// ---- The stitched ChaCha20-Poly1305 passes (AVX-512 or AVX2 with BMI2, and SSE) ----
//
// ChaCha20 runs sixteen (AVX-512), eight (AVX2) or four (SSE) blocks at a time in the vector unit
// while Poly1305 runs on three 64-bit limbs in the integer unit, its block updates placed between
// the quarter rounds so both proceed together: sealing hashes the previous group of ciphertext
// while the next group is made, opening hashes each group of input while its key stream is made.

namespace {

using u128 = unsigned __int128;

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct poly64 {
    std::uint64_t r0, r1, s1;  // s1 = r1 + r1/4: r1 · 2^128 folded by 2^130 = 5
    std::uint64_t h0, h1, h2;
    std::uint64_t pad0, pad1;
    std::uint8_t buffer[16];
    std::size_t buffered;
};

void poly64_init(poly64& p, const std::uint8_t key[32]) {
    std::memset(&p, 0, sizeof(p));
    p.r0 = load_le64(key) & 0x0ffffffc0fffffffULL;
    p.r1 = load_le64(key + 8) & 0x0ffffffc0ffffffcULL;
    p.s1 = p.r1 + (p.r1 >> 2);
    p.pad0 = load_le64(key + 16);
    p.pad1 = load_le64(key + 24);
}

// One 16-byte block: h = (h + m + 2^128) · r, partly reduced. With MULX (the AVX2 and AVX-512
// passes, which require BMI2) the block is written out: compiled 128-bit arithmetic routes carries
// through the stack, and those stores and reloads lie on the chain that links one block to the next.
template <bool MULX>
[[gnu::always_inline]] inline void poly64_block(poly64& p, const std::uint8_t* m) {
    if constexpr (MULX) {
        std::uint64_t d0, d0_hi, d1, d1_hi, t0, t1;
        // The block is read through `m`; the `block` operand tells the compiler which bytes.
        // d0 = h0·r0 + h1·s1; d1 = h0·r1 + h1·r0 + h2·s1 + d0_hi; d2 = h2·r0 + d1_hi (in h2); then
        // the bits from 2^130 up are folded back as 5 · (d2 / 4).
        __asm__(
            "addq 0(%[m]), %[h0]\n\t"
            "adcq 8(%[m]), %[h1]\n\t"
            "adcq $1, %[h2]\n\t"
            "movq %[r0], %%rdx\n\t"
            "mulxq %[h0], %[d0], %[d0_hi]\n\t"
            "mulxq %[h1], %[d1], %[d1_hi]\n\t"
            "movq %[s1], %%rdx\n\t"
            "mulxq %[h1], %[t0], %[t1]\n\t"
            "addq %[t0], %[d0]\n\t"
            "adcq %[t1], %[d0_hi]\n\t"
            "movq %[r1], %%rdx\n\t"
            "mulxq %[h0], %[t0], %[t1]\n\t"
            "addq %[t0], %[d1]\n\t"
            "adcq %[t1], %[d1_hi]\n\t"
            "movq %[h2], %[t0]\n\t"
            "imulq %[s1], %[t0]\n\t"
            "imulq %[r0], %[h2]\n\t"
            "addq %[t0], %[d1]\n\t"
            "adcq $0, %[d1_hi]\n\t"
            "addq %[d0_hi], %[d1]\n\t"
            "adcq $0, %[d1_hi]\n\t"
            "addq %[d1_hi], %[h2]\n\t"
            "movq %[h2], %[t0]\n\t"
            "movq %[h2], %[t1]\n\t"
            "andq $-4, %[t0]\n\t"
            "shrq $2, %[t1]\n\t"
            "andq $3, %[h2]\n\t"
            "addq %[t1], %[t0]\n\t"
            "addq %[t0], %[d0]\n\t"
            "adcq $0, %[d1]\n\t"
            "adcq $0, %[h2]\n\t"
            "movq %[d0], %[h0]\n\t"
            "movq %[d1], %[h1]"
            : [h0] "+&r"(p.h0), [h1] "+&r"(p.h1), [h2] "+&r"(p.h2), [d0] "=&r"(d0), [d0_hi] "=&r"(d0_hi),
              [d1] "=&r"(d1), [d1_hi] "=&r"(d1_hi), [t0] "=&r"(t0), [t1] "=&r"(t1)
            : [m] "r"(m), [block] "m"(*reinterpret_cast<const std::uint8_t(*)[16]>(m)), [r0] "rm"(p.r0),
              [r1] "rm"(p.r1), [s1] "rm"(p.s1)
            : "rdx", "cc");
    } else {
        u128 t = static_cast<u128>(p.h0) + load_le64(m);
        p.h0 = static_cast<std::uint64_t>(t);
        t = static_cast<u128>(p.h1) + load_le64(m + 8) + static_cast<std::uint64_t>(t >> 64);
        p.h1 = static_cast<std::uint64_t>(t);
        p.h2 += static_cast<std::uint64_t>(t >> 64) + 1;
        const u128 d0 = static_cast<u128>(p.h0) * p.r0 + static_cast<u128>(p.h1) * p.s1;
        const u128 d1 = static_cast<u128>(p.h0) * p.r1 + static_cast<u128>(p.h1) * p.r0 +
                        static_cast<u128>(p.h2) * p.s1 + static_cast<std::uint64_t>(d0 >> 64);
        const std::uint64_t d2 = p.h2 * p.r0 + static_cast<std::uint64_t>(d1 >> 64);
        const std::uint64_t fold = (d2 & ~std::uint64_t{3}) + (d2 >> 2);  // 5 · (d2 / 4)
        t = static_cast<u128>(static_cast<std::uint64_t>(d0)) + fold;
        p.h0 = static_cast<std::uint64_t>(t);
        t = static_cast<u128>(static_cast<std::uint64_t>(d1)) + static_cast<std::uint64_t>(t >> 64);
        p.h1 = static_cast<std::uint64_t>(t);
        p.h2 = (d2 & 3) + static_cast<std::uint64_t>(t >> 64);
    }
}

// Byte-stream absorption for the parts that are not whole 512-byte groups.
template <bool MULX>
void poly64_absorb(poly64& p, const std::uint8_t* data, std::size_t len) {
    if (p.buffered != 0) {
        while (len > 0 && p.buffered < 16) {
            p.buffer[p.buffered++] = *data++;
            --len;
        }
        if (p.buffered < 16) return;
        poly64_block<MULX>(p, p.buffer);
        p.buffered = 0;
    }
    for (; len >= 16; len -= 16, data += 16) poly64_block<MULX>(p, data);
    mem_copy(p.buffer, data, len);
    p.buffered = len;
}

// Zero bytes up to the next 16-byte boundary.
template <bool MULX>
void poly64_pad(poly64& p) {
    if (p.buffered == 0) return;
    std::memset(p.buffer + p.buffered, 0, 16 - p.buffered);
    poly64_block<MULX>(p, p.buffer);
    p.buffered = 0;
}

// The state for a message: the key from block 0, then the AD, padded.
template <bool MULX>
void poly64_start(poly64& p, const std::uint8_t block0[32], const std::uint8_t* ad, std::size_t ad_len) {
    poly64_init(p, block0);
    poly64_absorb<MULX>(p, ad, ad_len);
    poly64_pad<MULX>(p);
}

void poly64_emit(poly64& p, std::uint8_t tag[16]) {
    std::uint64_t h0 = p.h0, h1 = p.h1, h2 = p.h2;
    // Fold what reached 2^130, then subtract p by adding 5 and keeping the result when it reached
    // 2^130: a selection by mask, with no branch on the value.
    u128 t = static_cast<u128>(h0) + (h2 >> 2) * 5;
    h2 &= 3;
    h0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(h1) + static_cast<std::uint64_t>(t >> 64);
    h1 = static_cast<std::uint64_t>(t);
    h2 += static_cast<std::uint64_t>(t >> 64);
    t = static_cast<u128>(h0) + 5;
    const std::uint64_t g0 = static_cast<std::uint64_t>(t);
    t = static_cast<u128>(h1) + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t g1 = static_cast<std::uint64_t>(t);
    const std::uint64_t g2 = h2 + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t use_g = 0 - (g2 >> 2);
    h0 = (h0 & ~use_g) | (g0 & use_g);
    h1 = (h1 & ~use_g) | (g1 & use_g);
    t = static_cast<u128>(h0) + p.pad0;
    h0 = static_cast<std::uint64_t>(t);
    h1 = h1 + p.pad1 + static_cast<std::uint64_t>(t >> 64);
    std::memcpy(tag, &h0, 8);
    std::memcpy(tag + 8, &h1, 8);
    mem_cleanse(&p, sizeof(p));
}

// The hashing of whole groups in a stitched pass. A hasher takes the Poly1305 state when the first
// group starts and hands it back after the last (`finish`); in between it hashes one group in
// UNITS calls of `unit`. `last` marks the final group of the pass. The group function works on
// `local`: the scalar hasher is copied there, so that its state stays in registers while the
// rounds run, while the vector hasher, whose copy would cost more than it saves, is used in place.
template <bool MULX, int BLOCKS>
struct scalar_hasher {
    static constexpr int UNITS = BLOCKS;  // one 16-byte block per unit
    using local = scalar_hasher;
    poly64 p;
    explicit scalar_hasher(const poly64& state) : p(state) {}
    [[gnu::always_inline]] void unit(const std::uint8_t* group, int u, bool) { poly64_block<MULX>(p, group + 16 * u); }
    void finish(poly64& state) const {
        state.h0 = p.h0;
        state.h1 = p.h1;
        state.h2 = p.h2;
    }
};

// Poly1305 on eight lanes of AVX-512 IFMA: lane j takes blocks j, j + 8, j + 16, ... of the
// groups, in limbs of 44, 44 and 42 bits, one lane per 64-bit element. Each unit adds eight blocks
// and multiplies every lane by r^8; the pass's last unit multiplies lane j by r^(8 - j) instead,
// so that the sum of the lanes is the hash of all those blocks after the state it started from
// (which enters lane 0).
#define QEL_IFMA_TARGET QEL_AVX512_TARGET ",avx512ifma,bmi2"

constexpr std::uint64_t M44 = 0xfffffffffffULL;
constexpr std::uint64_t M42 = 0x3ffffffffffULL;

// Whole-register shifts, written as their masked forms under a full mask for the reason given at
// the AVX-512 rotations.
template <int n>
[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline __m512i shl64(__m512i x) {
    return _mm512_mask_slli_epi64(x, 0xff, x, n);
}
template <int n>
[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline __m512i shr64(__m512i x) {
    return _mm512_mask_srli_epi64(x, 0xff, x, n);
}

struct poly_vec {
    __m512i l0, l1, l2;
};

// A multiplier with its limbs 1 and 2 times 20: limb products that reach 2^132 fold back times
// 20, since 2^130 = 5 mod 2^130 - 5.
struct poly_mult {
    __m512i m0, m1, m2, s1, s2;
};

[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline __m512i times20(__m512i x) {
    return _mm512_add_epi64(shl64<4>(x), shl64<2>(x));
}

[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline poly_mult mult_of(const poly_vec& v) {
    return {v.l0, v.l1, v.l2, times20(v.l1), times20(v.l2)};
}

// a · b, partly reduced: limbs below 2^44, 2^44 and 2^42 + 2^10. Limbs of a must stay below 2^52
// (IFMA reads 52 bits) and so must b's and its times-20 limbs; every product then stays below
// 2^104 and comes out as a low part (52 bits) and a high part worth 2^52 of its limb.
[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline poly_vec poly_vec_mul(const poly_vec& a,
                                                                                  const poly_mult& b) {
    const __m512i z = _mm512_setzero_si512();
    __m512i lo0 = _mm512_madd52lo_epu64(z, a.l0, b.m0), hi0 = _mm512_madd52hi_epu64(z, a.l0, b.m0);
    __m512i lo1 = _mm512_madd52lo_epu64(z, a.l0, b.m1), hi1 = _mm512_madd52hi_epu64(z, a.l0, b.m1);
    __m512i lo2 = _mm512_madd52lo_epu64(z, a.l0, b.m2), hi2 = _mm512_madd52hi_epu64(z, a.l0, b.m2);
    lo0 = _mm512_madd52lo_epu64(lo0, a.l1, b.s2);
    hi0 = _mm512_madd52hi_epu64(hi0, a.l1, b.s2);
    lo1 = _mm512_madd52lo_epu64(lo1, a.l1, b.m0);
    hi1 = _mm512_madd52hi_epu64(hi1, a.l1, b.m0);
    lo2 = _mm512_madd52lo_epu64(lo2, a.l1, b.m1);
    hi2 = _mm512_madd52hi_epu64(hi2, a.l1, b.m1);
    lo0 = _mm512_madd52lo_epu64(lo0, a.l2, b.s1);
    hi0 = _mm512_madd52hi_epu64(hi0, a.l2, b.s1);
    lo1 = _mm512_madd52lo_epu64(lo1, a.l2, b.s2);
    hi1 = _mm512_madd52hi_epu64(hi1, a.l2, b.s2);
    lo2 = _mm512_madd52lo_epu64(lo2, a.l2, b.m0);
    hi2 = _mm512_madd52hi_epu64(hi2, a.l2, b.m0);
    // A high part is 2^8 units of the next limb; limb 2's is 2^10 units of 2^130, which fold back
    // times 5 into limb 0, and so do the bits of limb 2 from 2^42 up. The high parts stay below
    // 2^43 (column 0), 2^41 and 2^39, so their products by 2^8, 2^8 and 5 · 2^10 fit 52 bits and
    // IFMA adds them, as it adds limb 2's top bits times 5.
    const __m512i m44 = _mm512_set1_epi64(M44), m42 = _mm512_set1_epi64(M42);
    __m512i x1 = _mm512_madd52lo_epu64(lo1, hi0, _mm512_set1_epi64(1 << 8));
    __m512i x2 = _mm512_madd52lo_epu64(lo2, hi1, _mm512_set1_epi64(1 << 8));
    __m512i x0 = _mm512_madd52lo_epu64(lo0, hi2, _mm512_set1_epi64(5 << 10));
    x0 = _mm512_madd52lo_epu64(x0, shr64<42>(x2), _mm512_set1_epi64(5));
    x2 = _mm512_and_si512(x2, m42);
    x1 = _mm512_add_epi64(x1, shr64<44>(x0));
    x0 = _mm512_and_si512(x0, m44);
    x2 = _mm512_add_epi64(x2, shr64<44>(x1));
    x1 = _mm512_and_si512(x1, m44);
    return {x0, x1, x2};
}

// Eight 16-byte blocks, block j in lane j, each with its 2^128 bit.
[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline poly_vec poly_vec_blocks(const std::uint8_t* m) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    const __m512i m44 = _mm512_set1_epi64(M44);
    return {_mm512_and_si512(lo, m44), _mm512_and_si512(_mm512_or_si512(shr64<44>(lo), shl64<20>(hi)), m44),
            _mm512_or_si512(shr64<24>(hi), _mm512_set1_epi64(std::int64_t{1} << 40))};
}

[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline poly_vec poly_vec_add(const poly_vec& a,
                                                                                  const poly_vec& b) {
    return {_mm512_add_epi64(a.l0, b.l0), _mm512_add_epi64(a.l1, b.l1), _mm512_add_epi64(a.l2, b.l2)};
}

// a where the mask bit of a lane is clear, b where it is set.
[[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] inline poly_vec poly_vec_blend(__mmask8 mask, const poly_vec& a,
                                                                                    const poly_vec& b) {
    return {_mm512_mask_blend_epi64(mask, a.l0, b.l0), _mm512_mask_blend_epi64(mask, a.l1, b.l1),
            _mm512_mask_blend_epi64(mask, a.l2, b.l2)};
}

struct ifma_hasher {
    static constexpr int UNITS = 8;  // a group of sixteen ChaCha20 blocks is 64 Poly1305 blocks
    using local = ifma_hasher&;
    poly_vec acc;
    poly_mult step;       // r^8 in every lane
    poly_mult last_step;  // r^(8 - j) in lane j

    [[gnu::target(QEL_IFMA_TARGET)]] explicit ifma_hasher(const poly64& p) {
        const std::uint64_t r0 = p.r0 & M44, r1 = ((p.r0 >> 44) | (p.r1 << 20)) & M44, r2 = p.r1 >> 24;
        const __m512i z = _mm512_setzero_si512();
        const poly_vec one = {_mm512_set1_epi64(1), z, z};
        const poly_vec r = {_mm512_set1_epi64(static_cast<std::int64_t>(r0)),
                            _mm512_set1_epi64(static_cast<std::int64_t>(r1)),
                            _mm512_set1_epi64(static_cast<std::int64_t>(r2))};
        // Three products deep, so that the first hash units wait less: r^2; then r^4 and, lane by
        // lane, r^(4,4,3,3,2,2,1,1) and r^(4,3,3,2,2,1,1,0); then r^8 and their product r^(8 - j).
        const poly_vec rr = poly_vec_mul(r, mult_of(r));
        const poly_vec r4 = poly_vec_mul(rr, mult_of(rr));
        const poly_vec x =
            poly_vec_mul(poly_vec_blend(0xc0, rr, r), mult_of(poly_vec_blend(0xf0, poly_vec_blend(0x0c, rr, r), one)));
        const poly_vec y = poly_vec_mul(poly_vec_blend(0x60, poly_vec_blend(0x80, rr, one), r),
                                        mult_of(poly_vec_blend(0xf8, poly_vec_blend(0x06, rr, r), one)));
        step = mult_of(poly_vec_mul(r4, mult_of(r4)));
        last_step = mult_of(poly_vec_mul(x, mult_of(y)));
        // The state so far (h2 is small) in lane 0.
        const std::uint64_t h0 = p.h0 & M44, h1 = ((p.h0 >> 44) | (p.h1 << 20)) & M44, h2 = (p.h1 >> 24) | (p.h2 << 40);
        acc = {_mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<std::int64_t>(h0))),
               _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<std::int64_t>(h1))),
               _mm512_maskz_mov_epi64(1, _mm512_set1_epi64(static_cast<std::int64_t>(h2)))};
    }

    [[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] void unit(const std::uint8_t* group, int u, bool last) {
        const poly_mult& m = last && u == UNITS - 1 ? last_step : step;
        acc = poly_vec_mul(poly_vec_add(acc, poly_vec_blocks(group + 128 * u)), m);
    }

    // The sum of the lanes, s0 + s1 2^44 + s2 2^88 with each below 2^47, as the three words of
    // the scalar state, what lies from 2^130 up folded back times 5.
    [[gnu::target(QEL_IFMA_TARGET)]] void finish(poly64& p) const {
        alignas(64) std::uint64_t limbs[3][8];
        _mm512_store_si512(limbs[0], acc.l0);
        _mm512_store_si512(limbs[1], acc.l1);
        _mm512_store_si512(limbs[2], acc.l2);
        std::uint64_t s0 = 0, s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            s0 += limbs[0][j];
            s1 += limbs[1][j];
            s2 += limbs[2][j];
        }
        mem_cleanse(limbs, sizeof(limbs));
        const u128 low = static_cast<u128>(s0) + (static_cast<u128>(s1) << 44);
        const u128 high = (low >> 64) + (static_cast<u128>(s2) << 24);
        const auto w2 = static_cast<std::uint64_t>(high >> 64);
        u128 t = static_cast<u128>(static_cast<std::uint64_t>(low)) + (w2 >> 2) * 5;
        p.h0 = static_cast<std::uint64_t>(t);
        t = static_cast<u128>(static_cast<std::uint64_t>(high)) + static_cast<std::uint64_t>(t >> 64);
        p.h1 = static_cast<std::uint64_t>(t);
        p.h2 = (w2 & 3) + static_cast<std::uint64_t>(t >> 64);
    }
};

// Block 0 of a message, the Poly1305 key, made beside the first group's rounds in the way a hasher
// hashes: one round per unit, in four rows. Its rounds are one chain of dependent steps, which the
// group's sixteen blocks hide.
struct key_block {
    static constexpr int UNITS = 20;
    using local = key_block&;
    __m128i a, b, c, d;

    [[gnu::target("ssse3")]] key_block(const std::uint32_t key[8], const std::uint32_t nonce[3]) {
        a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SIGMA));
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
        c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4));
        d = _mm_set_epi32(static_cast<int>(nonce[2]), static_cast<int>(nonce[1]), static_cast<int>(nonce[0]), 0);
    }
    [[gnu::always_inline, gnu::target("ssse3")]] void unit(const std::uint8_t*, int u, bool) {
        row_round(a, b, c, d, u % 2 == 0);
    }
    // The first 32 bytes of the block: the first two rows plus their input words.
    [[gnu::target("ssse3")]] void finish(std::uint8_t out[32], const std::uint32_t key[8]) const {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_add_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(SIGMA))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                         _mm_add_epi32(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key))));
    }
};

// Opening's first group in the IFMA pass: block 0 made in four rows over the first ten units (a
// double round each), then the Poly1305 state from it and the AD, and the hasher's own units over
// the group's input, all before the group stores its output (which may overwrite that input).
template <typename H>
struct key_then_hash {
    static constexpr int KEY_UNITS = 10;
    static constexpr int UNITS = KEY_UNITS + H::UNITS;
    using local = key_then_hash&;
    key_block kb;
    const std::uint32_t* key_words;
    const std::uint8_t* ad;
    std::size_t ad_len;
    poly64& p;
    std::optional<H>& bulk;

    [[gnu::always_inline, gnu::target(QEL_IFMA_TARGET)]] void unit(const std::uint8_t* group, int u, bool last) {
        if (u < KEY_UNITS) {
            kb.unit(nullptr, 2 * u, false);
            kb.unit(nullptr, 2 * u + 1, false);
            return;
        }
        if (u == KEY_UNITS) start();
        bulk->unit(group, u - KEY_UNITS, last);
    }
    [[gnu::noinline, gnu::target(QEL_IFMA_TARGET)]] void start() {
        std::uint8_t block0[32];
        kb.finish(block0, key_words);
        poly64_start<true>(p, block0, ad, ad_len);  // the IFMA pass has BMI2
        mem_cleanse(block0, sizeof(block0));
        mem_cleanse(&kb, sizeof(kb));
        bulk.emplace(p);
    }
};

// The words of the state after the first column round that are the same in every block of a
// message (the quarter rounds on columns 1-3 see only constants, key and nonce), and in word 0 the
// sum of words 0 and 4 that starts column 0's quarter round. Words 4, 8 and 12 are left as zero.
void first_column_constants(const std::uint32_t key[8], const std::uint32_t nonce[3], std::uint32_t first[16]) {
    std::uint32_t s[16];
    for (int i = 0; i < 4; ++i) s[i] = SIGMA[i];
    for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = 0;
    for (int i = 0; i < 3; ++i) s[13 + i] = nonce[i];
    const auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (int q = 1; q < 4; ++q) {
        std::uint32_t &a = s[q], &b = s[4 + q], &c = s[8 + q], &d = s[12 + q];
        a += b;
        d = rotl(d ^ a, 16);
        c += d;
        b = rotl(b ^ c, 12);
        a += b;
        d = rotl(d ^ a, 8);
        c += d;
        b = rotl(b ^ c, 7);
    }
    s[0] += s[4];
    s[4] = s[8] = s[12] = 0;
    std::memcpy(first, s, sizeof(s));
    mem_cleanse(s, sizeof(s));
}

// One group of ChaCha20 blocks; with HASH, the hasher's units over the group at `hash` are spread
// over the ten double rounds, between the quarter rounds. The input words are added after the
// rounds as read again through pointers the compiler cannot see through: kept from the start, they
// would hold sixteen registers through the rounds, where the hash needs them. Lanes that can
// (sixteen blocks) take the first column round from `first_column`, the words every block shares.
#define QEL_STITCHED_GROUP(NAME, T, ATTR)                                                                          \
    template <bool HASH, typename H, typename L = lanes<T>>                                                        \
    [[gnu::always_inline, gnu::target(ATTR)]] inline void NAME(                                                    \
        std::uint8_t* out, const std::uint8_t* in, const std::uint32_t key[8], const std::uint32_t nonce[3],       \
        std::uint32_t ctr, const std::uint32_t first_column[16], H& hasher, const std::uint8_t* hash, bool last) { \
        constexpr int U = H::UNITS;                                                                                \
        constexpr bool PRE = requires(typename L::V * v) { L::first_column_round(v, first_column, key); };         \
        typename H::local h = hasher;                                                                              \
        typename L::V x[16];                                                                                       \
        if constexpr (!PRE) {                                                                                      \
            for (int i = 0; i < 4; ++i) x[i] = L::set1(SIGMA[i]);                                                  \
            for (int i = 0; i < 8; ++i) x[4 + i] = L::set1(key[i]);                                                \
            for (int i = 0; i < 3; ++i) x[13 + i] = L::set1(nonce[i]);                                             \
        }                                                                                                          \
        x[12] = L::add(L::set1(ctr), L::counters());                                                               \
        _Pragma("GCC unroll 10") for (int r = 0; r < 10; ++r) {                                                    \
            const int first = r * U / 10, middle = (2 * r + 1) * U / 20, end = (r + 1) * U / 10;                   \
            if constexpr (PRE) {                                                                                   \
                if (r == 0) {                                                                                      \
                    L::first_column_round(x, first_column, key);                                                   \
                } else {                                                                                           \
                    L::column_round(x);                                                                            \
                }                                                                                                  \
            } else {                                                                                               \
                L::column_round(x);                                                                                \
            }                                                                                                      \
            if (HASH) {                                                                                            \
                for (int u = first; u < middle; ++u) h.unit(hash, u, last);                                        \
            }                                                                                                      \
            L::diagonal_round(x);                                                                                  \
            if (HASH) {                                                                                            \
                for (int u = middle; u < end; ++u) h.unit(hash, u, last);                                          \
            }                                                                                                      \
        }                                                                                                          \
        const std::uint32_t *sigma = SIGMA, *k = key, *n = nonce;                                                  \
        __asm__("" : "+r"(sigma), "+r"(k), "+r"(n));                                                               \
        for (int i = 0; i < 4; ++i) x[i] = L::add(x[i], L::set1(sigma[i]));                                        \
        for (int i = 0; i < 8; ++i) x[4 + i] = L::add(x[4 + i], L::set1(k[i]));                                    \
        x[12] = L::add(x[12], L::add(L::set1(ctr), L::counters()));                                                \
        for (int i = 0; i < 3; ++i) x[13 + i] = L::add(x[13 + i], L::set1(n[i]));                                  \
        L::xor_blocks(out, in, x);                                                                                 \
        if constexpr (!std::is_reference_v<typename H::local>) hasher = h;                                         \
    }

QEL_STITCHED_GROUP(stitched_group_avx2, avx2_lanes, "avx2,bmi2")
QEL_STITCHED_GROUP(stitched_group_avx512, avx512_lanes, QEL_AVX512_TARGET ",bmi2")
QEL_STITCHED_GROUP(stitched_group_avx512ifma, avx512_lanes, QEL_IFMA_TARGET)
QEL_STITCHED_GROUP(stitched_group_sse, sse_lanes, "ssse3")

// A whole message: Poly1305 key, AD, the groups, the tail and the extra ciphertext, the lengths.
#define QEL_STITCHED_PASS(NAME, GROUP, T, H, ATTR)                                                                     \
    template <bool SEAL>                                                                                               \
    [[gnu::target(ATTR)]] void NAME(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,                     \
                                    const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],            \
                                    const std::uint8_t nonce[12], const std::uint8_t* extra, std::size_t extra_len,    \
                                    std::uint8_t tag[16]) {                                                            \
        constexpr std::size_t G = 64 * lanes<T>::N;                                                                    \
        constexpr bool MX = !std::is_same_v<T, sse_lanes>;                                                             \
        std::uint32_t key_words[8], nonce_words[3];                                                                    \
        std::memcpy(key_words, key, 32);                                                                               \
        std::memcpy(nonce_words, nonce, 12);                                                                           \
        const std::size_t groups = in_len / G;                                                                         \
        /* Only the sixteen-block groups take the first column round from these. */                                    \
        std::uint32_t first_column[16] = {};                                                                           \
        if (groups > 0 && std::is_same_v<T, avx512_lanes>)                                                             \
            first_column_constants(key_words, nonce_words, first_column);                                              \
        /* With 32 vector registers block 0 is made beside the first group: sealing's, which hashes */                 \
        /* nothing, and (with the IFMA hasher, whose units are few) opening's, whose hash then starts */               \
        /* from it. Otherwise block 0 is made alone first. */                                                          \
        constexpr bool KEY_IN_GROUP = SEAL && std::is_same_v<T, avx512_lanes>;                                         \
        constexpr bool KEY_THEN_HASH = !SEAL && std::is_same_v<H, ifma_hasher>;                                        \
        poly64 p;                                                                                                      \
        std::optional<H> bulk;                                                                                         \
        std::size_t g = 0;                                                                                             \
        if (KEY_IN_GROUP && groups > 0) {                                                                              \
            key_block kb(key_words, nonce_words);                                                                      \
            GROUP<true>(out, in, key_words, nonce_words, 1, first_column, kb, nullptr, false);                         \
            std::uint8_t block0[32];                                                                                   \
            kb.finish(block0, key_words);                                                                              \
            poly64_start<MX>(p, block0, ad, ad_len);                                                                   \
            mem_cleanse(block0, sizeof(block0));                                                                       \
            mem_cleanse(&kb, sizeof(kb));                                                                              \
            g = 1;                                                                                                     \
        } else if (KEY_THEN_HASH && groups > 0) {                                                                      \
            key_then_hash<H> first{key_block(key_words, nonce_words), key_words, ad, ad_len, p, bulk};                 \
            GROUP<true>(out, in, key_words, nonce_words, 1, first_column, first, in, groups == 1);                     \
            g = 1;                                                                                                     \
        } else {                                                                                                       \
            /* Block 0 alone: its rounds are one chain, and the one-block kernel's is the shortest. */                 \
            std::uint8_t block0[32] = {};                                                                              \
            const std::uint32_t counter0[4] = {0, nonce_words[0], nonce_words[1], nonce_words[2]};                     \
            chacha20_ctr32_ssse3(block0, block0, sizeof(block0), key_words, counter0);                                 \
            poly64_start<MX>(p, block0, ad, ad_len);                                                                   \
            mem_cleanse(block0, sizeof(block0));                                                                       \
        }                                                                                                              \
        if (groups > 0) {                                                                                              \
            if (!bulk) bulk.emplace(p);                                                                                \
            for (; g < groups; ++g) {                                                                                  \
                const std::uint32_t ctr = static_cast<std::uint32_t>(1 + (G / 64) * g);                                \
                if (!SEAL) {                                                                                           \
                    GROUP<true>(out + G * g, in + G * g, key_words, nonce_words, ctr, first_column, *bulk, in + G * g, \
                                g + 1 == groups);                                                                      \
                } else if (g == 0) {                                                                                   \
                    GROUP<false>(out, in, key_words, nonce_words, ctr, first_column, *bulk, nullptr, false);           \
                } else {                                                                                               \
                    GROUP<true>(out + G * g, in + G * g, key_words, nonce_words, ctr, first_column, *bulk,             \
                                out + G * (g - 1), false);                                                             \
                }                                                                                                      \
            }                                                                                                          \
            if (SEAL) {                                                                                                \
                for (int u = 0; u < H::UNITS; ++u) bulk->unit(out + G * (groups - 1), u, true);                        \
            }                                                                                                          \
            bulk->finish(p);                                                                                           \
            mem_cleanse(&*bulk, sizeof(H));                                                                            \
        }                                                                                                              \
        mem_cleanse(first_column, sizeof(first_column));                                                               \
        const std::size_t done = G * groups;                                                                           \
        const std::size_t rest = in_len - done;                                                                        \
        const auto tail_counter = static_cast<std::uint32_t>(1 + (G / 64) * groups);                                   \
        if (SEAL) {                                                                                                    \
            CRYPTO_chacha_20(out + done, in + done, rest, key, nonce, tail_counter);                                   \
            poly64_absorb<MX>(p, out + done, rest);                                                                    \
        } else {                                                                                                       \
            poly64_absorb<MX>(p, in + done, rest);                                                                     \
            CRYPTO_chacha_20(out + done, in + done, rest, key, nonce, tail_counter);                                   \
        }                                                                                                              \
        poly64_absorb<MX>(p, extra, extra_len);                                                                        \
        poly64_pad<MX>(p);                                                                                             \
        std::uint8_t lengths[16];                                                                                      \
        const std::uint64_t ad64 = ad_len, ct64 = in_len + extra_len;                                                  \
        std::memcpy(lengths, &ad64, 8);                                                                                \
        std::memcpy(lengths + 8, &ct64, 8);                                                                            \
        poly64_block<MX>(p, lengths);                                                                                  \
        poly64_emit(p, tag);                                                                                           \
        mem_cleanse(key_words, sizeof(key_words));                                                                     \
    }

// The extra ciphertext completes a partial last block before the padding, which counts both.
using avx2_hasher = scalar_hasher<true, 32>;
using avx512_hasher = scalar_hasher<true, 64>;
using sse_hasher = scalar_hasher<false, 16>;
QEL_STITCHED_PASS(stitched_pass_avx2, stitched_group_avx2, avx2_lanes, avx2_hasher, "avx2,bmi2")
QEL_STITCHED_PASS(stitched_pass_avx512, stitched_group_avx512, avx512_lanes, avx512_hasher, QEL_AVX512_TARGET ",bmi2")
QEL_STITCHED_PASS(stitched_pass_sse, stitched_group_sse, sse_lanes, sse_hasher, "ssse3")
QEL_STITCHED_PASS(stitched_pass_avx512ifma, stitched_group_avx512ifma, avx512_lanes, ifma_hasher, QEL_IFMA_TARGET)

}  // namespace

void chacha20_poly1305_seal_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                 const std::uint8_t* extra, std::size_t extra_len, std::uint8_t tag[16]) {
    stitched_pass_avx2<true>(out, in, in_len, ad, ad_len, key, nonce, extra, extra_len, tag);
}

void chacha20_poly1305_open_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                 std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                 std::uint8_t tag[16]) {
    stitched_pass_avx2<false>(out, in, in_len, ad, ad_len, key, nonce, nullptr, 0, tag);
}

void chacha20_poly1305_seal_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                   const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                   const std::uint8_t nonce[12], const std::uint8_t* extra, std::size_t extra_len,
                                   std::uint8_t tag[16]) {
    stitched_pass_avx512<true>(out, in, in_len, ad, ad_len, key, nonce, extra, extra_len, tag);
}

void chacha20_poly1305_open_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                   const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                   const std::uint8_t nonce[12], std::uint8_t tag[16]) {
    stitched_pass_avx512<false>(out, in, in_len, ad, ad_len, key, nonce, nullptr, 0, tag);
}

void chacha20_poly1305_seal_avx512ifma(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                       const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                       const std::uint8_t nonce[12], const std::uint8_t* extra, std::size_t extra_len,
                                       std::uint8_t tag[16]) {
    stitched_pass_avx512ifma<true>(out, in, in_len, ad, ad_len, key, nonce, extra, extra_len, tag);
}

void chacha20_poly1305_open_avx512ifma(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                       const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t key[32],
                                       const std::uint8_t nonce[12], std::uint8_t tag[16]) {
    stitched_pass_avx512ifma<false>(out, in, in_len, ad, ad_len, key, nonce, nullptr, 0, tag);
}

void chacha20_poly1305_seal_sse(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                const std::uint8_t* extra, std::size_t extra_len, std::uint8_t tag[16]) {
    stitched_pass_sse<true>(out, in, in_len, ad, ad_len, key, nonce, extra, extra_len, tag);
}

void chacha20_poly1305_open_sse(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, const std::uint8_t key[32], const std::uint8_t nonce[12],
                                std::uint8_t tag[16]) {
    stitched_pass_sse<false>(out, in, in_len, ad, ad_len, key, nonce, nullptr, 0, tag);
}

}  // namespace qel::lc

#else

namespace qel::lc {
// Reached only on processors with AVX2, which this build does not target.
void chacha20_poly1305_seal_avx2(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                 const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                 std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX2 pass on a build without it");
}
void chacha20_poly1305_open_avx2(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                 const std::uint8_t*, const std::uint8_t*, std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX2 pass on a build without it");
}
void chacha20_poly1305_seal_avx512(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                   const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                   std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX-512 pass on a build without it");
}
void chacha20_poly1305_open_avx512(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                   const std::uint8_t*, const std::uint8_t*, std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX-512 pass on a build without it");
}
void chacha20_poly1305_seal_avx512ifma(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                                       std::size_t, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                                       std::size_t, std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX-512 IFMA pass on a build without it");
}
void chacha20_poly1305_open_avx512ifma(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                                       std::size_t, const std::uint8_t*, const std::uint8_t*, std::uint8_t*) {
    QEL_LC_ASSERT(!"AVX-512 IFMA pass on a build without it");
}
void chacha20_poly1305_seal_sse(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                std::uint8_t*) {
    QEL_LC_ASSERT(!"SSE pass on a build without it");
}
void chacha20_poly1305_open_sse(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                                const std::uint8_t*, const std::uint8_t*, std::uint8_t*) {
    QEL_LC_ASSERT(!"SSE pass on a build without it");
}
}  // namespace qel::lc

namespace qel::lc {
void chacha20_ctr32_ssse3(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                          const std::uint32_t counter[4]) {
    chacha20_ctr32_integer(out, in, len, key, counter);
}
void chacha20_ctr32_ssse3_4x(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                             const std::uint32_t counter[4]) {
    chacha20_ctr32_integer(out, in, len, key, counter);
}
void chacha20_ctr32_avx2(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]) {
    chacha20_ctr32_integer(out, in, len, key, counter);
}
void chacha20_ctr32_avx512(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                           const std::uint32_t counter[4]) {
    chacha20_ctr32_integer(out, in, len, key, counter);
}
}  // namespace qel::lc

#endif
