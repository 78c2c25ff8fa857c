// Scalars modulo the group order: conversion from big numbers, comparison, addition and the
// Montgomery-form products and inverses the signature code builds on.

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

std::size_t order_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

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

void ec_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    group->method->scalar_inverse_montgomery(group, r, a);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    return group->method->scalar_to_montgomery_inv_vartime(group, r, a);
}

}  // namespace qel::lc
