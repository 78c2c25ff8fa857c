// EC keys: life cycle, setters, the structural and the full public-key validation, generation,
// the non-zero scalar draw and the checked multiplications.

#include "crypto/fipsmodule/ec/ec_key.h"

#include <cstring>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Zero-initialised static, so the default method has no init, finish or sign hooks and flag bit 0
// is clear; keys using it are never opaque.
ec_key_method g_default_method;  // every hook absent, flags 0

// Returns one zeroed block that holds both the scalar and a big-number view of its words, sized to
// the order's word count; callers release it with a single OPENSSL_free.
ec_wrapped_scalar* new_wrapped_scalar(const EC_GROUP* group) {
    auto* w = static_cast<ec_wrapped_scalar*>(mem_zalloc(sizeof(ec_wrapped_scalar)));
    if (w == nullptr) return nullptr;
    w->bn.d = w->scalar.words;
    w->bn.width = group->order.N.width;
    w->bn.dmax = group->order.N.width;
    w->bn.neg = 0;
    w->bn.flags = 2;  // the words belong to the record, not the view
    return w;
}

}  // namespace

const ec_key_method* ec_key_default_method() { return &g_default_method; }

EC_KEY* ec_key_new() {
    auto* key = static_cast<EC_KEY*>(mem_zalloc(sizeof(EC_KEY)));
    if (key == nullptr) return nullptr;
    key->method = ec_key_default_method();
    key->conv_form = POINT_CONVERSION_UNCOMPRESSED;
    key->references = 1;
    // A failing init hook frees the record directly, without calling finish.
    if (key->method->init != nullptr && !key->method->init(key)) {
        OPENSSL_free(key);
        return nullptr;
    }
    return key;
}

void ec_key_free(EC_KEY* key) {
    // A null key is ignored, and only the call that drops the last reference releases the parts.
    if (key == nullptr || !refcount_decrement_is_zero(&key->references)) return;
    if (key->method->finish != nullptr) key->method->finish(key);
    ec_group_free(key->group);
    ec_point_free(key->pub_key);
    OPENSSL_free(key->priv_key);  // the allocator wipes the block
    OPENSSL_free(key);
}

// Always returns 1.
int ec_key_up_ref(EC_KEY* key) {
    refcount_increment(&key->references);
    return 1;
}

const EC_GROUP* ec_key_get0_group(const EC_KEY* key) { return key->group; }
const ec_point* ec_key_get0_public_key(const EC_KEY* key) { return key->pub_key; }
const bignum* ec_key_get0_private_key(const EC_KEY* key) {
    return key->priv_key != nullptr ? &key->priv_key->bn : nullptr;
}
std::uint32_t ec_key_get_enc_flags(const EC_KEY* key) { return key->enc_flag; }
int ec_key_is_opaque(const EC_KEY* key) { return (key->method->flags & 1) != 0 ? 1 : 0; }

// The group can be bound only once: rebinding an equal group succeeds without copying, and a
// different one fails with GROUP_MISMATCH.
int EC_KEY_set_group(EC_KEY* key, const EC_GROUP* group) {
    if (key->group != nullptr) {
        if (ec_group_cmp(key->group, group) == 0) return 1;
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::GROUP_MISMATCH);
        return 0;
    }
    // Both setters refuse a key with no group, so a key without a group also holds no private or
    // public part.
    QEL_LC_ASSERT(key->priv_key == nullptr);
    QEL_LC_ASSERT(key->pub_key == nullptr);
    // Stores a copy, so the caller keeps ownership of group.
    key->group = ec_group_dup(group);
    return key->group != nullptr ? 1 : 0;
}

int ec_key_set_private_key(EC_KEY* key, const bignum* priv) {
    if (key->group == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::MISSING_PARAMETERS);
        return 0;
    }
    // The new scalar is built and checked before the key is touched, so a rejected value leaves
    // the previous private key in place.
    ec_wrapped_scalar* scalar = new_wrapped_scalar(key->group);
    if (scalar == nullptr) return 0;
    // Zero is rejected explicitly, even when the conversion accepts it.
    if (!ec_bignum_to_scalar(key->group, &scalar->scalar, priv) || ec_scalar_is_zero(key->group, &scalar->scalar)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_PRIVATE_KEY);
        OPENSSL_free(scalar);
        return 0;
    }
    OPENSSL_free(key->priv_key);
    key->priv_key = scalar;
    return 1;
}

int ec_key_set_public_key(EC_KEY* key, const ec_point* pub) {
    if (key->group == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::MISSING_PARAMETERS);
        return 0;
    }
    if (pub != nullptr) {
        // The point at infinity is rejected before the groups are compared.
        if (ec_point_is_at_infinity(key->group, pub)) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
            return 0;
        }
        if (ec_group_cmp(key->group, pub->group) != 0) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::GROUP_MISMATCH);
            return 0;
        }
    }
    // The old point is freed before the copy, so if the copy fails the key ends with no public
    // point.
    ec_point_free(key->pub_key);
    key->pub_key = ec_point_dup(pub, key->group);
    return key->pub_key != nullptr ? 1 : 0;
}

