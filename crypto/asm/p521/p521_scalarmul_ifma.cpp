// The P-521 variable-point scalar multiplication on AVX-512 IFMA, the third member beside the
// assembly kernel's `_adx` and `_plain` ones, with the same contract and the same result limb for
// limb.
//
// A field element is eleven 52-bit digits (radix 2^52, 572 bits, so the top digit holds bits 520
// and up). The multiply-add instructions work on four 64-bit lanes at once, and one product of the
// point formulas rarely stands alone: each lane of a vector holds its own element, so one vector
// product makes up to four field products. Doubling takes three such products, addition five.
//
// Digits are kept lazily: after a product or a linear combination they are below 2^52 apart from
// the top one, which stays small (below 2^8), and one carry pass brings any sum of a few dozen
// such elements back there. Products fold at 2^572 = 2^51 (mod p), and a difference a - b is
// a + (C - b) for a multiple C of p whose digits cover any digit of b, so no digit goes negative.
//
// Constant time: every branch and every address depends on public values only (the window index,
// the loop counts). The scalar's reduction, its conditional negation at bit 520, the digit signs
// and the table entry are chosen by masks; the table is read whole for every window; the point at
// infinity is handled by lane masks in the addition, never by a branch. (Valgrind cannot run these
// instructions, so this argument stands in for the constant-time probe of the other members.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/asm.h"

// GCC 12's AVX-512 headers build "undefined" vectors by self-initialisation, which its own
// -Wuninitialized then reports once the intrinsics are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

QEL_LC_TARGET_AVX512IFMA_BEGIN

