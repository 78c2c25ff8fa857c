// ECDH: agreement with OpenSSL in both directions on the NIST curves and secp256k1, and the
// refusals of a bad peer point, a key without a private scalar and a short buffer.

#include <gtest/gtest.h>

#include "crypto/fipsmodule/ec/tests/ec_oracle.h"
#include "crypto/fipsmodule/ecdh/ecdh.h"
#include "crypto/fipsmodule/ecdsa/tests/ecdsa_test_util.h"

namespace qel::lc {
namespace {

using namespace ecdsa_test;

// A failed parse counts only as a non-fatal expectation failure; the new point is returned either
// way.
point_ptr point_of(const EC_GROUP* group, const bytes& encoding) {
    point_ptr p(ec_point_new(group));
    EXPECT_TRUE(ec_point_from_bytes(group, p.get(), encoding.data(), encoding.size(), nullptr));
    return p;
}

// The buffer starts at EC_MAX_BYTES and is trimmed to the length ecdh_compute_shared_secret
// reports.
bytes shared(const EC_KEY* key, const ec_point* peer) {
    bytes out(EC_MAX_BYTES);
    std::size_t len = out.size();
    EXPECT_TRUE(ecdh_compute_shared_secret(out.data(), &len, peer, key));
    out.resize(len);
    return out;
}

// Four fresh key pairs are made for each of five curves. Our result from our private key and the
// oracle's point must match the oracle's result from its private key and our public bytes.
TEST(EcdhTest, AgreesWithOpenSsl) {
    for (const EC_GROUP* group :
         {ec_group_p256(), ec_group_secp256k1(), ec_group_p224(), ec_group_p384(), ec_group_p521()}) {
        const int curve = group->curve_id;
        for (int i = 0; i < 4; i++) {
            key_ptr ours = generated_key(group);
            const auto theirs = ec_oracle::generate_key(curve);
            ASSERT_TRUE(ours && theirs);
            const bytes secret = shared(ours.get(), point_of(group, theirs->pub).get());
            EXPECT_EQ(secret.size(), field_len(group));
            const auto expect = ec_oracle::ecdh(curve, theirs->priv, public_bytes(ours.get()));
            ASSERT_TRUE(expect);
            EXPECT_EQ(secret, *expect) << group->description;
            // Both parties of our own obtain the same bytes.
            key_ptr peer = key_from_private(group, theirs->priv);
            ASSERT_TRUE(peer);
            EXPECT_EQ(shared(peer.get(), ec_key_get0_public_key(ours.get())), secret);
            // The P-521 field needs 66 bytes for 521 bits, so the leading byte carries only one
            // bit of x.
            if (group == ec_group_p521()) {
                EXPECT_LE(secret[0], 1);
            }
        }
    }
}

TEST(EcdhTest, RefusesBadPeersAndKeys) {
    const EC_GROUP* group = ec_group_p256();
    key_ptr key = generated_key(group);
    ASSERT_TRUE(key);
    std::uint8_t out[EC_MAX_BYTES];

    point_ptr infinity(ec_point_new(group));
    ec_point_set_to_infinity(group, &infinity->raw);
    // Adding one to Y of the generator gives a point that is no longer on the curve.
    point_ptr off_curve(ec_point_dup(ec_group_get0_generator(group), group));
    ec_felem_add(group, &off_curve->raw.Y, &off_curve->raw.Y, ec_felem_one(group));
    key_ptr other_curve = generated_key(ec_group_p384());

    // Failures found by validate_peer queue their own reason first, and ecdh then adds
    // PUBLIC_KEY_VALIDATION_FAILED. A check made directly in ecdh_compute_shared_secret queues a
    // single entry, which is why its first and last entries are the same.
    struct row {
        const char* what;
        const ec_point* peer;
        int first_library, first_reason;  // the oldest entry
        int last_library, last_reason;    // the newest entry
    };
    const row rows[] = {
        {"infinity", infinity.get(), lib::EC, ec_reason::POINT_AT_INFINITY, lib::EC,
         ec_reason::PUBLIC_KEY_VALIDATION_FAILED},
        {"off the curve", off_curve.get(), lib::EC, ec_reason::POINT_IS_NOT_ON_CURVE, lib::EC,
         ec_reason::PUBLIC_KEY_VALIDATION_FAILED},
        {"P-384 point", ec_key_get0_public_key(other_curve.get()), lib::EC, ec_reason::INCOMPATIBLE_OBJECTS, lib::EC,
         ec_reason::INCOMPATIBLE_OBJECTS},
        {"no point", nullptr, lib::EC, ec_reason::PASSED_NULL_PARAMETER, lib::EC, ec_reason::PASSED_NULL_PARAMETER},
    };
    for (const row& r : rows) {
        // Clearing the queue first makes the oldest entry one that this call queued.
        err_clear_queue();
        std::size_t len = sizeof(out);
        EXPECT_EQ(ecdh_compute_shared_secret(out, &len, r.peer, key.get()), 0) << r.what;
        const std::uint32_t oldest = err_peek_oldest_code();
        EXPECT_EQ(err_library(oldest), r.first_library) << r.what;
        EXPECT_EQ(err_reason(oldest), r.first_reason) << r.what;
        EXPECT_TRUE(newest_error(r.last_library, r.last_reason)) << r.what;
    }

    // A key with only a public point.
    key_ptr public_only = make_key(group, public_bytes(key.get()));
    err_clear_queue();
    std::size_t len = sizeof(out);
    // A key without a private scalar is refused with NO_PRIVATE_VALUE.
    EXPECT_EQ(ecdh_compute_shared_secret(out, &len, ec_key_get0_public_key(key.get()), public_only.get()), 0);
    EXPECT_TRUE(newest_error(lib::ECDH, ecdh_reason::NO_PRIVATE_VALUE));

    // A buffer one byte short of the field length.
    err_clear_queue();
    // 31 is one byte less than the 32 bytes a P-256 x coordinate needs. The peer here is the key's
    // own valid public point, so only the length can fail: the encoder queues BUFFER_TOO_SMALL and
    // ECDH then adds POINT_ARITHMETIC_FAILURE.
    len = 31;
    EXPECT_EQ(ecdh_compute_shared_secret(out, &len, ec_key_get0_public_key(public_only.get()), key.get()), 0);
    EXPECT_EQ(err_reason(err_peek_oldest_code()), ec_reason::BUFFER_TOO_SMALL);
    EXPECT_TRUE(newest_error(lib::ECDH, ecdh_reason::POINT_ARITHMETIC_FAILURE));
}

}  // namespace
}  // namespace qel::lc
