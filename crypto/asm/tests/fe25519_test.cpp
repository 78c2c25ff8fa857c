// The inline field operations of the Curve25519 kernels, through their test probes: exact values at
// the edges, agreement with OpenSSL's big numbers within each operation's stated bound, and
// bit-identical results from the two members.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/fe25519_probe.h"
#include "crypto/asm/tests/limb_arith.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using fe = std::array<uint64_t, 4>;
using fe5 = std::array<uint64_t, 5>;

constexpr uint64_t ones = ~uint64_t{0};
// 2^255 - 19 in little-endian limbs: the low limb is 2^64 - 19 and the top limb is 2^63 - 1.
constexpr fe p{0xffffffffffffffed, ones, ones, 0x7fffffffffffffff};
constexpr fe zero{0, 0, 0, 0};
constexpr fe one{1, 0, 0, 0};
constexpr fe two_255{0, 0, 0, 0x8000000000000000};
constexpr fe max256{ones, ones, ones, ones};

// a <= b for little-endian limb arrays of one length.
template <size_t N>
bool at_most(const std::array<uint64_t, N>& a, const std::array<uint64_t, N>& b) {
    // Scans from the most significant limb down; the i-- > 0 form stops after limb 0 without
    // wrapping the unsigned index.
    for (size_t i = N; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    // Equal arrays count as at most, so a bound passed to at_most is itself an allowed value.
    return true;
}

// b defaults to zero for the unary probes, which ignore it but still receive a readable pointer.
fe run(probe_fn fn, const fe& a, const fe& b = zero) {
    fe out{};
    fn(out.data(), a.data(), b.data());
    return out;
}
fe run5(probe_fn fn, const fe5& a, const fe5& b) {
    fe out{};
    fn(out.data(), a.data(), b.data());
    return out;
}
// mul5 writes five limbs, a product not folded into four; the oracle test checks that its top limb
// stays at most 38.
fe5 run_mul5(probe_fn fn, const fe& a, const fe& b) {
    fe5 out{};
    fn(out.data(), a.data(), b.data());
    return out;
}

// Values at the edges of the preconditions and of the folds, then random ones.
std::vector<fe> sample_values(size_t random_count) {
    // plus(two_255, 1462) is fold_bound and plus(two_255, 20462) is the sub5 bound, so each bound
    // appears as an input itself, alongside p, p ± 1 and the values just under 2^256.
    std::vector<fe> values{zero,
                           one,
                           fe{2, 0, 0, 0},
                           fe{19, 0, 0, 0},
                           fe{38, 0, 0, 0},
                           minus(p, 1),
                           p,
                           plus(p, 1),
                           minus(two_255, 1),
                           two_255,
                           plus(two_255, 1462),
                           plus(two_255, 20462),
                           minus(max256, 38),
                           minus(max256, 19),
                           max256};
    // A fixed seed makes every run draw the same values, so a failure reproduces.
    std::mt19937_64 rng(0x25519);
    for (size_t i = 0; i < random_count; ++i) {
        fe v{rng(), rng(), rng(), rng()};
        // some values with their top limb near 2^63 or 2^64, where the folds change
        if (i % 4 == 1) v[3] |= 0x7fffffff00000000;
        if (i % 4 == 2) v[3] &= 0x00000000ffffffff;
        values.push_back(v);
    }
    return values;
}

// The add check below needs both operands strictly less than this limit, and the sub check needs a
// subtrahend strictly less than sub_limit.
const fe add_limit = minus(max256, 19);  // both operands below 2^256 - 19
const fe sub_limit = minus(max256, 37);  // subtrahend below 2^256 - 37
// 2^255 + 1462 exceeds p by 1481, so mul and sqr outputs are only weakly reduced, not canonical.
const fe fold_bound = plus(two_255, 1462);

class Fe25519Test : public ::testing::TestWithParam<const fe25519_probes*> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the adx member from running instructions this processor lacks.
        if (GetParam()->needs_adx && !cpu_has_bmi2_adx()) {
            GTEST_SKIP() << "the processor lacks BMI2/ADX";
        }
    }
    const fe25519_probes& ops() const { return *GetParam(); }
};