namespace qel::lc {

namespace {

// The fixed-count loops over digits and columns are unrolled (`#pragma GCC unroll`), so that the
// digits live in registers rather than in indexed arrays on the stack.
constexpr int DIGITS = 11;
constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << 52) - 1;

using lanes = __m256i;

/** One field element per lane, digit by digit. */
struct fe4 {
    lanes d[DIGITS];
};

struct point4 {
    fe4 x, y, z;
};

[[gnu::always_inline]] inline lanes set1(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// Carries each digit into the next and bits 521 and up of the top digit round to digit 0
// (2^521 = 1 mod p), so digits 0-9 end below 2^52 and the top digit small.
[[gnu::always_inline]] inline fe4 carry(fe4 s) {
    const lanes m = set1(DIGIT_MASK);
    s.d[0] = _mm256_add_epi64(s.d[0], _mm256_srli_epi64(s.d[10], 1));
    s.d[10] = _mm256_and_si256(s.d[10], set1(1));
#pragma GCC unroll 32
    for (int k = 0; k < 10; ++k) {
        s.d[k + 1] = _mm256_add_epi64(s.d[k + 1], _mm256_srli_epi64(s.d[k], 52));
        s.d[k] = _mm256_and_si256(s.d[k], m);
    }
    return s;
}

// r = a b mod p per lane (Square: a = b), digits as `carry` leaves them. The schoolbook columns
// are at most 11 products of 52 bits by 52 bits split in halves, well inside 64 bits.
template <bool Square>
[[gnu::always_inline]] inline void product(fe4& r, const fe4& a, const fe4& b) {
    lanes t[2 * DIGITS];
#pragma GCC unroll 32
    for (auto& column : t) column = _mm256_setzero_si256();
    if constexpr (Square) {
#pragma GCC unroll 32
        for (int i = 0; i < DIGITS; ++i) {
#pragma GCC unroll 32
            for (int j = i + 1; j < DIGITS; ++j) {
                t[i + j] = _mm256_madd52lo_epu64(t[i + j], a.d[i], a.d[j]);
                t[i + j + 1] = _mm256_madd52hi_epu64(t[i + j + 1], a.d[i], a.d[j]);
            }
        }
#pragma GCC unroll 32
        for (auto& column : t) column = _mm256_add_epi64(column, column);
#pragma GCC unroll 32
        for (int i = 0; i < DIGITS; ++i) {
            t[2 * i] = _mm256_madd52lo_epu64(t[2 * i], a.d[i], a.d[i]);
            t[2 * i + 1] = _mm256_madd52hi_epu64(t[2 * i + 1], a.d[i], a.d[i]);
        }
    } else {
#pragma GCC unroll 32
        for (int i = 0; i < DIGITS; ++i) {
#pragma GCC unroll 32
            for (int j = 0; j < DIGITS; ++j) {
                t[i + j] = _mm256_madd52lo_epu64(t[i + j], a.d[i], b.d[j]);
                t[i + j + 1] = _mm256_madd52hi_epu64(t[i + j + 1], a.d[i], b.d[j]);
            }
        }
    }
    // Column k >= 11 stands at 2^(52k) = 2^(52(k - 11) + 51) (mod p): its upper 63 bits join column
    // k - 10 and its lowest bit column k - 11 at bit 51, with no carry pass over the high columns.
    // Column 21 is zero while the top digits stay below 2^13.
    fe4 s;
#pragma GCC unroll 32
    for (int j = 0; j < DIGITS; ++j) {
        lanes x = t[j];
        if (j >= 1) x = _mm256_add_epi64(x, _mm256_srli_epi64(t[j + 10], 1));
        if (j + 11 < 2 * DIGITS) x = _mm256_add_epi64(x, _mm256_slli_epi64(_mm256_and_si256(t[j + 11], set1(1)), 51));
        s.d[j] = x;
    }
    r = carry(s);
}

[[gnu::always_inline]] inline std::uintptr_t stack_pointer() {
    std::uintptr_t sp;
    asm volatile("movq %%rsp, %0" : "=r"(sp));
    return sp;
}

/**
 * The lowest stack pointer the work reached, down to which the entry point overwrites the stack.
 * The products note theirs: they are the deepest frames, called from the point formulas, whose
 * frames are the largest the multiplication holds; being leaves, they may also write up to
 * RED_ZONE bytes below it.
 */
struct stack_mark {
    std::uintptr_t lowest = ~std::uintptr_t{0};
    void note() { lowest = std::min(lowest, stack_pointer()); }
};
constexpr std::size_t RED_ZONE = 128;

// Out of line: the point formulas call these many times over, and one copy of each keeps the code
// in the instruction cache.
[[gnu::noinline]] void mul(stack_mark* mark, fe4* r, const fe4* a, const fe4* b) {
    mark->note();
    product<false>(*r, *a, *b);
}
[[gnu::noinline]] void sqr(stack_mark* mark, fe4* r, const fe4* a) {
    mark->note();
    product<true>(*r, *a, *a);
}

[[gnu::always_inline]] inline fe4 mul(stack_mark& mark, const fe4& a, const fe4& b) {
    fe4 r;
    mul(&mark, &r, &a, &b);
    return r;
}
[[gnu::always_inline]] inline fe4 sqr(stack_mark& mark, const fe4& a) {
    fe4 r;
    sqr(&mark, &r, &a);
    return r;
}

// Digit k of 2^533 + 2^521 - 4097, a multiple of p (2^12 + 1 - 4097 = 0 mod p) whose digits are at
// least any carried digit: 2^53 - 4097, then 2^53 - 2 for digits 1-9, then 2^13.
constexpr std::uint64_t multiple_of_p_digit(int k) {
    return k == 0 ? (std::uint64_t{1} << 53) - 4097 : k < 10 ? (std::uint64_t{1} << 53) - 2 : std::uint64_t{1} << 13;
}

template <int C>
[[gnu::always_inline]] inline lanes times(lanes a) {
    static_assert(C == 1 || C == 3 || C == 8 || C == 9 || C == 12);
    if constexpr (C == 1) return a;
    if constexpr (C == 3) return _mm256_add_epi64(a, _mm256_add_epi64(a, a));
    if constexpr (C == 8) return _mm256_slli_epi64(a, 3);
    if constexpr (C == 9) return _mm256_add_epi64(_mm256_slli_epi64(a, 3), a);
    if constexpr (C == 12) return _mm256_add_epi64(_mm256_slli_epi64(a, 3), _mm256_slli_epi64(a, 2));
}

/** One term of a linear combination: C a, or C (-a) with Minus. */
template <int C, bool Minus>
struct term {
    const fe4& v;
};
template <int C>
[[gnu::always_inline]] inline term<C, false> plus(const fe4& v) {
    return {v};
}
template <int C>
[[gnu::always_inline]] inline term<C, true> minus(const fe4& v) {
    return {v};
}

template <int C, bool Minus>
[[gnu::always_inline]] inline lanes digit_of(const term<C, Minus>& t, int k) {
    if constexpr (Minus) return times<C>(_mm256_sub_epi64(set1(multiple_of_p_digit(k)), t.v.d[k]));
    return times<C>(t.v.d[k]);
}

// The sum of the terms with one carry pass at the end: at most 21 times a digit below 2^54, far
// inside 64 bits.
template <class... Terms>
[[gnu::always_inline]] inline fe4 combine(const Terms&... terms) {
    fe4 s;
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) {
        lanes acc = _mm256_setzero_si256();
        ((acc = _mm256_add_epi64(acc, digit_of(terms, k))), ...);
        s.d[k] = acc;
    }
    return carry(s);
}

/** Every lane set to lane S of a, broadcast from memory, where the products leave their results: a
 * load, where a permutation would take the one shuffle port. */
template <int S>
[[gnu::always_inline]] inline fe4 spread(const fe4& a) {
    fe4 r;
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) {
        const auto* lane = reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(&a.d[k]) + 8 * S);
        r.d[k] = _mm256_broadcastq_epi64(_mm_loadl_epi64(lane));
    }
    return r;
}
/** The lanes of b where bit i of M is set, the lanes of a elsewhere. */
template <int M>
[[gnu::always_inline]] inline fe4 blend(const fe4& a, const fe4& b) {
    constexpr int dwords = (M & 1 ? 3 : 0) | (M & 2 ? 12 : 0) | (M & 4 ? 48 : 0) | (M & 8 ? 192 : 0);
    fe4 r;
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) r.d[k] = _mm256_blend_epi32(a.d[k], b.d[k], dwords);
    return r;
}
/** b in the lanes where mask is all ones, a where it is zero. */
[[gnu::always_inline]] inline fe4 select(const fe4& a, const fe4& b, lanes mask) {
    fe4 r;
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) r.d[k] = _mm256_ternarylogic_epi64(mask, b.d[k], a.d[k], 0xca);  // mask ? b : a
    return r;
}
[[gnu::always_inline]] inline point4 select(const point4& a, const point4& b, lanes mask) {
    return {select(a.x, b.x, mask), select(a.y, b.y, mask), select(a.z, b.z, mask)};
}

