// Scalars modulo the group order: conversion from big numbers, comparison, addition and the
// Montgomery-form products and inverses the signature code builds on.

#include <cstdint>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

std::size_t order_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

// The constant-time inverse modulo an odd order n by Bernstein-Yang divsteps in the half-delta
// form. f, g, d and e are signed values in L limbs of 62 bits, the top limb holding the rest with
// the sign. Starting from f = n, g = x, d = 0, e = 1, every step keeps f = d x and g = e x (mod n);
// each block of 62 steps is decided on the low limbs of f and g alone as a matrix scaled by 2^62,
// which then moves f and g (dividing exactly by 2^62) and d and e (adding the multiple of n that
// makes the division exact, then bringing them back below n). After enough steps g = 0 and
// f = +-1, so +-d is x^-1; for x = 0, f stays n and d stays 0. No branch or address depends on x.
using sword = std::int64_t;
using sdword = __int128;
constexpr sword LIMB_MASK = (sword{1} << 62) - 1;

template <std::size_t L>
struct signed62 {
    sword v[L];
};

struct divstep_matrix {
    sword u, v, q, r;
};

// 62 divsteps on the low bits of f (odd) and g, which decide them; delta2 is twice delta (odd).
divstep_matrix divsteps_62(sword* delta2, std::uint64_t f, std::uint64_t g) {
    std::uint64_t u = 1, v = 0, q = 0, r = 1;
    auto d2 = static_cast<std::uint64_t>(*delta2);
    for (int i = 0; i < 62; i++) {
        // c1: delta > 0; c2: g odd. Both swap, (f, g) = (g, (g - f) / 2); g odd alone gives
        // (f, (g + f) / 2); g even, (f, g / 2). The rows follow; the first is doubled each step.
        std::uint64_t c1 = static_cast<std::uint64_t>(static_cast<sword>(0 - d2) >> 63);
        const std::uint64_t c2 = 0 - (g & 1);
        const std::uint64_t x = (f ^ c1) - c1, y = (u ^ c1) - c1, z = (v ^ c1) - c1;
        g += x & c2;
        q += y & c2;
        r += z & c2;
        c1 &= c2;
        d2 = ((d2 ^ c1) - c1) + 2;
        f += g & c1;
        u += q & c1;
        v += r & c1;
        g = static_cast<std::uint64_t>(static_cast<sword>(g) >> 1);
        u <<= 1;
        v <<= 1;
    }
    *delta2 = static_cast<sword>(d2);
    return {static_cast<sword>(u), static_cast<sword>(v), static_cast<sword>(q), static_cast<sword>(r)};
}

// (a, b) = (u a + v b + ma n, q a + r b + mb n) / 2^62 for ma and mb that make both sums
// multiples of 2^62 (zero for f and g, where the matrix's making does).
template <std::size_t L>
void apply_matrix(signed62<L>* a, signed62<L>* b, const divstep_matrix& t, const signed62<L>& n, sword ma, sword mb) {
    sdword ca = 0, cb = 0;
    for (std::size_t i = 0; i < L; i++) {
        ca +=
            static_cast<sdword>(t.u) * a->v[i] + static_cast<sdword>(t.v) * b->v[i] + static_cast<sdword>(ma) * n.v[i];
        cb +=
            static_cast<sdword>(t.q) * a->v[i] + static_cast<sdword>(t.r) * b->v[i] + static_cast<sdword>(mb) * n.v[i];
        if (i > 0) {
            a->v[i - 1] = static_cast<sword>(ca) & LIMB_MASK;
            b->v[i - 1] = static_cast<sword>(cb) & LIMB_MASK;
        }
        ca >>= 62;
        cb >>= 62;
    }
    a->v[L - 1] = static_cast<sword>(ca);
    b->v[L - 1] = static_cast<sword>(cb);
}

// a += k n for k in {-1, 0, 1}, the limbs renormalised.
template <std::size_t L>
void add_multiple(signed62<L>* a, const signed62<L>& n, sword k) {
    sword carry = 0;
    for (std::size_t i = 0; i + 1 < L; i++) {
        carry += a->v[i] + k * n.v[i];
        a->v[i] = carry & LIMB_MASK;
        carry >>= 62;
    }
    a->v[L - 1] += carry + k * n.v[L - 1];
}

