// Edge cases of the curve layer: the built-in group table, field elements and scalars at their
// bounds, point objects, the generic method's special cases, width-w NAF digits, and one table of
// the encodings that decoding must refuse. The comparisons with the reference library live in
// ec_oracle_test.cpp.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/fipsmodule/ec/tests/ec_test_util.h"

namespace qel::lc {
namespace {

using namespace ec_test;

// Fixture that clears the error queue before each test and supplies a generator with a fixed seed.
class EcTest : public ::testing::Test {
protected:
    void SetUp() override { err_clear_queue(); }
    std::mt19937_64 m_rng{0x5eed};
};

// ---------------------------------------------------------------------------------------------
// Groups

TEST_F(EcTest, BuiltinGroupsCarryTheirIdentity) {
    // Expected identity of each built-in group in table order; the loop indexes both this table
    // and ec_builtin_groups with the same i. The oid column is compared as a hex string of the
    // stored bytes.
    const struct {
        const char* description;
        int curve_id;
        const char* oid;
        int order_bits;
        int degree;
    } kExpected[EC_NUM_BUILTIN_GROUPS] = {
        {"NIST P-224", 713, "2b81040021", 224, 224},
        {"NIST P-256", 415, "2a8648ce3d030107", 256, 256},
        {"NIST P-384", 715, "2b81040022", 384, 384},
        {"NIST P-521", 716, "2b81040023", 521, 521},
        {"secp256k1", 714, "2b8104000a", 256, 256},
        {"brainpoolP224r1", 925, "2b2403030208010105", 224, 224},
        {"brainpoolP256r1", 927, "2b2403030208010107", 256, 256},
        {"brainpoolP320r1", 929, "2b2403030208010109", 320, 320},
        {"brainpoolP384r1", 931, "2b240303020801010b", 384, 384},
        {"brainpoolP512r1", 933, "2b240303020801010d", 512, 512},
    };
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        const EC_GROUP* group = ec_builtin_groups[i]();
        SCOPED_TRACE(kExpected[i].description);
        EXPECT_STREQ(group->description, kExpected[i].description);
        EXPECT_EQ(ec_group_get_curve_name(group), kExpected[i].curve_id);
        EXPECT_EQ(to_hex(bytes(group->oid, group->oid + group->oid_len)), kExpected[i].oid);
        EXPECT_EQ(ec_group_order_bits(group), kExpected[i].order_bits);
        EXPECT_EQ(ec_group_degree(group), kExpected[i].degree);
        // Calling the table entry again must return the same pointer, and lookup by curve id must
        // find that same group.
        EXPECT_EQ(ec_builtin_groups[i](), group);
        EXPECT_EQ(ec_group_by_curve_id(kExpected[i].curve_id), group);
        EXPECT_EQ(group->has_order, 1);
        EXPECT_EQ(group->field_exceeds_order, 1);
        EXPECT_EQ(group->default_form, POINT_CONVERSION_UNCOMPRESSED);
        // Only the first four entries, the NIST curves, are marked as having a = -3.
        EXPECT_EQ(group->curve_a_is_minus_3, i < 4 ? 1 : 0);
        EXPECT_EQ(ec_group_get0_generator(group)->group, group);
        // Static groups are shared, never copied or freed.
        EC_GROUP* dup = ec_group_dup(group);
        EXPECT_EQ(dup, group);
        ec_group_free(dup);
        EXPECT_EQ(ec_group_cmp(group, group), 0);
        // Different groups compare as 1. The index wraps to 0 after the last entry, so every group
        // is compared with a neighbour.
        EXPECT_EQ(ec_group_cmp(group, ec_builtin_groups[(i + 1) % EC_NUM_BUILTIN_GROUPS]()), 1);
    }
}

// Matching is exact: the long description, lower case, a trailing space, an empty string and a
// non-NIST name all map to 0.
TEST_F(EcTest, CurveIdsFromNistNamesAreExact) {
    const struct {
        const char* name;
        int curve_id;
    } kCases[] = {{"P-224", 713}, {"P-256", 415}, {"P-384", 715}, {"P-521", 716},  {"NIST P-256", 0},
                  {"p-256", 0},   {"P-256 ", 0},  {"", 0},        {"secp256k1", 0}};
    for (const auto& c : kCases) EXPECT_EQ(ec_curve_id_from_nist_name(c.name), c.curve_id) << c.name;
}

TEST_F(EcTest, UnknownCurveIdIsReported) {
    // Zero, one, ids not present in the table and a negated valid id must each give null and queue
    // UNKNOWN_GROUP.
    for (int id : {0, 1, 926, 934, -415}) {
        err_clear_queue();
        EXPECT_EQ(ec_group_by_curve_id(id), nullptr);
        EXPECT_TRUE(newest_error_is(ec_reason::UNKNOWN_GROUP));
    }
}

TEST_F(EcTest, HeapGroupsAreCopiedComparedAndFreed) {
    // A custom curve: secp256k1's record under curve id 0.
    EC_GROUP custom = *ec_group_secp256k1();
    custom.curve_id = 0;
    custom.generator.group = &custom;
    EC_GROUP* copy = ec_group_dup(&custom);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &custom);
    // dup points the copy's generator at the copy itself, not at the group it was copied from.
    EXPECT_EQ(copy->generator.group, copy);
    EXPECT_EQ(ec_group_cmp(&custom, copy), 0);
    // The parameters are identical, but one side has a curve id and the other does not, so they
    // compare as different.
    EXPECT_EQ(ec_group_cmp(&custom, ec_group_secp256k1()), 1);
    // Another coefficient, another generator: not the same curve any more.
    EC_GROUP* other = ec_group_dup(copy);
    ASSERT_NE(other, nullptr);
    // Flipping the low bit of b gives another curve. b is then restored and the generator doubled,
    // which again makes the groups differ.
    other->b.words[0] ^= 1;
    EXPECT_EQ(ec_group_cmp(copy, other), 1);
    other->b = copy->b;
    ec_mont_dbl(other, &other->generator.raw, &other->generator.raw);
    EXPECT_EQ(ec_group_cmp(copy, other), 1);
    other->has_order = 0;
    copy->has_order = 0;
    // Once has_order is cleared on both groups, the test expects them to compare equal despite
    // their different generators.
    EXPECT_EQ(ec_group_cmp(copy, other), 0);
    // A heap copy of a named group compares by its id.
    EC_GROUP named = *ec_group_p256();
    // The group is marked as a heap copy, so dup allocates a new record. That record still carries
    // P-256's id and compares equal to the static group.
    named.heap_copy = 1;
    EC_GROUP* named_copy = ec_group_dup(&named);
    ASSERT_NE(named_copy, nullptr);
    EXPECT_NE(named_copy, &named);
    EXPECT_EQ(ec_group_cmp(named_copy, ec_group_p256()), 0);
    // Points hold their own copy of a heap group.
    ec_point* point = ec_point_new(named_copy);
    ASSERT_NE(point, nullptr);
    // The point does not keep named_copy's pointer. After named_copy is freed, the point still
    // answers a query against the static P-256.
    EXPECT_NE(point->group, named_copy);
    ec_group_free(named_copy);
    EXPECT_EQ(ec_point_is_at_infinity(ec_group_p256(), point), 1);
    ec_point_free(point);
    ec_group_free(other);
    ec_group_free(copy);
    // Freeing null must be accepted.
    ec_group_free(nullptr);
}

