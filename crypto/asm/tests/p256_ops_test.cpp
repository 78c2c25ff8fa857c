// The inline P-256 field operations and the internal point routines, through their test probes:
// agreement with OpenSSL's big numbers and points within each operation's stated bounds, the edge
// values at infinity and near p, and bit-identical results from the two members.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "crypto/asm/tests/p256_probe.h"
#include "crypto/asm/tests/p256_test_support.h"

namespace qel::lc::testing {
namespace {

using namespace p256;

bool canonical(const fe& a) {
    for (size_t i = 4; i-- > 0;) {
        if (a[i] != p[i]) {
            return a[i] < p[i];
        }
    }
    return false;
}

fe reduce(const fe& a) { return oracle_p256_lincomb(1, a, 0, zero); }

fe run(p256_probe_fn fn, const fe& a, const fe& b = zero) {
    fe out{};
    fn(out.data(), a.data(), b.data());
    return out;
}

point run_point(p256_probe_fn fn, const point& a, const point& b = point{}) {
    point out{};
    fn(out.data(), a.data(), b.data());
    return out;
}

// The interesting values of a field element: the edges around 0, p and 2^256, and random ones.
std::vector<fe> sample_values(std::mt19937_64& rng, bool canonical_only) {
    std::vector<fe> values{zero, one, c, minus(p, 1), minus(p, 2), bit(128), p /* weakly */};
    if (canonical_only) {
        values.pop_back();
    } else {
        values.push_back(plus(p, 1));
        values.push_back(max256);
        values.push_back(minus(max256, 1));
    }
    for (int i = 0; i < 24; ++i) {
        values.push_back(canonical_only ? random_canonical(rng) : random_fe(rng));
    }
    return values;
}

class P256OpsTest : public ::testing::TestWithParam<const p256_probes*> {
protected:
    void SetUp() override {
        if (GetParam()->needs_adx && !cpu_has_bmi2_adx()) {
            GTEST_SKIP() << "the processor lacks BMI2/ADX";
        }
    }
    const p256_probes& ops() const { return *GetParam(); }
};

TEST_P(P256OpsTest, MontgomeryProductsMatchTheOracle) {
    std::mt19937_64 rng(256);
    const std::vector<fe> weak = sample_values(rng, false);
    const std::vector<fe> canon = sample_values(rng, true);
    for (const fe& a : canon) {
        for (const fe& b : weak) {
            // one canonical factor: the result is canonical
            EXPECT_EQ(run(ops().montmul, a, b), oracle_p256_montmul(a, b));
            EXPECT_EQ(run(ops().montmul, b, a), oracle_p256_montmul(a, b));
        }
        EXPECT_EQ(run(ops().montsqr, a), oracle_p256_montmul(a, a));
    }
    for (const fe& a : weak) {
        for (const fe& b : weak) {
            // both weak: congruent, below 2^256 by type
            EXPECT_EQ(reduce(run(ops().montmul, a, b)), oracle_p256_montmul(a, b));
        }
        EXPECT_EQ(reduce(run(ops().montsqr, a)), oracle_p256_montmul(a, a));
        EXPECT_EQ(reduce(run(ops().montsqr_weak, a)), oracle_p256_montmul(a, a));
    }
    // a * 1 leaves Montgomery form; a * R stays
    const fe a = random_canonical(rng);
    EXPECT_EQ(run(ops().montmul, a, one), oracle_p256_montmul(a, one));
    EXPECT_EQ(run(ops().montmul, a, c), a);
    EXPECT_EQ(run(ops().montmul, minus(p, 1), minus(p, 1)), oracle_p256_montmul(minus(p, 1), minus(p, 1)));
}

TEST_P(P256OpsTest, WeakSquareKeepsAValueInPToTwoTo256) {
    // (p - 2^128)^2 = 2^256 (mod p): its Montgomery square is 1, which the weak square leaves as
    // p + 1, and the full square reduces.
    const fe z = oracle_p256_lincomb(-1, bit(128), 0, zero);
    EXPECT_EQ(run(ops().montsqr, z), one);
    EXPECT_EQ(run(ops().montsqr_weak, z), plus(p, 1));
}

TEST_P(P256OpsTest, AdditionsAndSubtractionMatchTheOracle) {
    std::mt19937_64 rng(96);
    const std::vector<fe> canon = sample_values(rng, true);
    for (const fe& a : canon) {
        for (const fe& b : canon) {
            const fe sum = oracle_p256_lincomb(1, a, 1, b);
            EXPECT_EQ(run(ops().add, a, b), sum);
            const fe weak = run(ops().add_weak, a, b);
            EXPECT_EQ(reduce(weak), sum);
            EXPECT_EQ(run(ops().sub, a, b), oracle_p256_lincomb(1, a, -1, b));
        }
    }
    // add_weak leaves a sum below 2^256 unreduced: p - 1 + c = 2^256 - 1
    EXPECT_EQ(run(ops().add_weak, minus(p, 1), c), max256);
    EXPECT_EQ(run(ops().add_weak, minus(p, 1), minus(p, 1)), minus(p, 2));
    // add accepts a + b up to 2^256 + p, and is canonical only below 2p: here it is a + b - p
    EXPECT_EQ(run(ops().add, max256, minus(p, 1)), minus(max256, 1));
    // sub gives a - b exactly whenever a >= b, canonical or not
    EXPECT_EQ(run(ops().sub, max256, minus(p, 1)), c);
}

TEST_P(P256OpsTest, SmallMultipleDifferencesAreCanonical) {
    std::mt19937_64 rng(1298);
    const std::vector<fe> weak = sample_values(rng, false);
    const std::vector<fe> canon = sample_values(rng, true);
    struct pair {
        p256_probe_fn fn;
        int64_t c1, c2;
    };
    for (const pair& k : {pair{ops().cmsub_12_9, 12, 9}, pair{ops().cmsub_4_1, 4, 1}, pair{ops().cmsub_3_8, 3, 8}}) {
        for (const fe& a : weak) {
            for (const fe& b : canon) {
                EXPECT_EQ(run(k.fn, a, b), oracle_p256_lincomb(k.c1, a, -k.c2, b)) << k.c1 << " a - " << k.c2 << " b";
            }
        }
    }
}

TEST_P(P256OpsTest, DoublingMatchesTheOracle) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 16; ++i) {
        const point pt = random_point(rng);
        const p256_affine a = oracle_p256_from_jacobian(pt);
        const point twice = run_point(ops().point_double, pt);
        EXPECT_EQ(oracle_p256_from_jacobian(twice), oracle_p256_add(a, a));
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_TRUE(canonical(coordinate(twice, j)));
        }
        // Z3 = 2 Y1 Z1 exactly, and out may be the input
        EXPECT_EQ(coordinate(twice, 2),
                  oracle_p256_montmul(oracle_p256_lincomb(2, coordinate(pt, 1), 0, zero), coordinate(pt, 2)));
        point in_place = pt;
        ops().point_double(in_place.data(), in_place.data(), nullptr);
        EXPECT_EQ(in_place, twice);
    }
}