// All ones in the lanes whose element is 0 mod p: after a carry pass that is all digits zero, or
// the digits of p itself (2^52 - 1 and a top digit of 1).
[[gnu::always_inline]] inline lanes is_zero(const fe4& v) {
    const fe4 s = carry(v);
    lanes any = _mm256_setzero_si256();
    lanes all_p = _mm256_cmpeq_epi64(s.d[10], set1(1));
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) any = _mm256_or_si256(any, s.d[k]);
#pragma GCC unroll 32
    for (int k = 0; k < 10; ++k) all_p = _mm256_and_si256(all_p, _mm256_cmpeq_epi64(s.d[k], set1(DIGIT_MASK)));
    return _mm256_or_si256(_mm256_cmpeq_epi64(any, _mm256_setzero_si256()), all_p);
}

// p = 2^n p (n public) on the curve's a = -3, in every lane alike. With m = (X - Z^2)(X + Z^2) and
// beta = X Y^2, a doubling is X' = 9 m^2 - 8 beta, Z' = 2 Y Z and Y' = 3 m (4 beta - X') - 8 Y^4,
// in three vector products: [Y^2, (Y + Z)^2, m^2] (so Z' = (Y + Z)^2 - Y^2 - Z^2), then
// [beta, Y^4, Z'^2], then [m (4 beta - X'), the same, the next m = (X' - Z'^2)(X' + Z'^2)]. Lanes 0
// and 1 then hold Y' and Y' + Z', whose squares the next round's first product takes.