TEST_F(EcTest, MontgomeryGroupsHoldConstantsTimesR) {
    const EC_GROUP* p256 = ec_group_p256();
    const ec_felem* one = ec_felem_one(p256);
    // P-256's field element one as the Montgomery group stores it, least significant word first.
    const bn_word kP256One[4] = {0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};
    EXPECT_EQ(std::memcmp(one->words, kP256One, sizeof(kP256One)), 0);
    const EC_GROUP* k1 = ec_group_secp256k1();
    // For secp256k1, one and b as stored fit in the low word; the three higher words must be zero.
    EXPECT_EQ(ec_felem_one(k1)->words[0], 0x1000003d1U);
    EXPECT_EQ(k1->b.words[0], 0x700001ab7U);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(ec_felem_one(k1)->words[i], 0U);
        EXPECT_EQ(k1->b.words[i], 0U);
    }
    // The derived a of the NIST curves is -3: its bytes are p - 3.
    for (std::size_t i = 0; i < 4; i++) {
        const EC_GROUP* group = ec_builtin_groups[i]();
        bn_ptr a(bn_new()), p(bn_new());
        ASSERT_TRUE(ec_group_get_curve(group, p.get(), a.get(), nullptr));
        // The curve's a is read back through ec_group_get_curve and must equal p - 3 as a bignum.
        ASSERT_TRUE(bn_sub_word(p.get(), 3));
        EXPECT_EQ(BN_cmp(a.get(), p.get()), 0) << group->description;
    }
}

// ---------------------------------------------------------------------------------------------
// Field elements and scalars

TEST_F(EcTest, NegationKeepsZeroAndWrapsOne) {
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        const EC_GROUP* group = ec_builtin_groups[i]();
        // w is the number of words in p, the width used by the raw word addition below.
        const std::size_t w = static_cast<std::size_t>(group->field.N.width);
        ec_felem zero{}, r;
        ec_felem_neg(group, &r, &zero);
        // Negating zero must give zero, not p.
        EXPECT_EQ(ec_felem_non_zero_mask(group, &r), 0U);
        // -one + one = p as words, before any reduction: the negation is p - (R mod p).
        ec_felem_neg(group, &r, ec_felem_one(group));
        bn_word sum[EC_MAX_WORDS];
        // The addition must not carry out of w words (a return of 0), and the sum must equal p
        // word for word. This shows that neg produced p minus the stored one exactly, not some
        // other representative.
        EXPECT_EQ(bn_words_add(sum, r.words, ec_felem_one(group)->words, w), 0U);
        EXPECT_EQ(std::memcmp(sum, group->field.N.d, w * sizeof(bn_word)), 0);
        // In value: -1 is p - 1.
        bytes out(field_len(group));
        std::size_t len = 0;
        // ec_felem_to_bytes converts out of the stored form, so the bytes give the value -1, which
        // must equal p - 1.
        ec_felem_to_bytes(group, out.data(), &len, &r);
        bn_ptr p_minus_1(bn_dup(&group->field.N));
        ASSERT_TRUE(bn_sub_word(p_minus_1.get(), 1));
        bytes expected(field_len(group));
        ASSERT_TRUE(bn_bn2bin_padded(expected.data(), expected.size(), p_minus_1.get()));
        EXPECT_EQ(to_hex(out), to_hex(expected));
    }
}

TEST_F(EcTest, BignumConversionsRefuseValuesOutOfRange) {
    // p and n themselves are out of range, and so is -1. Each refusal queues its own reason:
    // COORDINATES_OUT_OF_RANGE for field elements, INVALID_SCALAR for scalars.
    const EC_GROUP* group = ec_group_brainpool_p320r1();
    ec_felem f;
    ec_scalar s;
    bn_ptr p(bn_dup(&group->field.N)), n(bn_dup(&group->order.N));
    EXPECT_FALSE(ec_bignum_to_felem(group, &f, p.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::COORDINATES_OUT_OF_RANGE));
    EXPECT_FALSE(ec_bignum_to_scalar(group, &s, n.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::INVALID_SCALAR));
    bn_ptr minus_one(bn_new());
    ASSERT_TRUE(bn_set_word(minus_one.get(), 1));
    // Setting the sign flag makes the value -1 while its magnitude stays below both p and n, so
    // only the sign can cause the refusal.
    bn_set_sign(minus_one.get(), 1);
    EXPECT_FALSE(ec_bignum_to_felem(group, &f, minus_one.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::COORDINATES_OUT_OF_RANGE));
    EXPECT_FALSE(ec_bignum_to_scalar(group, &s, minus_one.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::INVALID_SCALAR));
    // Cleared so the final check sees only errors raised by the accepted conversions, and there
    // must be none.
    err_clear_queue();
    ASSERT_TRUE(bn_sub_word(p.get(), 1));
    ASSERT_TRUE(bn_sub_word(n.get(), 1));
    ASSERT_TRUE(ec_bignum_to_felem(group, &f, p.get()));
    ASSERT_TRUE(ec_bignum_to_scalar(group, &s, n.get()));
    bn_ptr back(bn_new());
    // p - 1 must round-trip through the stored form unchanged.
    ASSERT_TRUE(ec_felem_to_bignum(group, back.get(), &f));
    EXPECT_EQ(BN_cmp(back.get(), p.get()), 0);
    EXPECT_EQ(err_peek_newest_code(), 0U);
}