TEST_P(P256OpsTest, DoublingAtInfinityAndWithAnUnreducedSum) {
    EXPECT_EQ(run_point(ops().point_double, point{}), point{});
    std::mt19937_64 rng(3);
    point at_infinity = random_point(rng);
    std::fill(at_infinity.begin() + 8, at_infinity.end(), 0);
    EXPECT_EQ(coordinate(run_point(ops().point_double, at_infinity), 2), zero);

    // X1 = p - 1 and Z1 = c (Montgomery 1): X1 + Z1^2 = 2^256 - 1 is not canonical; the result
    // still equals the formulas computed over the integers modulo p.
    const fe x = minus(p, 1), y = random_canonical(rng), z = c;
    point pt{};
    std::copy(x.begin(), x.end(), pt.begin());
    std::copy(y.begin(), y.end(), pt.begin() + 4);
    std::copy(z.begin(), z.end(), pt.begin() + 8);
    const point out = run_point(ops().point_double, pt);
    const fe z2 = oracle_p256_montmul(z, z), y2 = oracle_p256_montmul(y, y);
    const fe xm = oracle_p256_montmul(oracle_p256_lincomb(1, x, -1, z2), oracle_p256_lincomb(1, x, 1, z2));
    const fe beta = oracle_p256_montmul(x, y2);
    const fe x4 = oracle_p256_montmul(xm, xm);
    const fe d = oracle_p256_lincomb(12, beta, -9, x4);
    EXPECT_EQ(coordinate(out, 0), oracle_p256_lincomb(4, beta, -1, d));
    EXPECT_EQ(coordinate(out, 1), oracle_p256_lincomb(3, oracle_p256_montmul(xm, d), -8, oracle_p256_montmul(y2, y2)));
    EXPECT_EQ(coordinate(out, 2), oracle_p256_montmul(oracle_p256_lincomb(2, y, 0, zero), z));
}

TEST_P(P256OpsTest, AdditionMatchesTheOracle) {
    std::mt19937_64 rng(4);
    for (int i = 0; i < 16; ++i) {
        const point a = random_point(rng), b = random_point(rng);
        const point sum = run_point(ops().point_add, a, b);
        EXPECT_EQ(oracle_p256_from_jacobian(sum),
                  oracle_p256_add(oracle_p256_from_jacobian(a), oracle_p256_from_jacobian(b)));
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_TRUE(canonical(coordinate(sum, j)));
        }
        point into_first = a, into_second = b;
        ops().point_add(into_first.data(), into_first.data(), b.data());
        ops().point_add(into_second.data(), a.data(), into_second.data());
        EXPECT_EQ(into_first, sum);
        EXPECT_EQ(into_second, sum);
    }
}