/** Z^2 and m = (X - Z^2)(X + Z^2) of a point, with which its doubling starts. */
struct doubling_start {
    fe4 z2, m;
};

// The two products of the first round come from `start` when given (an addition gives them for its
// sum), else here.
void double_n(stack_mark& mark, point4& p, int n, const doubling_start* start = nullptr) {
    fe4 x = p.x, z = p.z;
    fe4 z2 = start != nullptr ? start->z2 : sqr(mark, z);
    const fe4 m =
        start != nullptr ? start->m : mul(mark, combine(plus<1>(x), minus<1>(z2)), combine(plus<1>(x), plus<1>(z2)));
    fe4 in = blend<4>(blend<2>(p.y, spread<0>(combine(plus<1>(p.y), plus<1>(z)))), m);
    fe4 zero;
#pragma GCC unroll 32
    for (auto& digit : zero.d) digit = _mm256_setzero_si256();
    fe4 w = p.y;
    for (int i = 0; i < n; ++i) {
        const fe4 ra = sqr(mark, in);
        const fe4 y2 = spread<0>(ra), t2 = spread<1>(ra), m2 = spread<2>(ra);
        const fe4 zn = combine(plus<1>(t2), minus<1>(z2), minus<1>(y2));
        const fe4 rb = mul(mark, blend<4>(blend<2>(x, y2), zn), blend<4>(y2, zn));
        const fe4 beta = spread<0>(rb), y4 = spread<1>(rb), z2n = spread<2>(rb);
        const fe4 d = combine(plus<12>(beta), minus<9>(m2));
        const fe4 x_minus = combine(plus<9>(m2), minus<8>(beta), minus<1>(z2n));
        const fe4 x_plus = combine(plus<9>(m2), minus<8>(beta), plus<1>(z2n));
        x = combine(plus<9>(m2), minus<8>(beta));
        const fe4 rc = mul(mark, blend<4>(d, x_minus), blend<4>(spread<2>(in), x_plus));
        const fe4 z_in_lane1 = blend<2>(zero, zn);
        w = combine(plus<3>(rc), minus<8>(y4), plus<1>(z_in_lane1));
        in = blend<4>(w, rc);
        z = zn;
        z2 = z2n;
    }
    p.x = x;
    p.y = spread<0>(w);
    p.z = z;
}