TEST_F(EcTest, FieldBytesMustBeExactlyOneElement) {
    for (const EC_GROUP* group : {ec_group_p224(), ec_group_p521(), ec_group_brainpool_p512r1()}) {
        const std::size_t len = field_len(group);
        bytes p(len);
        // p written big-endian at exactly the field length. p + 1 is built through a bignum
        // because adding one to p's bytes could carry.
        bn_words_to_big_endian(p.data(), len, group->field.N.d, static_cast<std::size_t>(group->field.N.width));
        bytes p_minus_1 = p, p_plus_1(len);
        p_minus_1.back() -= 1;  // p is odd: no borrow
        bn_ptr plus_1(bn_dup(&group->field.N));
        ASSERT_TRUE(bn_add_word(plus_1.get(), 1));
        ASSERT_TRUE(bn_bn2bin_padded(p_plus_1.data(), len, plus_1.get()));
        const struct {
            const char* name;
            bytes in;
            bool accepted;
        } kCases[] = {
            {"p - 1", p_minus_1, true},
            {"p", p, false},
            {"p + 1", p_plus_1, false},
            {"one byte short", bytes(p_minus_1.begin() + 1, p_minus_1.end()), false},
            {"one byte long",
             [&] {
                 bytes b = p_minus_1;
                 // A leading zero byte keeps the value at p - 1 but makes the input one byte too
                 // long, so the length alone must cause the refusal.
                 b.insert(b.begin(), 0);
                 return b;
             }(),
             false},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(group->description) + ": " + c.name);
            err_clear_queue();
            ec_felem f;
            // Every refusal, whether by value or by length, must queue FIELD_ELEMENT_OUT_OF_RANGE.
            // An accepted input must encode back to exactly len bytes equal to the input.
            ASSERT_EQ(ec_felem_from_bytes(group, &f, c.in.data(), c.in.size()), c.accepted ? 1 : 0);
            if (!c.accepted) {
                EXPECT_TRUE(newest_error_is(ec_reason::FIELD_ELEMENT_OUT_OF_RANGE));
                continue;
            }
            bytes out(len);
            std::size_t out_len = 0;
            ec_felem_to_bytes(group, out.data(), &out_len, &f);
            EXPECT_EQ(out_len, len);
            EXPECT_EQ(to_hex(out), to_hex(c.in));
        }
    }
}

TEST_F(EcTest, ReductionAndExponentiationStayInTheMethodsForm) {
    const EC_GROUP* group = ec_group_brainpool_p384r1();
    const std::size_t w = static_cast<std::size_t>(group->field.N.width);
    bn_word words[2 * EC_MAX_WORDS] = {};
    std::memcpy(words, group->field.N.d, w * sizeof(bn_word));
    ec_felem r;
    // 2w words with p in the low half and zeros above reduce to zero.
    group->method->felem_reduce(group, &r, words, 2 * w);
    EXPECT_EQ(ec_felem_non_zero_mask(group, &r), 0U);
    // p + 1 read as w words must reduce to the method's own one, compared by value.
    words[0] += 1;
    group->method->felem_reduce(group, &r, words, w);
    EXPECT_TRUE(ec_felem_equal(group, &r, ec_felem_one(group)));
    // Fermat: a^(p - 1) = 1, and a^2 is the square.
    ec_felem a = group->generator.raw.X, sq;
    bn_word p_minus_1[EC_MAX_WORDS];
    std::memcpy(p_minus_1, group->field.N.d, w * sizeof(bn_word));
    // p is odd, so subtracting one from the low word cannot borrow.
    p_minus_1[0] -= 1;
    group->method->felem_exp(group, &r, &a, p_minus_1, w);
    EXPECT_TRUE(ec_felem_equal(group, &r, ec_felem_one(group)));
    const bn_word two = 2;
    // An exponent of 2 given as a single word must agree with the method's squaring.
    group->method->felem_exp(group, &r, &a, &two, 1);
    group->method->felem_sqr(group, &sq, &a);
    EXPECT_TRUE(ec_felem_equal(group, &r, &sq));
}

TEST_F(EcTest, ScalarInversesInMontgomeryForm) {
    for (const EC_GROUP* group : {ec_group_secp256k1(), ec_group_p521()}) {
        ec_scalar zero{}, r;
        // Zero has no inverse. The vartime inverse returns 0 without queuing any error, while inv0
        // maps zero to zero.
        EXPECT_EQ(ec_scalar_to_montgomery_inv_vartime(group, &r, &zero), 0);
        EXPECT_EQ(err_peek_newest_code(), 0U);
        ec_scalar_inv0_montgomery(group, &r, &zero);
        EXPECT_TRUE(ec_scalar_is_zero(group, &r));
        const ec_scalar one = scalar_from_bytes(group, {1});
        ec_scalar one_mont;
        ec_scalar_to_montgomery(group, &one_mont, &one);
        ASSERT_EQ(ec_scalar_to_montgomery_inv_vartime(group, &r, &one), 1);
        // Inverting 1 must give R mod n, which is what converting 1 into Montgomery form yields.
        EXPECT_TRUE(ec_scalar_equal(group, &r, &one_mont));  // R mod n
        for (int i = 0; i < 8; i++) {
            const ec_scalar a = random_scalar(group, m_rng);
            ASSERT_EQ(ec_scalar_to_montgomery_inv_vartime(group, &r, &a), 1);
            ec_scalar product;
            ec_scalar_mul_montgomery(group, &product, &r, &a);  // a^-1 R * a / R
            EXPECT_TRUE(ec_scalar_equal(group, &product, &one));
            ec_scalar a_mont, inv_mont;
            ec_scalar_to_montgomery(group, &a_mont, &a);
            // inv0 takes and returns Montgomery form. Multiplying (a*R)^-1 * R by a*R under
            // Montgomery multiplication leaves R, which is one_mont.
            ec_scalar_inv0_montgomery(group, &inv_mont, &a_mont);
            ec_scalar_mul_montgomery(group, &product, &inv_mont, &a_mont);
            EXPECT_TRUE(ec_scalar_equal(group, &product, &one_mont));
            // Converting back from Montgomery form must recover a, which checks to_montgomery and
            // from_montgomery as a pair.
            ec_scalar_from_montgomery(group, &product, &a_mont);
            EXPECT_TRUE(ec_scalar_equal(group, &product, &a));
        }
        // n - 1 + 1 wraps to zero.
        const ec_scalar n1 = order_plus(group, -1);
        ec_scalar_add(group, &r, &n1, &one);
        EXPECT_TRUE(ec_scalar_is_zero(group, &r));
    }
}

