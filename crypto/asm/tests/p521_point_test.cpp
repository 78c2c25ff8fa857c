// The P-521 point doubling and addition (entry points), in both members, against OpenSSL's
// EC_POINT_dbl and EC_POINT_add and on the infinity cases.
#include <gtest/gtest.h>

#include <random>

#include "crypto/asm/tests/p521_test_support.h"
#include "crypto/asm/tests/repeated_doubling_check.h"

namespace qel::lc::testing::p521 {
namespace {

class P521Point : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        if (!GetParam()->runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    point dbl(const point& in) const {
        point out{};
        GetParam()->point_double(out.data(), in.data());
        return out;
    }
    point add(const point& a, const point& b) const {
        point out{};
        GetParam()->point_add(out.data(), a.data(), b.data());
        return out;
    }
    // a + the affine point whose X and Y lead b (b's Z unread)
    point add_affine(const point& a, const point& b) const {
        point out{};
        GetParam()->point_add_affine(out.data(), a.data(), b.data());
        return out;
    }
};

TEST_P(P521Point, DoublingMatchesOracle) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 40; ++i) {
        ec::affine_point a;
        const point pt = random_point(rng, &a);
        const point twice = dbl(pt);
        ASSERT_TRUE(canonical_point(twice));
        ASSERT_EQ(affine(twice), oracle().dbl(a));
        point aliased = pt;
        GetParam()->point_double(aliased.data(), aliased.data());
        EXPECT_EQ(aliased, twice);
        point other{};
        plain.point_double(other.data(), pt.data());
        EXPECT_EQ(other, twice);
    }
    // the base point with Z = 1
    const ec::affine_point g = oracle().base_mul(small(1));
    const point g1 = as_array<27>(oracle().to_jacobian(g, small(1)));
    EXPECT_EQ(affine(dbl(g1)), oracle().base_mul(small(2)));
}

TEST_P(P521Point, DoublingSpecialInputs) {
    // Z = 0: X' = 9 X^4 - 8 X Y^2 and Z' = 0
    point in{};
    in[0] = 5;
    in[9] = 7;
    const point out = dbl(in);
    EXPECT_EQ(coordinate(out, 0), small(3665));
    EXPECT_EQ(coordinate(out, 2), zero);
    EXPECT_EQ(dbl(point{}), point{});
    point all_p{};
    for (size_t i = 0; i < 3; ++i) all_p = with_coordinate(all_p, i, p);
    EXPECT_EQ(dbl(all_p), point{});
    // not a curve point: both members still agree
    std::mt19937_64 rng(3);
    point junk{};
    for (size_t i = 0; i < 3; ++i) junk = with_coordinate(junk, i, random_in_range(rng));
    point other{};
    plain.point_double(other.data(), junk.data());
    EXPECT_EQ(dbl(junk), other);
}

TEST_P(P521Point, AdditionMatchesOracle) {
    std::mt19937_64 rng(4);
    for (int i = 0; i < 40; ++i) {
        ec::affine_point a, b;
        const point p1 = random_point(rng, &a), p2 = random_point(rng, &b);
        const point sum = add(p1, p2);
        ASSERT_TRUE(canonical_point(sum));
        ASSERT_EQ(affine(sum), oracle().add(a, b));
        point aliased = p1;
        GetParam()->point_add(aliased.data(), aliased.data(), p2.data());
        EXPECT_EQ(aliased, sum);
        aliased = p2;
        GetParam()->point_add(aliased.data(), p1.data(), aliased.data());
        EXPECT_EQ(aliased, sum);
        point other{};
        plain.point_add(other.data(), p1.data(), p2.data());
        EXPECT_EQ(other, sum);
        // the second point affine (Z = 1): the Jacobian addition's limbs, in place too
        const point b1 = as_array<27>(oracle().to_jacobian(b, small(1)));
        const point affine_sum = add(p1, b1);
        ASSERT_EQ(affine(affine_sum), oracle().add(a, b));
        EXPECT_EQ(add_affine(p1, b1), affine_sum);
        aliased = p1;
        GetParam()->point_add_affine(aliased.data(), aliased.data(), b1.data());
        EXPECT_EQ(aliased, affine_sum);
        plain.point_add_affine(other.data(), p1.data(), b1.data());
        EXPECT_EQ(other, affine_sum);
    }
}

