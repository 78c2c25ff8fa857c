// The P-384 and P-521 methods against the generic Montgomery method on the same curve (P-521's
// plain field elements move to the generic copy's Montgomery form through bytes): every
// multiplication on random and edge scalars, the addition's special cases, affine conversion, the
// byte conversions' range check, the x-coordinate comparison in both of its branches, and the
// limb-level record's negation.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/fipsmodule/ec/ec_nistp.h"
#include "crypto/fipsmodule/ec/tests/ec_test_util.h"
#include "crypto/test_support/cpu_masks.h"

namespace qel::lc {
namespace {

using namespace ec_test;

struct curve_case {
    const char* name;
    const EC_GROUP* (*group)();
    const ec_method* (*method)();
    const ec_nistp_method* (*record)();
};

void PrintTo(const curve_case& c, std::ostream* os) { *os << c.name; }

class NistpMethodTest : public ::testing::TestWithParam<curve_case> {
protected:
    void SetUp() override { err_clear_queue(); }
    const EC_GROUP* group() const { return GetParam().group(); }
    const EC_GROUP* generic() const { return generic_view(group()); }
    const ec_method* mine() const { return GetParam().method(); }
    const ec_jacobian_point& g() const { return group()->generator.raw; }

    // The point of the generic copy in the method's representation.
    ec_jacobian_point from_generic(const ec_jacobian_point& p) const { return convert_point(generic(), group(), p); }
    ::testing::AssertionResult same(const ec_jacobian_point& a, const ec_jacobian_point& b) const {
        if (ec_jacobian_equal(group(), &a, &b) == 1) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << to_hex(encode(group(), a)) << " != " << to_hex(encode(group(), b));
    }
    ec_jacobian_point generic_base(const ec_scalar& k) const {
        ec_jacobian_point r;
        ec_mont_scalar_mul_base(generic(), &r, &k);
        return from_generic(r);
    }
    ec_jacobian_point generic_add(const ec_jacobian_point& a, const ec_jacobian_point& b) const {
        ec_jacobian_point r;
        const ec_jacobian_point ga = convert_point(group(), generic(), a), gb = convert_point(group(), generic(), b);
        ec_mont_add(generic(), &r, &ga, &gb);
        return from_generic(r);
    }
    ec_jacobian_point generic_dbl(const ec_jacobian_point& a) const {
        ec_jacobian_point r;
        const ec_jacobian_point ga = convert_point(group(), generic(), a);
        ec_mont_dbl(generic(), &r, &ga);
        return from_generic(r);
    }
    ec_jacobian_point generic_mul(const ec_jacobian_point& p, const ec_scalar& k) const {
        ec_jacobian_point r;
        const ec_jacobian_point q = convert_point(group(), generic(), p);
        ec_mont_scalar_mul(generic(), &r, &q, &k);
        return from_generic(r);
    }
    // A point of the curve with Z != 1, so that no path can lean on an affine input.
    ec_jacobian_point random_point() {
        const ec_scalar k = random_scalar(group(), m_rng);
        ec_jacobian_point p = generic_base(k);
        ec_felem l = p.X;  // any non-zero field element
        return rescale(group(), p, l);
    }
    // Edge scalars (small, around n, the top windows full or empty) and random ones.
    std::vector<ec_scalar> scalars() {
        const std::size_t len = BN_num_bytes(&group()->order.N);
        const int top_bits = ec_group_order_bits(group()) % 8;
        bytes high(len, 0), ones(len, 0xff);
        high[0] = top_bits == 0 ? 0x80 : static_cast<std::uint8_t>(1 << (top_bits - 1));
        ones[0] = static_cast<std::uint8_t>(high[0] - 1);  // every bit below the top one
        std::vector<ec_scalar> out = {
            scalar_from_bytes(group(), {0}),       scalar_from_bytes(group(), {1}),  scalar_from_bytes(group(), {2}),
            scalar_from_bytes(group(), {3}),       scalar_from_bytes(group(), {32}), scalar_from_bytes(group(), {33}),
            scalar_from_bytes(group(), {0x40, 0}), order_plus(group(), -1),          order_plus(group(), -2),
            scalar_from_bytes(group(), high),      scalar_from_bytes(group(), ones)};
        for (int i = 0; i < 16; i++) out.push_back(random_scalar(group(), m_rng));
        return out;
    }
    std::mt19937_64 m_rng{0x384521};
};

TEST_P(NistpMethodTest, TheCurveRowTakesItsMethod) { EXPECT_EQ(group()->method, mine()); }

TEST_P(NistpMethodTest, MultiplicationsMatchTheGenericMethod) {
    const ec_jacobian_point p = random_point();
    for (const ec_scalar& k : scalars()) {
        SCOPED_TRACE(to_hex(scalar_to_bytes(group(), k)));
        ec_jacobian_point r;
        const ec_jacobian_point kg = generic_base(k);
        mine()->scalar_mul_base(group(), &r, &k);
        EXPECT_TRUE(same(r, kg));
        mine()->scalar_mul(group(), &r, &g(), &k);
        EXPECT_TRUE(same(r, kg));

        const ec_jacobian_point kp = generic_mul(p, k);
        mine()->scalar_mul(group(), &r, &p, &k);
        EXPECT_TRUE(same(r, kp));

        // gk*G + k*P with a base scalar that differs from k, and with k on both sides.
        const ec_scalar gk = random_scalar(group(), m_rng);
        mine()->mul_public(group(), &r, &gk, &p, &k);
        EXPECT_TRUE(same(r, generic_add(generic_base(gk), kp)));
        mine()->mul_public(group(), &r, &k, &p, &k);
        EXPECT_TRUE(same(r, generic_add(kg, kp)));
    }
}

// The order inversions against the generic Fermat power (their portable twin) and by their
// product with the input: a^-1 for the signature's secret nonce, a^-1 in Montgomery form from a
// plain a for verification; zero stays zero and the vartime one refuses it.
TEST_P(NistpMethodTest, OrderInversesMatchTheGenericPower) {
    const ec_scalar one = scalar_from_bytes(group(), {1});
    for (const ec_scalar& k : scalars()) {
        SCOPED_TRACE(to_hex(scalar_to_bytes(group(), k)));
        ec_scalar km, inv, twin, product;
        ec_scalar_to_montgomery(group(), &km, &k);
        mine()->scalar_inverse_montgomery(group(), &inv, &km);
        ec_simple_scalar_inv0_montgomery(group(), &twin, &km);
        EXPECT_TRUE(ec_scalar_equal(group(), &inv, &twin));
        ec_scalar in_place = km;
        mine()->scalar_inverse_montgomery(group(), &in_place, &in_place);
        EXPECT_TRUE(ec_scalar_equal(group(), &in_place, &inv));

        ec_scalar vartime;
        if (ec_scalar_is_zero(group(), &k)) {
            EXPECT_TRUE(ec_scalar_is_zero(group(), &inv));
            EXPECT_EQ(0, mine()->scalar_to_montgomery_inv_vartime(group(), &vartime, &k));
            continue;
        }
        ec_scalar_mul_montgomery(group(), &product, &km, &inv);
        ec_scalar_from_montgomery(group(), &product, &product);
        EXPECT_TRUE(ec_scalar_equal(group(), &product, &one));
        ASSERT_EQ(1, mine()->scalar_to_montgomery_inv_vartime(group(), &vartime, &k));
        ec_scalar_mul_montgomery(group(), &product, &km, &vartime);
        ec_scalar_from_montgomery(group(), &product, &product);
        EXPECT_TRUE(ec_scalar_equal(group(), &product, &one));
    }
}

// Verification's generator table: entry k is (2k + 1) G, affine with Z the field's one.
TEST_P(NistpMethodTest, PublicTableHoldsTheOddMultiplesOfTheGenerator) {
    const ec_nistp_method* rec = GetParam().record();
    const std::size_t limbs = rec->limb_count;
    for (std::size_t k = 0; k < EC_NISTP_PUBLIC_ENTRIES; k++) {
        ec_jacobian_point entry{};
        std::memcpy(entry.X.words, rec->public_table + 2 * k * limbs, limbs * sizeof(std::uint64_t));
        std::memcpy(entry.Y.words, rec->public_table + (2 * k + 1) * limbs, limbs * sizeof(std::uint64_t));
        std::memcpy(entry.Z.words, rec->fe_one, limbs * sizeof(std::uint64_t));
        const ec_scalar odd = scalar_from_bytes(group(), {static_cast<std::uint8_t>(2 * k + 1)});
        EXPECT_TRUE(same(entry, generic_base(odd))) << k;
    }
}

TEST_P(NistpMethodTest, PublicMultiplicationEdges) {
    const ec_scalar zero{}, one = scalar_from_bytes(group(), {1}), two = scalar_from_bytes(group(), {2});
    const ec_jacobian_point p = random_point();
    ec_jacobian_point r, inf;
    ec_point_set_to_infinity(group(), &inf);
    std::memset(&r, 0xa5, sizeof(r));
    mine()->mul_public(group(), &r, &zero, &p, &zero);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    mine()->mul_public(group(), &r, &one, &p, &zero);
    EXPECT_TRUE(same(r, g()));
    mine()->mul_public(group(), &r, &zero, &p, &one);
    EXPECT_TRUE(same(r, p));

    const ec_scalar k = random_scalar(group(), m_rng);
    const ec_jacobian_point kg = generic_base(k);
    // k*G + k*G meets equal points in every addition where both terms are non-zero.
    mine()->mul_public(group(), &r, &k, &g(), &k);
    EXPECT_TRUE(same(r, generic_mul(kg, two)));
    // k*G + (n - k)*G is infinity.
    ec_scalar minus_k;
    const ec_scalar n = order_plus(group(), 0);
    bn_words_sub(minus_k.words, n.words, k.words, order_words(group()));
    mine()->mul_public(group(), &r, &k, &g(), &minus_k);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    // A point at infinity contributes nothing; the result may be written over the point.
    mine()->mul_public(group(), &r, &k, &inf, &k);
    EXPECT_TRUE(same(r, kg));
    ec_jacobian_point in_place = p;
    mine()->mul_public(group(), &in_place, &zero, &in_place, &two);
    EXPECT_TRUE(same(in_place, generic_mul(p, two)));
    mine()->scalar_mul(group(), &r, &inf, &k);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
}

TEST_P(NistpMethodTest, AdditionDoublingAndAffineForm) {
    const ec_jacobian_point a = random_point(), b = random_point();
    ec_jacobian_point r, inf;
    ec_point_set_to_infinity(group(), &inf);
    const ec_jacobian_point expected = generic_add(a, b);
    mine()->point_add(group(), &r, &a, &b);
    EXPECT_TRUE(same(r, expected));
    // In place on either side.
    r = a;
    mine()->point_add(group(), &r, &r, &b);
    EXPECT_TRUE(same(r, expected));
    r = b;
    mine()->point_add(group(), &r, &a, &r);
    EXPECT_TRUE(same(r, expected));

    // Equal inputs (as distinct coordinates) take the doubling fallback, which must agree with
    // the doubling kernel and with the generic doubling.
    const ec_jacobian_point a2 = rescale(group(), a, b.X);
    ec_jacobian_point doubled;
    mine()->point_double(group(), &doubled, &a);
    mine()->point_add(group(), &r, &a, &a2);
    EXPECT_TRUE(same(r, doubled));
    EXPECT_TRUE(same(doubled, generic_dbl(a)));
    const ec_nistp_method* rec = GetParam().record();
    ec_nistp_point_double(rec, r.X.words, r.Y.words, r.Z.words, a.X.words, a.Y.words, a.Z.words);
    EXPECT_TRUE(same(r, doubled));

    ec_jacobian_point neg = a;
    ec_felem_neg(group(), &neg.Y, &a.Y);
    mine()->point_add(group(), &r, &a, &neg);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));
    mine()->point_add(group(), &r, &a, &inf);
    EXPECT_TRUE(same(r, a));
    mine()->point_add(group(), &r, &inf, &a);
    EXPECT_TRUE(same(r, a));
    mine()->point_double(group(), &r, &inf);
    EXPECT_TRUE(ec_jacobian_is_infinity(group(), &r));

