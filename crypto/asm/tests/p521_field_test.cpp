// The P-521 field kernels: the single-form addition, subtraction, negation, byte conversions and
// inverse, and both members of the multiplication, squaring and the inline reductions, on the
// edge values of the field and on random values against OpenSSL's BN.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/asm/tests/p521_test_support.h"

namespace qel::lc::testing::p521 {
namespace {

const fe p_minus_1 = minus(p, 1);
const fe p_plus_1 = plus(p, 1);  // 2^521
// Limbs 0-7 of 2^522 - 2, with 0x3ff in the top limb (bits 512-521), make 2p.
const fe two_p{ones - 1, ones, ones, ones, ones, ones, ones, ones, 0x3ff};
// (2^55 - 1) p, the largest multiple of p below 2^576
const fe top_multiple = minus(fe{0, 0, 0, 0, 0, 0, 0, 0, 0xfffffffffffffe00}, (uint64_t{1} << 55) - 1);

// Each wrapper calls its kernel into a fresh zeroed output, so a test can compare the returned
// value directly.
fe add(const fe& a, const fe& b) {
    fe out{};
    p521_add(out.data(), a.data(), b.data());
    return out;
}
fe sub(const fe& a, const fe& b) {
    fe out{};
    p521_sub(out.data(), a.data(), b.data());
    return out;
}
fe neg(const fe& a) {
    fe out{};
    p521_neg(out.data(), a.data());
    return out;
}
fe inv(const fe& a) {
    fe out{};
    p521_inv(out.data(), a.data());
    return out;
}

// One row of the table: an operation taking two operands, its inputs and the expected limbs.
struct single_case {
    const char* what;
    fe (*op)(const fe&, const fe&);
    fe a, b, expected;
};

TEST(P521Field, SingleFormEdges) {
    // The top limb 0x155 is below 0x1ff, so y is below p and canonical.
    const fe y = {0x0123456789abcdef, 2, 3, 4, 5, 6, 7, 8, 0x155};
    // Negation ignores its second operand. The lambda captures nothing, so it converts to the
    // table's function pointer.
    const auto neg1 = [](const fe& a, const fe&) { return neg(a); };
    // The expectations fix exact limbs: p + p and p - 0 come back as p, while -p and (p - 1) + 1
    // come back as zero. 1 - (p - 1) is 2 - p, which is 2 modulo p.
    const single_case cases[] = {
        {"p-1 + 1", add, p_minus_1, small(1), zero},
        {"p-1 + p-1", add, p_minus_1, p_minus_1, minus(p, 2)},
        {"p + y", add, p, y, y},
        {"p + p keeps p", add, p, p, p},
        {"0 + 0", add, zero, zero, zero},
        {"0 - 1", sub, zero, small(1), p_minus_1},
        {"y - y", sub, y, y, zero},
        {"p - 0 keeps p", sub, p, zero, p},
        {"y - p", sub, y, p, y},
        {"1 - (p-1)", sub, small(1), p_minus_1, small(2)},
        {"-0", neg1, zero, zero, zero},
        {"-p", neg1, p, zero, zero},
        {"-1", neg1, small(1), zero, p_minus_1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(c.a, c.b), c.expected) << c.what;
    }
}

TEST(P521Field, SingleFormsMatchOracleAndAlias) {
    std::mt19937_64 rng(521);
    for (int i = 0; i < 300; ++i) {
        // Every third a comes from random_in_range. All other operands are below p.
        const fe a = i % 3 == 0 ? random_in_range(rng) : random_canonical(rng);
        const fe b = random_canonical(rng);
        const fe sum = add(a, b), difference = sub(a, b), negation = neg(b);
        EXPECT_EQ(sum, lincomb(1, a, 1, b)) << hex(a) << " + " << hex(b);
        EXPECT_EQ(difference, lincomb(1, a, -1, b)) << hex(a) << " - " << hex(b);
        EXPECT_EQ(negation, lincomb(-1, b));
        // Each kernel runs again with its output sharing a buffer with one input, and must give
        // the same limbs.
        fe aliased = a;
        p521_add(aliased.data(), aliased.data(), b.data());
        EXPECT_EQ(aliased, sum);
        aliased = b;
        p521_sub(aliased.data(), a.data(), aliased.data());
        EXPECT_EQ(aliased, difference);
        aliased = b;
        p521_neg(aliased.data(), aliased.data());
        EXPECT_EQ(aliased, negation);
    }
}

TEST(P521Field, ByteConversions) {
    std::array<uint8_t, 72> slot{};
    // Every byte differs, so a misplaced byte shows. Bytes 64 and 65 are 0xe0 and 0xe1, which
    // gives limb 8 = 0xe1e0.
    for (size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<uint8_t>(0xa0 + i);
    fe v{};
    p521_felem_from_le_bytes(v.data(), slot.data());
    // bytes 66-71 are not read; limb 8 is bytes 64-65 zero-extended, not masked or reduced
    EXPECT_EQ(v[8], uint64_t{0xe1e0});
    EXPECT_EQ(v[0], uint64_t{0xa7a6a5a4a3a2a1a0});
    std::array<uint8_t, 72> back{};
    // Prefilling with 0x5a shows any write past byte 65.
    back.fill(0x5a);
    p521_felem_to_le_bytes(back.data(), v.data());
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 66, slot.begin()));
    for (size_t i = 66; i < 72; ++i) EXPECT_EQ(back[i], 0x5a) << "byte " << i << " written";
    // in place, bytes to limbs over the same buffer
    std::array<uint64_t, 9> in_place{};
    std::memcpy(in_place.data(), slot.data(), 72);
    // Reads the bytes from the same buffer the limbs are written to, and must match the separate
    // conversion.
    p521_felem_from_le_bytes(in_place.data(), reinterpret_cast<const uint8_t*>(in_place.data()));
    EXPECT_EQ(in_place, v);
}

class P521Members : public ::testing::TestWithParam<const member*> {
protected:
    void SetUp() override {
        if (!GetParam()->runnable()) GTEST_SKIP() << "the processor lacks BMI2/ADX";
    }
    fe mul(const fe& a, const fe& b) const {
        fe out{};
        GetParam()->mul(out.data(), a.data(), b.data());
        return out;
    }
    fe sqr(const fe& a) const {
        fe out{};
        GetParam()->sqr(out.data(), a.data());
        return out;
    }
    // Calls a two-input kernel, with the second input zero for one-input kernels such as reduce.
    fe probe(fn2 fn, const fe& a, const fe& b = zero) const {
        fe out{};
        fn(out.data(), a.data(), b.data());
        return out;
    }
};

TEST_P(P521Members, ProductEdges) {
    // y is below p: limb 8 is 0x1ff and several lower limbs are below ones.
    const fe y = {ones, 0, ones, 0x8000000000000000, 1, 2, 3, ones, 0x1ff};
    struct row {
        const char* what;
        fe a, b, expected;
    } rows[] = {
        {"p * y", p, y, zero},
        {"(p-1)^2", p_minus_1, p_minus_1, small(1)},
        {"2^520 * 2", bit(520), small(2), small(1)},
        {"p * p", p, p, zero},
        {"(2^521-2) * 1", minus(p, 1), small(1), p_minus_1},
        {"0 * y", zero, y, zero},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mul(r.a, r.b), r.expected) << r.what;
        // Squaring is checked only on rows whose operands are equal.
        if (r.a == r.b) {
            EXPECT_EQ(sqr(r.a), r.expected) << r.what << " squared";
        }
    }
    EXPECT_EQ(sqr(p), zero);
    // 2^520 is below p and stays as it is. 2^522 = 2 * 2^521, which is 2 modulo p.
    EXPECT_EQ(sqr(bit(260)), bit(520));
    EXPECT_EQ(sqr(bit(261)), small(2));
}