// ---------------------------------------------------------------------------------------------
// Point objects

TEST_F(EcTest, PointObjectsCheckTheirGroupAndStayValid) {
    const EC_GROUP* group = ec_group_p256();
    point_ptr p(ec_point_new(group)), q(ec_point_new(group)), other(ec_point_new(ec_group_p384()));
    ASSERT_TRUE(p && q && other);
    // A new point is infinity, equals another new point, and has no affine coordinates.
    EXPECT_EQ(ec_point_is_at_infinity(group, p.get()), 1);
    EXPECT_EQ(ec_point_cmp(group, p.get(), q.get()), 0);
    bn_ptr x(bn_new()), y(bn_new());
    EXPECT_FALSE(ec_point_get_affine_coordinates(group, p.get(), x.get(), y.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));

    // Off the curve: refused, and the point holds the generator, never the rejected pair.
    ASSERT_TRUE(ec_point_get_affine_coordinates(group, ec_group_get0_generator(group), x.get(), y.get()));
    // Adding one to the generator's y takes the pair off the curve.
    ASSERT_TRUE(bn_add_word(y.get(), 1));
    EXPECT_FALSE(ec_point_set_affine_coordinates(group, p.get(), x.get(), y.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_IS_NOT_ON_CURVE));
    // The test expects the failed set to leave the generator in p, which is on the curve and equal
    // to it, and no longer equal to the infinity in q.
    EXPECT_EQ(ec_point_is_on_curve(group, p.get()), 1);
    EXPECT_EQ(ec_point_cmp(group, p.get(), ec_group_get0_generator(group)), 0);
    EXPECT_EQ(ec_point_cmp(group, p.get(), q.get()), 1);
    // A null x is refused with PASSED_NULL_PARAMETER before any check of the curve.
    EXPECT_FALSE(ec_point_set_affine_coordinates(group, p.get(), nullptr, y.get()));
    EXPECT_TRUE(newest_error_is(ec_reason::PASSED_NULL_PARAMETER));

    // Comparing points of different groups gives -1, not 1, and queues INCOMPATIBLE_OBJECTS.
    // Copying and the curve check across groups both return 0 with the same reason.
    EXPECT_EQ(ec_point_cmp(group, p.get(), other.get()), -1);
    EXPECT_TRUE(newest_error_is(ec_reason::INCOMPATIBLE_OBJECTS));
    err_clear_queue();
    EXPECT_EQ(ec_point_copy(other.get(), p.get()), 0);
    EXPECT_TRUE(newest_error_is(ec_reason::INCOMPATIBLE_OBJECTS));
    err_clear_queue();
    EXPECT_EQ(ec_point_is_on_curve(ec_group_p384(), p.get()), 0);
    EXPECT_TRUE(newest_error_is(ec_reason::INCOMPATIBLE_OBJECTS));

    err_clear_queue();
    // dup of a null point returns null without queuing anything, while new with a null group
    // queues PASSED_NULL_PARAMETER.
    EXPECT_EQ(ec_point_dup(nullptr, group), nullptr);
    EXPECT_EQ(err_peek_newest_code(), 0U);
    EXPECT_EQ(ec_point_new(nullptr), nullptr);
    EXPECT_TRUE(newest_error_is(ec_reason::PASSED_NULL_PARAMETER));
    point_ptr dup(ec_point_dup(p.get(), group));
    ASSERT_TRUE(dup);
    EXPECT_EQ(ec_point_cmp(group, dup.get(), p.get()), 0);

    std::uint8_t out[32];
    std::size_t len = 0;
    // p holds the generator, and P-256's x needs 32 bytes, so a 31-byte limit gives
    // BUFFER_TOO_SMALL.
    EXPECT_FALSE(ec_get_x_coordinate_as_bytes(group, out, &len, 31, &p->raw));
    EXPECT_TRUE(newest_error_is(ec_reason::BUFFER_TOO_SMALL));
    ASSERT_TRUE(ec_get_x_coordinate_as_bytes(group, out, &len, 32, &p->raw));
    EXPECT_EQ(len, 32U);
    bytes x_bytes(32);
    ASSERT_TRUE(bn_bn2bin_padded(x_bytes.data(), 32, x.get()));
    // x still holds the generator's x from the earlier lookup, so the bytes must match it.
    EXPECT_EQ(to_hex(bytes(out, out + 32)), to_hex(x_bytes));
}

// ---------------------------------------------------------------------------------------------
// The generic method's special cases, on each of its doubling formulas (a = -3, a = 0, stored a)

class EcGenericTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { err_clear_queue(); }
    // Every test in this fixture calls the ec_mont_* functions directly on the group given by
    // generic_view.
    const EC_GROUP* group() const { return generic_view(ec_builtin_groups[GetParam()]()); }
    ec_jacobian_point random_point() {
        const ec_scalar k = random_scalar(group(), m_rng);
        ec_jacobian_point p;
        // A random point k*G from the generic base multiplication.
        ec_mont_scalar_mul_base(group(), &p, &k);
        return p;
    }
    bool equal(const ec_jacobian_point& a, const ec_jacobian_point& b) const {
        return ec_jacobian_equal(group(), &a, &b) == 1;
    }
    std::mt19937_64 m_rng{0xadd};
};

