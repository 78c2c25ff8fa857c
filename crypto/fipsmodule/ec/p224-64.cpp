// The P-224 method: field arithmetic in four 56-bit limbs with 128-bit products (folded back with
// 2^224 = 2^96 - 1 mod p), Jacobian doubling and addition for a = -3, affine conversion, a comb
// multiplication of the generator over two build-time tables, a signed-window multiplication of an
// arbitrary point and the variable-time double multiplication for public scalars. Portable code;
// nothing is allocated and there is no CPU dispatch. The secret-scalar paths wipe the tables,
// accumulators and field elements they held before returning.

#include "crypto/fipsmodule/ec/p224-64.h"

#include <cstring>

#include "crypto/internal.h"
#include "crypto/mem/mem.h"

namespace qel::lc {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMask = (std::uint64_t{1} << 56) - 1;
constexpr std::uint64_t kLow40 = (std::uint64_t{1} << 40) - 1;
constexpr u128 kOne128 = 1;

// Multiples of p laid out so that limb-wise subtraction of a bounded value never goes negative.
constexpr std::uint64_t kFourP[4] = {(std::uint64_t{1} << 58) + (1 << 2),
                                     (std::uint64_t{1} << 58) - (std::uint64_t{1} << 42) - (1 << 2),
                                     (std::uint64_t{1} << 58) - (1 << 2), (std::uint64_t{1} << 58) - (1 << 2)};
constexpr u128 kTwo8P[4] = {(kOne128 << 64) + (1 << 8), (kOne128 << 64) - (kOne128 << 48) - (1 << 8),
                            (kOne128 << 64) - (1 << 8), (kOne128 << 64) - (1 << 8)};
constexpr u128 kTwo232P[7] = {kOne128 << 120,
                              (kOne128 << 120) - (kOne128 << 64),
                              (kOne128 << 120) - (kOne128 << 64),
                              kOne128 << 120,
                              (kOne128 << 120) - (kOne128 << 104) - (kOne128 << 64),
                              (kOne128 << 120) - (kOne128 << 64),
                              (kOne128 << 120) - (kOne128 << 64)};
// p and 2p as limb patterns the zero test recognises besides 0.
constexpr std::uint64_t kP[4] = {1, (std::uint64_t{1} << 56) - (std::uint64_t{1} << 40), kMask, kMask};
constexpr std::uint64_t kZero[4] = {0, 0, 0, 0};
constexpr std::uint64_t kTwoP[4] = {2, (std::uint64_t{1} << 56) - (std::uint64_t{1} << 41), kMask,
                                    (std::uint64_t{1} << 57) - 1};

// Two comb tables of 16 entries (X, Y, Z, four limbs each): entry j of table t is
// (sum over the set bits b of j of 2^(56b)) * 2^(28t) * G.
constexpr std::uint64_t kBaseTable[2 * 16 * 12] = {
#include "p224_base_table.inc"
};

p224_fe p224_fe_add(const p224_fe& a, const p224_fe& b) {
    p224_fe r;
    for (int i = 0; i < 4; i++) r.v[i] = a.v[i] + b.v[i];
    return r;
}

p224_fe p224_fe_scale(const p224_fe& a, std::uint64_t k) {
    p224_fe r;
    for (int i = 0; i < 4; i++) r.v[i] = a.v[i] * k;
    return r;
}

// a - b + 4p; every limb of b at most 2^58 - 2^42 - 2^2.
p224_fe p224_fe_sub(const p224_fe& a, const p224_fe& b) {
    p224_fe r;
    for (int i = 0; i < 4; i++) r.v[i] = a.v[i] + kFourP[i] - b.v[i];
    return r;
}

// w - b + 2^8 p on the low four limbs; every limb of b at most 2^64 - 2^48 - 2^8.
void p224_wide_sub_fe(p224_fe_wide* w, const p224_fe& b) {
    for (int i = 0; i < 4; i++) w->v[i] += kTwo8P[i] - b.v[i];
}

// w - v + 2^232 p; every limb of v at most 2^120 - 2^104 - 2^64.
void p224_wide_sub(p224_fe_wide* w, const p224_fe_wide& v) {
    for (int i = 0; i < 7; i++) w->v[i] += kTwo232P[i] - v.v[i];
}

void p224_wide_scale(p224_fe_wide* w, unsigned k) {
    for (int i = 0; i < 7; i++) w->v[i] *= k;
}

p224_fe p224_fe_mul(const p224_fe& a, const p224_fe& b) {
    p224_fe_wide w;
    p224_fe_mul_wide(&w, a, b);
    return p224_fe_reduce(w);
}

p224_fe p224_fe_sqr(const p224_fe& a) {
    p224_fe_wide w;
    p224_fe_sqr_wide(&w, a);
    return p224_fe_reduce(w);
}

p224_fe p224_fe_sqr_times(p224_fe a, int count) {
    for (int i = 0; i < count; i++) a = p224_fe_sqr(a);
    return a;
}

// out = flag ? in : out, flag 0 or 1.
void p224_fe_select(p224_fe* out, const p224_fe& in, std::uint64_t flag) {
    const std::uint64_t mask = 0 - flag;
    for (int i = 0; i < 4; i++) out->v[i] ^= mask & (out->v[i] ^ in.v[i]);
}

std::uint64_t equals_pattern(const p224_fe& a, const std::uint64_t c[4]) {
    const std::uint64_t z = (a.v[0] ^ c[0]) | (a.v[1] ^ c[1]) | (a.v[2] ^ c[2]) | (a.v[3] ^ c[3]);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(z - 1) >> 63) & 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field arithmetic

p224_fe p224_fe_from_words(const ec_felem& a) {
    const bn_word* w = a.words;
    return p224_fe{{w[0] & kMask, ((w[0] >> 56) | (w[1] << 8)) & kMask, ((w[1] >> 48) | (w[2] << 16)) & kMask,
                    ((w[2] >> 40) | (w[3] << 24)) & kMask}};
}

p224_fe p224_fe_canonical(const p224_fe& a) {
    const std::uint64_t l0 = a.v[0], l1 = a.v[1], l2 = a.v[2], l3 = a.v[3];
    const std::uint64_t carry = l3 >> 56;
    // All ones when the value, without the carry above bit 223, is at least p: its top 128 bits
    // are all set and the 96 bits below are not all zero.
    std::uint64_t x = ((l2 & l3 & (l1 | kLow40)) + 1) |
                      static_cast<std::uint64_t>(static_cast<std::int64_t>(l0 + (l1 & kLow40) - 1) >> 63);
    x &= kMask;
    const std::uint64_t ge_p = static_cast<std::uint64_t>(static_cast<std::int64_t>(x - 1) >> 63);

    // Fold the carry as 2^224 = 2^96 - 1 and subtract p under the mask.
    std::int64_t t0 = static_cast<std::int64_t>(l0 - carry - (ge_p & 1));
    std::uint64_t t1 = (l1 + (carry << 40)) & (~ge_p | kLow40);
    std::uint64_t t2 = l2 & ~ge_p;
    std::uint64_t t3 = l3 & ~ge_p & kMask;
    const std::uint64_t borrow = static_cast<std::uint64_t>(t0 >> 63);
    t0 += static_cast<std::int64_t>((std::uint64_t{1} << 56) & borrow);
    t1 -= borrow & 1;
    t2 += t1 >> 56;
    t1 &= kMask;
    t3 += t2 >> 56;
    t2 &= kMask;
    return p224_fe{{static_cast<std::uint64_t>(t0), t1, t2, t3}};
}

void p224_fe_to_words(ec_felem* out, const p224_fe& a) {
    const p224_fe c = p224_fe_canonical(a);
    out->words[0] = c.v[0] | (c.v[1] << 56);
    out->words[1] = (c.v[1] >> 8) | (c.v[2] << 48);
    out->words[2] = (c.v[2] >> 16) | (c.v[3] << 40);
    out->words[3] = c.v[3] >> 24;
}

void p224_fe_mul_wide(p224_fe_wide* out, const p224_fe& a, const p224_fe& b) {
    for (u128& limb : out->v) limb = 0;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) out->v[i + j] += static_cast<u128>(a.v[i]) * b.v[j];
    }
}