    // Affine form, one output at a time, unchanged by another Jacobian scale.
    ec_felem gx, gy, x, y;
    ec_jacobian_point generic_doubled = convert_point(group(), generic(), doubled);
    ASSERT_TRUE(ec_mont_point_get_affine(generic(), &generic_doubled, &gx, &gy));
    gx = convert_felem(generic(), group(), gx);
    gy = convert_felem(generic(), group(), gy);
    ec_felem untouched;
    std::memset(&untouched, 0xa5, sizeof(untouched));
    y = untouched;
    ASSERT_TRUE(mine()->point_get_affine(group(), &doubled, &x, nullptr));
    EXPECT_TRUE(ec_felem_equal(group(), &x, &gx));
    EXPECT_EQ(0, std::memcmp(&y, &untouched, sizeof(y)));
    ASSERT_TRUE(mine()->point_get_affine(group(), &doubled, nullptr, &y));
    EXPECT_TRUE(ec_felem_equal(group(), &y, &gy));
    const ec_jacobian_point scaled = rescale(group(), doubled, a.Y);
    ASSERT_TRUE(mine()->point_get_affine(group(), &scaled, &x, &y));
    EXPECT_TRUE(ec_felem_equal(group(), &x, &gx));
    EXPECT_TRUE(ec_felem_equal(group(), &y, &gy));

