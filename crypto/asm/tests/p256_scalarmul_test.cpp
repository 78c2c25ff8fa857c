// P-256 scalar multiplication and inverse: OpenSSL 3 (EC_POINT_mul, BN_mod_inverse) as the
// reference on random and edge scalars and points, the exact limbs at the edges of the recoding
// and at infinity, aliasing, and the two members against each other.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "crypto/asm/tests/p256_probe.h"
#include "crypto/asm/tests/p256_test_support.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using namespace p256;
using scalarmul_fn = void (*)(uint64_t*, const uint64_t*, const uint64_t*);

// One scalar multiplication under test, paired with the probe table of the same member so a test
// can compare against that member's own point doubling.
struct member {
    const char* name;
    scalarmul_fn fn;
    bool needs_adx;
    const p256_probes* probes;
};
const member adx{"adx", p256_scalarmul_adx, true, &p256_adx};
const member plain{"plain", p256_scalarmul_plain, false, &p256_plain};

// Runs each test once per member; SetUp builds one fixed point shared by the tests of both
// members.
class P256ScalarmulTest : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        // The skip comes before any call, so a member that needs ADX is never run on a processor
        // without it.
        if (GetParam()->needs_adx && !cpu_has_bmi2_adx()) {
            GTEST_SKIP() << "the processor lacks BMI2/ADX";
        }
        // A fixed seed gives every test and both members the same point.
        std::mt19937_64 rng(0x9115);
        m_affine = oracle_p256_base_mul(random_fe(rng));
        // A random Z makes the Jacobian limbs differ from the affine ones, so most checks must
        // compare through oracle_p256_from_jacobian rather than limb for limb.
        m_point = oracle_p256_to_jacobian(m_affine, random_canonical(rng));
    }
    // Argument order is out, scalar, point.
    point mul(const fe& k, const point& pt) const {
        point out{};
        GetParam()->fn(out.data(), k.data(), pt.data());
        return out;
    }
    p256_affine m_affine;
    point m_point{};
};

TEST_P(P256ScalarmulTest, EdgeScalarsMatchOpenSsl) {
    // Values next to powers of two, next to and above the order n, and full-width 256-bit
    // patterns; scalars at or above n must give the same point as OpenSSL, which works modulo n.
    const std::vector<fe> scalars{zero,
                                  small(1),
                                  small(2),
                                  small(3),
                                  small(7),
                                  small(8),
                                  small(9),
                                  small(15),
                                  small(16),
                                  small(17),
                                  n,
                                  plus(n, 1),
                                  plus(n, 2),
                                  minus(n, 1),
                                  minus(n, 2),
                                  minus(n, 8),
                                  minus(bit(255), 1),
                                  bit(255),
                                  plus(bit(255), 1),
                                  bit(252),
                                  minus(bit(252), 1),
                                  max256,
                                  minus(max256, 1),
                                  fe{0x8888888888888888, 0x8888888888888888, 0x8888888888888888, 0x0888888888888888},
                                  fe{ones, ones, ones, 0x7fffffffffffffff},
                                  fe{0, 0, 0, 0xffffffff00000000} /* just below n */};
    for (const fe& k : scalars) {
        const point out = mul(k, m_point);
        // Only the affine point is compared, because the output's Z need not match any
        // representation OpenSSL could produce.
        EXPECT_EQ(oracle_p256_from_jacobian(out), oracle_p256_mul(k, m_affine)) << "k = " << hex(k);
    }
}

TEST_P(P256ScalarmulTest, RandomScalarsAndPointsMatchOpenSsl) {
    std::mt19937_64 rng(0xec);
    for (int i = 0; i < 24; ++i) {
        const p256_affine a = oracle_p256_base_mul(random_fe(rng));
        const point pt = oracle_p256_to_jacobian(a, random_canonical(rng));
        fe k = random_fe(rng);
        // Cycles four cases: i % 4 of 0 or 3 uses a full random scalar, 1 takes n minus up to
        // 65535, and 2 takes n plus up to 65535 (so k = n itself is possible).
        if (i % 4 == 1) {
            k = minus(n, rng() & 0xffff);  // near the order, folded
        } else if (i % 4 == 2) {
            k = plus(n, rng() & 0xffff);  // above the order, reduced
        }
        EXPECT_EQ(oracle_p256_from_jacobian(mul(k, pt)), oracle_p256_mul(k, a)) << "k = " << hex(k);
    }
}