void p224_fe_sqr_wide(p224_fe_wide* out, const p224_fe& a) {
    const u128 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    out->v[0] = a0 * a0;
    out->v[1] = a0 * (a1 << 1);
    out->v[2] = a0 * (a2 << 1) + a1 * a1;
    out->v[3] = a0 * (a3 << 1) + a1 * (a2 << 1);
    out->v[4] = a1 * (a3 << 1) + a2 * a2;
    out->v[5] = a2 * (a3 << 1);
    out->v[6] = a3 * a3;
}

p224_fe p224_fe_reduce(const p224_fe_wide& w) {
    // A limb x at position k + 4 weighs 2^(224 + 56k) = (2^96 - 1) 2^(56k): it adds x mod 2^16 at
    // bit 40 of position k + 1 and x >> 16 at position k + 2, and takes x from position k. The
    // offset (2^15 p) keeps the low positions from going negative.
    u128 o0 = w.v[0] + (kOne128 << 127) + (kOne128 << 15);
    u128 o1 = w.v[1] + (kOne128 << 127) - (kOne128 << 71) - (kOne128 << 55);
    u128 o2 = w.v[2] + (kOne128 << 127) - (kOne128 << 71);
    u128 o3 = w.v[3];
    u128 o4 = w.v[4];
    o4 += w.v[6] >> 16;
    o3 += (w.v[6] & 0xffff) << 40;
    o2 -= w.v[6];
    o3 += w.v[5] >> 16;
    o2 += (w.v[5] & 0xffff) << 40;
    o1 -= w.v[5];
    o2 += o4 >> 16;
    o1 += (o4 & 0xffff) << 40;
    o0 -= o4;

    o3 += o2 >> 56;
    o2 &= kMask;
    o4 = o3 >> 56;
    o3 &= kMask;
    o2 += o4 >> 16;
    o1 += (o4 & 0xffff) << 40;
    o0 -= o4;

    o1 += o0 >> 56;
    o2 += o1 >> 56;
    o3 += o2 >> 56;
    return p224_fe{{static_cast<std::uint64_t>(o0) & kMask, static_cast<std::uint64_t>(o1) & kMask,
                    static_cast<std::uint64_t>(o2) & kMask, static_cast<std::uint64_t>(o3)}};
}

