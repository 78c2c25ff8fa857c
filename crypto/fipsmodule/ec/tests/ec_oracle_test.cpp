// Every built-in curve through its method against the system's OpenSSL 3: the domain parameters,
// the generator's order, each multiplication (fixed window, signed-window batch, comb, variable
// time) on random and edge scalars, the x-coordinate comparison and the three point encodings.

#include <gtest/gtest.h>

#include <random>

#include "crypto/fipsmodule/ec/tests/ec_oracle.h"
#include "crypto/fipsmodule/ec/tests/ec_test_util.h"

namespace qel::lc {
namespace {

using namespace ec_test;

// Parameterised by an index into ec_builtin_groups, so each test runs once per built-in curve.
// Each test instance starts m_rng from the same seed, so a failure repeats with the same inputs.
class EcCurveTest : public ::testing::TestWithParam<std::size_t> {
protected:
    // Clears the error queue so that any error check in a test sees only what that test caused.
    void SetUp() override { err_clear_queue(); }
    const EC_GROUP* group() const { return ec_builtin_groups[GetParam()](); }
    int id() const { return group()->curve_id; }
    const ec_method* method() const { return group()->method; }

    // A point of the group drawn through the reference, so our own multiplication does not
    // choose the inputs it is checked on.
    bytes random_point() {
        const bytes k = scalar_to_bytes(group(), random_scalar(group(), m_rng));
        // An empty g would drop the generator term, so the scalar is passed as g with no point. On
        // failure, value_or yields an empty vector, letting the test go on and report the
        // mismatch.
        const auto point = ec_oracle::mul(id(), k, std::nullopt, {});
        EXPECT_TRUE(point);
        return point.value_or(bytes{});
    }
    bytes reference_mul(const bytes& point, const ec_scalar& k) {
        // The scalar goes in as the point term with an empty g, so the reference computes k*point
        // alone.
        const auto r = ec_oracle::mul(id(), {}, point, scalar_to_bytes(group(), k));
        EXPECT_TRUE(r);
        return r.value_or(bytes{});
    }
    bytes reference_add(const bytes& a, const bytes& b) {
        // The reference's add needs two decodable points, so infinity (the single byte 0) is
        // handled here: 0 + b is b, and a + 0 is a.
        if (a == bytes{0}) return b;
        if (b == bytes{0}) return a;
        const auto r = ec_oracle::add(id(), a, b);
        EXPECT_TRUE(r);
        return r.value_or(bytes{});
    }
    // Edge scalars as the multiplications take them (n itself included), then random ones.
    std::vector<ec_scalar> scalars() {
        // The list holds zero, one, two, n - 1, n - 2 and n itself, followed by four random
        // scalars, ten in all. The scalar n must yield infinity just as zero does.
        std::vector<ec_scalar> out = {scalar_from_bytes(group(), {0}), scalar_from_bytes(group(), {1}),
                                      scalar_from_bytes(group(), {2}), order_plus(group(), -1),
                                      order_plus(group(), -2),         order_plus(group(), 0)};
        for (int i = 0; i < 4; i++) out.push_back(random_scalar(group(), m_rng));
        return out;
    }