// p1 + p2 in every lane alike (Jacobian, a = -3 curve). Either point at infinity gives the other;
// both, the formula's all-zero result. Two equal finite points give zero coordinates, which the
// scalar multiplication below never adds (its partial sums differ from the entries it adds). With
// `start`, the sum's Z^2 and m there too, from the lanes the last three products have to spare: Z3^2
// = H^2 (Z1^2 Z2^2), and m for the sum and, where one term is at infinity, for the other.
point4 add(stack_mark& mark, const point4& p1, const point4& p2, doubling_start* start = nullptr) {
    // [Z1^2, Z2^2, Z2 Y1, Z1 Y2]
    const fe4 r1 = mul(mark, blend<0x6>(p1.z, p2.z), blend<8>(blend<4>(blend<2>(p1.z, p2.z), p1.y), p2.y));
    // [U2 = Z1^2 X2, U1 = Z2^2 X1, S2 = Z1^2 (Z1 Y2), S1 = Z2^2 (Z2 Y1)]
    fe4 a2, b2;
#pragma GCC unroll 32
    for (int k = 0; k < DIGITS; ++k) {
        a2.d[k] = _mm256_permute4x64_epi64(r1.d[k], 0x44);
        b2.d[k] = _mm256_permute4x64_epi64(r1.d[k], 0xb0);
    }
    b2 = blend<3>(b2, blend<2>(p2.x, p1.x));
    const fe4 r2 = mul(mark, a2, b2);
    const fe4 u2 = spread<0>(r2), u1 = spread<1>(r2), s2 = spread<2>(r2), s1 = spread<3>(r2);
    const fe4 h = combine(plus<1>(u2), minus<1>(u1));
    const fe4 r = combine(plus<1>(s2), minus<1>(s1));
    const fe4 z1z1 = spread<0>(r1), z2z2 = spread<1>(r1);
    // [H^2, R^2, H Z1, Z1^2 Z2^2]
    const fe4 hr = blend<2>(h, r);
    const fe4 r3 = mul(mark, blend<8>(hr, z1z1), blend<8>(blend<4>(hr, p1.z), z2z2));
    const fe4 h2 = spread<0>(r3), rr = spread<1>(r3), hz1 = spread<2>(r3);
    // [U1 H^2, U2 H^2, Z3 = H Z1 Z2, Z3^2 = H^2 (Z1^2 Z2^2)]
    const fe4 r4 = mul(mark, blend<4>(h2, hz1), blend<8>(blend<4>(blend<2>(u1, u2), p2.z), spread<3>(r3)));
    const fe4 u1h2 = spread<0>(r4), u2h2 = spread<1>(r4), z3 = spread<2>(r4), z3z3 = spread<3>(r4);
    const fe4 h3 = combine(plus<1>(u2h2), minus<1>(u1h2));
    const fe4 x3 = combine(plus<1>(rr), minus<1>(u1h2), minus<1>(u2h2));
    const fe4 v = combine(plus<1>(u1h2), minus<1>(x3));
    const lanes inf1 = is_zero(p1.z), inf2 = is_zero(p2.z);
    const lanes take2 = _mm256_andnot_si256(inf2, inf1), take1 = _mm256_andnot_si256(inf1, inf2);
    // m of the sum in lane 2 and of the term a lone finite one would be (P2 where P1 is at
    // infinity, else P1) in lane 3
    const fe4 xs = blend<8>(x3, select(p1.x, p2.x, take2)), zs = blend<8>(z3z3, select(z1z1, z2z2, take2));
    // [S1 H^3, R (U1 H^2 - X3), m3, m of that term]
    const fe4 r5 = mul(mark, blend<12>(blend<2>(h3, r), combine(plus<1>(xs), minus<1>(zs))),
                       blend<12>(blend<2>(s1, v), combine(plus<1>(xs), plus<1>(zs))));
    const fe4 y3 = combine(plus<1>(spread<1>(r5)), minus<1>(spread<0>(r5)));
    if (start != nullptr) {
        const lanes lone = _mm256_or_si256(take1, take2);
        start->z2 = select(select(z3z3, z2z2, take2), z1z1, take1);
        start->m = select(spread<2>(r5), spread<3>(r5), lone);
    }
    return select(select(point4{x3, y3, z3}, p2, take2), p1, take1);
}

// --- the scalar and the conversions, on 64-bit limbs ---

constexpr std::uint64_t ones = ~std::uint64_t{0};
constexpr std::uint64_t order[9] = {0xbb6fb71e91386409,
                                    0x3bb5c9b8899c47ae,
                                    0x7fcc0148f709a5d0,
                                    0x51868783bf2f966b,
                                    0xfffffffffffffffa,
                                    ones,
                                    ones,
                                    ones,
                                    0x1ff};
// 2^521 mod n.
constexpr std::uint64_t order_fold[5] = {0x449048e16ec79bf7, 0xc44a36477663b851, 0x8033feb708f65a2f, 0xae79787c40d06994,
                                         5};