// Checks run in order: nulls, infinity, curve membership, then key-pair agreement. A key with only
// a public point passes after the curve test.
int ec_key_check_key(const EC_KEY* key) {
    if (key == nullptr || key->group == nullptr || key->pub_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ec_point_is_at_infinity(key->group, key->pub_key)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    if (!ec_point_is_on_curve(key->group, key->pub_key)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_IS_NOT_ON_CURVE);
        return 0;
    }
    if (key->priv_key == nullptr) return 1;
    ec_jacobian_point point;
    // Goes through the checked base multiplication, whose failure is reported here as BN_LIB.
    if (!ec_point_mul_scalar_base(key->group, &point, &key->priv_key->scalar)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::BN_LIB);
        return 0;
    }
    if (!ec_jacobian_equal(key->group, &point, &key->pub_key->raw)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_PRIVATE_KEY);
        return 0;
    }
    return 1;
}

// Opaque keys fail before any test. A null key falls through to ec_key_check_key, which reports
// PASSED_NULL_PARAMETER.
int ec_key_check_fips(const EC_KEY* key) {
    if (key != nullptr && ec_key_is_opaque(key)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PUBLIC_KEY_VALIDATION_FAILED);
        return 0;
    }
    if (!ec_key_check_key(key)) return 0;
    // key is non-null here because ec_key_check_key rejects null.
    const EC_GROUP* group = key->group;
    // A point held in non-affine form came from arithmetic, not from outside: no range test.
    if (!ec_felem_equal(group, &key->pub_key->raw.Z, ec_felem_one(group))) return 1;
    // The coordinate read below requires the group's method to fill the felem_to_bytes slot.
    if (group->method->felem_to_bytes == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The coordinates as stored must be below p. Z is one, so X and Y are the affine coordinates
    // themselves: no inversion is needed to read them.
    {
        bignum* x = bn_new();
        bignum* y = bn_new();
        // ok stays 0 if an allocation or either conversion fails, and the range test is then
        // skipped.
        int ok = x != nullptr && y != nullptr && ec_felem_to_bignum(group, x, &key->pub_key->raw.X) &&
                 ec_felem_to_bignum(group, y, &key->pub_key->raw.Y);
        // Each affine coordinate must be non-negative and strictly below p; a coordinate equal to
        // p, for example, gives COORDINATES_OUT_OF_RANGE.
        if (ok && (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, &group->field.N) >= 0 ||
                   BN_cmp(y, &group->field.N) >= 0)) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::COORDINATES_OUT_OF_RANGE);
            ok = 0;
        }
        bignum_free(x);
        bignum_free(y);
        return ok;
    }
}

// Fills every word of out, up to the order's width, and passes additional_data through unchanged.
int ec_random_nonzero_scalar(const EC_GROUP* group, ec_scalar* out, const std::uint8_t additional_data[32]) {
    return rand_words_in_range(out->words, 1, group->order.N.d, static_cast<std::size_t>(group->order.N.width),
                               additional_data);
}

int ec_key_generate_key(EC_KEY* key) {
    if (key == nullptr || key->group == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    // Groups whose order has fewer than 160 bits are refused; a 128-bit order, for instance,
    // yields INVALID_GROUP_ORDER.
    if (ec_group_order_bits(key->group) < 160) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_GROUP_ORDER);
        return 0;
    }
    // A fixed 32-byte block serves as the additional input for every generation.
    static const std::uint8_t kNoInput[32] = {};
    ec_wrapped_scalar* priv = new_wrapped_scalar(key->group);
    ec_point* pub = ec_point_new(key->group);
    // Both new parts are made before the key is changed, and the public point is priv times G
    // through the checked multiplication; any failure frees both and keeps the old pair.
    if (priv == nullptr || pub == nullptr || !ec_random_nonzero_scalar(key->group, &priv->scalar, kNoInput) ||
        !ec_point_mul_scalar_base(key->group, &pub->raw, &priv->scalar)) {
        ec_point_free(pub);
        OPENSSL_free(priv);
        return 0;
    }
    // Both parts are swapped together, so the stored pair always matches.
    ec_point_free(key->pub_key);
    key->pub_key = pub;
    OPENSSL_free(key->priv_key);
    key->priv_key = priv;
    return 1;
}

// On any failure both parts are cleared, even when generation failed and the key still held its
// earlier pair.
int ec_key_generate_key_fips(EC_KEY* key) {
    if (ec_key_generate_key(key) && ec_key_check_fips(key)) return 1;
    if (key != nullptr) {
        ec_point_free(key->pub_key);
        key->pub_key = nullptr;
        OPENSSL_free(key->priv_key);
        key->priv_key = nullptr;
    }
    return 0;
}

// r is written before the curve test, so on failure it holds the rejected product and must not be
// used.
int ec_point_mul_scalar(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                        const ec_scalar* scalar) {
    if (p == nullptr || scalar == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    // The method's multiplication returns nothing; the curve test after it is the only failure
    // signal.
    group->method->scalar_mul(group, r, p, scalar);
    // A fault in the multiplication must not hand out a point off the curve.
    if (!ec_jacobian_is_on_curve(group, r)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int ec_point_mul_scalar_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
    if (scalar == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    // As in ec_point_mul_scalar, the base product is rejected with INTERNAL_ERROR if it lies off
    // the curve.
    group->method->scalar_mul_base(group, r, scalar);
    if (!ec_jacobian_is_on_curve(group, r)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace qel::lc
