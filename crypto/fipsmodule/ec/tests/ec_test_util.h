#pragma once

// Helpers of the curve tests: owning handles, scalars and points from bytes, encodings of
// Jacobian points, and random scalars below the order.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "qel_lc/bn.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/fipsmodule/ec/tests/ec_generic_view.h"

namespace qel::lc::ec_test {

using bytes = std::vector<std::uint8_t>;

struct point_deleter {
    void operator()(ec_point* p) const { ec_point_free(p); }
};
using point_ptr = std::unique_ptr<ec_point, point_deleter>;

using bn_test::bn_ptr;
using bn_test::ctx_ptr;

/** The newest error is (library 15, reason). */
inline ::testing::AssertionResult newest_error_is(int reason_number) {
    const std::uint32_t code = err_peek_newest_code();
    if (err_library(code) == lib::EC && err_reason(code) == reason_number) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "newest error is library " << err_library(code) << " reason "
                                         << err_reason(code) << ", expected 15/" << reason_number;
}

inline bytes from_hex(const std::string& text) {
    bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); i++) {
        out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

inline std::string to_hex(const bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

/**
 * The group run on the generic Montgomery method: the group itself when that is its method,
 * otherwise a copy of it on the generic table with its constants in the generic representation
 * (see make_generic_copy). For a method that keeps plain residues (P-224's, P-521's) the copy's
 * points are in Montgomery form: move them with convert_point or compare them through encodings.
 */
inline const EC_GROUP* generic_view(const EC_GROUP* group) {
    if (group->method == ec_mont_method()) return group;
    static EC_GROUP copies[EC_NUM_BUILTIN_GROUPS];
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        if (ec_builtin_groups[i]() != group) continue;
        make_generic_copy(&copies[i], group);
        return &copies[i];
    }
    return group;
}

inline std::size_t field_len(const EC_GROUP* group) { return BN_num_bytes(&group->field.N); }
inline std::size_t order_words(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

/** Any big-endian value that fits the order's words, also n itself or above, as the multiplications take it. */
inline ec_scalar scalar_from_bytes(const EC_GROUP* group, const bytes& be) {
    ec_scalar s{};
    bn_words_from_big_endian(s.words, order_words(group), be.data(), be.size());
    return s;
}

inline bytes scalar_to_bytes(const EC_GROUP* group, const ec_scalar& s) {
    bytes out(order_words(group) * 8);
    bn_words_to_big_endian(out.data(), out.size(), s.words, order_words(group));
    return out;
}

inline bytes order_bytes(const EC_GROUP* group) {
    bytes out(BN_num_bytes(&group->order.N));
    bn_words_to_big_endian(out.data(), out.size(), group->order.N.d, order_words(group));
    return out;
}

/** n + delta (delta may be negative) as a scalar's words. */
inline ec_scalar order_plus(const EC_GROUP* group, long delta) {
    ec_scalar s{};
    const std::size_t w = order_words(group);
    for (std::size_t i = 0; i < w; i++) s.words[i] = group->order.N.d[i];
    bn_word d[EC_MAX_WORDS] = {};
    d[0] = static_cast<bn_word>(delta < 0 ? -delta : delta);
    if (delta < 0) {
        bn_words_sub(s.words, s.words, d, w);
    } else {
        bn_words_add(s.words, s.words, d, w);
    }
    return s;
}

/** A uniformly drawn scalar below n (rejection sampling on the order's bit length). */
inline ec_scalar random_scalar(const EC_GROUP* group, std::mt19937_64& rng) {
    const std::size_t w = order_words(group);
    const int top_bits = ec_group_order_bits(group) % 64;
    for (;;) {
        ec_scalar s{};
        for (std::size_t i = 0; i < w; i++) s.words[i] = rng();
        if (top_bits != 0) s.words[w - 1] &= (bn_word{1} << top_bits) - 1;
        if (bn_words_less_than(s.words, group->order.N.d, w)) return s;
    }
}

/** The uncompressed encoding of a Jacobian point, {0} for infinity. */
inline bytes encode(const EC_GROUP* group, const ec_jacobian_point& p) {
    if (ec_jacobian_is_infinity(group, &p)) return {0};
    ec_affine_point affine;
    EXPECT_TRUE(ec_jacobian_to_affine(group, &affine, &p));
    bytes out(1 + 2 * field_len(group));
    EXPECT_EQ(ec_point_to_bytes(group, &affine, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size()), out.size());
    return out;
}

/** The Jacobian point of an uncompressed encoding (which must be valid). */
inline ec_jacobian_point decode(const EC_GROUP* group, const bytes& encoding) {
    ec_affine_point affine;
    EXPECT_TRUE(ec_affine_from_uncompressed(group, &affine, encoding.data(), encoding.size()));
    ec_jacobian_point p;
    ec_affine_to_jacobian(group, &p, &affine);
    return p;
}

/** (X, Y, Z) -> (l^2 X, l^3 Y, l Z) for a field element l: the same point in other coordinates. */
inline ec_jacobian_point rescale(const EC_GROUP* group, const ec_jacobian_point& p, const ec_felem& l) {
    const ec_method* m = group->method;
    ec_felem l2, l3;
    m->felem_sqr(group, &l2, &l);
    m->felem_mul(group, &l3, &l2, &l);
    ec_jacobian_point r;
    m->felem_mul(group, &r.X, &p.X, &l2);
    m->felem_mul(group, &r.Y, &p.Y, &l3);
    m->felem_mul(group, &r.Z, &p.Z, &l);
    return r;
}

/**
 * The built-in groups' names by their place in ec_builtin_groups, for parameterised test names.
 * Naming a test must not build its group: a fresh test process may still have to install a method.
 */
inline std::string builtin_group_name(std::size_t index) {
    static const char* const kNames[EC_NUM_BUILTIN_GROUPS] = {"P224",
                                                              "P256",
                                                              "P384",
                                                              "P521",
                                                              "secp256k1",
                                                              "brainpoolP224r1",
                                                              "brainpoolP256r1",
                                                              "brainpoolP320r1",
                                                              "brainpoolP384r1",
                                                              "brainpoolP512r1"};
    return kNames[index];
}

}  // namespace qel::lc::ec_test