TEST_P(EcGenericTest, AdditionHandlesEqualOppositeAndInfinitePoints) {
    const ec_jacobian_point p = random_point();
    ec_jacobian_point same = p, r, doubled, neg = p, infinity;
    ec_point_set_to_infinity(group(), &infinity);
    ec_mont_dbl(group(), &doubled, &p);
    // P + copy-of-P and P + P, where both operands are the same object, must each take the
    // doubling path.
    ec_mont_add(group(), &r, &p, &same);
    EXPECT_TRUE(equal(r, doubled));
    ec_mont_add(group(), &r, &p, &p);
    EXPECT_TRUE(equal(r, doubled));
    // -P is P with Y negated. P + (-P) must be infinity, and infinity is a neutral element on
    // either side.
    ec_felem_neg(group(), &neg.Y, &p.Y);
    ec_mont_add(group(), &r, &p, &neg);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    ec_mont_add(group(), &r, &infinity, &p);
    EXPECT_TRUE(equal(r, p));
    ec_mont_add(group(), &r, &p, &infinity);
    EXPECT_TRUE(equal(r, p));
    ec_mont_dbl(group(), &r, &infinity);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    EXPECT_FALSE(equal(p, infinity));
    EXPECT_TRUE(equal(infinity, infinity));
    // A point of order two (Y = 0) doubles to infinity.
    ec_jacobian_point order_two = p;
    // Y is set to zero whatever X is, which exercises the doubling formula's Y = 0 case.
    std::memset(&order_two.Y, 0, sizeof(order_two.Y));
    ec_mont_dbl(group(), &r, &order_two);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    // In place: r = r + p and r = 2r.
    r = p;
    // r is both the output and the first input here: P + 2P must equal 3P from the scalar
    // multiplication.
    ec_mont_add(group(), &r, &r, &doubled);
    ec_jacobian_point three;
    const ec_scalar k3 = scalar_from_bytes(group(), {3});
    ec_mont_scalar_mul(group(), &three, &p, &k3);
    EXPECT_TRUE(equal(r, three));
}

TEST_P(EcGenericTest, MultiplicationEdgeScalars) {
    const ec_jacobian_point p = random_point();
    ec_jacobian_point r, neg = p;
    ec_felem_neg(group(), &neg.Y, &p.Y);
    const ec_scalar zero{}, one = scalar_from_bytes(group(), {1}), n1 = order_plus(group(), -1);
    // 0*P is infinity, 1*P is P, and (n - 1)*P is -P.
    ec_mont_scalar_mul(group(), &r, &p, &zero);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    ec_mont_scalar_mul(group(), &r, &p, &one);
    EXPECT_TRUE(equal(r, p));
    ec_mont_scalar_mul(group(), &r, &p, &n1);
    EXPECT_TRUE(equal(r, neg));
    // P + (n - 1)P cancels to infinity. 0*P + 0*P + 1*P is P, so zero terms contribute nothing.
    ec_mont_scalar_mul_batch(group(), &r, &p, &one, &p, &n1, nullptr, nullptr);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    ec_mont_scalar_mul_batch(group(), &r, &p, &zero, &p, &zero, &p, &one);
    EXPECT_TRUE(equal(r, p));
    ec_comb_table table;
    // A comb table for P must give infinity for zero and -P for n - 1, like the fixed-window
    // multiplication.
    ASSERT_TRUE(ec_mont_comb_table_init(group(), &table, &p));
    ec_mont_comb_mul(group(), &r, &table, &zero, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    ec_mont_comb_mul(group(), &r, &table, &n1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(equal(r, neg));
}

TEST_P(EcGenericTest, AffineConversionRefusesInfinity) {
    ec_jacobian_point in[3] = {random_point(), random_point(), random_point()};
    ec_affine_point out[3];
    // The batch conversion must agree with the single-point conversion for each of the three
    // points.
    ASSERT_TRUE(ec_mont_jacobian_to_affine_batch(group(), out, in, 3));
    for (int i = 0; i < 3; i++) {
        ec_affine_point single;
        ASSERT_TRUE(ec_mont_point_get_affine(group(), &in[i], &single.X, &single.Y));
        EXPECT_TRUE(ec_felem_equal(group(), &single.X, &out[i].X));
        EXPECT_TRUE(ec_felem_equal(group(), &single.Y, &out[i].Y));
    }
    // A count of zero succeeds.
    EXPECT_TRUE(ec_mont_jacobian_to_affine_batch(group(), out, in, 0));
    ec_point_set_to_infinity(group(), &in[1]);
    // A single infinite point makes the whole batch fail with POINT_AT_INFINITY.
    EXPECT_FALSE(ec_mont_jacobian_to_affine_batch(group(), out, in, 3));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));
    err_clear_queue();
    ec_felem x;
    // The single conversion refuses infinity even when only x is asked for.
    EXPECT_FALSE(ec_mont_point_get_affine(group(), &in[1], &x, nullptr));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));
}

TEST_P(EcGenericTest, PublicMultiplicationFallsBackToTheBatch) {
    // These methods leave mul_public empty, so the dispatcher has to reach another slot. The
    // result must equal g*G + k*P built from separate products.
    ASSERT_EQ(group()->method->mul_public, nullptr);
    const ec_scalar g = random_scalar(group(), m_rng), k = random_scalar(group(), m_rng);
    point_ptr p(ec_point_new(group())), r(ec_point_new(group()));
    p->raw = random_point();
    ASSERT_TRUE(ec_point_mul_scalar_public(group(), r.get(), &g, p.get(), &k));
    ec_jacobian_point gg, kp, sum;
    ec_mont_scalar_mul_base(group(), &gg, &g);
    ec_mont_scalar_mul(group(), &kp, &p->raw, &k);
    ec_mont_add(group(), &sum, &gg, &kp);
    EXPECT_TRUE(equal(r->raw, sum));
    // A null point is refused with PASSED_NULL_PARAMETER.
    EXPECT_FALSE(ec_point_mul_scalar_public(group(), r.get(), &g, nullptr, &k));
    EXPECT_TRUE(newest_error_is(ec_reason::PASSED_NULL_PARAMETER));
}

