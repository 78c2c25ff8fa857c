// The P-256 method against the generic Montgomery method on the same curve (both keep field
// elements as x * 2^256 mod p, so one group's constants serve both): every multiplication on
// random and edge scalars, the addition's special cases, affine conversion, the x-coordinate
// comparison in both of its branches and the two inversions modulo the order.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/fipsmodule/ec/tests/ec_test_util.h"

namespace qel::lc {
namespace {

using namespace ec_test;

class P256MethodTest : public ::testing::Test {
protected:
    void SetUp() override { err_clear_queue(); }
    const EC_GROUP* p256() const { return ec_group_p256(); }
    const EC_GROUP* generic() const { return generic_view(ec_group_p256()); }
    const ec_jacobian_point& g() const { return p256()->generator.raw; }
    bool same(const ec_jacobian_point& a, const ec_jacobian_point& b) const {
        return ec_jacobian_equal(p256(), &a, &b) == 1;
    }
    ec_jacobian_point random_point() {
        const ec_scalar k = random_scalar(p256(), m_rng);
        ec_jacobian_point p;
        ec_mont_scalar_mul_base(generic(), &p, &k);
        return p;
    }
    // Edge scalars (0, 1, 2, 64, n - 1, n - 2, 2^255 and all 7-bit windows maximal) and random ones.
    std::vector<ec_scalar> scalars() {
        std::vector<ec_scalar> out = {scalar_from_bytes(p256(), {0}),
                                      scalar_from_bytes(p256(), {1}),
                                      scalar_from_bytes(p256(), {2}),
                                      scalar_from_bytes(p256(), {64}),
                                      order_plus(p256(), -1),
                                      order_plus(p256(), -2),
                                      scalar_from_bytes(p256(), from_hex("80" + std::string(62, '0'))),
                                      scalar_from_bytes(p256(), from_hex(std::string(2, '7') + std::string(62, 'f')))};
        for (int i = 0; i < 24; i++) out.push_back(random_scalar(p256(), m_rng));
        return out;
    }
    std::mt19937_64 m_rng{0x256};
};

TEST_F(P256MethodTest, TheCurveRowTakesTheP256Method) { EXPECT_EQ(p256()->method, ec_p256_method()); }

TEST_F(P256MethodTest, MultiplicationsMatchTheGenericMethod) {
    const ec_method* mine = ec_p256_method();
    const ec_jacobian_point p = random_point();
    for (const ec_scalar& k : scalars()) {
        SCOPED_TRACE(to_hex(scalar_to_bytes(p256(), k)));
        ec_jacobian_point expected, r;
        ec_mont_scalar_mul_base(generic(), &expected, &k);
        mine->scalar_mul_base(p256(), &r, &k);
        EXPECT_TRUE(same(r, expected));
        mine->scalar_mul(p256(), &r, &g(), &k);
        EXPECT_TRUE(same(r, expected));

        ec_mont_scalar_mul(generic(), &expected, &p, &k);
        mine->scalar_mul(p256(), &r, &p, &k);
        EXPECT_TRUE(same(r, expected));

        // g*G + k*P, with a base scalar that differs from k.
        const ec_scalar gk = random_scalar(p256(), m_rng);
        ec_jacobian_point base_part;
        ec_mont_scalar_mul_base(generic(), &base_part, &gk);
        ec_mont_add(generic(), &expected, &base_part, &expected);
        mine->mul_public(p256(), &r, &gk, &p, &k);
        EXPECT_TRUE(same(r, expected));
    }
}

TEST_F(P256MethodTest, PublicMultiplicationOfEqualAndOppositeTerms) {
    const ec_method* mine = ec_p256_method();
    const ec_scalar k = random_scalar(p256(), m_rng);
    ec_jacobian_point r, expected;
    // k*G + k*G: the final addition doubles.
    mine->mul_public(p256(), &r, &k, &g(), &k);
    const ec_scalar two = scalar_from_bytes(p256(), {2});
    ec_jacobian_point kg;
    ec_mont_scalar_mul_base(generic(), &kg, &k);
    ec_mont_scalar_mul(generic(), &expected, &kg, &two);
    EXPECT_TRUE(same(r, expected));
    // k*G + (n - k)*G is infinity.
    ec_scalar minus_k;
    const ec_scalar n = order_plus(p256(), 0);
    bn_words_sub(minus_k.words, n.words, k.words, 4);
    mine->mul_public(p256(), &r, &k, &g(), &minus_k);
    EXPECT_TRUE(ec_jacobian_is_infinity(p256(), &r));
    // A point at infinity contributes nothing.
    ec_jacobian_point inf;
    ec_point_set_to_infinity(p256(), &inf);
    mine->mul_public(p256(), &r, &k, &inf, &k);
    EXPECT_TRUE(same(r, kg));
    mine->scalar_mul(p256(), &r, &inf, &k);
    EXPECT_TRUE(ec_jacobian_is_infinity(p256(), &r));
}

TEST_F(P256MethodTest, AdditionDoublingAndAffineForm) {
    const ec_method* mine = ec_p256_method();
    const ec_jacobian_point a = random_point(), b = random_point();
    ec_jacobian_point r, expected;
    mine->point_add(p256(), &r, &a, &b);
    ec_mont_add(generic(), &expected, &a, &b);
    EXPECT_TRUE(same(r, expected));
    mine->point_add(p256(), &r, &a, &a);
    mine->point_double(p256(), &expected, &a);
    EXPECT_TRUE(same(r, expected));
    ec_jacobian_point neg = a;
    ec_felem_neg(p256(), &neg.Y, &a.Y);
    mine->point_add(p256(), &r, &a, &neg);
    EXPECT_TRUE(ec_jacobian_is_infinity(p256(), &r));

    // Affine form of a point with Z != 1, one output at a time.
    mine->point_double(p256(), &r, &a);
    ec_felem x, y, gx, gy;
    ASSERT_TRUE(ec_mont_point_get_affine(generic(), &r, &gx, &gy));
    ec_felem untouched;
    std::memset(&untouched, 0xa5, sizeof(untouched));
    y = untouched;
    ASSERT_TRUE(mine->point_get_affine(p256(), &r, &x, nullptr));
    EXPECT_TRUE(ec_felem_equal(p256(), &x, &gx));
    EXPECT_EQ(0, std::memcmp(&y, &untouched, sizeof(y)));
    ASSERT_TRUE(mine->point_get_affine(p256(), &r, nullptr, &y));
    EXPECT_TRUE(ec_felem_equal(p256(), &y, &gy));

    ec_jacobian_point inf;
    const ec_scalar zero{};
    mine->scalar_mul_base(p256(), &inf, &zero);
    EXPECT_FALSE(mine->point_get_affine(p256(), &inf, &x, &y));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));
}