// 16 in each of the 104 five-bit windows below bit 520: adding it makes every window digit w
// stand for w - 16, in [-16, 15].
constexpr std::uint64_t recoding[9] = {0x0842108421084210, 0x1084210842108421, 0x2108421084210842,
                                       0x4210842108421084, 0x8421084210842108, 0x0842108421084210,
                                       0x1084210842108421, 0x2108421084210842, 0x84};

using u128 = unsigned __int128;

/** out = a - b over nine limbs; the borrow out (0 or 1). */
std::uint64_t sub9(std::uint64_t out[9], const std::uint64_t a[9], const std::uint64_t b[9]) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 9; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        out[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    return borrow;
}

/** r = a where mask is all ones; r stays where it is zero. */
void take_if(std::uint64_t r[9], const std::uint64_t a[9], std::uint64_t mask) {
    for (int i = 0; i < 9; ++i) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

// k mod n for any 576-bit k: k = h 2^521 + l with h below 2^55, and l + h (2^521 mod n) is below
// 2^521 + 2^315 < 2n, so one subtraction of n, kept by mask, finishes it.
void reduce_scalar(std::uint64_t r[9], const std::uint64_t k[9]) {
    const std::uint64_t h = k[8] >> 9;
    std::uint64_t w[9];
    u128 c = 0;
    for (int i = 0; i < 9; ++i) {
        c += i == 8 ? k[8] & 0x1ff : k[i];
        if (i < 5) c += static_cast<u128>(h) * order_fold[i];
        w[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    const std::uint64_t w9 = static_cast<std::uint64_t>(c);  // 0 or 1
    std::uint64_t t[9];
    const std::uint64_t borrow = sub9(t, w, order);
    // w - n borrows over ten limbs only when the tenth is 0 and the nine borrow.
    const std::uint64_t at_least_n = (borrow & (w9 ^ 1)) - 1;
    std::memcpy(r, w, sizeof(w));
    take_if(r, t, at_least_n);
}

// v mod p, canonical, for any nine limbs: bits 521 and up fold to bit 0 twice (the second fold
// adds at most 1 and leaves a value below 2^521), then p itself becomes 0.
void reduce_coordinate(std::uint64_t r[9], const std::uint64_t v[9]) {
    std::uint64_t w[9];
    std::memcpy(w, v, sizeof(w));
    for (int round = 0; round < 2; ++round) {
        u128 c = w[8] >> 9;
        w[8] &= 0x1ff;
        for (auto& limb : w) {
            c += limb;
            limb = static_cast<std::uint64_t>(c);
            c >>= 64;
        }
    }
    // w is p exactly when w + 1 reaches bit 521.
    u128 c = 1;
    std::uint64_t top = 0;
    for (const std::uint64_t limb : w) {
        c += limb;
        top = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    const std::uint64_t is_p = 0 - ((top >> 9) & 1);
    for (int i = 0; i < 9; ++i) r[i] = w[i] & ~is_p;
}

/** The eleven digits of a canonical value. */
void to_digits(std::uint64_t d[DIGITS], const std::uint64_t v[9]) {
    for (int k = 0; k < DIGITS; ++k) {
        const int bit = 52 * k, word = bit / 64, shift = bit % 64;
        u128 x = v[word];
        if (word + 1 < 9) x |= static_cast<u128>(v[word + 1]) << 64;
        d[k] = static_cast<std::uint64_t>(x >> shift) & DIGIT_MASK;
    }
}

/** The canonical value of carried digits (digits 0-9 below 2^52, so their bits do not overlap). */
void from_digits(std::uint64_t v[9], const std::uint64_t d[DIGITS]) {
    std::uint64_t w[9] = {};
    for (int k = 0; k < DIGITS; ++k) {
        const int bit = 52 * k, word = bit / 64, shift = bit % 64;
        const u128 x = static_cast<u128>(d[k]) << shift;
        w[word] |= static_cast<std::uint64_t>(x);
        if (word + 1 < 9) w[word + 1] |= static_cast<std::uint64_t>(x >> 64);
    }
    reduce_coordinate(v, w);
}

// A point's 33 digits as lane 0 stores them, padded to whole vectors for the table scan.
constexpr int ENTRY_WORDS = 36;

void store_entry(std::uint64_t entry[ENTRY_WORDS], const point4& p) {
    const fe4* coordinates[3] = {&p.x, &p.y, &p.z};
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < DIGITS; ++k) {
            entry[DIGITS * c + k] =
                static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(coordinates[c]->d[k])));
        }
    }
    for (int i = 3 * DIGITS; i < ENTRY_WORDS; ++i) entry[i] = 0;
}