// Here the limbs themselves must match: 0 and n give the all-zero triple, 1 and n + 1 return the
// input unchanged with its Z, and 2 equals the member's own point_double.
TEST_P(P256ScalarmulTest, ExactLimbsAtTheEdges) {
    EXPECT_EQ(mul(zero, m_point), point{});
    EXPECT_EQ(mul(n, m_point), point{});
    EXPECT_EQ(mul(small(1), m_point), m_point);
    EXPECT_EQ(mul(plus(n, 1), m_point), m_point);
    point twice{};
    GetParam()->probes->point_double(twice.data(), m_point.data(), nullptr);
    EXPECT_EQ(mul(small(2), m_point), twice);
    // n - 1 folds to 1 on -P: (X, p - Y, Z)
    point negated = m_point;
    const fe y = coordinate(m_point, 1);
    // A coefficient of -1 gives p - y reduced, so the expected Y is canonical and Z is kept as it
    // was.
    const fe minus_y = oracle_p256_lincomb(-1, y, 0, zero);
    std::copy(minus_y.begin(), minus_y.end(), negated.begin() + 4);
    EXPECT_EQ(mul(minus(n, 1), m_point), negated);
}

// Z = 0 marks infinity even with nonzero X and Y, and every scalar, including 0, n and 2^256 - 1,
// must give the all-zero triple.
TEST_P(P256ScalarmulTest, PointAtInfinityGivesTheAllZeroTriple) {
    point with_coordinates = m_point;  // nonzero X and Y, Z = 0
    std::fill(with_coordinates.begin() + 8, with_coordinates.end(), 0);
    std::mt19937_64 rng(0);
    for (const fe& k : {zero, small(1), small(2), minus(n, 1), n, max256, random_fe(rng)}) {
        EXPECT_EQ(mul(k, point{}), point{}) << hex(k);
        EXPECT_EQ(mul(k, with_coordinates), point{}) << hex(k);
    }
}

// Aliasing checks: first the output overwrites the point, then the scalar; the scalar sits in a
// 12-limb buffer so the output fits there.
TEST_P(P256ScalarmulTest, OutputMayBeEitherInput) {
    const fe k{0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978, 0xc0ffee0000c0ffee};
    const point expected = mul(k, m_point);
    point in_point = m_point;
    GetParam()->fn(in_point.data(), k.data(), in_point.data());
    EXPECT_EQ(in_point, expected);
    point in_scalar{};
    std::copy(k.begin(), k.end(), in_scalar.begin());
    GetParam()->fn(in_scalar.data(), in_scalar.data(), m_point.data());
    // The result must equal the unaliased one, so the routine has to read its inputs before
    // writing over them.
    EXPECT_EQ(in_scalar, expected);
}

// The name generator turns each member's name into the test suffix.
INSTANTIATE_TEST_SUITE_P(Members, P256ScalarmulTest, ::testing::Values(&adx, &plain),
                         [](const auto& info) { return std::string(info.param->name); });