TEST_P(EcGenericTest, PublicBatchMatchesSingleProducts) {
    ec_jacobian_point points[5];
    ec_scalar scalars[5];
    for (int i = 0; i < 5; i++) {
        points[i] = random_point();
        scalars[i] = random_scalar(group(), m_rng);
    }
    const ec_scalar g = random_scalar(group(), m_rng), zero{};
    ec_jacobian_point r, expected, term;
    // Four points take the heap arrays; the sum must match one product at a time.
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group(), &r, &g, points, scalars, 4));
    ec_mont_scalar_mul_base(group(), &expected, &g);
    for (int i = 0; i < 4; i++) {
        // Each term is computed alone, with a null g and a count of one, and the terms are added
        // to g*G.
        ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group(), &term, nullptr, &points[i], &scalars[i], 1));
        ec_mont_add(group(), &expected, &expected, &term);
    }
    EXPECT_TRUE(equal(r, expected));
    // A zero generator scalar and a zero point scalar give infinity.
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group(), &r, &zero, points, &zero, 1));
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    // r is preloaded with a point, so the empty call has to overwrite it with infinity rather than
    // leave it as it was.
    r = points[4];
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group(), &r, nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    // A point at infinity and equal terms (P + P through the additions) are handled too.
    ec_point_set_to_infinity(group(), &points[1]);
    points[2] = points[0];
    scalars[2] = scalars[0];
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group(), &r, nullptr, points, scalars, 3));
    const ec_scalar two = scalar_from_bytes(group(), {2});
    ec_mont_scalar_mul(group(), &term, &points[0], &scalars[0]);
    ec_mont_scalar_mul(group(), &expected, &term, &two);
    EXPECT_TRUE(equal(r, expected));
}

// Indices 1, 4, 5 and 9 (P-256, secp256k1, brainpoolP224r1, brainpoolP512r1) cover the a = -3, a =
// 0 and stored-a doubling formulas.
INSTANTIATE_TEST_SUITE_P(GenericCurves, EcGenericTest, ::testing::Values<std::size_t>(1, 4, 5, 9),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return builtin_group_name(info.param);
                         });

TEST_F(EcTest, SignedWindowRecoding) {
    const struct {
        bn_word v, sign, digit;
    } kCases[] = {{0, 0, 0},   {1, 0, 1},   {2, 0, 1},  {3, 0, 2}, {31, 0, 16},
                  {32, 1, 16}, {33, 1, 15}, {62, 1, 1}, {63, 1, 0}};
    for (const auto& c : kCases) {
        // Both outputs are preset to values that never appear as results, so an output that is
        // never written is caught.
        bn_word sign = 9, digit = 99;
        ec_recode_signed_window(&sign, &digit, c.v);
        EXPECT_EQ(sign, c.sign) << c.v;
        EXPECT_EQ(digit, c.digit) << c.v;
    }
}

// ---------------------------------------------------------------------------------------------
// Width-w NAF