    EXPECT_FALSE(mine()->point_get_affine(group(), &inf, &x, &y));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));
}

// The record's addition runs a whole-point kernel; the limb-level formula is its portable twin,
// Jacobian and mixed (the second point affine with Z the field's one), on either side of a sum.
TEST_P(NistpMethodTest, AdditionKernelMatchesTheLimbLevelFormula) {
    const ec_nistp_method* rec = GetParam().record();
    for (int i = 0; i < 8; i++) {
        const ec_jacobian_point a = random_point(), b = random_point();
        ec_jacobian_point affine_b{};
        ASSERT_TRUE(mine()->point_get_affine(group(), &b, &affine_b.X, &affine_b.Y));
        std::memcpy(affine_b.Z.words, rec->fe_one, rec->limb_count * sizeof(std::uint64_t));
        for (const int mixed : {0, 1}) {
            const ec_jacobian_point& second = mixed ? affine_b : b;
            ec_jacobian_point kernel{}, twin{};
            rec->pt_add(kernel.X.words, kernel.Y.words, kernel.Z.words, a.X.words, a.Y.words, a.Z.words, mixed,
                        second.X.words, second.Y.words, second.Z.words);
            ec_nistp_point_add(rec, twin.X.words, twin.Y.words, twin.Z.words, a.X.words, a.Y.words, a.Z.words, mixed,
                               second.X.words, second.Y.words, second.Z.words);
            EXPECT_TRUE(same(kernel, twin)) << "mixed " << mixed;
            EXPECT_TRUE(same(kernel, generic_add(a, b))) << "mixed " << mixed;
        }
    }
}

