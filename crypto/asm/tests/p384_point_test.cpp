// P-384 point doubling and addition (entry points): OpenSSL's EC_POINT_dbl and EC_POINT_add as the
// reference on random points, the exact limbs at infinity and for equal or opposite operands,
// aliasing, the addition of a term that brings its Z^2 and Z^3, and the two members against each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "crypto/asm/tests/p384_test_support.h"
#include "crypto/asm/tests/repeated_doubling_check.h"

namespace qel::lc::testing::p384 {
namespace {

fe mm(const fe& a, const fe& b) { return oracle_montmul(a, b); }
fe lin(int64_t c1, const fe& a, int64_t c2 = 0, const fe& b = zero) { return oracle_lincomb(c1, a, c2, b); }
bool all_zero(const fe& v) { return v == zero; }

class P384PointTest : public ::testing::TestWithParam<const member*> {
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

TEST_P(P384PointTest, DoublingMatchesOpenSsl) {
    std::mt19937_64 rng(0x9111);
    for (int i = 0; i < 24; ++i) {
        affine a;
        const point pt = random_point(rng, &a);
        const point out = dbl(pt);
        EXPECT_EQ(oracle_from_jacobian(out), oracle_double(a));
        for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(canonical(coordinate(out, j)));
    }
    // the base point itself, Z = Montgomery 1
    const affine g = oracle_base_mul(small(1));
    EXPECT_EQ(oracle_from_jacobian(dbl(oracle_to_jacobian(g, small(1)))), oracle_base_mul(small(2)));
}

TEST_P(P384PointTest, DoublingAtInfinityAndOrderTwo) {
    EXPECT_EQ(dbl(point{}), point{});
    // Z = 0 with nonzero X and Y: Z stays 0, X and Y are the formulas' field values
    std::mt19937_64 rng(0x2);
    const fe x = random_canonical(rng), y = random_canonical(rng);
    const point out = dbl(with_coordinate(with_coordinate(point{}, 0, x), 1, y));
    const fe t = mm(x, x), beta = mm(x, mm(y, y)), t2 = mm(t, t);
    const fe d = lin(12, beta, -9, t2);
    EXPECT_EQ(coordinate(out, 0), lin(9, t2, -8, beta));
    EXPECT_EQ(coordinate(out, 1), lin(3, mm(t, d), -8, mm(mm(y, y), mm(y, y))));
    EXPECT_TRUE(all_zero(coordinate(out, 2)));
    // Y = 0 gives Z = 0
    const point flat = with_coordinate(random_point(rng), 1, zero);
    EXPECT_TRUE(all_zero(coordinate(dbl(flat), 2)));
}

TEST_P(P384PointTest, DoublingInPlace) {
    std::mt19937_64 rng(0x1a);
    point pt = random_point(rng);
    const point expected = dbl(pt);
    GetParam()->point_double(pt.data(), pt.data());
    EXPECT_EQ(pt, expected);
}

TEST_P(P384PointTest, AdditionMatchesOpenSsl) {
    std::mt19937_64 rng(0x10101);
    for (int i = 0; i < 24; ++i) {
        affine a, b;
        const point p1 = random_point(rng, &a), p2 = random_point(rng, &b);
        const point out = add(p1, p2);
        EXPECT_EQ(oracle_from_jacobian(out), oracle_add(a, b));
        for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(canonical(coordinate(out, j)));
        // the second point affine (Z = Montgomery 1): the Jacobian addition's limbs, in place too
        const point b1 = oracle_to_jacobian(b, small(1));
        const point affine_sum = add_affine(p1, b1);
        EXPECT_EQ(affine_sum, add(p1, b1));
        EXPECT_EQ(oracle_from_jacobian(affine_sum), oracle_add(a, b));
        point aliased = p1;
        GetParam()->point_add_affine(aliased.data(), aliased.data(), b1.data());
        EXPECT_EQ(aliased, affine_sum);
    }
}

TEST_P(P384PointTest, AdditionWithAnOperandAtInfinity) {
    std::mt19937_64 rng(0x1f);
    const point finite = random_point(rng);
    const point with_coordinates = with_coordinate(random_point(rng), 2, zero);
    for (const point& infinity : {point{}, with_coordinates}) {
        EXPECT_EQ(add(infinity, finite), finite);
        EXPECT_EQ(add(finite, infinity), finite);
        EXPECT_EQ(add(infinity, infinity), point{});
    }
    EXPECT_EQ(add(with_coordinates, point{}), point{});
}

TEST_P(P384PointTest, AdditionOfEqualAndOppositePoints) {
    std::mt19937_64 rng(0xe9);
    affine a;
    const point p1 = random_point(rng, &a);
    const point same_z = p1;
    const point other_z = oracle_to_jacobian(a, random_canonical(rng));
    EXPECT_EQ(add(p1, same_z), point{});
    EXPECT_EQ(add(p1, other_z), point{});

    // P + (-P): Z = 0 with X = R^2 and Y = -R^3, R = S2 - S1
    const point minus = oracle_to_jacobian(oracle_negate(a), random_canonical(rng));
    const fe z1 = coordinate(p1, 2), z2 = coordinate(minus, 2);
    const fe s1 = mm(mm(coordinate(p1, 1), z2), mm(z2, z2));
    const fe s2 = mm(mm(coordinate(minus, 1), z1), mm(z1, z1));
    const fe r = lin(1, s2, -1, s1);
    const point out = add(p1, minus);
    EXPECT_EQ(coordinate(out, 0), mm(r, r));
    EXPECT_EQ(coordinate(out, 1), lin(-1, mm(r, mm(r, r))));
    EXPECT_TRUE(all_zero(coordinate(out, 2)));
    EXPECT_FALSE(all_zero(coordinate(out, 0)));
}

TEST_P(P384PointTest, AZEqualToPIsNotInfinity) {
    std::mt19937_64 rng(0x9);
    const point p1 = with_coordinate(random_point(rng), 2, p);
    const point p2 = random_point(rng);
    const point out = add(p1, p2);
    EXPECT_NE(out, p2);
    EXPECT_TRUE(all_zero(coordinate(out, 2)));
}

TEST_P(P384PointTest, AdditionOutputMayBeEitherOperand) {
    std::mt19937_64 rng(0xa1);
    const point p1 = random_point(rng), p2 = random_point(rng);
    const point expected = add(p1, p2);
    point x = p1;
    GetParam()->point_add(x.data(), x.data(), p2.data());
    EXPECT_EQ(x, expected);
    x = p2;
    GetParam()->point_add(x.data(), p1.data(), x.data());
    EXPECT_EQ(x, expected);
}

TEST_P(P384PointTest, AffineAdditionSpecialCases) {
    std::mt19937_64 rng(0xaf1);
    affine a;
    const point p1 = random_point(rng, &a);
    const point a1 = oracle_to_jacobian(a, small(1));
    // the first operand at infinity, whatever its X and Y: the affine point with Z = one
    for (const point& infinity : {point{}, with_coordinate(random_point(rng), 2, zero)}) {
        EXPECT_EQ(add_affine(infinity, a1), a1);
    }
    // the same point: the all-zero triple; its negation: Z = 0 with X nonzero
    EXPECT_EQ(add_affine(p1, a1), point{});
    const point minus = oracle_to_jacobian(oracle_negate(a), small(1));
    const point cancelled = add_affine(p1, minus);
    EXPECT_TRUE(all_zero(coordinate(cancelled, 2)));
    EXPECT_FALSE(all_zero(coordinate(cancelled, 0)));
}

// The addition whose second term brings its Z^2 and Z^3 gives the addition's limbs: for random
// terms, a term at infinity, and equal and opposite terms.
TEST_P(P384PointTest, CachedAdditionGivesTheAdditionsLimbs) {
    std::mt19937_64 rng(0xcac);
    affine a;
    const point p1 = random_point(rng, &a), p2 = random_point(rng);
    const point same = oracle_to_jacobian(a, random_canonical(rng));
    const point minus = oracle_to_jacobian(oracle_negate(a), random_canonical(rng));
    const std::pair<point, point> terms[] = {
        {p1, p2},           {p2, p1},   {point{}, p2}, {p1, point{}},
        {point{}, point{}}, {p1, same}, {p1, minus},   {random_point(rng), random_point(rng)}};
    for (const auto& [x, y] : terms) {
        std::array<uint64_t, 30> cached{};
        std::copy(y.begin(), y.end(), cached.begin());
        const fe z = coordinate(y, 2), z2 = mm(z, z), z3 = mm(z2, z);
        std::copy(z2.begin(), z2.end(), cached.begin() + 18);
        std::copy(z3.begin(), z3.end(), cached.begin() + 24);
        point out{};
        GetParam()->point_add_cached(out.data(), x.data(), cached.data());
        EXPECT_EQ(out, add(x, y));
    }
}

TEST_P(P384PointTest, RepeatedDoublingIsSingleDoublingsInTurn) {
    std::mt19937_64 rng(0xd2);
    expect_repeated_doubling(GetParam()->point_double, GetParam()->point_double_n, random_point(rng),
                             with_coordinate(point{}, 0, small(7)));
}

INSTANTIATE_TEST_SUITE_P(Members, P384PointTest, ::testing::Values(&adx, &plain), member_name);

TEST(P384PointMembers, AdxAndPlainGiveIdenticalLimbs) {
    if (!adx.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    std::mt19937_64 rng(0xd0);
    for (int i = 0; i < 16; ++i) {
        const point p1 = random_point(rng), p2 = random_point(rng);
        point a{}, b{};
        adx.point_add(a.data(), p1.data(), p2.data());
        plain.point_add(b.data(), p1.data(), p2.data());
        EXPECT_EQ(a, b);
        adx.point_add_affine(a.data(), p1.data(), p2.data());
        plain.point_add_affine(b.data(), p1.data(), p2.data());
        EXPECT_EQ(a, b);
        adx.point_double(a.data(), p1.data());
        plain.point_double(b.data(), p1.data());
        EXPECT_EQ(a, b);
        // the doubling also on non-canonical coordinates with Y + Z inside the contract
        point wild{};
        for (auto& limb : wild) limb = rng();
        wild[6 * 2 - 1] >>= 1;  // Y below 2^383
        wild[6 * 3 - 1] >>= 1;  // Z below 2^383
        adx.point_double(a.data(), wild.data());
        plain.point_double(b.data(), wild.data());
        EXPECT_EQ(a, b);
    }
}

}  // namespace
}  // namespace qel::lc::testing::p384