TEST_F(P256MethodTest, XCoordinateComparisonAcrossTheOrder) {
    const ec_method* mine = ec_p256_method();
    const ec_scalar n = order_plus(p256(), 0);
    // A point whose x lies in [n, p): its x reduced mod n is x - n. Found by decompression of n + i.
    bn_ptr x(bn_new());
    ctx_ptr ctx(bn_ctx_new());
    point_ptr high(ec_point_new(p256()));
    ASSERT_TRUE(bn_from_words(x.get(), n.words, 4));
    bool found = false;
    for (int i = 0; i < 64 && !found; i++) {
        ASSERT_TRUE(bn_add_word(x.get(), 1));
        found = ec_point_set_compressed_coordinates(p256(), high.get(), x.get(), 0, ctx.get()) == 1;
    }
    err_clear_queue();
    ASSERT_TRUE(found);
    ec_jacobian_point scaled;
    // Z != 1 so the comparison has to undo the Jacobian scale.
    const ec_scalar one = scalar_from_bytes(p256(), {1});
    mine->scalar_mul(p256(), &scaled, &high->raw, &one);
    ec_scalar x_words{}, low{};
    ASSERT_TRUE(bn_to_fixed_words(x_words.words, 4, x.get()));
    bn_words_sub(low.words, x_words.words, n.words, 4);
    EXPECT_EQ(mine->cmp_x_coordinate(p256(), &scaled, &low), 1);
    EXPECT_EQ(ec_mont_cmp_x_coordinate(generic(), &scaled, &low), 1);
    low.words[0] ^= 1;
    EXPECT_EQ(mine->cmp_x_coordinate(p256(), &scaled, &low), 0);

    // x below n: only r = x matches; r + n >= p, so the second branch never matches.
    const ec_jacobian_point base = random_point();
    ec_jacobian_point p;
    mine->point_double(p256(), &p, &base);
    ec_affine_point aff;
    ASSERT_TRUE(ec_jacobian_to_affine(p256(), &aff, &p));
    std::uint8_t xb[32];
    std::size_t len = 0;
    ec_felem_to_bytes(p256(), xb, &len, &aff.X);
    ec_scalar r{};
    bn_words_from_big_endian(r.words, 4, xb, len);
    ASSERT_TRUE(bn_words_less_than(r.words, n.words, 4));
    EXPECT_EQ(mine->cmp_x_coordinate(p256(), &p, &r), 1);
    r.words[2] ^= 1;
    EXPECT_EQ(mine->cmp_x_coordinate(p256(), &p, &r), 0);

    ec_jacobian_point inf;
    ec_point_set_to_infinity(p256(), &inf);
    const ec_scalar zero{};
    EXPECT_EQ(mine->cmp_x_coordinate(p256(), &inf, &zero), 0);
}

