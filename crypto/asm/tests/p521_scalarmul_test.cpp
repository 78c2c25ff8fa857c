// The P-521 scalar multiplication in its three members (MULX/ADX, plain, AVX-512 IFMA) against
// OpenSSL's EC_POINT_mul and the plain member limb for limb: random scalars and points, scalars
// around the group order and the top-digit boundary, scalars of 576 bits, non-canonical
// coordinates, the point at infinity and aliased buffers; and what each leaves on the stack.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/asm/tests/p521_test_support.h"

namespace qel::lc::testing::p521 {
namespace {

// M = 16 in each of the 104 low five-bit windows
constexpr fe recoding{0x0842108421084210, 0x1084210842108421, 0x2108421084210842,
                      0x4210842108421084, 0x8421084210842108, 0x0842108421084210,
                      0x1084210842108421, 0x2108421084210842, 0x84};

fe sub_limbs(fe a, const fe& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < 9; ++i) {
        const unsigned __int128 d = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
        a[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    return a;
}
fe add_limbs(fe a, const fe& b) {
    uint64_t carry = 0;
    for (size_t i = 0; i < 9; ++i) {
        const unsigned __int128 s = static_cast<unsigned __int128>(a[i]) + b[i] + carry;
        a[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    return a;
}

class P521Scalarmul : public ::testing::TestWithParam<const scalarmul_member*> {
protected:
    void SetUp() override {
        if (!GetParam()->runnable()) GTEST_SKIP() << "the processor lacks the member's instructions";
    }
    point mul(const fe& k, const point& pt) const {
        point out{};
        GetParam()->scalarmul(out.data(), k.data(), pt.data());
        return out;
    }
    // the result is canonical, matches OpenSSL and the plain member bit for bit
    void expect_product(const fe& k, const point& pt, const ec::affine_point& a) const {
        const point out = mul(k, pt);
        EXPECT_TRUE(canonical_point(out)) << hex(k);
        EXPECT_EQ(affine(out), oracle().mul(k, a)) << hex(k);
        point other{};
        plain.scalarmul(other.data(), k.data(), pt.data());
        EXPECT_EQ(other, out) << hex(k);
    }
};

TEST_P(P521Scalarmul, RandomScalarsAndPoints) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 12; ++i) {
        ec::affine_point a;
        const point pt = random_point(rng, &a);
        fe k = random_bits(rng);
        if (i % 2 == 0) k[8] &= 0x1ff;
        expect_product(k, pt, a);
    }
}

TEST_P(P521Scalarmul, ScalarEdges) {
    std::mt19937_64 rng(8);
    ec::affine_point a;
    const point pt = random_point(rng, &a);
    const fe top_boundary = sub_limbs(bit(520), recoding);  // 2^520 - M
    const fe scalars[] = {small(1),
                          small(2),
                          small(15),
                          small(16),
                          small(17),
                          small(31),
                          small(32),
                          small(33),
                          minus(n, 1),
                          minus(n, 2),
                          plus(n, 1),
                          plus(n, 2),
                          minus(bit(520), 1),
                          bit(520),
                          plus(bit(520), 1),
                          sub_limbs(n, bit(520)),
                          plus(sub_limbs(n, bit(520)), 1),
                          top_boundary,
                          minus(top_boundary, 1),
                          plus(top_boundary, 1),
                          max576,
                          add_limbs(n, n),
                          minus(p, 0),
                          bit(575)};
    for (const fe& k : scalars) expect_product(k, pt, a);
}

TEST_P(P521Scalarmul, MultiplesOfTheOrderAndInfinity) {
    std::mt19937_64 rng(9);
    const point pt = random_point(rng);
    // n, 2n, 4n, ... up to 2^54 n, the last one just below 2^576
    fe multiple = n;
    for (int i = 0; i <= 54; ++i) {
        if (i % 9 == 0 || i == 54) {
            EXPECT_EQ(mul(multiple, pt), point{}) << hex(multiple);
        }
        multiple = add_limbs(multiple, multiple);
    }
    EXPECT_EQ(mul(zero, pt), point{});
    // P at infinity, whatever X and Y, and with Z = p
    const fe k = random_bits(rng);
    EXPECT_EQ(mul(k, point{}), point{});
    EXPECT_EQ(mul(k, with_coordinate(pt, 2, zero)), point{});
    EXPECT_EQ(mul(k, with_coordinate(pt, 2, p)), point{});
}

TEST_P(P521Scalarmul, SmallScalarsGiveTheReducedPointLimbForLimb) {
    std::mt19937_64 rng(10);
    const point pt = random_point(rng);
    // coordinates as X + p, Y + p, Z + p: the point is reduced first
    point shifted{};
    for (size_t i = 0; i < 3; ++i) shifted = with_coordinate(shifted, i, add_limbs(coordinate(pt, i), p));
    EXPECT_EQ(mul(small(1), shifted), pt);
    EXPECT_EQ(mul(plus(n, 1), shifted), pt);
    point twice{};
    plain.point_double(twice.data(), pt.data());
    EXPECT_EQ(mul(small(2), shifted), twice);
    // n - 1: (X, p - Y, Z) with the same Z
    EXPECT_EQ(mul(minus(n, 1), shifted), with_coordinate(pt, 1, lincomb(-1, coordinate(pt, 1))));
    const fe k = random_bits(rng);
    EXPECT_EQ(mul(k, shifted), mul(k, pt));
    // coordinates plus (2^55 - 1) p, which sets bits up to 575
    const fe many_p = sub_limbs(fe{ones << 55, ones, ones, ones, ones, ones, ones, ones, ones}, p);
    point far{};
    for (size_t i = 0; i < 3; ++i) far = with_coordinate(far, i, add_limbs(coordinate(pt, i), many_p));
    EXPECT_EQ(mul(small(1), far), pt);
    EXPECT_EQ(mul(k, far), mul(k, pt));
}

TEST_P(P521Scalarmul, OutputMayAliasEitherInput) {
    std::mt19937_64 rng(11);
    const point pt = random_point(rng);
    const fe k = random_bits(rng);
    const point expected = mul(k, pt);
    point aliased = pt;
    GetParam()->scalarmul(aliased.data(), k.data(), aliased.data());
    EXPECT_EQ(aliased, expected);
    std::array<uint64_t, 27> scalar_buffer{};
    std::copy(k.begin(), k.end(), scalar_buffer.begin());
    GetParam()->scalarmul(scalar_buffer.data(), scalar_buffer.data(), pt.data());
    EXPECT_EQ(scalar_buffer, expected);
}

// The eleven 52-bit digits of a canonical value, as the IFMA member keeps a coordinate.
std::array<uint64_t, 11> digits52(const fe& v) {
    std::array<uint64_t, 11> d{};
    for (size_t k = 0; k < d.size(); ++k) {
        const size_t bit = 52 * k, word = bit / 64, shift = bit % 64;
        unsigned __int128 x = v[word];
        if (word + 1 < 9) x |= static_cast<unsigned __int128>(v[word + 1]) << 64;
        d[k] = static_cast<uint64_t>(x >> shift) & ((uint64_t{1} << 52) - 1);
    }
    return d;
}

// After a call the stack below the caller, where the work kept its frames, holds none of the
// scalar's words (as given, which is also the reduced scalar here, and recoded) nor any word of the
// table's entry 2P (as limbs or as 52-bit digits, with Y either sign): the member overwrote every
// frame it used, down to the deepest.
TEST_P(P521Scalarmul, LeavesNoScalarOrTableEntryOnTheStack) {
    std::mt19937_64 rng(12);
    const point pt = random_point(rng);
    fe k = random_bits(rng);
    k[8] &= 0xff;                       // below 2^520 and so below n: no reduction, no negation
    k[0] = (k[0] & ~uint64_t{31}) | 2;  // the lowest window adds 2P last, in the deepest frames
    point twice{};
    plain.point_double(twice.data(), pt.data());
    // the words with 52 bits or more of randomness: not the small top limbs and digits
    std::vector<uint64_t> secrets(k.begin(), k.end() - 1);
    const fe recoded = add_limbs(k, recoding);
    secrets.insert(secrets.end(), recoded.begin(), recoded.end() - 1);
    for (const fe& c :
         {coordinate(twice, 0), coordinate(twice, 1), lincomb(-1, coordinate(twice, 1)), coordinate(twice, 2)}) {
        secrets.insert(secrets.end(), c.begin(), c.end() - 1);
        const auto d = digits52(c);
        secrets.insert(secrets.end(), d.begin(), d.end() - 1);
    }

    point out{};
    const auto left = words_left_on_stack(reinterpret_cast<void (*)()>(GetParam()->scalarmul),
                                          call_arguments(out.data(), k.data(), pt.data()), secrets);
    EXPECT_EQ(out, mul(k, pt));
    EXPECT_TRUE(left.empty()) << std::hex << left.size() << " words left, the first " << left.front();
}

INSTANTIATE_TEST_SUITE_P(Members, P521Scalarmul, ::testing::Values(&scalarmul_adx, &scalarmul_plain, &scalarmul_ifma),
                         scalarmul_member_name);

}  // namespace
}  // namespace qel::lc::testing::p521