TEST_P(P521Members, ProductsMatchOracleAndTheOtherMember) {
    std::mt19937_64 rng(0x521);
    for (int i = 0; i < 400; ++i) {
        const fe a = random_in_range(rng);
        // Every fourth b is p, so its products must reduce to zero.
        const fe b = i % 4 == 0 ? p : random_in_range(rng);
        const fe product = mul(a, b), square = sqr(a);
        // ASSERT stops the loop at the first mismatch, so a broken member does not flood the
        // output.
        ASSERT_EQ(product, as_fe(oracle().mul(a, b))) << hex(a) << " * " << hex(b);
        ASSERT_EQ(square, as_fe(oracle().mul(a, a))) << hex(a) << "^2";
        // Compares with the plain member. When plain is the parameter this compares it with
        // itself.
        EXPECT_EQ(product, [&] {
            fe out{};
            plain.mul(out.data(), a.data(), b.data());
            return out;
        }());
        fe aliased = a;
        // One buffer serves as both inputs and the output, which must equal the square.
        GetParam()->mul(aliased.data(), aliased.data(), aliased.data());
        EXPECT_EQ(aliased, square);
        aliased = b;
        GetParam()->mul(aliased.data(), a.data(), aliased.data());
        EXPECT_EQ(aliased, product);
        aliased = a;
        GetParam()->sqr(aliased.data(), aliased.data());
        EXPECT_EQ(aliased, square);
    }
}