TEST_F(EcTest, WnafDigits) {
    const struct {
        bn_word scalar;
        std::size_t bits;
        int w;
        std::vector<int> digits;
    } kCases[] = {
        {1, 1, 4, {1, 0}},
        {7, 3, 4, {7, 0, 0, 0}},
        {31, 5, 4, {15, 0, 0, 0, 1, 0}},  // the top digit stays positive
        {0x1f, 8, 4, {-1, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        ec_scalar s{};
        s.words[0] = c.scalar;
        // 16 entries cover bits + 1 up to 9, the most any case uses.
        std::int8_t out[16];
        ec_compute_wNAF(out, &s, c.bits, c.w);
        EXPECT_EQ(std::vector<int>(out, out + c.bits + 1), c.digits) << c.scalar;
    }
}

TEST_F(EcTest, WnafDigitsRecombineToTheScalar) {
    for (int w = 1; w <= 7; w++) {
        for (int round = 0; round < 16; round++) {
            ec_scalar s{};
            for (int i = 0; i < 4; i++) s.words[i] = m_rng();
            // Setting the top bit gives a full 256-bit scalar, so the highest digit positions are
            // exercised. out holds 256 + 1 digits.
            s.words[3] |= bn_word{1} << 63;
            std::int8_t out[257];
            ec_compute_wNAF(out, &s, 256, w);
            // Horner from the top digit: r = 2r + d.
            bn_ptr r(bn_new());
            // Horner's rule from the top digit: r = 2r + d rebuilds the scalar.
            for (int j = 256; j >= 0; j--) {
                ASSERT_TRUE(bn_shift_left_one(r.get(), r.get()));
                const int d = out[j];
                // Each digit must be zero or odd, with magnitude below 2^w.
                ASSERT_TRUE(d == 0 || (d & 1));
                ASSERT_LT(d < 0 ? -d : d, 1 << w);
                ASSERT_TRUE(d >= 0 ? bn_add_word(r.get(), static_cast<bn_word>(d))
                                   : bn_sub_word(r.get(), static_cast<bn_word>(-d)));
            }
            bn_ptr expected(bn_new());
            ASSERT_TRUE(bn_from_words(expected.get(), s.words, 4));
            EXPECT_EQ(BN_cmp(r.get(), expected.get()), 0) << "w = " << w;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// x-coordinate comparison where x lies in [n, p)

TEST_F(EcTest, XCoordinateAboveTheOrderMatchesThroughItsSecondRepresentative) {
    const EC_GROUP* group = ec_group_secp256k1();
    ctx_ptr ctx(bn_ctx_new());
    point_ptr p(ec_point_new(group));
    // x starts at n and is stepped up by one until it lies on the curve, so x = n + k with k at
    // least 1.
    bn_ptr x(bn_dup(&group->order.N));
    // x = n + k for the smallest k that lies on the curve (about every other k does).
    bn_word k = 0;
    do {
        err_clear_queue();
        ASSERT_TRUE(bn_add_word(x.get(), 1));
        k++;
        // Guards the loop; the test expects a valid x well before this bound.
        ASSERT_LT(k, 200U);
    } while (!ec_point_set_compressed_coordinates(group, p.get(), x.get(), 0, ctx.get()));
    ec_scalar r{};
    // With x = n + k, x mod n is k, so r = k must match through the second representative x - n,
    // in both comparisons.
    r.words[0] = k;
    EXPECT_EQ(ec_mont_cmp_x_coordinate(group, &p->raw, &r), 1);
    EXPECT_EQ(ec_simple_cmp_x_coordinate(group, &p->raw, &r), 1);
    ec_felem l = group->generator.raw.X;  // any non-zero field element
    const ec_jacobian_point scaled = rescale(group, p->raw, l);
    EXPECT_EQ(ec_mont_cmp_x_coordinate(group, &scaled, &r), 1);
    // k + 1 must not match, even though it too lies within p of x.
    r.words[0] = k + 1;
    EXPECT_EQ(ec_mont_cmp_x_coordinate(group, &scaled, &r), 0);
    EXPECT_EQ(ec_simple_cmp_x_coordinate(group, &scaled, &r), 0);
}

// ---------------------------------------------------------------------------------------------
// Encodings

TEST_F(EcTest, EncodingTheP256Generator) {
    const EC_GROUP* group = ec_group_p256();
    const ec_point* g = ec_group_get0_generator(group);
    const struct {
        int form;
        std::size_t len;
        std::uint8_t first;
    } kForms[] = {{POINT_CONVERSION_UNCOMPRESSED, 65, 0x04},
                  {POINT_CONVERSION_COMPRESSED, 33, 0x03},
                  {POINT_CONVERSION_HYBRID, 65, 0x07}};
    const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    for (const auto& f : kForms) {
        std::uint8_t out[65];
        EXPECT_EQ(ec_point_to_oct(group, g, f.form, nullptr, 0), f.len);
        ASSERT_EQ(ec_point_to_oct(group, g, f.form, out, sizeof(out)), f.len);
        EXPECT_EQ(out[0], f.first);
        EXPECT_EQ(to_hex(bytes(out + 1, out + 33)), gx);
        // A buffer one byte short returns 0 and queues BUFFER_TOO_SMALL.
        EXPECT_EQ(ec_point_to_oct(group, g, f.form, out, f.len - 1), 0U);
        EXPECT_TRUE(newest_error_is(ec_reason::BUFFER_TOO_SMALL));
    }
    // Forms 3 and 5 are not forms: refused before anything is written.
    for (int form : {0, 1, 3, 5, 7, 8}) {
        err_clear_queue();
        std::uint8_t out[65];
        std::memset(out, 0xaa, sizeof(out));
        EXPECT_EQ(ec_point_to_oct(group, g, form, out, sizeof(out)), 0U) << form;
        EXPECT_TRUE(newest_error_is(ec_reason::INVALID_FORM));
        // The 0xaa fill shows that the first byte was never written. byte_len also reports 0 for
        // each such form.
        EXPECT_EQ(out[0], 0xaa);
        EXPECT_EQ(ec_point_byte_len(group, form), 0U);
    }
    // Infinity is the single byte 0 in every form.
    point_ptr infinity(ec_point_new(group));
    for (int form : {2, 4, 6}) {
        std::uint8_t out[65];
        // Infinity needs one byte in every form, and a zero-length buffer is refused.
        EXPECT_EQ(ec_point_to_oct(group, infinity.get(), form, nullptr, 0), 1U);
        ASSERT_EQ(ec_point_to_oct(group, infinity.get(), form, out, sizeof(out)), 1U);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(ec_point_to_oct(group, infinity.get(), form, out, 0), 0U);
        EXPECT_TRUE(newest_error_is(ec_reason::BUFFER_TOO_SMALL));
    }
}

TEST_F(EcTest, CompressedEncodingsNameBothRoots) {
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        const EC_GROUP* group = ec_builtin_groups[i]();
        const bytes g = encode(group, group->generator.raw);
        // The uncompressed encoding's first 1 + len bytes are the prefix and x. Replacing the
        // prefix with 02 or 03 makes a compressed encoding of each root.
        bytes compressed(g.begin(), g.begin() + 1 + static_cast<long>(field_len(group)));
        point_ptr even(ec_point_new(group)), odd(ec_point_new(group));
        compressed[0] = 0x02;
        ASSERT_TRUE(ec_point_from_bytes(group, even.get(), compressed.data(), compressed.size(), nullptr));
        compressed[0] = 0x03;
        ASSERT_TRUE(ec_point_from_bytes(group, odd.get(), compressed.data(), compressed.size(), nullptr));
        ec_jacobian_point sum;
        group->method->point_add(group, &sum, &even->raw, &odd->raw);
        EXPECT_TRUE(ec_jacobian_is_infinity(group, &sum)) << group->description;  // y and p - y
        // Only one parity belongs to the generator, so exactly one of the two decoded points can
        // equal it.
        EXPECT_TRUE(ec_point_cmp(group, even.get(), ec_group_get0_generator(group)) == 0 ||
                    ec_point_cmp(group, odd.get(), ec_group_get0_generator(group)) == 0);
    }
}

// Every encoding decoding must refuse, built from a valid point of each group, with the reason and
// what the point holds afterwards: the generator after a failed uncompressed or hybrid decode,
// its previous value otherwise.
class EcDecodingRefusalTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EcDecodingRefusalTest, RefusesMalformedEncodings) {
    const EC_GROUP* group = ec_builtin_groups[GetParam()]();
    const std::size_t len = field_len(group);
    ec_jacobian_point two_g;
    // 2G is used so that the point's previous value, 2G, can be told apart from the generator that
    // some failures leave.
    group->method->point_double(group, &two_g, &group->generator.raw);
    const bytes valid = encode(group, two_g);  // 04 || x || y
    bytes p(len);
    bn_words_to_big_endian(p.data(), len, group->field.N.d, static_cast<std::size_t>(group->field.N.width));
    // Copies the valid encoding, replaces the prefix, writes part starting at offset, then
    // truncates or zero-extends to total bytes.
    const auto with = [&](std::uint8_t first, std::size_t offset, const bytes& part, std::size_t total) {
        bytes out = valid;
        out[0] = first;
        std::copy(part.begin(), part.end(), out.begin() + static_cast<long>(offset));
        out.resize(total);
        return out;
    };
    bytes y_plus_1(valid.begin() + 1 + static_cast<long>(len), valid.end());
    // Adds one to y as a big-endian number. The loop stops at the first byte that does not wrap to
    // zero, which carries the addition.
    for (std::size_t i = y_plus_1.size(); i-- > 0 && ++y_plus_1[i] == 0;) {
    }
    // The parity of y builds the hybrid prefixes: 0x06 + y_low agrees with y and 0x07 - y_low
    // disagrees. For example, y_low = 1 gives 0x07 agreeing and 0x06 disagreeing.
    const std::uint8_t y_low = valid.back() & 1;
    // An x for which x^3 + a x + b is not a square.
    bytes non_square_x(len, 0);
    {
        ctx_ptr ctx(bn_ctx_new());
        bn_ptr a(bn_new()), b(bn_new()), rhs(bn_new()), x(bn_new()), t(bn_new());
        ASSERT_TRUE(ec_group_get_curve(group, nullptr, a.get(), b.get()));
        // Tries x = 1, 2, ... computing rhs = (x^2 + a)x + b mod p. A Jacobi symbol of -1 marks a
        // non-square. The value found is stored in x's last byte.
        for (bn_word v = 1;; v++) {
            ASSERT_TRUE(bn_set_word(x.get(), v));
            ASSERT_TRUE(bn_mod_square(t.get(), x.get(), &group->field.N, ctx.get()));
            ASSERT_TRUE(bn_add(t.get(), t.get(), a.get()));
            ASSERT_TRUE(bn_mod_mul(rhs.get(), t.get(), x.get(), &group->field.N, ctx.get()));
            ASSERT_TRUE(bn_add(rhs.get(), rhs.get(), b.get()));
            ASSERT_TRUE(bn_mod_nonneg(rhs.get(), rhs.get(), &group->field.N, ctx.get()));
            if (bn_jacobi_symbol(rhs.get(), &group->field.N, ctx.get()) == -1) {
                non_square_x.back() = static_cast<std::uint8_t>(v);
                break;
            }
        }
    }
    // Each case gives its input, the reason expected as the newest error, and whether the failed
    // decode should leave the generator. The expected leaves are the uncompressed and hybrid cases
    // and prefix 05. x = p is expected as FIELD_ELEMENT_OUT_OF_RANGE when uncompressed but
    // INVALID_ENCODING when compressed.
    const struct {
        const char* name;
        bytes in;
        int reason;
        bool leaves_generator;
    } kCases[] = {
        {"empty", {}, ec_reason::BUFFER_TOO_SMALL, false},
        {"infinity with a tail", {0x00, 0x00}, ec_reason::INVALID_ENCODING, false},
        {"prefix 01", with(0x01, 0, {}, valid.size()), ec_reason::INVALID_ENCODING, false},
        {"prefix 05", with(0x05, 0, {}, valid.size()), ec_reason::INVALID_ENCODING, true},
        {"prefix 08", with(0x08, 0, {}, valid.size()), ec_reason::INVALID_ENCODING, false},
        {"prefix ff", with(0xff, 0, {}, valid.size()), ec_reason::INVALID_ENCODING, false},
        {"uncompressed, one byte short", with(0x04, 0, {}, valid.size() - 1), ec_reason::INVALID_ENCODING, true},
        {"uncompressed, one byte long", with(0x04, 0, {}, valid.size() + 1), ec_reason::INVALID_ENCODING, true},
        {"uncompressed, x = p", with(0x04, 1, p, valid.size()), ec_reason::FIELD_ELEMENT_OUT_OF_RANGE, true},
        {"uncompressed, y = p", with(0x04, 1 + len, p, valid.size()), ec_reason::FIELD_ELEMENT_OUT_OF_RANGE, true},
        {"uncompressed, off the curve", with(0x04, 1 + len, y_plus_1, valid.size()), ec_reason::POINT_IS_NOT_ON_CURVE,
         true},
        {"hybrid, y bit disagrees", with(static_cast<std::uint8_t>(0x07 - y_low), 0, {}, valid.size()),
         ec_reason::INVALID_ENCODING, true},
        {"hybrid, short", with(static_cast<std::uint8_t>(0x06 + y_low), 0, {}, valid.size() - 1),
         ec_reason::INVALID_ENCODING, true},
        {"hybrid, off the curve",
         with(static_cast<std::uint8_t>(0x06 + (y_plus_1.back() & 1)), 1 + len, y_plus_1, valid.size()),
         ec_reason::POINT_IS_NOT_ON_CURVE, true},
        {"compressed, uncompressed length", with(0x02, 0, {}, valid.size()), ec_reason::INVALID_ENCODING, false},
        {"compressed, one byte long", with(0x03, 0, {}, len + 2), ec_reason::INVALID_ENCODING, false},
        {"compressed, x = p", with(0x02, 1, p, len + 1), ec_reason::INVALID_ENCODING, false},
        {"compressed, x not on the curve", with(0x03, 1, non_square_x, len + 1), ec_reason::INVALID_COMPRESSED_POINT,
         false},
    };
    ctx_ptr ctx(bn_ctx_new());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        err_clear_queue();
        point_ptr point(ec_point_new(group));
        // Each case starts from a fresh point holding 2G, so what remains afterwards can be told
        // apart from the generator.
        point->raw = two_g;
        EXPECT_EQ(ec_point_from_bytes(group, point.get(), c.in.data(), c.in.size(), ctx.get()), 0);
        EXPECT_TRUE(newest_error_is(c.reason));
        EXPECT_EQ(err_peek_oldest_code(), err_peek_newest_code());  // one report, nothing stale
        const ec_point* generator = ec_group_get0_generator(group);
        if (c.leaves_generator) {
            EXPECT_EQ(ec_point_cmp(group, point.get(), generator), 0);
        } else {
            EXPECT_TRUE(ec_jacobian_equal(group, &point->raw, &two_g));
        }
    }
    // The same point decodes from each of its forms, including the bare infinity byte.
    point_ptr point(ec_point_new(group));
    // The valid encoding decodes back to 2G without a context, and the single byte 0 decodes to
    // infinity.
    ASSERT_TRUE(ec_point_from_bytes(group, point.get(), valid.data(), valid.size(), nullptr));
    EXPECT_TRUE(ec_jacobian_equal(group, &point->raw, &two_g));
    const std::uint8_t zero = 0;
    ASSERT_TRUE(ec_point_from_bytes(group, point.get(), &zero, 1, nullptr));
    EXPECT_EQ(ec_point_is_at_infinity(group, point.get()), 1);
    // A point object of another group is refused with INCOMPATIBLE_OBJECTS. P-256 is picked when
    // the group is P-384, so the two groups always differ.
    point_ptr other(ec_point_new(ec_group_p384() == group ? ec_group_p256() : ec_group_p384()));
    EXPECT_EQ(ec_point_from_bytes(group, other.get(), valid.data(), valid.size(), nullptr), 0);
    EXPECT_TRUE(newest_error_is(ec_reason::INCOMPATIBLE_OBJECTS));
}

// Runs the refusal table for every built-in curve, named like the other suites.
INSTANTIATE_TEST_SUITE_P(BuiltinCurves, EcDecodingRefusalTest, ::testing::Range<std::size_t>(0, EC_NUM_BUILTIN_GROUPS),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return builtin_group_name(info.param);
                         });

}  // namespace
}  // namespace qel::lc