point4 load_entry(const std::uint64_t entry[ENTRY_WORDS]) {
    point4 p;
    for (int k = 0; k < DIGITS; ++k) {
        p.x.d[k] = set1(entry[k]);
        p.y.d[k] = set1(entry[DIGITS + k]);
        p.z.d[k] = set1(entry[2 * DIGITS + k]);
    }
    return p;
}

constexpr int WINDOW = 5;
constexpr int WINDOWS = 104;  // below bit 520; bit 520 of the recoded scalar starts the sum
constexpr int ENTRIES = 16;   // [1]P' ... [16]P'

struct workspace {
    alignas(32) std::uint64_t table[ENTRIES][ENTRY_WORDS];
    std::uint64_t scalar[9];
    std::uint64_t recoded[9];
    std::uint64_t limbs[9];
    std::uint64_t digits[DIGITS];
};

/** The table entry of magnitude m (0 gives the point at infinity), reading every entry. */
point4 pick(const workspace& ws, std::uint64_t m) {
    constexpr int VECTORS = ENTRY_WORDS / 4;
    lanes acc[VECTORS];
    for (auto& v : acc) v = _mm256_setzero_si256();
    for (int j = 1; j <= ENTRIES; ++j) {
        // All ones when m = j: m ^ j is below 2^63, so only 0 - 1 sets the top bit
        const lanes mask = set1(0 - (((m ^ static_cast<std::uint64_t>(j)) - 1) >> 63));
#pragma GCC unroll 16
        for (int q = 0; q < VECTORS; ++q) {
            const lanes e = _mm256_load_si256(reinterpret_cast<const lanes*>(ws.table[j - 1] + 4 * q));
            acc[q] = _mm256_or_si256(acc[q], _mm256_and_si256(mask, e));
        }
    }
    alignas(32) std::uint64_t entry[ENTRY_WORDS];
    for (int q = 0; q < VECTORS; ++q) _mm256_store_si256(reinterpret_cast<lanes*>(entry + 4 * q), acc[q]);
    return load_entry(entry);
}

/** Five bits of the recoded scalar from bit b (b public). */
std::uint64_t window_at(const std::uint64_t s[9], int b) {
    const int word = b / 64, shift = b % 64;
    u128 x = s[word];
    if (word + 1 < 9) x |= static_cast<u128>(s[word + 1]) << 64;
    return static_cast<std::uint64_t>(x >> shift) & 31;
}

fe4 negated(const fe4& v) { return combine(minus<1>(v)); }