// 1 when a is negative, else 0.
template <std::size_t L>
sword is_negative(const signed62<L>& a) {
    return static_cast<sword>(static_cast<std::uint64_t>(a.v[L - 1]) >> 63);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod n for d and e in [0, n): the multiples md n and me n,
// md and me in [0, 2^62), make the sums divisible and leave the quotients in (-n, 2n); adding n to
// a negative one, taking n off and adding it back when that went negative gives [0, n).
template <std::size_t L>
void update_de(signed62<L>* d, signed62<L>* e, const divstep_matrix& t, const signed62<L>& n, std::uint64_t n_inv62) {
    const sdword cd = static_cast<sdword>(t.u) * d->v[0] + static_cast<sdword>(t.v) * e->v[0];
    const sdword ce = static_cast<sdword>(t.q) * d->v[0] + static_cast<sdword>(t.r) * e->v[0];
    const auto md = static_cast<sword>((0 - static_cast<std::uint64_t>(cd) * n_inv62) & LIMB_MASK);
    const auto me = static_cast<sword>((0 - static_cast<std::uint64_t>(ce) * n_inv62) & LIMB_MASK);
    apply_matrix(d, e, t, n, md, me);
    for (signed62<L>* a : {d, e}) {
        add_multiple(a, n, is_negative(*a));
        add_multiple(a, n, -1);
        add_multiple(a, n, is_negative(*a));
    }
}

template <std::size_t N, std::size_t L>
signed62<L> to_signed62(const bn_word* w) {
    signed62<L> out{};
    for (std::size_t i = 0; i < L; i++) {
        const std::size_t bit = 62 * i, word = bit / 64, shift = bit % 64;
        if (word >= N) break;
        std::uint64_t limb = w[word] >> shift;
        if (shift > 2 && word + 1 < N) limb |= w[word + 1] << (64 - shift);
        out.v[i] = static_cast<sword>(limb) & LIMB_MASK;
    }
    return out;
}

// The words of a in [0, 2^(64 N)).
template <std::size_t N, std::size_t L>
void from_signed62(bn_word* w, const signed62<L>& a) {
    bn_dword acc = 0;
    std::size_t bits = 0, word = 0;
    for (std::size_t i = 0; i < L && word < N; i++) {
        acc |= static_cast<bn_dword>(static_cast<std::uint64_t>(a.v[i])) << bits;
        bits += 62;
        if (bits >= 64) {
            w[word++] = static_cast<bn_word>(acc);
            acc >>= 64;
            bits -= 64;
        }
    }
    while (word < N) {
        w[word++] = static_cast<bn_word>(acc);
        acc >>= 64;
    }
}

// r = x^-1 mod n (0 for x = 0) for x below the Bits-bit prime n of N words.
template <std::size_t N, std::size_t Bits>
void order_inverse(bn_word* r, const bn_word* x, const bn_word* n_words) {
    constexpr std::size_t L = Bits / 62 + 1;
    // Divsteps in the half-delta form bring g to 0 within (45907 Bits + 26313) / 19929 steps.
    constexpr std::size_t blocks = ((45907 * Bits + 26313) / 19929 + 62) / 62;
    const signed62<L> n = to_signed62<N, L>(n_words);
    signed62<L> f = n, g = to_signed62<N, L>(x), d{}, e{};
    e.v[0] = 1;
    // n^-1 mod 2^64 by Newton's iteration, each step doubling the correct low bits from 3.
    std::uint64_t n_inv = n_words[0];
    for (int i = 0; i < 5; i++) n_inv *= 2 - n_words[0] * n_inv;
    sword delta2 = 1;
    for (std::size_t b = 0; b < blocks; b++) {
        const divstep_matrix t =
            divsteps_62(&delta2, static_cast<std::uint64_t>(f.v[0]), static_cast<std::uint64_t>(g.v[0]));
        apply_matrix(&f, &g, t, n, 0, 0);
        update_de(&d, &e, t, n, n_inv);
    }
    // f = -1 makes the inverse n - d (and 0 stays 0): -d, then n added when negative.
    const sword sign = is_negative(f);
    for (sword& limb : d.v) limb = (limb ^ -sign) + sign;
    add_multiple(&d, n, 0);  // renormalises the negated limbs
    add_multiple(&d, n, is_negative(d));
    from_signed62<N, L>(r, d);
    for (auto* secret : {&f, &g, &d, &e}) mem_cleanse(secret, sizeof(*secret));
}

}  // namespace

int ec_bignum_to_scalar(const EC_GROUP* group, ec_scalar* r, const bignum* in) {
    const std::size_t width = order_width(group);
    if (!bn_to_fixed_words(r->words, width, in) || !bn_words_less_than(r->words, group->order.N.d, width)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_SCALAR);
        return 0;
    }
    return 1;
}

int ec_scalar_equal(const EC_GROUP* group, const ec_scalar* a, const ec_scalar* b) {
    return mem_ct_compare(a->words, b->words, order_width(group) * sizeof(bn_word)) == 0;
}

int ec_scalar_is_zero(const EC_GROUP* group, const ec_scalar* a) {
    bn_word bits = 0;
    for (std::size_t i = 0; i < order_width(group); i++) bits |= a->words[i];
    return bits == 0;
}

void ec_scalar_add(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a, const ec_scalar* b) {
    bn_word tmp[EC_MAX_WORDS];
    bn_words_mod_add(r->words, a->words, b->words, group->order.N.d, tmp, order_width(group));
    mem_cleanse(tmp, sizeof(tmp));
}

void ec_scalar_to_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    bn_mont_encode_words(r->words, a->words, order_width(group), &group->order);
}

void ec_scalar_from_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    const std::size_t width = order_width(group);
    bn_mont_decode_small(r->words, width, a->words, width, &group->order);
}

void ec_scalar_mul_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a, const ec_scalar* b) {
    bn_mont_mul_words(r->words, a->words, b->words, order_width(group), &group->order);
}

void ec_simple_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    // Fermat: a^(n - 2), whose exponent is public, so the window walk reveals nothing of a.
    bn_words_mod_inverse_prime(r->words, a->words, order_width(group), &group->order);
}

void ec_fixed_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    // a = x R gives (x R)^-1; two products with R^2 make it x^-1 R.
    const bn_word* n = group->order.N.d;
    const bn_word* rr = group->order.RR.d;
    switch (order_width(group)) {
    case 6: order_inverse<6, 384>(r->words, a->words, n); break;
    case 9: order_inverse<9, 521>(r->words, a->words, n); break;
    default: ec_simple_scalar_inv0_montgomery(group, r, a); return;
    }
    bn_mont_mul_words(r->words, r->words, rr, order_width(group), &group->order);
    bn_mont_mul_words(r->words, r->words, rr, order_width(group), &group->order);
}

void ec_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    group->method->scalar_inverse_montgomery(group, r, a);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    return group->method->scalar_to_montgomery_inv_vartime(group, r, a);
}

}  // namespace qel::lc