TEST_P(P521Point, AdditionInfinityCases) {
    std::mt19937_64 rng(5);
    ec::affine_point a;
    const point p1 = random_point(rng, &a);
    // an operand at infinity (Z zero, X and Y anything) gives the other limb for limb
    point at_infinity = with_coordinate(p1, 2, zero);
    EXPECT_EQ(add(at_infinity, p1), p1);
    EXPECT_EQ(add(p1, at_infinity), p1);
    EXPECT_EQ(add(at_infinity, at_infinity), point{});
    EXPECT_EQ(add(point{}, point{}), point{});
    // the same affine point with another Z: the all-zero triple, not the double
    const point same = as_array<27>(oracle().to_jacobian(a, random_canonical(rng)));
    EXPECT_EQ(add(p1, p1), point{});
    EXPECT_EQ(add(p1, same), point{});
    // P + (-P): Z = 0 with X = R^2 and Y = -R^3, both nonzero
    const point opposite = with_coordinate(p1, 1, lincomb(-1, coordinate(p1, 1)));
    const point cancelled = add(p1, opposite);
    EXPECT_EQ(coordinate(cancelled, 2), zero);
    // R = S2 - S1 = (-Y - Y) Z^3 with Z1 = Z2 = Z
    const auto mul = [](const fe& a, const fe& b) { return as_fe(oracle().mul(a, b)); };
    const fe z = coordinate(p1, 2);
    const fe r = mul(lincomb(-2, coordinate(p1, 1)), mul(z, mul(z, z)));
    const fe r2 = mul(r, r);
    EXPECT_EQ(coordinate(cancelled, 0), r2);
    EXPECT_EQ(coordinate(cancelled, 1), lincomb(-1, mul(r2, r)));
    EXPECT_NE(r, zero);
    // Z = p is not taken for infinity: it runs through the formula, which gives Z = 0
    const point z_is_p = with_coordinate(p1, 2, p);
    EXPECT_EQ(coordinate(add(z_is_p, random_point(rng)), 2), zero);
}

TEST_P(P521Point, AffineAdditionSpecialCases) {
    std::mt19937_64 rng(7);
    ec::affine_point a;
    const point p1 = random_point(rng, &a);
    const point a1 = as_array<27>(oracle().to_jacobian(a, small(1)));
    // the first operand at infinity, whatever its X and Y: the affine point with Z = 1
    EXPECT_EQ(add_affine(point{}, a1), a1);
    EXPECT_EQ(add_affine(with_coordinate(random_point(rng), 2, zero), a1), a1);
    // the same point: the all-zero triple; its negation: Z = 0 with X nonzero
    EXPECT_EQ(add_affine(p1, a1), point{});
    const point minus = with_coordinate(a1, 1, lincomb(-1, coordinate(a1, 1)));
    const point cancelled = add_affine(p1, minus);
    EXPECT_EQ(coordinate(cancelled, 2), zero);
    EXPECT_NE(coordinate(cancelled, 0), zero);
}

TEST_P(P521Point, RepeatedDoublingIsSingleDoublingsInTurn) {
    std::mt19937_64 rng(0xd2);
    expect_repeated_doubling(GetParam()->point_double, GetParam()->point_double_n, random_point(rng),
                             with_coordinate(point{}, 0, small(7)));
}

INSTANTIATE_TEST_SUITE_P(Members, P521Point, ::testing::Values(&adx, &plain), member_name);

}  // namespace
}  // namespace qel::lc::testing::p521