TEST_P(P256OpsTest, AdditionSpecialCases) {
    std::mt19937_64 rng(5);
    const point a = random_point(rng);
    const p256_affine affine = oracle_p256_from_jacobian(a);
    point a_at_infinity = a;  // nonzero X and Y, Z = 0
    std::fill(a_at_infinity.begin() + 8, a_at_infinity.end(), 0);
    const point b = random_point(rng);

    EXPECT_EQ(run_point(ops().point_add, point{}, b), b);
    EXPECT_EQ(run_point(ops().point_add, b, point{}), b);
    EXPECT_EQ(run_point(ops().point_add, a_at_infinity, b), b);
    EXPECT_EQ(run_point(ops().point_add, b, a_at_infinity), b);
    EXPECT_EQ(run_point(ops().point_add, point{}, point{}), point{});
    EXPECT_EQ(run_point(ops().point_add, a_at_infinity, a_at_infinity), point{});

    // P + (-P): Z3 = 0
    const point negated = oracle_p256_to_jacobian(oracle_p256_negate(affine), random_canonical(rng));
    EXPECT_EQ(coordinate(run_point(ops().point_add, a, negated), 2), zero);
    // P + P, in the same or another representation: the all-zero triple (no doubling case)
    EXPECT_EQ(run_point(ops().point_add, a, a), point{});
    EXPECT_EQ(run_point(ops().point_add, a, oracle_p256_to_jacobian(affine, random_canonical(rng))), point{});

    // Z1 = p - 2^128 (Montgomery square 1): the weak squares of the MULX member meet p + 1 and the
    // results stay exact.
    const fe z = oracle_p256_lincomb(-1, bit(128), 0, zero);
    const fe z_plain = oracle_p256_montmul(z, one);
    const point special = oracle_p256_to_jacobian(affine, z_plain);
    ASSERT_EQ(coordinate(special, 2), z);
    const point sum = run_point(ops().point_add, special, b);
    EXPECT_EQ(oracle_p256_from_jacobian(sum), oracle_p256_add(affine, oracle_p256_from_jacobian(b)));
    EXPECT_EQ(run_point(ops().point_add, b, special), run_point(p256_plain.point_add, b, special));
}

INSTANTIATE_TEST_SUITE_P(Members, P256OpsTest, ::testing::Values(&p256_adx, &p256_plain),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(P256OpsMembers, AdxAndPlainGiveIdenticalLimbs) {
    if (!cpu_has_bmi2_adx()) {
        GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    std::mt19937_64 rng(0xadc);
    const std::vector<fe> weak = sample_values(rng, false);
    const std::vector<fe> canon = sample_values(rng, true);
    for (const fe& a : weak) {
        for (const fe& b : weak) {
            EXPECT_EQ(run(p256_adx.montmul, a, b), run(p256_plain.montmul, a, b));
        }
        for (const fe& b : canon) {
            EXPECT_EQ(run(p256_adx.cmsub_12_9, a, b), run(p256_plain.cmsub_12_9, a, b));
            EXPECT_EQ(run(p256_adx.cmsub_3_8, a, b), run(p256_plain.cmsub_3_8, a, b));
            EXPECT_EQ(run(p256_adx.cmsub_4_1, a, b), run(p256_plain.cmsub_4_1, a, b));
        }
        EXPECT_EQ(run(p256_adx.montsqr, a), run(p256_plain.montsqr, a));
        EXPECT_EQ(run(p256_adx.montsqr_weak, a), run(p256_plain.montsqr_weak, a));
    }
    // points off the curve, canonical coordinates
    for (int i = 0; i < 32; ++i) {
        point a{}, b{};
        for (auto& limb : a) limb = rng();
        for (auto& limb : b) limb = rng();
        for (size_t j = 0; j < 3; ++j) {
            const fe ra = reduce(coordinate(a, j)), rb = reduce(coordinate(b, j));
            std::copy(ra.begin(), ra.end(), a.begin() + 4 * j);
            std::copy(rb.begin(), rb.end(), b.begin() + 4 * j);
        }
        EXPECT_EQ(run_point(p256_adx.point_double, a), run_point(p256_plain.point_double, a));
        EXPECT_EQ(run_point(p256_adx.point_add, a, b), run_point(p256_plain.point_add, a, b));
    }
}

}  // namespace
}  // namespace qel::lc::testing