// Both members must produce the same limbs, not just the same affine point; i = 0 uses 2^256 - 1
// as the scalar.
TEST(P256ScalarmulMembers, AdxAndPlainGiveIdenticalLimbs) {
    if (!cpu_has_bmi2_adx()) {
        GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    std::mt19937_64 rng(0xadd);
    for (int i = 0; i < 12; ++i) {
        const point pt = oracle_p256_to_jacobian(oracle_p256_base_mul(random_fe(rng)), random_canonical(rng));
        const fe k = i == 0 ? max256 : random_fe(rng);
        point a{}, b{};
        p256_scalarmul_adx(a.data(), k.data(), pt.data());
        p256_scalarmul_plain(b.data(), k.data(), pt.data());
        EXPECT_EQ(a, b) << hex(k);
    }
}

// ---------------------------------------------------------------- the inverse

fe montinv(const fe& in) {
    fe out{};
    p256_montinv(out.data(), in.data());
    return out;
}

// 2^512 x^-1 mod p through BN_mod_inverse.
fe expected_montinv(const fe& x) {
    // The input is reduced first, so an x at or above p is checked through its residue; a residue
    // of zero is expected to give zero.
    const fe reduced = oracle_p256_lincomb(1, x, 0, zero);
    if (reduced == zero) {
        return zero;
    }
    const std::optional<fe> inverse = oracle_mod_inverse(reduced, p);
    EXPECT_TRUE(inverse.has_value());
    // For a Montgomery input x = aR with R = 2^256, the Montgomery inverse is a^-1 R = R^2 x^-1;
    // two conversions multiply x^-1 by R twice, giving 2^512 x^-1 mod p.
    return oracle_p256_to_mont(oracle_p256_to_mont(inverse.value_or(zero)));
}

TEST(P256Montinv, EdgeValues) {
    // c is R mod p, so its Montgomery form is R * R mod p.
    const fe r2 = oracle_p256_to_mont(c);  // 2^512 mod p
    EXPECT_EQ(montinv(zero), zero);
    EXPECT_EQ(montinv(p), zero);
    // R^2 / R = R, so Montgomery 1 maps to itself.
    EXPECT_EQ(montinv(c), c);  // Montgomery 1
    EXPECT_EQ(montinv(small(1)), r2);
    // p - 1 is -1 mod p, so the result is the negation of 2^512 mod p.
    EXPECT_EQ(montinv(minus(p, 1)), oracle_p256_lincomb(-1, r2, 0, zero));
    EXPECT_EQ(montinv(max256), expected_montinv(max256));
    // in and in + p give the same result for in < 2^256 - p; 2^256 - 1 = (c - 1) + p
    EXPECT_EQ(montinv(max256), montinv(minus(c, 1)));
    std::mt19937_64 rng(0x562);
    // The random value keeps only 31 bits in its top limb, so adding p cannot carry past 2^256; c
    // - 1 plus p is exactly 2^256 - 1.
    for (const fe& x : {small(1), small(2), minus(c, 1), fe{rng(), rng(), rng(), rng() >> 33}}) {
        fe shifted = x;
        uint64_t carry = 0;
        for (size_t j = 0; j < 4; ++j) {
            // Limb-wise addition of p with a 128-bit intermediate to catch each carry.
            const unsigned __int128 sum = static_cast<unsigned __int128>(shifted[j]) + p[j] + carry;
            shifted[j] = static_cast<uint64_t>(sum);
            carry = static_cast<uint64_t>(sum >> 64);
        }
        ASSERT_EQ(carry, 0u);
        EXPECT_EQ(montinv(shifted), montinv(x)) << hex(x);
        EXPECT_EQ(montinv(x), expected_montinv(x)) << hex(x);
    }
}

TEST(P256Montinv, RandomValuesMatchBnModInverse) {
    std::mt19937_64 rng(0x113);
    for (int i = 0; i < 64; ++i) {
        const fe x = random_canonical(rng);
        const fe inverse = montinv(x);
        EXPECT_EQ(inverse, expected_montinv(x)) << hex(x);
        // (R^2 / x) * x / R = R, which is Montgomery 1 (c).
        EXPECT_EQ(oracle_p256_montmul(inverse, x), c) << hex(x);  // x * x^-1 = Montgomery 1
    }
    fe in_place = random_canonical(rng);
    const fe expected = montinv(in_place);
    // The output may alias the input.
    p256_montinv(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, expected);
}

// ---------------------------------------------------------------- the calling convention

TEST(P256Abi, EntryPointsPreserveCalleeSavedRegisters) {
    // Each row lists a name, the entry point and whether it needs ADX.
    const abi_row rows[] = {
        {"p256_scalarmul_adx", as_abi_entry(qel_lc_p256_scalarmul_adx), true},
        {"p256_scalarmul_plain", as_abi_entry(qel_lc_p256_scalarmul_plain), false},
        {"p256_montinv", as_abi_entry(qel_lc_p256_montinv), false},
    };
    std::mt19937_64 rng(1);
    // A fixed curve point, 5 times the generator, with Z built from 3.
    const point pt = oracle_p256_to_jacobian(oracle_p256_base_mul(small(5)), small(3));
    const fe k = random_fe(rng);
    for (const abi_row& r : rows) {
        // ADX rows are skipped on processors without BMI2/ADX, while the rest still run.
        if (r.needs_adx && !cpu_has_bmi2_adx()) {
            continue;
        }
        point out{};
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), k.data(), pt.data()), 0) << r.name;
    }
}

}  // namespace
}  // namespace qel::lc::testing