TEST_P(Fe25519Test, EdgeCasesGiveTheExactValues) {
    // reduce: p gives 0, p - 1 stays, 2^255 gives 19, 2^256 - 1 gives 37
    EXPECT_EQ(run(ops().reduce, p), zero);
    EXPECT_EQ(run(ops().reduce, minus(p, 1)), minus(p, 1));
    EXPECT_EQ(run(ops().reduce, two_255), (fe{19, 0, 0, 0}));
    EXPECT_EQ(run(ops().reduce, max256), (fe{37, 0, 0, 0}));
    EXPECT_EQ(run(ops().reduce, plus(p, 5)), (fe{5, 0, 0, 0}));
    // (2^256 - 1)^2: weakly reduced 2^255 + 1350 (= 1369 = 37^2 mod p), canonical 1369
    EXPECT_EQ(run(ops().mul, max256, max256), plus(two_255, 1350));
    EXPECT_EQ(run(ops().sqr, max256), plus(two_255, 1350));
    EXPECT_EQ(run(ops().mul_canonical, max256, max256), (fe{1369, 0, 0, 0}));
    // 0 - 1 = 2^256 - 39; 2^255 + 2^255 = 38
    EXPECT_EQ(run(ops().sub, zero, one), minus(max256, 38));
    EXPECT_EQ(run(ops().add, two_255, two_255), (fe{38, 0, 0, 0}));
    // a five-limb difference of equal values gives exactly p: = 0, not canonical
    const fe5 v{1, 2, 3, 4, 38};
    EXPECT_EQ(run5(ops().sub5, v, v), p);
    // inverse: 0 and p give 0, 1 and p - 1 are their own inverses, 2 gives (p + 1) / 2
    EXPECT_EQ(run(ops().inv, zero), zero);
    EXPECT_EQ(run(ops().inv, p), zero);
    EXPECT_EQ(run(ops().inv, one), one);
    EXPECT_EQ(run(ops().inv, minus(p, 1)), minus(p, 1));
    // (p + 1) / 2 = 2^254 - 9, which has low limb 2^64 - 9 and top limb 2^62 - 1; doubled it is p
    // + 1, which is 1 mod p.
    EXPECT_EQ(run(ops().inv, fe{2, 0, 0, 0}), (fe{0xfffffffffffffff7, ones, ones, 0x3fffffffffffffff}));
}

TEST_P(Fe25519Test, OperationsAgreeWithTheOracleWithinTheirBounds) {
    // 15 edge values plus 40 random ones; the inner loop covers 55 × 55 = 3025 pairs.
    const std::vector<fe> values = sample_values(40);
    for (const fe& a : values) {
        SCOPED_TRACE(::testing::Message() << "a = " << std::hex << a[3] << ' ' << a[2] << ' ' << a[1] << ' ' << a[0]);
        // reduce and inv must be canonical, so they are compared exactly; mul and sqr only need to
        // stay within fold_bound and be congruent.
        const fe reduced = run(ops().reduce, a);
        EXPECT_EQ(reduced, oracle_mod_p(a));

        const fe inverse = run(ops().inv, a);
        EXPECT_EQ(inverse, oracle_inv_mod_p(a));

        const fe square = run(ops().sqr, a);
        EXPECT_TRUE(at_most(square, fold_bound));
        EXPECT_EQ(oracle_mod_p(square), oracle_mul_mod_p(a, a));

        for (const fe& b : values) {
            const fe product = run(ops().mul, a, b);
            EXPECT_TRUE(at_most(product, fold_bound));
            const fe expected_product = oracle_mul_mod_p(a, b);
            EXPECT_EQ(oracle_mod_p(product), expected_product);
            EXPECT_EQ(run(ops().mul_canonical, a, b), expected_product);

            const fe5 product5 = run_mul5(ops().mul5, a, b);
            // The fifth limb holds what lies above 2^256, and it is bounded here by 38.
            EXPECT_LE(product5[4], 38u);
            EXPECT_EQ(oracle_mod_p(product5), expected_product);

            const fe cmadd = run(ops().cmadd, a, b);  // b + 121666 a
            // cmadd may return up to 2^255 + 2^23, a looser bound than the one for mul.
            EXPECT_TRUE(at_most(cmadd, plus(two_255, uint64_t{1} << 23)));
            const fe c{121666, 0, 0, 0};
            EXPECT_EQ(oracle_mod_p(cmadd), oracle_add_mod_p(oracle_mul_mod_p(a, c), b));

            // add and sub are checked only inside their preconditions; outside them no result is
            // asserted.
            if (at_most(a, add_limit) && at_most(b, add_limit) && a != add_limit && b != add_limit) {
                EXPECT_EQ(oracle_mod_p(run(ops().add, a, b)), oracle_add_mod_p(a, b));
            }
            if (at_most(b, sub_limit) && b != sub_limit) {
                EXPECT_EQ(oracle_mod_p(run(ops().sub, a, b)), oracle_sub_mod_p(a, b));
            }
        }
    }
}

