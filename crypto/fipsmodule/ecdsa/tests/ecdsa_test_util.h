#pragma once

// Helpers of the ECDSA and ECDH tests: owning handles, keys from bytes and error checks.

#include <gtest/gtest.h>

#include <memory>

#include "crypto/fipsmodule/ec/tests/ec_test_util.h"
#include "crypto/fipsmodule/ecdsa/ecdsa.h"

namespace qel::lc::ecdsa_test {

using namespace ec_test;

struct key_deleter {
    void operator()(EC_KEY* k) const { ec_key_free(k); }
};
using key_ptr = std::unique_ptr<EC_KEY, key_deleter>;

struct sig_deleter {
    void operator()(ecdsa_sig* s) const { ecdsa_sig_free(s); }
};
using sig_ptr = std::unique_ptr<ecdsa_sig, sig_deleter>;

/** The newest error is (library, reason). */
inline ::testing::AssertionResult newest_error(int library, int reason_number) {
    const std::uint32_t code = err_peek_newest_code();
    if (err_library(code) == library && err_reason(code) == reason_number) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "newest error is " << err_library(code) << "/" << err_reason(code)
                                         << ", expected " << library << "/" << reason_number;
}

/** A key on the group with a public point from its encoding and, when given, a private scalar. */
inline key_ptr make_key(const EC_GROUP* group, const bytes& pub, const bytes& priv = {}) {
    key_ptr key(ec_key_new());
    if (!key || !EC_KEY_set_group(key.get(), group)) return nullptr;
    if (!priv.empty()) {
        bn_ptr d(BN_bin2bn(priv.data(), priv.size(), nullptr));
        if (!ec_key_set_private_key(key.get(), d.get())) return nullptr;
    }
    if (!pub.empty()) {
        point_ptr point(ec_point_new(group));
        if (!ec_point_from_bytes(group, point.get(), pub.data(), pub.size(), nullptr) ||
            !ec_key_set_public_key(key.get(), point.get())) {
            return nullptr;
        }
    }
    return key;
}

/** A key from a private scalar, with the public point computed from it. */
inline key_ptr key_from_private(const EC_GROUP* group, const bytes& priv) {
    key_ptr key = make_key(group, {}, priv);
    point_ptr pub(ec_point_new(group));
    if (!key || !pub || !ec_point_mul_scalar_base(group, &pub->raw, &key->priv_key->scalar) ||
        !ec_key_set_public_key(key.get(), pub.get())) {
        return nullptr;
    }
    return key;
}

/** A freshly generated key on the group. */
inline key_ptr generated_key(const EC_GROUP* group) {
    key_ptr key(ec_key_new());
    if (!key || !EC_KEY_set_group(key.get(), group) || !ec_key_generate_key(key.get())) return nullptr;
    return key;
}

inline bytes public_bytes(const EC_KEY* key) {
    const EC_GROUP* group = ec_key_get0_group(key);
    bytes out(ec_point_to_oct(group, ec_key_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0));
    ec_point_to_oct(group, ec_key_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size());
    return out;
}

inline bytes private_bytes(const EC_KEY* key) {
    bytes out(BN_num_bytes(EC_GROUP_get0_order(ec_key_get0_group(key))));
    bn_bn2bin_padded(out.data(), out.size(), ec_key_get0_private_key(key));
    return out;
}

inline bytes sign_der(const EC_KEY* key, const bytes& digest) {
    bytes sig(ecdsa_max_der_signature_len(key));
    unsigned len = 0;
    EXPECT_TRUE(ecdsa_sign_der(digest.data(), digest.size(), sig.data(), &len, key));
    sig.resize(len);
    return sig;
}

}  // namespace qel::lc::ecdsa_test
