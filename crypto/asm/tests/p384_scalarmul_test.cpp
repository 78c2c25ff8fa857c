// P-384 scalar multiplication and inverse: OpenSSL 3 (EC_POINT_mul, BN_mod_inverse) as the
// reference on random and edge scalars and points, the exact limbs at the edges of the recoding and
// at infinity, aliasing, the two members against each other, and the calling convention of every
// entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/asm/tests/p384_test_support.h"

namespace qel::lc::testing::p384 {
namespace {

// Fixture run once per member. SetUp skips a member whose runnable() is false, then builds one
// curve point from a fixed seed. It keeps both the Jacobian Montgomery limbs, which go to the
// kernel, and the affine form, which goes to the oracle, so every test compares the same point in
// both representations.
class P384ScalarmulTest : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        if (!GetParam()->runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
        // A fixed seed gives the same point in every run and for both members, so a failure
        // reproduces exactly.
        std::mt19937_64 rng(0x10102);
        m_point = random_point(rng, &m_affine);
    }
    // Runs the member's scalarmul into a fresh zeroed output. The result has the layout of
    // m_point, so tests can compare it limb for limb or convert it through the oracle.
    point mul(const fe& k, const point& pt) const {
        point out{};
        GetParam()->scalarmul(out.data(), k.data(), pt.data());
        return out;
    }
    affine m_affine;
    point m_point{};
};

// k with top digit d: k' = d * 2^380 + (a value below 2^380 that keeps k' below n).
fe with_top_digit(uint64_t d, std::mt19937_64& rng) {
    // Masking limb 5 with 0x0fffffffffffffff keeps bits 320-379 and clears bits 380-383. Or-ing in
    // d << 60 then puts d in those four bits. For d = 5 the top limb becomes 0x5 followed by the
    // 60 random bits. d must be below 16, or its high bits are shifted out.
    fe k = random_fe(rng);
    k[5] = (k[5] & 0x0fffffffffffffff) | (d << 60);
    return k;
}

TEST_P(P384ScalarmulTest, EdgeScalarsMatchOpenSsl) {
    // Small scalars around 16 and 32 sit where a four-bit digit rolls over. The values around
    // 2^380 move the top digit. n, n + 1 and n + 2 must agree with the oracle after reduction,
    // since n times the point is infinity. The values from max384 and 2^383 up fill most of the
    // 384 bits.
    std::vector<fe> scalars{zero,
                            small(1),
                            small(2),
                            small(3),
                            small(15),
                            small(16),
                            small(17),
                            small(31),
                            small(32),
                            small(33),
                            bit(380),
                            minus(bit(380), 1),
                            plus(bit(380), 16),
                            n,
                            plus(n, 1),
                            plus(n, 2),
                            minus(n, 1),
                            minus(n, 2),
                            minus(n, 16),
                            minus(n, 17),
                            max384,
                            minus(max384, 1),
                            bit(383),
                            fe{0x0842108421084210, 0x1084210842108421, 0x2108421084210842, 0x4210842108421084,
                               0x8421084210842108, 0x0842108421084210}};
    std::mt19937_64 rng(0x7d);
    // Adds one scalar for each of the 16 values of the top four-bit digit, with a seed separate
    // from the point's.
    for (uint64_t d = 0; d < 16; ++d) scalars.push_back(with_top_digit(d, rng));
    for (const fe& k : scalars) {
        // Compares affine results, so the Z the kernel picks does not matter. hex(k) names the
        // failing scalar.
        EXPECT_EQ(oracle_from_jacobian(mul(k, m_point)), oracle_mul(k, m_affine)) << hex(k);
    }
}

TEST_P(P384ScalarmulTest, RandomScalarsAndPointsMatchOpenSsl) {
    std::mt19937_64 rng(0x102);
    for (int i = 0; i < 16; ++i) {
        affine a;
        const point pt = random_point(rng, &a);
        fe k = random_fe(rng);
        if (i % 4 == 1) k = minus(n, rng() & 0xffff);  // just below the order: top digit 16
        if (i % 4 == 2) k = plus(n, rng() & 0xffff);   // above it, reduced
        const point out = mul(k, pt);
        EXPECT_EQ(oracle_from_jacobian(out), oracle_mul(k, a)) << hex(k);
        // Each of X, Y and Z must also come out below p, not just equal the oracle's point after
        // conversion.
        for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(canonical(coordinate(out, j)));
    }
}

TEST_P(P384ScalarmulTest, ExactLimbsAtTheEdges) {
    // Infinity is the all-zero triple, for zero and for n alike.
    EXPECT_EQ(mul(zero, m_point), point{});
    EXPECT_EQ(mul(n, m_point), point{});
    // Scalars 1 and n + 1 must return the input limbs unchanged, including its Z. That is stronger
    // than an affine match.
    EXPECT_EQ(mul(small(1), m_point), m_point);
    EXPECT_EQ(mul(plus(n, 1), m_point), m_point);
    point twice{};
    // Doubling through the member's own point_double gives the exact limbs that the scalar 2 must
    // reproduce.
    GetParam()->point_double(twice.data(), m_point.data());
    EXPECT_EQ(mul(small(2), m_point), twice);
    // n - 1: -P, the same affine x and the negated y
    EXPECT_EQ(oracle_from_jacobian(mul(minus(n, 1), m_point)), oracle_negate(m_affine));
}

TEST_P(P384ScalarmulTest, PointAtInfinityGivesTheAllZeroTriple) {
    // Setting Z to zero makes the fixture point infinity in Jacobian form while its X and Y stay
    // nonzero. The output must still be the all-zero triple.
    const point with_coordinates = with_coordinate(m_point, 2, zero);
    std::mt19937_64 rng(0);
    for (const fe& k : {zero, small(1), small(2), minus(n, 1), n, max384, random_fe(rng)}) {
        EXPECT_EQ(mul(k, point{}), point{}) << hex(k);
        EXPECT_EQ(mul(k, with_coordinates), point{}) << hex(k);
    }
}

TEST_P(P384ScalarmulTest, OutputMayBeEitherInput) {
    // A fixed scalar, so both aliased calls can be checked against the one result computed without
    // aliasing.
    const fe k{0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978,
               0xc0ffee0000c0ffee, 0x1122334455667788, 0x99aabbccddeeff00};
    const point expected = mul(k, m_point);
    point in_point = m_point;
    // Output and point input share one buffer.
    GetParam()->scalarmul(in_point.data(), k.data(), in_point.data());
    EXPECT_EQ(in_point, expected);
    point in_scalar{};
    // The scalar sits in the first six limbs of an 18-limb buffer that is also the output. The
    // test passes only if writing the output does not change the scalar result.
    std::copy(k.begin(), k.end(), in_scalar.begin());
    GetParam()->scalarmul(in_scalar.data(), in_scalar.data(), m_point.data());
    EXPECT_EQ(in_scalar, expected);
}

// Instantiates every TEST_P above for adx and for plain, naming each instance after its member.
INSTANTIATE_TEST_SUITE_P(Members, P384ScalarmulTest, ::testing::Values(&adx, &plain), member_name);

// Compares the two members' full Jacobian limbs, Z included, rather than affine points. This needs
// the adx member to be runnable.
TEST(P384ScalarmulMembers, AdxAndPlainGiveIdenticalLimbs) {
    if (!adx.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    std::mt19937_64 rng(0xadd);
    for (int i = 0; i < 8; ++i) {
        const point pt = random_point(rng);
        // The first iteration uses the largest six-limb scalar.
        const fe k = i == 0 ? max384 : random_fe(rng);
        point a{}, b{};
        adx.scalarmul(a.data(), k.data(), pt.data());
        plain.scalarmul(b.data(), k.data(), pt.data());
        EXPECT_EQ(a, b) << hex(k);
    }
}

// ---------------------------------------------------------------- the inverse

fe montinv(const fe& in) {
    // Wraps the single-form inverse into a fresh zeroed output.
    fe out{};
    p384_montinv(out.data(), in.data());
    return out;
}

TEST(P384Montinv, EdgeValues) {
    // Zero and p are both zero modulo p, and their inverse comes back as zero.
    EXPECT_EQ(montinv(zero), zero);
    EXPECT_EQ(montinv(p), zero);
    // With R = 2^384, an input of 1 stands for R^-1. Its inverse R, in Montgomery form, is R * R =
    // 2^768 mod p, which is r2.
    EXPECT_EQ(montinv(small(1)), r2);
    EXPECT_EQ(montinv(c), c);  // Montgomery 1
    // p + 1 reduces to 1, so an input not below p must give the same r2.
    EXPECT_EQ(montinv(plus(p, 1)), r2);
    EXPECT_EQ(montinv(max384), montinv(minus(c, 1)));  // 2^384 - 1 = (c - 1) + p
    for (const fe& x : {minus(p, 1), max384, minus(c, 1), bit(383), small(2)}) {
        // Comparing hex strings makes a failure print both values.
        EXPECT_EQ(hex(montinv(x)), hex(oracle_montinv(x))) << hex(x);
    }
}

TEST(P384Montinv, RandomValuesMatchBnModInverse) {
    std::mt19937_64 rng(0x112);
    for (int i = 0; i < 64; ++i) {
        // Odd iterations take values below p. Even ones take any 384-bit value, which may lie at
        // or above p.
        const fe x = i % 2 ? random_canonical(rng) : random_fe(rng);
        const fe inverse = montinv(x);
        EXPECT_EQ(inverse, oracle_montinv(x)) << hex(x);
        // A Montgomery product of a value and its inverse must give c, the Montgomery 1.
        EXPECT_EQ(oracle_montmul(inverse, x), c) << hex(x);  // x * x^-1 = Montgomery 1
    }
    fe in_place = random_canonical(rng);
    const fe expected = montinv(in_place);
    // The output overwrites the input.
    p384_montinv(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, expected);
}

// ---------------------------------------------------------------- the calling convention

TEST(P384Abi, EntryPointsPreserveCalleeSavedRegisters) {
    // Each row names an entry point, its address, and whether it needs BMI2/ADX. Rows that need
    // them are skipped on processors without them.
    const abi_row rows[] = {
        {"p384_add", as_abi_entry(qel_lc_p384_add), false},
        {"p384_sub", as_abi_entry(qel_lc_p384_sub), false},
        {"p384_neg", as_abi_entry(qel_lc_p384_neg), false},
        {"p384_is_nonzero", as_abi_entry(qel_lc_p384_is_nonzero), false},
        {"p384_felem_from_le_bytes", as_abi_entry(qel_lc_p384_felem_from_le_bytes), false},
        {"p384_montinv", as_abi_entry(qel_lc_p384_montinv), false},
        {"p384_montmul_adx", as_abi_entry(qel_lc_p384_montmul_adx), true},
        {"p384_montmul_plain", as_abi_entry(qel_lc_p384_montmul_plain), false},
        {"p384_montsqr_adx", as_abi_entry(qel_lc_p384_montsqr_adx), true},
        {"p384_montsqr_plain", as_abi_entry(qel_lc_p384_montsqr_plain), false},
        {"p384_to_montgomery_adx", as_abi_entry(qel_lc_p384_to_montgomery_adx), true},
        {"p384_to_montgomery_plain", as_abi_entry(qel_lc_p384_to_montgomery_plain), false},
        {"p384_from_montgomery_adx", as_abi_entry(qel_lc_p384_from_montgomery_adx), true},
        {"p384_from_montgomery_plain", as_abi_entry(qel_lc_p384_from_montgomery_plain), false},
        {"p384_point_double_adx", as_abi_entry(qel_lc_p384_point_double_adx), true},
        {"p384_point_double_plain", as_abi_entry(qel_lc_p384_point_double_plain), false},
        {"p384_point_add_adx", as_abi_entry(qel_lc_p384_point_add_adx), true},
        {"p384_point_add_plain", as_abi_entry(qel_lc_p384_point_add_plain), false},
        {"p384_point_add_affine_adx", as_abi_entry(qel_lc_p384_point_add_affine_adx), true},
        {"p384_point_add_affine_plain", as_abi_entry(qel_lc_p384_point_add_affine_plain), false},
        {"p384_point_add_public_adx", as_abi_entry(qel_lc_p384_point_add_public_adx), true},
        {"p384_point_add_public_plain", as_abi_entry(qel_lc_p384_point_add_public_plain), false},
        {"p384_point_add_affine_public_adx", as_abi_entry(qel_lc_p384_point_add_affine_public_adx), true},
        {"p384_point_add_affine_public_plain", as_abi_entry(qel_lc_p384_point_add_affine_public_plain), false},
        {"p384_point_add_cached_public_adx", as_abi_entry(qel_lc_p384_point_add_cached_public_adx), true},
        {"p384_point_add_cached_public_plain", as_abi_entry(qel_lc_p384_point_add_cached_public_plain), false},
        {"p384_scalarmul_adx", as_abi_entry(qel_lc_p384_scalarmul_adx), true},
        {"p384_scalarmul_plain", as_abi_entry(qel_lc_p384_scalarmul_plain), false},
    };
    std::mt19937_64 rng(1);
    // 30 limbs are the 18 of a point plus 6 each for Z^2 and Z^3. This lets the cached addition
    // read all it expects from the third argument.
    std::array<uint64_t, 30> pt{};  // a point, with room for the Z^2 and Z^3 a cached term brings
    const point random = random_point(rng);
    std::copy(random.begin(), random.end(), pt.begin());
    // A scalar in the first six limbs of an 18-limb buffer, so entries that read a point from
    // their second argument stay inside it.
    const point k = with_coordinate(point{}, 0, random_fe(rng));  // room for any argument
    for (const abi_row& r : rows) {
        if (r.needs_adx && !cpu_has_bmi2_adx()) continue;
        point out{};
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), k.data(), pt.data()), 0) << r.name;
    }
}