p224_fe p224_fe_neg(const p224_fe& a) {
    p224_fe_wide w{};
    p224_wide_sub_fe(&w, a);
    return p224_fe_reduce(w);
}

int p224_fe_is_zero(const p224_fe& a) {
    return static_cast<int>(equals_pattern(a, kP) | equals_pattern(a, kTwoP) | equals_pattern(a, kZero));
}

p224_fe p224_fe_invert(const p224_fe& a) {
    // a^(2^k - 1) for the k the chain needs, then a^(2^224 - 2^96 - 1) = a^(p - 2).
    const p224_fe a2 = p224_fe_mul(p224_fe_sqr(a), a);
    const p224_fe a3 = p224_fe_mul(p224_fe_sqr(a2), a);
    const p224_fe a6 = p224_fe_mul(p224_fe_sqr_times(a3, 3), a3);
    const p224_fe a12 = p224_fe_mul(p224_fe_sqr_times(a6, 6), a6);
    const p224_fe a24 = p224_fe_mul(p224_fe_sqr_times(a12, 12), a12);
    const p224_fe a48 = p224_fe_mul(p224_fe_sqr_times(a24, 24), a24);
    const p224_fe a96 = p224_fe_mul(p224_fe_sqr_times(a48, 48), a48);
    p224_fe t = p224_fe_mul(p224_fe_sqr_times(a96, 24), a24);  // 2^120 - 1
    t = p224_fe_mul(p224_fe_sqr_times(t, 6), a6);              // 2^126 - 1
    t = p224_fe_mul(p224_fe_sqr(t), a);                        // 2^127 - 1
    return p224_fe_mul(p224_fe_sqr_times(t, 97), a96);
}