TEST_P(P521Members, InlineReductionsAndScaledDifferences) {
    const member& m = *GetParam();
    // any nine-limb value to its canonical residue
    for (const fe& v : {zero, p, p_plus_1, two_p, plus(two_p, 1), top_multiple, max576}) {
        EXPECT_EQ(probe(m.reduce, v), lincomb(1, v)) << hex(v);
    }
    std::mt19937_64 rng(12);
    for (int i = 0; i < 200; ++i) {
        // Every fifth a and every seventh b is p, so the scaled differences also see the unreduced
        // form of zero.
        const fe a = i % 5 == 0 ? p : random_in_range(rng), b = i % 7 == 0 ? p : random_in_range(rng);
        const fe raw = random_bits(rng);
        EXPECT_EQ(probe(m.reduce, raw), lincomb(1, raw));
        // The expected values come from lincomb with a negative second coefficient, for example
        // 12a - 9b.
        EXPECT_EQ(probe(m.scaled_diff_12_9, a, b), lincomb(12, a, -9, b));
        EXPECT_EQ(probe(m.scaled_diff_4_1, a, b), lincomb(4, a, -1, b));
        EXPECT_EQ(probe(m.scaled_diff_3_8, a, b), lincomb(3, a, -8, b));
    }
}

INSTANTIATE_TEST_SUITE_P(Members, P521Members, ::testing::Values(&adx, &plain), member_name);

TEST(P521Inverse, Edges) {
    fe k_two_55{};  // 2^55 - 1, the residue of 2^576 - 1
    // 2^576 - 1 = 2^55 * 2^521 - 1, which is 2^55 - 1 modulo p. The oracle's inverse of that is
    // the expected result for max576.
    k_two_55[0] = (uint64_t{1} << 55) - 1;
    struct row {
        const char* what;
        fe a, expected;
    } rows[] = {
        {"0", zero, zero},
        {"p", p, zero},
        {"2p", two_p, zero},
        {"(2^55-1) p", top_multiple, zero},
        {"1", small(1), small(1)},
        {"p-1", p_minus_1, p_minus_1},
        {"2", small(2), bit(520)},
        {"2^521", p_plus_1, small(1)},
        {"2^576-1", max576, as_fe(oracle().inv(k_two_55))},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(inv(r.a), r.expected) << r.what;
    }
}

TEST(P521Inverse, RandomInputsAgainstOracle) {
    std::mt19937_64 rng(0x1239);
    for (int i = 0; i < 200; ++i) {
        // Any 576-bit input. The result must be canonical as well as equal to the oracle's.
        const fe a = random_bits(rng);
        const fe r = inv(a);
        ASSERT_TRUE(canonical(r)) << hex(a);
        ASSERT_EQ(r, as_fe(oracle().inv(a))) << hex(a);
        fe aliased = a;
        // The output overwrites the input and must match the separate call.
        p521_inv(aliased.data(), aliased.data());
        EXPECT_EQ(aliased, r);
    }
}

}  // namespace
}  // namespace qel::lc::testing::p521