TEST_P(Fe25519Test, FiveLimbSumAndDifferenceStayWithinTheirBounds) {
    // 27 values give 26 adjacent products; with the three fixed rows below, 29 × 29 = 841 pairs
    // reach add5 and sub5.
    const std::vector<fe> values = sample_values(12);
    std::vector<fe5> wide;
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        wide.push_back(run_mul5(ops().mul5, values[i], values[i + 1]));
    }
    wide.push_back(fe5{0, 0, 0, 0, 0});
    wide.push_back(fe5{ones, ones, ones, ones, 38});  // 39 * 2^256 - 1, the largest allowed
    wide.push_back(fe5{ones, ones, ones, ones, 0});
    for (const fe5& s : wide) {
        for (const fe5& t : wide) {
            const fe sum = run5(ops().add5, s, t);
            // The sum bound is 2^255 + 2944; the difference bound below is 2^255 + 20462, the same
            // value sample_values uses as an edge.
            EXPECT_TRUE(at_most(sum, plus(two_255, 2944)));
            EXPECT_EQ(oracle_mod_p(sum), oracle_add_mod_p(s, t));
            const fe difference = run5(ops().sub5, s, t);
            EXPECT_TRUE(at_most(difference, plus(two_255, 20462)));
            EXPECT_EQ(oracle_mod_p(difference), oracle_sub_mod_p(s, t));
        }
    }
}

TEST_P(Fe25519Test, InverseTimesInputIsOne) {
    // 15 edge values plus 200 random ones.
    for (const fe& a : sample_values(200)) {
        const fe inverse = run(ops().inv, a);
        EXPECT_TRUE(at_most(inverse, minus(p, 1)));  // canonical
        // A value congruent to 0 has inverse 0 by the kernel's convention, so the product is 0,
        // not 1.
        const fe expected = oracle_mod_p(a) == zero ? zero : one;
        EXPECT_EQ(run(ops().mul_canonical, a, inverse), expected);
        // a and a + p have the same inverse
        if (at_most(a, minus(max256, 19)) && at_most(a, minus(p, 1))) {
            fe a_plus_p{};
            unsigned __int128 carry = 0;
            for (int i = 0; i < 4; ++i) {
                carry += static_cast<unsigned __int128>(a[i]) + p[i];
                a_plus_p[i] = static_cast<uint64_t>(carry);
                carry >>= 64;
            }
            EXPECT_EQ(run(ops().inv, a_plus_p), inverse);
        }
    }
}

// The name lambda reads each member's name field, so the cases appear as
// Members/Fe25519Test.<test>/adx and Members/Fe25519Test.<test>/plain.
INSTANTIATE_TEST_SUITE_P(Members, Fe25519Test, ::testing::Values(&fe25519_adx, &fe25519_plain),
                         [](const auto& info) { return std::string(info.param->name); });

// Compares the two members limb for limb, not just modulo p, so it catches weakly reduced outputs
// that differ by p even when both pass the oracle tests.
TEST(Fe25519Members, AdxAndPlainGiveIdenticalLimbs) {
    if (!cpu_has_bmi2_adx()) {
        GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    const fe25519_probes& x = fe25519_adx;
    const fe25519_probes& y = fe25519_plain;
    const std::vector<fe> values = sample_values(30);
    for (const fe& a : values) {
        EXPECT_EQ(run(x.sqr, a), run(y.sqr, a));
        EXPECT_EQ(run(x.inv, a), run(y.inv, a));
        for (const fe& b : values) {
            EXPECT_EQ(run(x.mul, a, b), run(y.mul, a, b));
            EXPECT_EQ(run_mul5(x.mul5, a, b), run_mul5(y.mul5, a, b));
            EXPECT_EQ(run(x.cmadd, a, b), run(y.cmadd, a, b));
            EXPECT_EQ(run(x.mul_canonical, a, b), run(y.mul_canonical, a, b));
        }
    }
}

TEST(Fe25519Neg, GivesPMinusXAndZeroForZero) {
    struct row {
        fe x, expected;
    };
    // 2^255 - 20 = p - 1, so its negation is 1; p itself gives zero, not p.
    const row rows[] = {
        {zero, zero},
        {p, zero},
        {one, minus(p, 1)},
        {minus(p, 1), one},
        {fe{19, 0, 0, 0}, minus(p, 19)},
        {minus(two_255, 20), one},  // 2^255 - 20 = p - 1
    };
    for (const row& r : rows) {
        fe out{};
        fe25519_neg(out.data(), r.x.data());
        EXPECT_EQ(out, r.expected);
    }
    for (const fe& a : sample_values(50)) {
        // Inputs are reduced with the oracle first, so this loop feeds fe25519_neg only canonical
        // values.
        const fe x = oracle_mod_p(a);
        fe out{};
        fe25519_neg(out.data(), x.data());
        EXPECT_EQ(out, oracle_sub_mod_p(zero, x));
        fe in_place = x;  // the output may be the input buffer
        fe25519_neg(in_place.data(), in_place.data());
        EXPECT_EQ(in_place, out);
    }
}

}  // namespace
}  // namespace qel::lc::testing