void p224_felem_mul(const EC_GROUP*, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    p224_fe_wide w;
    p224_fe_mul_wide(&w, p224_fe_from_words(*a), p224_fe_from_words(*b));
    p224_fe_to_words(r, p224_fe_reduce(w));
    mem_cleanse(&w, sizeof(w));
}

void p224_felem_sqr(const EC_GROUP*, ec_felem* r, const ec_felem* a) {
    p224_fe_wide w;
    p224_fe_sqr_wide(&w, p224_fe_from_words(*a));
    p224_fe_to_words(r, p224_fe_reduce(w));
    mem_cleanse(&w, sizeof(w));
}

// ---------------------------------------------------------------------------------------------
// Points

namespace {

struct p224_point {
    p224_fe X, Y, Z;
};

p224_point p224_point_from(const ec_jacobian_point& p) {
    return p224_point{p224_fe_from_words(p.X), p224_fe_from_words(p.Y), p224_fe_from_words(p.Z)};
}

void p224_point_to(ec_jacobian_point* r, const p224_point& p) {
    p224_fe_to_words(&r->X, p.X);
    p224_fe_to_words(&r->Y, p.Y);
    p224_fe_to_words(&r->Z, p.Z);
}

void p224_point_select(p224_point* out, const p224_point& in, std::uint64_t flag) {
    p224_fe_select(&out->X, in.X, flag);
    p224_fe_select(&out->Y, in.Y, flag);
    p224_fe_select(&out->Z, in.Z, flag);
}

// The a = -3 doubling; works in place. The all-zero triple doubles to a point with Z = 0.
void p224_jacobian_double(p224_point* out, const p224_point& in) {
    struct {
        p224_fe delta, gamma, beta, alpha, t;
        p224_fe_wide w, v;
    } s;
    s.delta = p224_fe_sqr(in.Z);
    s.gamma = p224_fe_sqr(in.Y);
    s.beta = p224_fe_mul(in.X, s.gamma);
    // alpha = 3 (X - delta)(X + delta)
    s.alpha = p224_fe_mul(p224_fe_sub(in.X, s.delta), p224_fe_scale(p224_fe_add(in.X, s.delta), 3));
    // Z3 = (Y + Z)^2 - gamma - delta, computed before X3 and Y3 overwrite anything it reads.
    p224_fe_sqr_wide(&s.w, p224_fe_add(in.Y, in.Z));
    p224_wide_sub_fe(&s.w, p224_fe_add(s.gamma, s.delta));
    const p224_fe z3 = p224_fe_reduce(s.w);
    // X3 = alpha^2 - 8 beta
    p224_fe_sqr_wide(&s.w, s.alpha);
    p224_wide_sub_fe(&s.w, p224_fe_scale(s.beta, 8));
    out->X = p224_fe_reduce(s.w);
    out->Z = z3;
    // Y3 = alpha (4 beta - X3) - 8 gamma^2
    p224_fe_mul_wide(&s.w, s.alpha, p224_fe_sub(p224_fe_scale(s.beta, 4), out->X));
    p224_fe_sqr_wide(&s.v, s.gamma);
    p224_wide_scale(&s.v, 8);
    p224_wide_sub(&s.w, s.v);
    out->Y = p224_fe_reduce(s.w);
    mem_cleanse(&s, sizeof(s));
}

// a + b. `mixed`: b has Z = 1 or is the all-zero infinity. Works in place; P + (-P) gives Z = 0
// and an input at infinity gives the other input unchanged.
void p224_jacobian_add(p224_point* out, const p224_point& a, bool mixed, const p224_point& b) {
    struct {
        p224_fe z1z1, z1z1z1, z2z2, s1, u1, r, h, hh, hhh, v, t;
        p224_fe_wide w, w2;
        p224_point sum;
    } s;
    if (!mixed) {
        s.z2z2 = p224_fe_sqr(b.Z);
        s.s1 = p224_fe_mul(p224_fe_mul(s.z2z2, b.Z), a.Y);
        s.u1 = p224_fe_mul(s.z2z2, a.X);
    } else {
        s.s1 = a.Y;
        s.u1 = a.X;
    }
    s.z1z1 = p224_fe_sqr(a.Z);
    s.z1z1z1 = p224_fe_mul(s.z1z1, a.Z);
    p224_fe_mul_wide(&s.w, s.z1z1z1, b.Y);
    p224_wide_sub_fe(&s.w, s.s1);
    s.r = p224_fe_reduce(s.w);
    p224_fe_mul_wide(&s.w, s.z1z1, b.X);
    p224_wide_sub_fe(&s.w, s.u1);
    s.h = p224_fe_reduce(s.w);

    const std::uint64_t x_equal = static_cast<std::uint64_t>(p224_fe_is_zero(s.h));
    const std::uint64_t y_equal = static_cast<std::uint64_t>(p224_fe_is_zero(s.r));
    const std::uint64_t z1_zero = static_cast<std::uint64_t>(p224_fe_is_zero(a.Z));
    const std::uint64_t z2_zero = static_cast<std::uint64_t>(p224_fe_is_zero(b.Z));
    // The formulas fail only for two equal finite points: the one branch on coordinate values.
    if (constant_time_declassify_w(x_equal & y_equal & (z1_zero ^ 1) & (z2_zero ^ 1)) != 0) {
        mem_cleanse(&s, sizeof(s));
        p224_jacobian_double(out, a);
        return;
    }

    s.sum.Z = mixed ? p224_fe_mul(s.h, a.Z) : p224_fe_mul(s.h, p224_fe_mul(a.Z, b.Z));
    s.hh = p224_fe_sqr(s.h);
    s.hhh = p224_fe_mul(s.hh, s.h);
    s.v = p224_fe_mul(s.u1, s.hh);
    // X3 = r^2 - hhh - 2v
    p224_fe_sqr_wide(&s.w, s.r);
    p224_wide_sub_fe(&s.w, s.hhh);
    p224_wide_sub_fe(&s.w, p224_fe_scale(s.v, 2));
    s.sum.X = p224_fe_reduce(s.w);
    // Y3 = r (v - X3) - s1 hhh
    p224_fe_mul_wide(&s.w, s.r, p224_fe_sub(s.v, s.sum.X));
    p224_fe_mul_wide(&s.w2, s.s1, s.hhh);
    p224_wide_sub(&s.w, s.w2);
    s.sum.Y = p224_fe_reduce(s.w);

    p224_point_select(&s.sum, b, z1_zero);
    p224_point_select(&s.sum, a, z2_zero);
    *out = s.sum;
    mem_cleanse(&s, sizeof(s));
}

// Every entry read in full; the one whose index matches is kept.
void p224_table_select(p224_point* out, const p224_point* table, std::size_t count, std::uint64_t index) {
    std::memset(out, 0, sizeof(*out));
    for (std::size_t j = 0; j < count; j++) {
        const std::uint64_t d = index ^ j;
        const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(~d & (d - 1)) >> 63);
        const std::uint64_t* in = &table[j].X.v[0];
        std::uint64_t* o = &out->X.v[0];
        for (int k = 0; k < 12; k++) o[k] |= in[k] & mask;
    }
}