TEST_P(NistpMethodTest, BytesBecomeFieldElementsOnlyBelowP) {
    const std::size_t len = field_len(group());
    bytes p_bytes(len);
    bn_words_to_big_endian(p_bytes.data(), len, group()->field.N.d, static_cast<std::size_t>(group()->field.N.width));
    ec_felem f;
    // p and the largest encodable value are refused; p - 1 round-trips.
    bytes all_ones(len, 0xff);
    for (const bytes& refused : {p_bytes, all_ones}) {
        err_clear_queue();
        EXPECT_FALSE(mine()->felem_from_bytes(group(), &f, refused.data(), len));
        EXPECT_TRUE(newest_error_is(ec_reason::FIELD_ELEMENT_OUT_OF_RANGE));
    }
    bytes below = p_bytes;
    below.back() -= 1;
    ASSERT_TRUE(mine()->felem_from_bytes(group(), &f, below.data(), len));
    bytes out(len);
    std::size_t out_len = 0;
    mine()->felem_to_bytes(group(), out.data(), &out_len, &f);
    EXPECT_EQ(out_len, len);
    EXPECT_EQ(to_hex(out), to_hex(below));
    EXPECT_FALSE(mine()->felem_from_bytes(group(), &f, below.data(), len - 1));
}

TEST_P(NistpMethodTest, XCoordinateComparisonAcrossTheOrder) {
    const std::size_t w = order_words(group());
    const ec_scalar n = order_plus(group(), 0);
    // A point whose x lies in [n, p): its x reduced mod n is x - n. Found by decompression of n + i.
    bn_ptr x(bn_new());
    ctx_ptr ctx(bn_ctx_new());
    point_ptr high(ec_point_new(group()));
    ASSERT_TRUE(bn_from_words(x.get(), n.words, w));
    bool found = false;
    for (int i = 0; i < 64 && !found; i++) {
        ASSERT_TRUE(bn_add_word(x.get(), 1));
        found = ec_point_set_compressed_coordinates(group(), high.get(), x.get(), 0, ctx.get()) == 1;
    }
    err_clear_queue();
    ASSERT_TRUE(found);
    const ec_jacobian_point scaled = rescale(group(), high->raw, g().Y);
    ec_scalar x_words{}, low{};
    ASSERT_TRUE(bn_to_fixed_words(x_words.words, w, x.get()));
    bn_words_sub(low.words, x_words.words, n.words, w);
    EXPECT_EQ(mine()->cmp_x_coordinate(group(), &scaled, &low), 1);
    EXPECT_EQ(ec_simple_cmp_x_coordinate(group(), &scaled, &low), 1);
    low.words[0] ^= 1;
    EXPECT_EQ(mine()->cmp_x_coordinate(group(), &scaled, &low), 0);

    // Random points against the plain comparison, with their own x and a neighbour.
    for (int i = 0; i < 8; i++) {
        const ec_jacobian_point p = random_point();
        ec_scalar r{};
        ASSERT_TRUE(ec_get_x_coordinate_as_scalar(group(), &r, &p));
        EXPECT_EQ(mine()->cmp_x_coordinate(group(), &p, &r), 1);
        r.words[i % w] ^= 1;
        EXPECT_EQ(mine()->cmp_x_coordinate(group(), &p, &r), ec_simple_cmp_x_coordinate(group(), &p, &r));
        EXPECT_EQ(mine()->cmp_x_coordinate(group(), &p, &r), 0);
    }

    ec_jacobian_point inf;
    ec_point_set_to_infinity(group(), &inf);
    const ec_scalar zero{};
    EXPECT_EQ(mine()->cmp_x_coordinate(group(), &inf, &zero), 0);
}