    std::mt19937_64 m_rng{0xec1};
};

TEST_P(EcCurveTest, DomainParametersMatchTheReference) {
    const auto expected = ec_oracle::params(id());
    ASSERT_TRUE(expected);
    bn_ptr p(bn_new()), a(bn_new()), b(bn_new()), x(bn_new()), y(bn_new());
    ASSERT_TRUE(ec_group_get_curve(group(), p.get(), a.get(), b.get()));
    ASSERT_TRUE(ec_point_get_affine_coordinates(group(), ec_group_get0_generator(group()), x.get(), y.get()));
    // Our values are padded to the field length, so they compare byte for byte with the
    // reference's padded p, a, b, x and y.
    const auto padded = [&](const bignum* bn) {
        bytes out(field_len(group()));
        EXPECT_TRUE(bn_bn2bin_padded(out.data(), out.size(), bn));
        return out;
    };
    EXPECT_EQ(to_hex(padded(p.get())), to_hex(expected->p));
    EXPECT_EQ(to_hex(padded(a.get())), to_hex(expected->a));
    EXPECT_EQ(to_hex(padded(b.get())), to_hex(expected->b));
    EXPECT_EQ(to_hex(padded(x.get())), to_hex(expected->gx));
    EXPECT_EQ(to_hex(padded(y.get())), to_hex(expected->gy));
    EXPECT_EQ(to_hex(order_bytes(group())), to_hex(expected->n));
}

TEST_P(EcCurveTest, GeneratorIsOnTheCurveWithTheStatedOrder) {
    const ec_jacobian_point& g = group()->generator.raw;
    EXPECT_TRUE(ec_jacobian_is_on_curve(group(), &g));
    const ec_scalar n = order_plus(group(), 0);
    ec_jacobian_point r;
    // n*G must be infinity. The batch slot is checked too, but only when the method fills it.
    method()->scalar_mul_base(group(), &r, &n);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    if (method()->mul_public_batch != nullptr) {
        // With a count of zero and no points, the batch computes only the generator term n*G.
        ASSERT_TRUE(method()->mul_public_batch(group(), &r, &n, nullptr, nullptr, 0));
        EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    }
    // (n - 1) G is -G: one more addition of G reaches infinity.
    const ec_scalar n1 = order_plus(group(), -1);
    method()->scalar_mul_base(group(), &r, &n1);
    EXPECT_FALSE(ec_jacobian_is_infinity(group(), &r));
    // Adding G to (n - 1)G exercises point_add on a pair of opposite points.
    method()->point_add(group(), &r, &r, &g);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
}

TEST_P(EcCurveTest, ScalarMultiplicationMatchesTheReference) {
    const bytes point = random_point();
    const ec_jacobian_point p = decode(group(), point);
    const bytes generator = encode(group(), group()->generator.raw);
    // Each scalar is checked both on an arbitrary point and on the generator. The trace prints the
    // scalar in hex when a comparison fails.
    for (const ec_scalar& k : scalars()) {
        SCOPED_TRACE(to_hex(scalar_to_bytes(group(), k)));
        ec_jacobian_point r;
        method()->scalar_mul(group(), &r, &p, &k);
        EXPECT_EQ(to_hex(encode(group(), r)), to_hex(reference_mul(point, k)));
        method()->scalar_mul_base(group(), &r, &k);
        EXPECT_EQ(to_hex(encode(group(), r)), to_hex(reference_mul(generator, k)));
    }
}

TEST_P(EcCurveTest, BatchCombAndPublicMultiplicationsMatchTheReference) {
    const bytes points[3] = {random_point(), random_point(), random_point()};
    const ec_jacobian_point p[3] = {decode(group(), points[0]), decode(group(), points[1]), decode(group(), points[2])};
    const std::vector<ec_scalar> ks = scalars();
    const bytes generator = encode(group(), group()->generator.raw);
    for (std::size_t i = 0; i < ks.size(); i++) {
        const ec_scalar& s0 = ks[i];
        // The offsets 3 and 7 pair each scalar with two others from the list of ten. For example,
        // i = 0 combines zero with n - 1 and the random scalar at index 7.
        const ec_scalar& s1 = ks[(i + 3) % ks.size()];
        const ec_scalar& s2 = ks[(i + 7) % ks.size()];
        SCOPED_TRACE(i);
        const bytes two = reference_add(reference_mul(points[0], s0), reference_mul(points[1], s1));
        const bytes three = reference_add(two, reference_mul(points[2], s2));
        ec_jacobian_point r;
        if (method()->scalar_mul_batch != nullptr) {
            // Null third arguments make this a two-term product, s0*P0 + s1*P1.
            method()->scalar_mul_batch(group(), &r, &p[0], &s0, &p[1], &s1, nullptr, nullptr);
            EXPECT_EQ(to_hex(encode(group(), r)), to_hex(two));
            method()->scalar_mul_batch(group(), &r, &p[0], &s0, &p[1], &s1, &p[2], &s2);
            EXPECT_EQ(to_hex(encode(group(), r)), to_hex(three));
        }
        if (method()->comb_table_init != nullptr) {
            ec_comb_table tables[3];
            // One comb table is built per point. comb_mul with the second and third tables null
            // uses the first term alone.
            for (int t = 0; t < 3; t++) ASSERT_TRUE(method()->comb_table_init(group(), &tables[t], &p[t]));
            method()->comb_mul(group(), &r, &tables[0], &s0, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(to_hex(encode(group(), r)), to_hex(reference_mul(points[0], s0)));
            method()->comb_mul(group(), &r, &tables[0], &s0, &tables[1], &s1, &tables[2], &s2);
            EXPECT_EQ(to_hex(encode(group(), r)), to_hex(three));
        }
        // g*G + s1*P through the public dispatcher, whichever slot the method fills.
        point_ptr q(ec_point_new(group())), out(ec_point_new(group()));
        // Copying p[1] into a point object drives the dispatcher through the object interface, as
        // callers of the library use it.
        q->raw = p[1];
        ASSERT_TRUE(ec_point_mul_scalar_public(group(), out.get(), &s0, q.get(), &s1));
        EXPECT_EQ(to_hex(encode(group(), out->raw)),
                  to_hex(reference_add(reference_mul(generator, s0), reference_mul(points[1], s1))));
    }
}

TEST_P(EcCurveTest, XCoordinateComparisonIgnoresTheJacobianScale) {
    for (int i = 0; i < 4; i++) {
        const bytes point = random_point();
        ec_jacobian_point p = decode(group(), point);
        // A random non-zero l below p: a zero top byte keeps it below p, an odd last byte non-zero.
        bytes l_bytes(field_len(group()));
        for (auto& byte : l_bytes) byte = static_cast<std::uint8_t>(m_rng());
        // field_len bytes of random data are made to start with a zero byte.
        l_bytes.front() = 0;
        l_bytes.back() |= 1;
        ec_felem l;
        ASSERT_TRUE(ec_felem_from_bytes(group(), &l, l_bytes.data(), l_bytes.size()));
        // The comparison below must still find x after the point's Jacobian coordinates are
        // rescaled by l, since the affine point does not change.
        p = rescale(group(), p, l);
        // x mod n, from the encoding's x bytes.
        bn_ptr x(BN_bin2bn(point.data() + 1, field_len(group()), nullptr));
        bn_ptr x_mod_n(bn_new());
        ctx_ptr ctx(bn_ctx_new());
        ASSERT_TRUE(bn_mod_nonneg(x_mod_n.get(), x.get(), &group()->order.N, ctx.get()));
        ec_scalar r;
        ASSERT_TRUE(ec_bignum_to_scalar(group(), &r, x_mod_n.get()));
        EXPECT_EQ(ec_cmp_x_coordinate(group(), &p, &r), 1);
        EXPECT_EQ(ec_simple_cmp_x_coordinate(group(), &p, &r), 1);
        const ec_scalar one = scalar_from_bytes(group(), {1});
        ec_scalar r1;
        // r + 1 is a different residue, so the comparison must fail.
        ec_scalar_add(group(), &r1, &r, &one);
        EXPECT_EQ(ec_cmp_x_coordinate(group(), &p, &r1), 0);
    }
    ec_jacobian_point infinity;
    ec_point_set_to_infinity(group(), &infinity);
    const ec_scalar zero{};
    // Infinity has no x coordinate, so even a zero scalar does not match it.
    EXPECT_EQ(ec_cmp_x_coordinate(group(), &infinity, &zero), 0);
}

TEST_P(EcCurveTest, EncodingsMatchTheReferenceAndDecodeBack) {
    ctx_ptr ctx(bn_ctx_new());
    for (int i = 0; i < 4; i++) {
        const bytes point = random_point();
        point_ptr p(ec_point_new(group()));
        ASSERT_TRUE(ec_point_from_bytes(group(), p.get(), point.data(), point.size(), ctx.get()));
        // The three SEC 1 forms 2, 4 and 6. Each must match the reference's bytes and decode back
        // to the same point.
        for (int form : {POINT_CONVERSION_COMPRESSED, POINT_CONVERSION_UNCOMPRESSED, POINT_CONVERSION_HYBRID}) {
            SCOPED_TRACE(form);
            const std::size_t len = ec_point_to_oct(group(), p.get(), form, nullptr, 0);
            bytes ours(len);
            ASSERT_EQ(ec_point_to_oct(group(), p.get(), form, ours.data(), ours.size()), len);
            EXPECT_EQ(to_hex(ours), to_hex(ec_oracle::encode(id(), point, form).value_or(bytes{})));
            point_ptr back(ec_point_new(group()));
            ASSERT_TRUE(
                ec_point_from_bytes(group(), back.get(), ours.data(), ours.size(), form == 2 ? ctx.get() : nullptr));
            EXPECT_EQ(ec_point_cmp(group(), back.get(), p.get()), 0);
        }
    }
}

// Tests are named after builtin_group_name of the index, so a failure shows the curve.
INSTANTIATE_TEST_SUITE_P(BuiltinCurves, EcCurveTest, ::testing::Range<std::size_t>(0, EC_NUM_BUILTIN_GROUPS),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return ec_test::builtin_group_name(info.param);
                         });

}  // namespace
}  // namespace qel::lc