const p224_point* p224_base_table(int t) {
    static_assert(sizeof(p224_point) == 12 * sizeof(std::uint64_t));
    return reinterpret_cast<const p224_point*>(kBaseTable + static_cast<std::size_t>(t) * 16 * 12);
}

// Bit i of a scalar; 0 for every index from 224 up, including the "bit -1" passed as 2^64 - 1.
std::uint64_t p224_scalar_bit(const ec_scalar* s, std::uint64_t i) {
    if (i >= 224) return 0;
    return (s->words[i >> 6] >> (i & 63)) & 1;
}

// The comb column of bit i against table t: teeth at i, i + 56, i + 112, i + 168 (offset 28t).
std::uint64_t p224_comb_index(const ec_scalar* s, std::uint64_t i) {
    return 8 * p224_scalar_bit(s, i + 168) + 4 * p224_scalar_bit(s, i + 112) + 2 * p224_scalar_bit(s, i + 56) +
           p224_scalar_bit(s, i);
}

// The six-bit window at i: bits i - 1 ... i + 4.
std::uint64_t p224_window_at(const ec_scalar* s, std::uint64_t i) {
    return 32 * p224_scalar_bit(s, i + 4) + 16 * p224_scalar_bit(s, i + 3) + 8 * p224_scalar_bit(s, i + 2) +
           4 * p224_scalar_bit(s, i + 1) + 2 * p224_scalar_bit(s, i) + p224_scalar_bit(s, i - 1);
}