TEST_P(NistpMethodTest, NegationKeepsZeroAndMirrorsOne) {
    const ec_nistp_method* rec = GetParam().record();
    ec_nistp_felem zero = {}, r, expected = {};
    std::memset(r, 0xa5, sizeof(r));
    rec->fe_neg(r, zero);
    EXPECT_EQ(0, std::memcmp(r, expected, rec->limb_count * 8));
    // -1 = p - 1 in the record's representation, and -(-1) is one again.
    ec_felem minus_one;
    ec_felem_neg(group(), &minus_one, ec_felem_one(group()));
    rec->fe_neg(r, rec->fe_one);
    EXPECT_EQ(0, std::memcmp(r, minus_one.words, rec->limb_count * 8));
    rec->fe_neg(r, r);
    EXPECT_EQ(0, std::memcmp(r, rec->fe_one, rec->limb_count * 8));
    EXPECT_EQ(0, std::memcmp(rec->fe_one, ec_felem_one(group())->words, rec->limb_count * 8));
}

TEST_P(NistpMethodTest, RecodedDigitsAreOddAndSumToTheScalar) {
    const ec_nistp_method* rec = GetParam().record();
    const std::size_t count = (rec->bit_count + 4) / 5;
    for (const ec_scalar& k : scalars()) {
        SCOPED_TRACE(to_hex(scalar_to_bytes(group(), k)));
        std::int16_t digits[106];
        ec_nistp_scalar_rwnaf(digits, &k, rec->limb_count, rec->bit_count);
        // Horner from the top digit on a big number: sum d_i 2^(5i) must be k | 1.
        bn_ptr sum(bn_new()), expected(bn_new());
        ec_scalar odd = k;
        odd.words[0] |= 1;
        ASSERT_TRUE(bn_from_words(expected.get(), odd.words, rec->limb_count));
        bn_zero(sum.get());
        for (std::size_t i = count; i-- > 0;) {
            EXPECT_EQ(digits[i] & 1, 1) << "digit " << i;
            EXPECT_LE(std::abs(digits[i]), 31) << "digit " << i;
            ASSERT_TRUE(bn_shift_left(sum.get(), sum.get(), 5));
            if (digits[i] >= 0) {
                ASSERT_TRUE(bn_add_word(sum.get(), static_cast<bn_word>(digits[i])));
            } else {
                ASSERT_TRUE(bn_sub_word(sum.get(), static_cast<bn_word>(-digits[i])));
            }
        }
        EXPECT_EQ(BN_cmp(sum.get(), expected.get()), 0);
    }
}

// Each mask run must take the P-521 multiplication kernel it is named after; the IFMA one only where
// the processor has all its features.
TEST(NistpP521Kernel, EachMaskRunChoosesItsKernel) {
    using cpu::feature;
    const bool ifma = testing::processor_has(feature::avx512f, feature::avx512vl, feature::avx512ifma, feature::avx2);
    const bool adx = testing::processor_has(feature::bmi2, feature::adx);
    const char* without_ifma = adx ? "adx" : "plain";
    const testing::mask_row rows[] = {
        {"", ifma ? "ifma" : without_ifma},
        {testing::clearing_mask(
             {feature::avx512f, feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl}),
         without_ifma},
        {testing::clearing_mask({feature::avx512ifma}), without_ifma},
        {testing::clearing_mask({feature::bmi2, feature::adx}), ifma ? "ifma" : "plain"},
        {testing::clearing_mask_every(), "plain"},
    };
    const testing::mask_row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(ec_nistp_p521_scalarmul_choose().name, r->name);
}

INSTANTIATE_TEST_SUITE_P(Curves, NistpMethodTest,
                         ::testing::Values(curve_case{"P384", ec_group_p384, ec_p384_method, ec_nistp_p384_method},
                                           curve_case{"P521", ec_group_p521, ec_p521_method, ec_nistp_p521_method}),
                         [](const ::testing::TestParamInfo<curve_case>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::lc
