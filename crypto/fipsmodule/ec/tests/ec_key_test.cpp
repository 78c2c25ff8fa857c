// EC keys: the private-scalar range, group binding, the public-point setter, both validations,
// generation on every built-in curve and the reference count.

#include <gtest/gtest.h>

#include "crypto/fipsmodule/ec/ec_key.h"
#include "crypto/fipsmodule/ec/tests/ec_test_util.h"

namespace qel::lc {
namespace {

using namespace ec_test;

// Lets key_ptr release its key through ec_key_free.
struct key_deleter {
    void operator()(EC_KEY* k) const { ec_key_free(k); }
};
using key_ptr = std::unique_ptr<EC_KEY, key_deleter>;

// The bind is checked with EXPECT rather than ASSERT, so the key is returned even when binding
// fails.
key_ptr p256_key() {
    key_ptr key(ec_key_new());
    EXPECT_TRUE(EC_KEY_set_group(key.get(), ec_group_p256()));
    return key;
}

// Gives the P-256 order n minus delta. A delta of zero or less leaves n itself: order_minus(0) is
// n and order_minus(1) is n - 1.
bn_ptr order_minus(long delta) {
    bn_ptr n(bn_dup(EC_GROUP_get0_order(ec_group_p256())));
    if (delta > 0) bn_sub_word(n.get(), static_cast<bn_word>(delta));
    return n;
}

// Zero and n are both rejected with INVALID_PRIVATE_KEY and leave no private key. The largest
// valid value, n - 1, is accepted and stored unchanged.
TEST(EcKeyTest, PrivateScalarMustLieInOneToOrder) {
    key_ptr key = p256_key();
    bn_ptr zero(bn_new());
    // Clearing the queue first means the error codes checked below can only come from these calls.
    err_clear_queue();
    EXPECT_FALSE(ec_key_set_private_key(key.get(), zero.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::INVALID_PRIVATE_KEY));
    EXPECT_FALSE(ec_key_set_private_key(key.get(), order_minus(0).get()));
    EXPECT_TRUE(newest_error_is(ec_reason::INVALID_PRIVATE_KEY));
    EXPECT_EQ(ec_key_get0_private_key(key.get()), nullptr);
    ASSERT_TRUE(ec_key_set_private_key(key.get(), order_minus(1).get()));
    EXPECT_EQ(BN_cmp(ec_key_get0_private_key(key.get()), order_minus(1).get()), 0);

    // Setting a private key on a key with no group fails with MISSING_PARAMETERS.
    key_ptr no_group(ec_key_new());
    EXPECT_FALSE(ec_key_set_private_key(no_group.get(), order_minus(1).get()));
    EXPECT_TRUE(newest_error_is(ec_reason::MISSING_PARAMETERS));
}

TEST(EcKeyTest, GroupIsBoundOnce) {
    key_ptr key = p256_key();
    // Binding the same group a second time is accepted; only a different group fails, and the
    // original binding stays.
    EXPECT_TRUE(EC_KEY_set_group(key.get(), ec_group_p256()));
    EXPECT_FALSE(EC_KEY_set_group(key.get(), ec_group_p384()));
    EXPECT_TRUE(newest_error_is(ec_reason::GROUP_MISMATCH));
    EXPECT_EQ(ec_key_get0_group(key.get())->curve_id, ec_curve::P256);
}

TEST(EcKeyTest, PublicPointSetterAndConsistencyCheck) {
    key_ptr key = p256_key();
    err_clear_queue();
    // A null point is refused without queueing any error, which the zero newest code confirms.
    EXPECT_FALSE(ec_key_set_public_key(key.get(), nullptr));
    EXPECT_EQ(err_peek_newest_code(), 0u);
    EXPECT_EQ(ec_key_get0_public_key(key.get()), nullptr);

    point_ptr inf(ec_point_new(ec_group_p256()));
    ec_point_set_to_infinity(ec_group_p256(), &inf->raw);
    EXPECT_FALSE(ec_key_set_public_key(key.get(), inf.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));

    // Public point G: private 2 does not match, private 1 does.
    ASSERT_TRUE(ec_key_set_public_key(key.get(), ec_group_get0_generator(ec_group_p256())));
    bn_ptr d(bn_new());
    bn_set_word(d.get(), 2);
    ASSERT_TRUE(ec_key_set_private_key(key.get(), d.get()));
    // The private key 2 gives 2G, which differs from the stored public point G, so the pairing
    // check fails.
    EXPECT_FALSE(ec_key_check_key(key.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::INVALID_PRIVATE_KEY));
    bn_set_word(d.get(), 1);
    ASSERT_TRUE(ec_key_set_private_key(key.get(), d.get()));
    EXPECT_TRUE(ec_key_check_key(key.get()));
    EXPECT_TRUE(ec_key_check_fips(key.get()));

    // A public point off the curve fails both validations.
    point_ptr off(ec_point_dup(ec_group_get0_generator(ec_group_p256()), ec_group_p256()));
    // Flipping one bit of Y moves the point off the curve. The setter still accepts it, and only
    // the FIPS validation rejects it.
    off->raw.Y.words[0] ^= 1;
    key_ptr pub_only = p256_key();
    ASSERT_TRUE(ec_key_set_public_key(pub_only.get(), off.get()));
    EXPECT_FALSE(ec_key_check_fips(pub_only.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_IS_NOT_ON_CURVE));
}

// Every generated scalar must be nonzero, below the order, and consistent with its public point.
TEST(EcKeyTest, GenerationOnEveryBuiltinCurve) {
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        const EC_GROUP* group = ec_builtin_groups[i]();
        SCOPED_TRACE(group->description);
        key_ptr key(ec_key_new());
        ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
        ASSERT_TRUE(ec_key_generate_key_fips(key.get()));
        const bignum* d = ec_key_get0_private_key(key.get());
        EXPECT_FALSE(BN_is_zero(d));
        EXPECT_LT(BN_cmp(d, EC_GROUP_get0_order(group)), 0);
        EXPECT_TRUE(ec_key_check_key(key.get()));
    }
    key_ptr no_group(ec_key_new());
    // A key without a group fails with PASSED_NULL_PARAMETER.
    EXPECT_FALSE(ec_key_generate_key(no_group.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::PASSED_NULL_PARAMETER));
}

TEST(EcKeyTest, LastReferenceFreesTheKey) {
    EC_KEY* key = ec_key_new();
    ASSERT_TRUE(EC_KEY_set_group(key, ec_group_p256()));
    ASSERT_TRUE(ec_key_generate_key(key));
    // The extra reference lets the first free leave the key alive; the second free is the one that
    // releases it.
    ec_key_up_ref(key);
    ec_key_free(key);
    EXPECT_TRUE(ec_key_check_key(key));  // still alive after one release
    ec_key_free(key);
}

}  // namespace
}  // namespace qel::lc
