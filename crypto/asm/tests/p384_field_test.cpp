// P-384 field arithmetic: the single-form routines at their stated edges, the Montgomery pairs
// against OpenSSL's BN on random, edge and out-of-range inputs, aliasing, and the two members
// against each other limb for limb.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/p384_test_support.h"

namespace qel::lc::testing::p384 {
namespace {

fe call(fn2 f, const fe& a, const fe& b) {
    fe out{};
    f(out.data(), a.data(), b.data());
    return out;
}
fe call(fn1 f, const fe& a) {
    fe out{};
    f(out.data(), a.data());
    return out;
}

// Edge inputs: zero, one, p and around it, c, 2^384 - 1, single high bits and random values, some
// at or above p.
std::vector<fe> edge_values() {
    std::mt19937_64 rng(0x384);
    std::vector<fe> v{zero, small(1),    small(2), minus(p, 1), p,        plus(p, 1), minus(max384, 1), max384,
                      c,    minus(c, 1), bit(383), bit(320),    bit(128), r2,         minus(n, 1)};
    for (int i = 0; i < 6; ++i) v.push_back(random_fe(rng));
    for (int i = 0; i < 6; ++i) v.push_back(random_canonical(rng));
    return v;
}

// ---------------------------------------------------------------- single-form routines

TEST(P384Field, AddSubNegAtTheirEdges) {
    struct row {
        const char* what;
        fe got, want;
    };
    const row rows[] = {
        {"(p - 1) + 1", call(qel_lc_p384_add, minus(p, 1), small(1)), zero},
        {"(p - 1) + 2", call(qel_lc_p384_add, minus(p, 1), small(2)), small(1)},
        {"p + 0", call(qel_lc_p384_add, p, zero), zero},
        {"p + p, congruent but not below p", call(qel_lc_p384_add, p, p), p},
        {"(2^384 - 1) + (p - 1), below 2^384 + p", call(qel_lc_p384_add, max384, minus(p, 1)), minus(max384, 1)},
        {"0 - 1", call(qel_lc_p384_sub, zero, small(1)), minus(p, 1)},
        {"p - 0, kept as it is", call(qel_lc_p384_sub, p, zero), p},
        {"0 - (p - 1)", call(qel_lc_p384_sub, zero, minus(p, 1)), small(1)},
        {"neg 0", call(qel_lc_p384_neg, zero), zero},
        {"neg p", call(qel_lc_p384_neg, p), zero},
        {"neg 1", call(qel_lc_p384_neg, small(1)), minus(p, 1)},
        {"neg (p - 1)", call(qel_lc_p384_neg, minus(p, 1)), small(1)},
    };
    for (const row& r : rows) EXPECT_EQ(hex(r.got), hex(r.want)) << r.what;

    std::mt19937_64 rng(0xadd5);
    for (int i = 0; i < 200; ++i) {
        const fe a = random_canonical(rng), b = i % 8 == 0 ? a : random_canonical(rng);
        EXPECT_EQ(call(qel_lc_p384_add, a, b), oracle_lincomb(1, a, 1, b)) << hex(a) << " " << hex(b);
        EXPECT_EQ(call(qel_lc_p384_sub, a, b), oracle_lincomb(1, a, -1, b)) << hex(a) << " " << hex(b);
        EXPECT_EQ(call(qel_lc_p384_neg, a), oracle_lincomb(-1, a, 0, zero)) << hex(a);
    }
    // a - b for a >= b whatever their size
    EXPECT_EQ(call(qel_lc_p384_sub, max384, p), minus(c, 1));
}

TEST(P384Field, IsNonzeroTestsLimbsNotResidues) {
    EXPECT_EQ(qel_lc_p384_is_nonzero(zero.data()), 0u);
    for (const fe& v : {small(1), p, bit(320), bit(383), max384}) {
        EXPECT_EQ(qel_lc_p384_is_nonzero(v.data()), 1u) << hex(v);
    }
}

TEST(P384Field, FelemFromLeBytesCopiesTheBytes) {
    std::array<uint8_t, 48> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xa0 + i);
    fe out{};
    p384_felem_from_le_bytes(out.data(), bytes.data());
    EXPECT_EQ(out[0], 0xa7a6a5a4a3a2a1a0u);
    EXPECT_EQ(out[5], 0xcfcecdcccbcac9c8u);
}

// ---------------------------------------------------------------- the member pairs

class P384FieldMember : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        if (!GetParam()->runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    const member& m() const { return *GetParam(); }
};

TEST_P(P384FieldMember, MontmulAndMontsqrMatchBn) {
    const std::vector<fe> values = edge_values();
    for (const fe& a : values) {
        for (const fe& b : values) {
            const fe got = call(m().montmul, a, b);
            const fe want = oracle_montmul(a, b);
            if (canonical(a) || canonical(b)) {
                EXPECT_EQ(hex(got), hex(want)) << hex(a) << " * " << hex(b);
            } else {
                // both at or above p: congruent, below 2^384
                EXPECT_EQ(oracle_lincomb(1, got, 0, zero), want) << hex(a) << " * " << hex(b);
            }
        }
        const fe sq = call(m().montsqr, a);
        if (canonical(a)) {
            EXPECT_EQ(hex(sq), hex(oracle_montmul(a, a))) << hex(a);
        } else {
            EXPECT_EQ(oracle_lincomb(1, sq, 0, zero), oracle_montmul(a, a)) << hex(a);
        }
    }
    std::mt19937_64 rng(0x9110);
    for (int i = 0; i < 300; ++i) {
        const fe a = random_canonical(rng), b = random_fe(rng);
        EXPECT_EQ(call(m().montmul, a, b), oracle_montmul(a, b)) << hex(a) << " * " << hex(b);
        EXPECT_EQ(call(m().montsqr, a), oracle_montmul(a, a)) << hex(a);
    }
}

TEST_P(P384FieldMember, MontgomeryConversions) {
    EXPECT_EQ(call(m().to_montgomery, small(1)), c);
    EXPECT_EQ(call(m().to_montgomery, zero), zero);
    EXPECT_EQ(call(m().to_montgomery, p), zero);
    EXPECT_EQ(call(m().from_montgomery, c), small(1));
    EXPECT_EQ(call(m().from_montgomery, zero), zero);
    EXPECT_EQ(call(m().from_montgomery, p), zero);
    // multiplication by Montgomery 1 keeps a canonical value; by 1 it leaves Montgomery form
    std::mt19937_64 rng(0xc0);
    for (const fe& a : edge_values()) {
        const fe in = call(m().to_montgomery, a);
        const fe out = call(m().from_montgomery, a);
        EXPECT_EQ(hex(in), hex(oracle_to_mont(a))) << hex(a);  // canonical for every input
        EXPECT_EQ(hex(out), hex(oracle_from_mont(a))) << hex(a);
        EXPECT_EQ(call(m().montmul, a, small(1)), out) << hex(a);
        if (canonical(a)) {
            EXPECT_EQ(call(m().montmul, a, c), a) << hex(a);
        }
    }
}

TEST_P(P384FieldMember, OutputMayBeAnInput) {
    std::mt19937_64 rng(0xa11a5);
    for (int i = 0; i < 8; ++i) {
        const fe a = random_fe(rng), b = random_canonical(rng);
        fe x = a;
        m().montmul(x.data(), x.data(), b.data());
        EXPECT_EQ(x, call(m().montmul, a, b));
        x = b;
        m().montmul(x.data(), a.data(), x.data());
        EXPECT_EQ(x, call(m().montmul, a, b));
        x = a;
        m().montmul(x.data(), x.data(), x.data());
        EXPECT_EQ(x, call(m().montmul, a, a));
        for (fn1 f : {m().montsqr, m().to_montgomery, m().from_montgomery}) {
            x = a;
            f(x.data(), x.data());
            EXPECT_EQ(x, call(f, a));
        }
    }
}

// The inline operations without an entry point of their own, through the probes.
TEST_P(P384FieldMember, InlineOperationsMatchBn) {
    const std::vector<fe> values = edge_values();
    std::vector<fe> canonical_values;
    for (const fe& v : values) {
        if (canonical(v)) canonical_values.push_back(v);
    }
    for (const fe& a : values) {
        // the weak square: congruent and below 2^384, possibly not below p
        const fe weak = call(m().montsqr_weak, a, zero);
        EXPECT_EQ(oracle_lincomb(1, weak, 0, zero), oracle_montmul(a, a)) << hex(a);
        for (const fe& b : canonical_values) {
            if (canonical(a)) {
                // the weak sum of the doubling: congruent and below 2^384
                EXPECT_EQ(oracle_lincomb(1, call(m().add_weak, a, b), 0, zero), oracle_lincomb(1, a, 1, b));
            }
            // the combinations take any six-limb first operand and a canonical second one
            EXPECT_EQ(hex(call(m().cmsub_12_9, a, b)), hex(oracle_lincomb(12, a, -9, b))) << hex(a) << " " << hex(b);
            EXPECT_EQ(hex(call(m().cmsub_4_1, a, b)), hex(oracle_lincomb(4, a, -1, b))) << hex(a) << " " << hex(b);
            EXPECT_EQ(hex(call(m().cmsub_3_8, a, b)), hex(oracle_lincomb(3, a, -8, b))) << hex(a) << " " << hex(b);
        }
    }
    // p^2: the sum of the high half and the reduced low half is p itself, which the weak square
    // keeps and the full square reduces
    EXPECT_EQ(call(m().montsqr_weak, p, zero), p);
    EXPECT_EQ(call(m().montsqr, p), zero);
    // 4a - b with 4a < b: the seventh word of 4a + 2^384 - b is 0
    EXPECT_EQ(call(m().cmsub_4_1, zero, minus(p, 1)), small(1));
    EXPECT_EQ(call(m().cmsub_4_1, small(1), small(5)), minus(p, 1));
}

INSTANTIATE_TEST_SUITE_P(Members, P384FieldMember, ::testing::Values(&adx, &plain), member_name);

TEST(P384FieldMembers, AdxAndPlainGiveIdenticalLimbs) {
    if (!adx.runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    std::vector<fe> values = edge_values();
    std::mt19937_64 rng(0x1d);
    for (int i = 0; i < 40; ++i) values.push_back(random_fe(rng));
    for (const fe& a : values) {
        EXPECT_EQ(call(adx.montsqr, a), call(plain.montsqr, a)) << hex(a);
        EXPECT_EQ(call(adx.montsqr_weak, a, zero), call(plain.montsqr_weak, a, zero)) << hex(a);
        EXPECT_EQ(call(adx.to_montgomery, a), call(plain.to_montgomery, a)) << hex(a);
        EXPECT_EQ(call(adx.from_montgomery, a), call(plain.from_montgomery, a)) << hex(a);
        for (const fe& b : values) {
            EXPECT_EQ(call(adx.montmul, a, b), call(plain.montmul, a, b)) << hex(a) << " " << hex(b);
            EXPECT_EQ(call(adx.cmsub_12_9, a, b), call(plain.cmsub_12_9, a, b));
            EXPECT_EQ(call(adx.cmsub_3_8, a, b), call(plain.cmsub_3_8, a, b));
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing::p384