// Out of line, so that its frame lies below the entry point's and the wipe there reaches it. Returns
// the lowest stack pointer of its work.
[[gnu::noinline]] std::uintptr_t scalarmul(std::uint64_t out[27], const std::uint64_t k[9],
                                           const std::uint64_t in[27]) {
    stack_mark mark;
    workspace ws;
    // [k]P = [n - k](-P): with bit 520 of k mod n set, n - k is below 2^520, so the recoded scalar
    // below stays within 521 bits.
    reduce_scalar(ws.scalar, k);
    const std::uint64_t negate = 0 - ((ws.scalar[8] >> 8) & 1);
    std::uint64_t complement[9];
    sub9(complement, order, ws.scalar);
    take_if(ws.scalar, complement, negate);
    u128 c = 0;
    for (int i = 0; i < 9; ++i) {
        c += static_cast<u128>(ws.scalar[i]) + recoding[i];
        ws.recoded[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }

    // The point, every coordinate reduced first (any nine limbs may come in), in every lane.
    point4 p;
    fe4* coordinates[3] = {&p.x, &p.y, &p.z};
    for (int i = 0; i < 3; ++i) {
        reduce_coordinate(ws.limbs, in + 9 * i);
        to_digits(ws.digits, ws.limbs);
        for (int d = 0; d < DIGITS; ++d) coordinates[i]->d[d] = set1(ws.digits[d]);
    }
    p.y = select(p.y, negated(p.y), set1(negate));

    // Entry j is [j]P': even ones by doubling entry j/2, odd ones by adding P' to entry j - 1.
    store_entry(ws.table[0], p);
    for (int j = 2; j <= ENTRIES; ++j) {
        point4 e;
        if (j % 2 == 0) {
            e = load_entry(ws.table[j / 2 - 1]);
            double_n(mark, e, 1);
        } else {
            e = add(mark, load_entry(ws.table[j - 2]), p);
        }
        store_entry(ws.table[j - 1], e);
    }

    // The sum starts at P' or at infinity after bit 520, then takes 32 times itself plus the
    // signed window digit times P', window by window from the top.
    point4 acc;
    for (auto& digit : acc.x.d) digit = _mm256_setzero_si256();
    acc.y = acc.x;
    acc.z = acc.x;
    acc = select(acc, p, set1(0 - ((ws.recoded[8] >> 8) & 1)));
    doubling_start acc_start;  // which each addition gives for the sum
    for (int i = WINDOWS - 1; i >= 0; --i) {
        double_n(mark, acc, WINDOW, i == WINDOWS - 1 ? nullptr : &acc_start);
        const std::uint64_t digit = window_at(ws.recoded, WINDOW * i) - 16;  // in [-16, 15]
        const std::uint64_t negative = 0 - (digit >> 63);
        const std::uint64_t magnitude = (digit ^ negative) - negative;
        point4 e = pick(ws, magnitude);
        e.y = select(e.y, negated(e.y), set1(negative));
        acc = add(mark, acc, e, &acc_start);
    }

    // Canonical coordinates; the point at infinity as all zeros.
    store_entry(ws.table[0], acc);
    for (int i = 0; i < 3; ++i) from_digits(out + 9 * i, ws.table[0] + DIGITS * i);
    std::uint64_t z_bits = 0;
    for (int i = 18; i < 27; ++i) z_bits |= out[i];
    const std::uint64_t finite = 0 - ((z_bits | (0 - z_bits)) >> 63);
    for (int i = 0; i < 27; ++i) out[i] &= finite;
    return mark.lowest;
}

// Overwrites the given number of bytes of the stack below the caller's frame, where the work above
// left its table, scalar and spilled vectors (this function's own frame, above the area, takes the
// few bytes just below the caller's).
[[gnu::noinline]] void wipe_stack_below(std::size_t bytes) {
    auto* area = static_cast<unsigned char*>(__builtin_alloca(bytes));
    explicit_bzero(area, bytes);
}

}  // namespace

}  // namespace qel::lc

extern "C" void qel_lc_p521_scalarmul_ifma(std::uint64_t out[27], const std::uint64_t k[9],
                                           const std::uint64_t point[27]) {
    // The inputs are read whole before out is written, so out may alias either of them.
    std::uint64_t result[27];
    const std::uintptr_t top = qel::lc::stack_pointer();
    const std::uintptr_t lowest = qel::lc::scalarmul(result, k, point);
    std::memcpy(out, result, sizeof(result));
    explicit_bzero(result, sizeof(result));
    // Everything from the frame of the work down to the deepest product's red zone.
    qel::lc::wipe_stack_below(top - lowest + qel::lc::RED_ZONE);
}

QEL_LC_TARGET_END
