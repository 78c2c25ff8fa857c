// The P-224 method: its field arithmetic against big-number arithmetic on the bounds its callers
// reach, including the limb patterns where canonicalisation, the zero test and the reduction can
// go wrong; its point arithmetic and multiplications against the generic Montgomery method on a
// copy of the group and against OpenSSL 3 on random and edge scalars; and the rows of the comb
// tables of generator multiples.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/fipsmodule/ec/p224-64.h"
#include "crypto/fipsmodule/ec/tests/ec_oracle.h"
#include "crypto/fipsmodule/ec/tests/ec_test_util.h"

namespace qel::lc {
namespace {

using namespace ec_test;
using u128 = unsigned __int128;

// Mask of one 56-bit limb, 2^56 - 1; limbs at or below it are tight.
constexpr std::uint64_t kM = (std::uint64_t{1} << 56) - 1;
// A 128-bit one, so that shifts such as kOne << 126 are done in 128 bits rather than overflowing
// 64.
constexpr u128 kOne = 1;

const EC_GROUP* p224() { return ec_group_p224(); }
const bignum* field_p() { return &p224()->field.N; }

// The integer sum of `count` limbs at 56-bit steps (each limb up to 128 bits).
bn_ptr limbs_value(const u128* limbs, std::size_t count) {
    // Nine words give 576 bits: the seventh limb starts at bit 336 and spans up to 128 bits,
    // reaching bit 464, which leaves room for the carries.
    bn_word words[9] = {};
    for (std::size_t i = 0; i < count; i++) {
        const std::size_t bit = 56 * i;
        // Add the limb at bit offset `bit`, carrying through the words above.
        u128 carry = 0;
        // lo holds the limb's bits that land in the two words starting at word bit/64.
        const u128 lo = limbs[i] << (bit % 64);
        // hi holds the bits that lo shifted out past 128. At offset 0 the shift would be by 128,
        // which is undefined for a 128-bit type, so hi is 0 there. For example, limb 6 starts at
        // bit 336, in word 5 at offset 16, so hi = limb >> 112.
        const u128 hi = (bit % 64) == 0 ? 0 : limbs[i] >> (128 - bit % 64);
        const u128 parts[3] = {lo & ~std::uint64_t{0}, lo >> 64, hi};
        // The first three passes add the low, middle and top parts; later passes only move the
        // carry, so a sum that spills past word w + 2 still reaches word 8.
        for (std::size_t w = bit / 64, k = 0; w < 9; w++, k++) {
            const u128 sum = static_cast<u128>(words[w]) + (k < 3 ? parts[k] : 0) + carry;
            words[w] = static_cast<bn_word>(sum);
            carry = sum >> 64;
        }
    }
    bn_ptr out(bn_new());
    // The result is the exact integer, not reduced, so callers can compare either raw values or
    // residues.
    EXPECT_TRUE(bn_from_words(out.get(), words, 9));
    return out;
}

// Reads the four limbs as given, so values of 2^224 or more (non-tight limbs, or p itself) stay
// unreduced.
bn_ptr fe_value(const p224_fe& a) {
    const u128 limbs[4] = {a.v[0], a.v[1], a.v[2], a.v[3]};
    return limbs_value(limbs, 4);
}

// bn_mod_nonneg yields the remainder in [0, p) even when the input exceeds p several times over.
bn_ptr mod_p(const bignum* v) {
    bn_ptr r(bn_new());
    ctx_ptr ctx(bn_ctx_new());
    EXPECT_TRUE(bn_mod_nonneg(r.get(), v, field_p(), ctx.get()));
    return r;
}

// Reads the four 64-bit words of a method-level element as one 256-bit integer.
bn_ptr felem_value(const ec_felem& f) {
    bn_ptr out(bn_new());
    EXPECT_TRUE(bn_from_words(out.get(), f.words, 4));
    return out;
}

::testing::AssertionResult same_residue(const bignum* a, const bignum* b) {
    // Reduces both sides, so 2p and 0, or p and 0, count as the same.
    if (BN_cmp(mod_p(a).get(), mod_p(b).get()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "different residues";
}

// Tight means every limb fits in 56 bits and the whole value is strictly below p, so p itself
// fails.
bool is_tight_below_p(const p224_fe& a) {
    for (std::uint64_t limb : a.v) {
        if (limb > kM) return false;
    }
    return BN_cmp(fe_value(a).get(), field_p()) < 0;
}

// This is the looser bound the tests require of reduce, neg and invert: limbs 0-2 within 56 bits
// and limb 3 up to 2^56 + 2^16. A reduced value may therefore exceed p.
bool is_reduced(const p224_fe& a) {
    return a.v[0] <= kM && a.v[1] <= kM && a.v[2] <= kM && a.v[3] <= (std::uint64_t{1} << 56) + (1 << 16);
}

p224_fe random_fe(std::mt19937_64& rng, std::uint64_t limb_bound) {
    p224_fe a;
    // Each limb is drawn below limb_bound; bounds above 2^56 give the non-tight inputs that the
    // field code must still accept.
    for (auto& limb : a.v) limb = rng() % limb_bound;
    return a;
}

// Goes through the method's words conversion, whose output the tests expect to be the residue
// below p.
ec_felem felem_of(const p224_fe& a) {
    ec_felem f{};
    p224_fe_to_words(&f, a);
    return f;
}

// The limb patterns of interest: p, p - 1, 2^224 - 1 and a top-carried l3 with l0 = 0.
constexpr p224_fe kPLimbs{{1, (std::uint64_t{1} << 56) - (std::uint64_t{1} << 40), kM, kM}};
// p - 1 is the limbs of p with l0 lowered from 1 to 0. p itself is 1 + (2^56 - 2^40)2^56 + (2^56 -
// 1)(2^112 + 2^168) = 2^224 - 2^96 + 1.
constexpr p224_fe kPMinus1{{0, (std::uint64_t{1} << 56) - (std::uint64_t{1} << 40), kM, kM}};
constexpr p224_fe kAllOnes{{kM, kM, kM, kM}};
// 2p = 2^225 - 2^97 + 2, with l0 = 2, l1 = 2^56 - 2^41, and a 57-bit l3.
constexpr p224_fe kTwoP{{2, (std::uint64_t{1} << 56) - (std::uint64_t{1} << 41), kM, (std::uint64_t{1} << 57) - 1}};

// Each pattern must canonicalise to a tight value with the same residue. Where a residue is given,
// the words conversion of the raw input must produce exactly it; for example 2^224 - 1 - p = 2^96
// - 2.
TEST(P224Field, CanonicalFormOfTellingPatterns) {
    const struct {
        const char* name;
        p224_fe in;
        const char* words_hex;  // the expected residue, big-endian
    } kCases[] = {
        {"p", kPLimbs, "00000000000000000000000000000000000000000000000000000000"},
        {"p - 1", kPMinus1, "ffffffffffffffffffffffffffffffff000000000000000000000000"},
        {"2^224 - 1", kAllOnes, "00000000000000000000000000000000fffffffffffffffffffffffe"},
        {"top carry, l0 = 0",
         {{0, 0, 0, (std::uint64_t{1} << 56) + (1 << 16)}},
         // 2^224 + 2^184 = 2^184 + 2^96 - 1
         "00000000010000000000000000000000ffffffffffffffffffffffff"},
        {"top carry, l1 low bits set", {{0, kM, 5, (std::uint64_t{1} << 56)}}, nullptr},
        {"zero", {{0, 0, 0, 0}}, "00000000000000000000000000000000000000000000000000000000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The input is canonicalised first; the words conversion below is applied separately to
        // the raw input.
        const p224_fe canonical = p224_fe_canonical(c.in);
        EXPECT_TRUE(is_tight_below_p(canonical));
        EXPECT_TRUE(same_residue(fe_value(canonical).get(), fe_value(c.in).get()));
        const ec_felem f = felem_of(c.in);
        // The converted value stays below 2^224, so the upper half of word 3 must be clear.
        EXPECT_EQ(f.words[3] >> 32, 0U);
        // The case with a null string is covered only by the tight and residue checks above.
        if (c.words_hex != nullptr) {
            bytes be(28);
            bn_words_to_big_endian(be.data(), be.size(), f.words, 4);
            EXPECT_EQ(to_hex(be), c.words_hex);
        }
    }
}

// The zero test must accept 0, p and 2p (2p has a 57-bit top limb) and reject the values next to
// them.
TEST(P224Field, ZeroTestAcceptsExactlyTheMultiplesOfP) {
    const struct {
        const char* name;
        p224_fe in;
        int zero;
    } kCases[] = {
        {"0", {{0, 0, 0, 0}}, 1},     {"p", kPLimbs, 1},      {"2p", kTwoP, 1},
        {"1", {{1, 0, 0, 0}}, 0},     {"p - 1", kPMinus1, 0}, {"p + 1", {{2, kPLimbs.v[1], kM, kM}}, 0},
        {"2^168", {{0, 0, 0, 1}}, 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(p224_fe_is_zero(c.in), c.zero) << c.name;
}

TEST(P224Field, WordsConversionDropsTheBitsAbove223) {
    std::mt19937_64 rng(224);
    for (int i = 0; i < 16; i++) {
        ec_felem in{};
        // Fills all 256 bits, including the 32 above bit 223.
        for (int w = 0; w < 4; w++) in.words[w] = rng();
        const p224_fe a = p224_fe_from_words(in);
        // Every limb must come out tight, whatever the input's top bits were.
        for (std::uint64_t limb : a.v) EXPECT_LE(limb, kM);
        ec_felem low = in;
        // Bits 224-255 sit in the high half of word 3. Clearing them gives the value the limbs
        // must equal exactly, not just modulo p.
        low.words[3] &= 0xffffffff;
        bn_ptr value(bn_new());
        ASSERT_TRUE(bn_from_words(value.get(), low.words, 4));
        EXPECT_EQ(BN_cmp(fe_value(a).get(), value.get()), 0);
    }
}

TEST(P224Field, ReductionOfTheLargestAcceptedProduct) {
    std::mt19937_64 rng(0x126);
    for (int round = 0; round < 64; round++) {
        p224_fe_wide w;
        for (u128& limb : w.v) {
            // Round 0: every limb 2^126 - 1; then random limbs below 2^126.
            limb = round == 0 ? (kOne << 126) - 1 : ((static_cast<u128>(rng()) << 64) | rng()) >> 2;
        }
        // The wide value is the seven 128-bit limbs at 56-bit steps, as limbs_value reads them.
        const p224_fe r = p224_fe_reduce(w);
        // Even the all-maximum round must land within the bounds of is_reduced.
        EXPECT_TRUE(is_reduced(r)) << round;
        EXPECT_TRUE(same_residue(fe_value(r).get(), limbs_value(w.v, 7).get())) << round;
    }
}

TEST(P224Field, ProductsSquaresNegationsAndInversesMatchBigNumbers) {
    std::mt19937_64 rng(0xfe);
    ctx_ptr ctx(bn_ctx_new());
    // The inputs the point formulas produce: tight, reduced and up to 2^60 per limb.
    std::vector<p224_fe> inputs = {kPMinus1,
                                   kAllOnes,
                                   kPLimbs,
                                   {{kM, kM, kM, (std::uint64_t{1} << 56) + (1 << 16)}},
                                   {{(std::uint64_t{1} << 60) - 1, (std::uint64_t{1} << 60) - 1,
                                     (std::uint64_t{1} << 60) - 1, (std::uint64_t{1} << 60) - 1}}};
    // Limb bounds cycle from 2^56 to 2^60 with i % 5; for example, i = 7 draws limbs below 2^58.
    for (int i = 0; i < 24; i++) inputs.push_back(random_fe(rng, std::uint64_t{1} << (56 + i % 5)));
    for (std::size_t i = 0; i < inputs.size(); i++) {
        const p224_fe& a = inputs[i];
        // Pairs each of the 29 inputs with another: i = 0 takes inputs[3] and i = 1 takes
        // inputs[10].
        const p224_fe& b = inputs[(i * 7 + 3) % inputs.size()];
        SCOPED_TRACE(i);
        bn_ptr expected(bn_new());
        p224_fe_wide w;
        p224_fe_mul_wide(&w, a, b);
        // bn_mod_mul reduces the raw limb values, so an unreduced input such as p or 2^224 - 1 is
        // handled correctly.
        ASSERT_TRUE(bn_mod_mul(expected.get(), fe_value(a).get(), fe_value(b).get(), field_p(), ctx.get()));
        const p224_fe product = p224_fe_reduce(w);
        EXPECT_TRUE(is_reduced(product));
        EXPECT_TRUE(same_residue(fe_value(product).get(), expected.get()));
        p224_fe_sqr_wide(&w, a);
        ASSERT_TRUE(bn_mod_mul(expected.get(), fe_value(a).get(), fe_value(a).get(), field_p(), ctx.get()));
        EXPECT_TRUE(same_residue(fe_value(p224_fe_reduce(w)).get(), expected.get()));

        // Negation must accept any of these limb bounds and still return a reduced value.
        const p224_fe neg = p224_fe_neg(a);
        EXPECT_TRUE(is_reduced(neg));
        bn_ptr sum(bn_new());
        ASSERT_TRUE(bn_add(sum.get(), fe_value(neg).get(), fe_value(a).get()));
        // a + (-a) must be a multiple of p; its exact size is irrelevant.
        EXPECT_TRUE(BN_is_zero(mod_p(sum.get()).get()));
    }
    // Inverses of tight and reduced inputs (products of the random ones); 0 and p map to 0, 1 to 1.
    const std::vector<p224_fe> invertible = {kPMinus1, kAllOnes, inputs[5], inputs[6], p224_fe_reduce([&] {
                                                 p224_fe_wide w;
                                                 // A reduce output, the product of the first two
                                                 // random inputs after the fixed ones, serves as an
                                                 // inversion input.
                                                 p224_fe_mul_wide(&w, inputs[7], inputs[8]);
                                                 return w;
                                             }())};
    for (const p224_fe& a : invertible) {
        const p224_fe inv = p224_fe_invert(a);
        EXPECT_TRUE(is_reduced(inv));
        p224_fe_wide w;
        p224_fe_mul_wide(&w, a, inv);
        // a times its inverse, reduced, must be congruent to 1.
        EXPECT_TRUE(same_residue(fe_value(p224_fe_reduce(w)).get(), bn_value_one()));
    }
    // Zero has no inverse; both its zero-limb form and p must map to something the zero test
    // accepts.
    EXPECT_EQ(p224_fe_is_zero(p224_fe_invert(p224_fe{{0, 0, 0, 0}})), 1);
    EXPECT_EQ(p224_fe_is_zero(p224_fe_invert(kPLimbs)), 1);
    // The inverse of 1, after words conversion, must be exactly the word 1, not another
    // representative.
    const ec_felem one = felem_of(p224_fe_invert(p224_fe{{1, 0, 0, 0}}));
    EXPECT_TRUE(one.words[0] == 1 && one.words[1] == 0 && one.words[2] == 0 && one.words[3] == 0);
}

TEST(P224Field, MethodProductsAreFullyReducedAndSquaresAgree) {
    std::mt19937_64 rng(0x11);
    const ec_method* m = ec_p224_method();
    std::vector<ec_felem> values;
    ec_felem p_minus_1{};
    const bn_word one[4] = {1, 0, 0, 0};
    // The low word of p is 1, so subtracting 1 borrows nothing and gives p - 1 word for word.
    bn_words_sub(p_minus_1.words, field_p()->d, one, 4);
    values.push_back(p_minus_1);
    // Limbs below 2^56 pass through felem_of, so the method sees the words form.
    for (int i = 0; i < 16; i++) values.push_back(felem_of(random_fe(rng, std::uint64_t{1} << 56)));
    ctx_ptr ctx(bn_ctx_new());
    for (std::size_t i = 0; i < values.size(); i++) {
        const ec_felem& a = values[i];
        const ec_felem& b = values[(i + 5) % values.size()];
        ec_felem r{}, s{}, alias = a;
        m->felem_mul(p224(), &r, &a, &a);
        m->felem_sqr(p224(), &s, &a);
        // Squaring and self-multiplication must agree to the bit, not merely modulo p.
        EXPECT_EQ(0, std::memcmp(r.words, s.words, 4 * sizeof(bn_word)));
        m->felem_mul(p224(), &r, &a, &b);
        bn_ptr expected(bn_new());
        ASSERT_TRUE(bn_mod_mul(expected.get(), felem_value(a).get(), felem_value(b).get(), field_p(), ctx.get()));
        EXPECT_EQ(BN_cmp(felem_value(r).get(), expected.get()), 0);  // exactly the residue below p
        // An output that aliases the first input must yield the same words as the separate output
        // r.
        m->felem_mul(p224(), &alias, &alias, &b);
        EXPECT_EQ(0, std::memcmp(alias.words, r.words, 4 * sizeof(bn_word)));
    }
}

// ---------------------------------------------------------------------------------------------
// The method

class P224MethodTest : public ::testing::Test {
protected:
    // Clears the error queue so that newest_error_is later sees only errors raised in this test.
    void SetUp() override { err_clear_queue(); }
    const ec_method* mine() const { return ec_p224_method(); }
    // The generic Montgomery view of P-224, against which the method's results are checked.
    const EC_GROUP* generic() const { return generic_view(p224()); }
    const ec_jacobian_point& g() const { return p224()->generator.raw; }
    bool same(const ec_jacobian_point& a, const ec_jacobian_point& b) const {
        // Compares points, not coordinates: Jacobian forms with different Z can be equal.
        return ec_jacobian_equal(p224(), &a, &b) == 1;
    }
    // The same coordinates, not only the same point (words 0-3 carry P-224 coordinates).
    static bool identical(const ec_jacobian_point& a, const ec_jacobian_point& b) {
        // Only words 0-3 are compared; they carry the whole P-224 coordinate.
        const auto words = [](const ec_felem& f) { return std::vector<bn_word>(f.words, f.words + 4); };
        return words(a.X) == words(b.X) && words(a.Y) == words(b.Y) && words(a.Z) == words(b.Z);
    }
    // A point with Z != 1 drawn through the generic method, in the P-224 method's plain form.
    ec_jacobian_point random_point() {
        const ec_scalar k = random_scalar(p224(), m_rng);
        ec_jacobian_point p, two;
        // The generic method's output is in its own Montgomery form.
        ec_mont_scalar_mul_base(generic(), &p, &k);
        // Encoding through the generic view and decoding through the P-224 group turns it into the
        // plain form the P-224 method uses.
        const ec_jacobian_point plain = decode(p224(), encode(generic(), p));
        // Doubling gives a Jacobian Z other than 1; the returned point is 2k·G, not k·G.
        mine()->point_double(p224(), &two, &plain);
        return two;
    }
    bytes reference(const bytes& g_scalar, const std::optional<bytes>& point, const bytes& k) {
        const auto r = ec_oracle::mul(ec_curve::P224, g_scalar, point, k);
        EXPECT_TRUE(r);
        // On oracle failure the empty result makes the following comparison fail instead of
        // aborting the test.
        return r.value_or(bytes{});
    }
    // Edge scalars: 0, 1, 2, a low window of all ones (its digit negative), bit 223 alone, n - 1,
    // n - 2, every bit set (all comb indices 15 and every window maximal), then random ones.
    std::vector<ec_scalar> scalars() {
        std::vector<ec_scalar> out = {scalar_from_bytes(p224(), {0}),
                                      scalar_from_bytes(p224(), {1}),
                                      scalar_from_bytes(p224(), {2}),
                                      scalar_from_bytes(p224(), {0x3f}),
                                      scalar_from_bytes(p224(), from_hex("80" + std::string(54, '0'))),
                                      order_plus(p224(), -1),
                                      order_plus(p224(), -2),
                                      scalar_from_bytes(p224(), from_hex(std::string(56, 'f')))};
        // The same seeded generator feeds every draw, so a failing scalar repeats from run to run.
        for (int i = 0; i < 16; i++) out.push_back(random_scalar(p224(), m_rng));
        return out;
    }
    // Fixed seed; each call to scalars() or random_point() advances it.
    std::mt19937_64 m_rng{0x224};
};

TEST_F(P224MethodTest, TheCurveRowTakesTheP224MethodWithPlainConstants) {
    ASSERT_EQ(p224()->method, ec_p224_method());
    const ec_felem* one = ec_felem_one(p224());
    // The group's one is the plain word 1, not a Montgomery form.
    EXPECT_TRUE(one->words[0] == 1 && one->words[1] == 0 && one->words[2] == 0 && one->words[3] == 0);
    EXPECT_TRUE(ec_jacobian_is_on_curve(p224(), &g()));
    // a = -3 as the plain residue p - 3.
    EXPECT_EQ(p224()->a.words[0], p224()->field.N.d[0] - 3);
    // The group must also flag a = -3, which the point formulas can rely on.
    EXPECT_TRUE(p224()->curve_a_is_minus_3);
}

TEST_F(P224MethodTest, MultiplicationsMatchTheGenericMethodAndTheReference) {
    const ec_jacobian_point p = random_point();
    // Encoding is independent of Z, so these bytes serve both the generic view and the oracle.
    const bytes p_bytes = encode(p224(), p);
    // Decoding through the generic view gives the same point in Montgomery form.
    const ec_jacobian_point p_generic = decode(generic(), p_bytes);
    for (const ec_scalar& k : scalars()) {
        const bytes k_bytes = scalar_to_bytes(p224(), k);
        SCOPED_TRACE(to_hex(k_bytes));
        ec_jacobian_point r, expected;
        mine()->scalar_mul_base(p224(), &r, &k);
        ec_mont_scalar_mul_base(generic(), &expected, &k);
        const bytes kg = encode(p224(), r);
        EXPECT_EQ(to_hex(kg), to_hex(encode(generic(), expected)));
        // A null point with empty point scalar asks the oracle for k·G alone.
        EXPECT_EQ(to_hex(kg), to_hex(reference(k_bytes, std::nullopt, {})));
        // Passing G as an arbitrary point must agree with the base path, including for the edge
        // scalars.
        mine()->scalar_mul(p224(), &r, &g(), &k);
        EXPECT_EQ(to_hex(encode(p224(), r)), to_hex(kg));

        mine()->scalar_mul(p224(), &r, &p, &k);
        ec_mont_scalar_mul(generic(), &expected, &p_generic, &k);
        const bytes kp = encode(p224(), r);
        EXPECT_EQ(to_hex(kp), to_hex(encode(generic(), expected)));
        EXPECT_EQ(to_hex(kp), to_hex(reference({}, p_bytes, k_bytes)));

        // g*G + k*P with a base scalar other than k; and each term alone.
        const ec_scalar gk = random_scalar(p224(), m_rng);
        const bytes gk_bytes = scalar_to_bytes(p224(), gk);
        // gk differs from k, so a mix-up of the two scalars would show.
        mine()->mul_public(p224(), &r, &gk, &p, &k);
        EXPECT_EQ(to_hex(encode(p224(), r)), to_hex(reference(gk_bytes, p_bytes, k_bytes)));
        const ec_scalar zero{};
        // A zero point scalar must leave exactly the base term.
        mine()->mul_public(p224(), &r, &k, &p, &zero);
        EXPECT_EQ(to_hex(encode(p224(), r)), to_hex(kg));
        mine()->mul_public(p224(), &r, &zero, &p, &k);
        EXPECT_EQ(to_hex(encode(p224(), r)), to_hex(kp));
    }
}

TEST_F(P224MethodTest, PublicMultiplicationOfEqualAndOppositeTerms) {
    const ec_scalar k = random_scalar(p224(), m_rng);
    ec_jacobian_point r, kg, expected;
    mine()->scalar_mul_base(p224(), &kg, &k);
    // k*G + k*G: an addition inside meets equal points and doubles.
    mine()->mul_public(p224(), &r, &k, &g(), &k);
    mine()->point_double(p224(), &expected, &kg);
    EXPECT_TRUE(same(r, expected));
    // k*G + (n - k)*G is infinity.
    ec_scalar minus_k;
    const ec_scalar n = order_plus(p224(), 0);
    // minus_k = n - k, so the two terms cancel.
    bn_words_sub(minus_k.words, n.words, k.words, 4);
    mine()->mul_public(p224(), &r, &k, &g(), &minus_k);
    EXPECT_TRUE(ec_jacobian_is_infinity(p224(), &r));
    // A point at infinity contributes nothing, to either multiplication.
    ec_jacobian_point inf;
    ec_point_set_to_infinity(p224(), &inf);
    // k·G + k·∞ must equal k·G.
    mine()->mul_public(p224(), &r, &k, &inf, &k);
    EXPECT_TRUE(same(r, kg));
    mine()->scalar_mul(p224(), &r, &inf, &k);
    EXPECT_TRUE(ec_jacobian_is_infinity(p224(), &r));
}

TEST_F(P224MethodTest, AdditionSpecialCasesAndAffineForm) {
    const ec_jacobian_point a = random_point(), b = random_point();
    ec_jacobian_point r, expected;
    mine()->point_add(p224(), &r, &a, &b);
    // A failed oracle call yields empty bytes, which cannot match an encoded point.
    EXPECT_EQ(to_hex(encode(p224(), r)),
              to_hex(ec_oracle::add(ec_curve::P224, encode(p224(), a), encode(p224(), b)).value_or(bytes{})));
    // a + a (distinct objects) is the doubling, coordinate for coordinate.
    const ec_jacobian_point a_copy = a;
    // Two objects with equal contents: the addition must detect equality and produce the
    // doubling's exact coordinates.
    mine()->point_add(p224(), &r, &a, &a_copy);
    mine()->point_double(p224(), &expected, &a);
    EXPECT_TRUE(identical(r, expected));
    // In place, on either input.
    r = a;
    // The output aliases the first input; the result must still be the point a + b.
    mine()->point_add(p224(), &r, &r, &b);
    mine()->point_add(p224(), &expected, &a, &b);
    EXPECT_TRUE(same(r, expected));
    r = b;
    mine()->point_add(p224(), &r, &a, &r);
    EXPECT_TRUE(same(r, expected));
    // a + (-a) has Z = 0; infinity on either side returns the other input unchanged.
    ec_jacobian_point neg = a;
    ec_felem_neg(p224(), &neg.Y, &a.Y);
    // a + (-a) must come out as infinity, not as a point from a degenerate formula.
    mine()->point_add(p224(), &r, &a, &neg);
    EXPECT_TRUE(ec_jacobian_is_infinity(p224(), &r));
    ec_jacobian_point inf;
    ec_point_set_to_infinity(p224(), &inf);
    mine()->point_add(p224(), &r, &inf, &a);
    // Identical, not just equal: the other input is returned coordinate for coordinate.
    EXPECT_TRUE(identical(r, a));
    mine()->point_add(p224(), &r, &a, &inf);
    EXPECT_TRUE(identical(r, a));
    mine()->point_double(p224(), &r, &inf);
    EXPECT_TRUE(ec_jacobian_is_infinity(p224(), &r));

    // Affine form of a point with Z != 1, one output at a time; the other stays untouched.
    ASSERT_FALSE(ec_felem_equal(p224(), &a.Z, ec_felem_one(p224())));
    const bytes enc = encode(p224(), a);
    ec_felem x, y, untouched;
    // The 0xa5 fill reveals any write to an output that was passed as null.
    std::memset(&untouched, 0xa5, sizeof(untouched));
    y = untouched;
    ASSERT_TRUE(mine()->point_get_affine(p224(), &a, &x, nullptr));
    EXPECT_EQ(0, std::memcmp(&y, &untouched, sizeof(y)));
    x = untouched;
    ASSERT_TRUE(mine()->point_get_affine(p224(), &a, nullptr, &y));
    EXPECT_EQ(0, std::memcmp(&x, &untouched, sizeof(x)));
    // x was overwritten with the fill above, so it is recomputed before the comparison.
    ASSERT_TRUE(mine()->point_get_affine(p224(), &a, &x, nullptr));
    bytes xy(56);
    bn_words_to_big_endian(xy.data(), 28, x.words, 4);
    bn_words_to_big_endian(xy.data() + 28, 28, y.words, 4);
    // The encoding is a one-byte prefix followed by X and Y, 28 bytes each, so dropping its first
    // byte must give exactly the affine words.
    EXPECT_EQ(to_hex(xy), to_hex(bytes(enc.begin() + 1, enc.end())));

    // 0*G has Z = 0 and no affine form.
    const ec_scalar zero{};
    mine()->scalar_mul_base(p224(), &r, &zero);
    EXPECT_TRUE(ec_jacobian_is_infinity(p224(), &r));
    x = untouched;
    // Infinity has no affine form; the call must fail, record the reason and write nothing to x.
    EXPECT_FALSE(mine()->point_get_affine(p224(), &r, &x, &y));
    EXPECT_TRUE(newest_error_is(ec_reason::POINT_AT_INFINITY));
    EXPECT_EQ(0, std::memcmp(&x, &untouched, sizeof(x)));
}

TEST_F(P224MethodTest, BaseMultipleOfOneIsTheGeneratorWithZOne) {
    const ec_scalar one = scalar_from_bytes(p224(), {1});
    ec_jacobian_point r;
    mine()->scalar_mul_base(p224(), &r, &one);
    // The base path must return G's own coordinates with Z exactly one, not a scaled form of G.
    EXPECT_EQ(0, std::memcmp(&r.X, &g().X, 4 * sizeof(bn_word)));
    EXPECT_EQ(0, std::memcmp(&r.Y, &g().Y, 4 * sizeof(bn_word)));
    EXPECT_EQ(0, std::memcmp(&r.Z, ec_felem_one(p224()), 4 * sizeof(bn_word)));
}

TEST(P224BaseTable, EveryEntryFollowsTheCombRule) {
    // Two comb tables of 16 entries each; table t is offset by 28t bits.
    for (int t = 0; t < 2; t++) {
        for (int j = 0; j < 16; j++) {
            SCOPED_TRACE(::testing::Message() << "table " << t << " entry " << j);
            // Each entry is 12 limbs: X, Y and Z, four 56-bit limbs each.
            const std::uint64_t* entry = p224_base_table_entry(t, j);
            if (j == 0) {
                // Entry 0 combines no multiples and is stored as all zero limbs.
                for (int i = 0; i < 12; i++) EXPECT_EQ(entry[i], 0U);
                continue;
            }
            for (int i = 0; i < 12; i++) EXPECT_LE(entry[i], kM);
            // Every other entry is affine, so its Z must be the limb form of 1.
            EXPECT_TRUE(entry[8] == 1 && entry[9] == 0 && entry[10] == 0 && entry[11] == 0);
            // The scalar: bit 56b + 28t for every set bit b of j (e.g. table 1 entry 15 is
            // 2^28 (G + 2^56 G + 2^112 G + 2^168 G)).
            ec_scalar k{};
            for (int b = 0; b < 4; b++) {
                if (j & (1 << b)) {
                    // For example, table 1 with j = 15 sets bits 28, 84, 140 and 196; bit 196 is
                    // word 3, bit 4.
                    const int bit = 56 * b + 28 * t;
                    k.words[bit / 64] |= bn_word{1} << (bit % 64);
                }
            }
            bytes xy(57);
            // 0x04 marks an uncompressed point, with X and Y following at 28 bytes each.
            xy[0] = 4;
            for (int c = 0; c < 2; c++) {
                ec_felem f{};
                // The limbs go through the words conversion, so non-canonical limbs would still
                // compare by their residue.
                p224_fe_to_words(&f, p224_fe{{entry[4 * c], entry[4 * c + 1], entry[4 * c + 2], entry[4 * c + 3]}});
                bn_words_to_big_endian(xy.data() + 1 + 28 * c, 28, f.words, 4);
            }
            // The oracle computes k·G from the scalar alone; that is the value the entry must
            // match.
            const auto expected = ec_oracle::mul(ec_curve::P224, scalar_to_bytes(p224(), k), std::nullopt, {});
            ASSERT_TRUE(expected);
            EXPECT_EQ(to_hex(xy), to_hex(*expected));
        }
    }
}

}  // namespace
}  // namespace qel::lc