// k P for k = 0 ... 16, Jacobian: doublings of the half for even k, P + (k - 1) P for odd k.
void p224_point_table_build(p224_point table[17], const ec_jacobian_point& p) {
    std::memset(&table[0], 0, sizeof(table[0]));
    table[1] = p224_point_from(p);
    for (int k = 2; k <= 16; k++) {
        if (k % 2 == 0) {
            p224_jacobian_double(&table[k], table[k / 2]);
        } else {
            p224_jacobian_add(&table[k], table[1], false, table[k - 1]);
        }
    }
}

}  // namespace

int p224_point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    if (ec_jacobian_is_infinity(group, point)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    struct {
        p224_fe zi, zi2, zi3;
    } s;
    s.zi = p224_fe_invert(p224_fe_from_words(point->Z));
    s.zi2 = p224_fe_sqr(s.zi);
    if (x != nullptr) p224_fe_to_words(x, p224_fe_mul(p224_fe_from_words(point->X), s.zi2));
    if (y != nullptr) {
        s.zi3 = p224_fe_mul(s.zi2, s.zi);
        p224_fe_to_words(y, p224_fe_mul(p224_fe_from_words(point->Y), s.zi3));
    }
    mem_cleanse(&s, sizeof(s));
    return 1;
}

void p224_point_add(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    p224_point pa = p224_point_from(*a);
    const p224_point pb = p224_point_from(*b);
    p224_jacobian_add(&pa, pa, false, pb);
    p224_point_to(r, pa);
}

void p224_point_double(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a) {
    p224_point pa = p224_point_from(*a);
    p224_jacobian_double(&pa, pa);
    p224_point_to(r, pa);
}

// 28 comb columns from the top, two constant-time lookups each: table 1 serves bits 28-55, 84-111,
// 140-167 and 196-223, table 0 the other four blocks of 28.
void p224_scalar_mul_base(const EC_GROUP*, ec_jacobian_point* r, const ec_scalar* scalar) {
    struct {
        p224_point q, t;
    } s;
    std::memset(&s.q, 0, sizeof(s.q));
    for (std::uint64_t i = 28; i-- > 0;) {
        if (i != 27) p224_jacobian_double(&s.q, s.q);
        p224_table_select(&s.t, p224_base_table(1), 16, p224_comb_index(scalar, i + 28));
        if (i == 27) {
            s.q = s.t;
        } else {
            p224_jacobian_add(&s.q, s.q, true, s.t);
        }
        p224_table_select(&s.t, p224_base_table(0), 16, p224_comb_index(scalar, i));
        p224_jacobian_add(&s.q, s.q, true, s.t);
    }
    p224_point_to(r, s.q);
    mem_cleanse(&s, sizeof(s));
}

