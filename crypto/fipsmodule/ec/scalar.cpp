// Scalars modulo the group order: conversion from big numbers, comparison, addition and the
// Montgomery-form products and inverses the signature code builds on.

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

std::size_t order_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

// r = a * b * 2^(-64 N) mod n for a and b below n, one word of b at a time with the accumulator
// shifted down by a word after each reduction step; t holds N + 2 words of scratch, r may be a or
// b. The accumulator stays below 2n, so one conditional subtraction ends it. The number of words
// is fixed at compile time, so the loops unroll into straight-line products.
template <std::size_t N>
void order_mont_mul(bn_word* r, const bn_word* a, const bn_word* b, const bn_word* n, bn_word n0, bn_word* t) {
    for (std::size_t j = 0; j < N + 2; j++) t[j] = 0;
    for (std::size_t i = 0; i < N; i++) {
        bn_dword c = 0;
        for (std::size_t j = 0; j < N; j++) {
            c += static_cast<bn_dword>(a[j]) * b[i] + t[j];
            t[j] = static_cast<bn_word>(c);
            c >>= 64;
        }
        c += t[N];
        t[N] = static_cast<bn_word>(c);
        t[N + 1] = static_cast<bn_word>(c >> 64);
        const bn_word m = t[0] * n0;
        c = (static_cast<bn_dword>(m) * n[0] + t[0]) >> 64;  // the low word is zero by the choice of m
        for (std::size_t j = 1; j < N; j++) {
            c += static_cast<bn_dword>(m) * n[j] + t[j];
            t[j - 1] = static_cast<bn_word>(c);
            c >>= 64;
        }
        c += t[N];
        t[N - 1] = static_cast<bn_word>(c);
        t[N] = t[N + 1] + static_cast<bn_word>(c >> 64);
    }
    bn_reduce_once(r, t, t[N], n, N);
}

// r = a^(n - 2) in Montgomery form (a^-1 for a nonzero a, 0 for 0), by four-bit windows of the
// exponent from the top. The exponent is public, so its digits may pick table entries and skip
// products; no branch or address depends on a.
template <std::size_t N>
void order_inverse(bn_word* r, const bn_word* a, const bn_mont_ctx* order) {
    const bn_word* n = order->N.d;
    const bn_word n0 = order->n0[0];
    bn_word e[N];
    bn_word borrow = 2;
    for (std::size_t i = 0; i < N; i++) {
        e[i] = n[i] - borrow;
        borrow = n[i] < borrow ? 1 : 0;
    }
    bn_word table[16][N], acc[N], t[N + 2];
    for (std::size_t j = 0; j < N; j++) table[1][j] = a[j];
    for (std::size_t k = 2; k < 16; k++) order_mont_mul<N>(table[k], table[k - 1], a, n, n0, t);
    bool started = false;
    for (std::size_t d = 16 * N; d-- > 0;) {
        const auto digit = static_cast<std::size_t>((e[d / 16] >> (4 * (d % 16))) & 15);
        if (started) {
            for (int k = 0; k < 4; k++) order_mont_mul<N>(acc, acc, acc, n, n0, t);
            if (digit != 0) order_mont_mul<N>(acc, acc, table[digit], n, n0, t);
        } else if (digit != 0) {
            for (std::size_t j = 0; j < N; j++) acc[j] = table[digit][j];
            started = true;
        }
    }
    for (std::size_t j = 0; j < N; j++) r[j] = acc[j];
    mem_cleanse(table, sizeof(table));
    mem_cleanse(acc, sizeof(acc));
    mem_cleanse(t, sizeof(t));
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
    switch (order_width(group)) {
    case 6: order_inverse<6>(r->words, a->words, &group->order); return;
    case 9: order_inverse<9>(r->words, a->words, &group->order); return;
    default: ec_simple_scalar_inv0_montgomery(group, r, a);
    }
}

void ec_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    group->method->scalar_inverse_montgomery(group, r, a);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    return group->method->scalar_to_montgomery_inv_vartime(group, r, a);
}

}  // namespace qel::lc