TEST_F(P256MethodTest, OrderInversionsAgreeWithTheGenericOnes) {
    const ec_method* mine = ec_p256_method();
    ec_scalar zero{}, r;
    mine->scalar_inverse_montgomery(p256(), &r, &zero);
    EXPECT_TRUE(ec_scalar_is_zero(p256(), &r));
    EXPECT_EQ(mine->scalar_to_montgomery_inv_vartime(p256(), &r, &zero), 0);
    for (const ec_scalar& k : scalars()) {
        if (ec_scalar_is_zero(p256(), &k)) continue;
        ec_scalar km, mine_inv, expected;
        ec_scalar_to_montgomery(p256(), &km, &k);
        mine->scalar_inverse_montgomery(p256(), &mine_inv, &km);
        ec_simple_scalar_inv0_montgomery(generic(), &expected, &km);
        EXPECT_TRUE(ec_scalar_equal(p256(), &mine_inv, &expected));
        ASSERT_TRUE(mine->scalar_to_montgomery_inv_vartime(p256(), &r, &k));
        ASSERT_TRUE(ec_mont_scalar_to_montgomery_inv_vartime(generic(), &expected, &k));
        EXPECT_TRUE(ec_scalar_equal(p256(), &r, &expected));
    }
}

TEST(P256BoothRecode, DigitsOfEveryWindow) {
    for (int width : {5, 7}) {
        for (std::uint64_t w = 0; w < (std::uint64_t{1} << (width + 1)); w++) {
            // The window stands for bits (i - 1 ... i + width - 1): its value is (w + 1) / 2 minus
            // 2^width when the top bit is set.
            const long value = static_cast<long>((w + 1) >> 1) - ((w >> width) ? (1L << width) : 0);
            const std::uint64_t d = p256_booth_recode(w, width);
            const long digit = (d & 1) ? -static_cast<long>(d >> 1) : static_cast<long>(d >> 1);
            EXPECT_EQ(digit, value) << "width " << width << " window " << w;
        }
    }
}

}  // namespace
}  // namespace qel::lc