// The repeated doubling takes a count as its third argument.
TEST(P384Abi, CalleeSavedRegistersSurviveTheRepeatedDoubling) {
    // The helper gets the rows together with the point and output buffers.
    std::mt19937_64 rng(2);
    const point pt = random_point(rng);
    point out{};
    const abi_row rows[] = {
        {"p384_point_double_n_adx", as_abi_entry(qel_lc_p384_point_double_n_adx), true},
        {"p384_point_double_n_plain", as_abi_entry(qel_lc_p384_point_double_n_plain), false},
        {"p384_point_double_n_public_adx", as_abi_entry(qel_lc_p384_point_double_n_public_adx), true},
        {"p384_point_double_n_public_plain", as_abi_entry(qel_lc_p384_point_double_n_public_plain), false},
    };
    expect_repeated_doubling_preserves_callee_saved(rows, out.data(), pt.data());
}

// The clearing point entries leave no point on the stack; their public twins leave their frames.
TEST(P384Abi, ClearingPointEntriesLeaveNoPointOnTheStack) {
    std::mt19937_64 rng(3);
    // The macro supplies each clearing entry paired with its public twin. The helper gets 18, the
    // limb count of one P-384 point.
    const clearing_entry_pair pairs[] = QEL_LC_CLEARING_POINT_ENTRIES(p384);
    expect_point_entries_clear_their_frames<18>(pairs, random_point(rng), random_point(rng));
}

}  // namespace
}  // namespace qel::lc::testing::p384