// 45 signed five-bit windows from the top. The windows overlap by one bit and bit 224 is zero, so
// the digits sum exactly to the scalar and no correction follows.
void p224_scalar_mul(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* p, const ec_scalar* scalar) {
    struct {
        p224_point table[17];
        p224_point q, e;
        p224_fe neg_y;
        bn_word sign, digit;
    } s;
    p224_point_table_build(s.table, *p);
    std::memset(&s.q, 0, sizeof(s.q));
    bool first = true;  // fixed by position, never by the digits
    for (std::uint64_t i = 221; i-- > 0;) {
        if (!first) p224_jacobian_double(&s.q, s.q);
        if (i % 5 != 0) continue;
        ec_recode_signed_window(&s.sign, &s.digit, p224_window_at(scalar, i));
        p224_table_select(&s.e, s.table, 17, s.digit);
        s.neg_y = p224_fe_neg(s.e.Y);
        p224_fe_select(&s.e.Y, s.neg_y, s.sign);
        if (first) {
            s.q = s.e;
            first = false;
        } else {
            p224_jacobian_add(&s.q, s.q, false, s.e);
        }
    }
    p224_point_to(r, s.q);
    mem_cleanse(&s, sizeof(s));
}

// The windows of p_scalar with the comb columns of g_scalar folded into the last 28 doublings.
// Public scalars only: entries are addressed directly and signs applied by a branch.
void ec_GFp_nistp224_point_mul_public(const EC_GROUP*, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                      const ec_jacobian_point* p, const ec_scalar* p_scalar) {
    p224_point table[17];
    p224_point_table_build(table, *p);
    p224_point q{};
    bool skip = true;
    for (std::uint64_t i = 221; i-- > 0;) {
        if (!skip) p224_jacobian_double(&q, q);
        if (i <= 27) {
            // The generator's comb columns join once the point's top windows are in.
            QEL_LC_ASSERT(!skip);
            p224_jacobian_add(&q, q, true, p224_base_table(1)[p224_comb_index(g_scalar, i + 28)]);
            p224_jacobian_add(&q, q, true, p224_base_table(0)[p224_comb_index(g_scalar, i)]);
        }
        if (i % 5 != 0) continue;
        bn_word sign, digit;
        ec_recode_signed_window(&sign, &digit, p224_window_at(p_scalar, i));
        p224_point e = table[digit];
        if (sign) e.Y = p224_fe_neg(e.Y);
        if (skip) {
            q = e;
            skip = false;
        } else {
            p224_jacobian_add(&q, q, false, e);
        }
    }
    p224_point_to(r, q);
}

const std::uint64_t* p224_base_table_entry(int table, int index) {
    return kBaseTable + (static_cast<std::size_t>(table) * 16 + static_cast<std::size_t>(index)) * 12;
}

namespace {

ec_method g_p224_method;
once_guard g_p224_method_once = QEL_LC_ONCE_INIT;

void p224_method_init() {
    ec_method& m = g_p224_method;
    m = ec_method{};
    m.point_get_affine = p224_point_get_affine;
    m.point_add = p224_point_add;
    m.point_double = p224_point_double;
    m.scalar_mul = p224_scalar_mul;
    m.scalar_mul_base = p224_scalar_mul_base;
    m.mul_public = ec_GFp_nistp224_point_mul_public;
    m.felem_mul = p224_felem_mul;
    m.felem_sqr = p224_felem_sqr;
    m.felem_to_bytes = ec_felem_to_bytes_plain;
    m.felem_from_bytes = ec_felem_from_bytes_plain;
    m.scalar_inverse_montgomery = ec_simple_scalar_inv0_montgomery;
    m.scalar_to_montgomery_inv_vartime = ec_mont_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ec_simple_cmp_x_coordinate;
}

}  // namespace

const ec_method* ec_p224_method() {
    crypto_run_once(&g_p224_method_once, p224_method_init);
    return &g_p224_method;
}

}  // namespace qel::lc
