// Big-number arithmetic against the reference library on random operands of many widths, and the
// processor kernels against the portable ones. The binary also runs under capability masks, so
// every dispatch row is exercised on this machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/bn/rsaz_ifma.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/oracle.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

using namespace bn_test;

// Widths around every threshold: one word, the column kernels (4, 8), the recursive product (16),
// multiples of 4 and 8 and their neighbours, and RSA sizes.
const int k_widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 33, 40, 48, 64};

// Each test owns a scratch context and a generator with a fixed seed, so the random operands
// repeat from run to run.
class BnOracle : public ::testing::Test {
protected:
    ctx_ptr m_ctx{bn_ctx_new()};
    std::mt19937_64 m_rng{20260412};
};

// A refused reference result becomes "<refused>", which never matches a hex value. A refusal then
// fails the comparison instead of throwing from value().
std::string oracle_value(const std::optional<std::string>& value) { return value.value_or("<refused>"); }

// For each width wa, the second operand takes widths 1, wa - 1, wa, wa + 1 and 2wa + 3, and each
// sign is random. Sum, difference and product are compared with the reference.
TEST_F(BnOracle, AddSubMulSquare) {
    for (int wa : k_widths) {
        for (int wb : {1, wa - 1, wa, wa + 1, 2 * wa + 3}) {
            // At wa = 1, wa - 1 is 0, which is skipped.
            if (wb < 1) continue;
            SCOPED_TRACE(std::to_string(wa) + " x " + std::to_string(wb));
            bn_ptr a = random_words(m_rng, wa), b = random_words(m_rng, wb), r = new_bn();
            if (m_rng() & 1) bn_set_sign(a.get(), 1);
            if (m_rng() & 1) bn_set_sign(b.get(), 1);
            const std::string ha = hex_of(a), hb = hex_of(b);

            ASSERT_EQ(bn_add(r.get(), a.get(), b.get()), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_add(ha, hb)));
            ASSERT_EQ(bn_sub(r.get(), a.get(), b.get()), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_sub(ha, hb)));
            ASSERT_EQ(bn_multiply(r.get(), a.get(), b.get(), m_ctx.get()), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mul(ha, hb)));
            // In place, both ways round.
            bn_ptr alias(bn_dup(a.get()));
            ASSERT_EQ(bn_multiply(alias.get(), alias.get(), b.get(), m_ctx.get()), 1);
            EXPECT_EQ(hex_of(alias), hex_of(r));
        }
        SCOPED_TRACE(wa);
        bn_ptr a = random_words(m_rng, wa), r = new_bn();
        // The square is checked both into a fresh result and in place over its own operand.
        ASSERT_EQ(bn_square(r.get(), a.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_sqr(hex_of(a))));
        ASSERT_EQ(bn_square(a.get(), a.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(a), hex_of(r));
    }
}

TEST_F(BnOracle, KaratsubaShapes) {
    // Products that take the recursive and part-recursive paths, and squares of powers of two.
    const std::pair<int, int> shapes[] = {{8, 8},   {15, 16},   {16, 16}, {16, 17}, {17, 16},
                                          {31, 32}, {33, 32},   {16, 40}, {63, 64}, {64, 64},
                                          {65, 64}, {100, 101}, {24, 24}, {48, 47}, {128, 128}};
    // Each shape is checked against the reference and against the schoolbook product of the raw
    // words.
    for (auto [wa, wb] : shapes) {
        SCOPED_TRACE(std::to_string(wa) + " x " + std::to_string(wb));
        bn_ptr a = random_words(m_rng, wa), b = random_words(m_rng, wb), r = new_bn();
        ASSERT_EQ(bn_multiply(r.get(), a.get(), b.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mul(hex_of(a), hex_of(b))));
        // The buffer holds wa + wb words, the full size of a product of a wa-word and a wb-word
        // number.
        std::vector<bn_word> schoolbook(static_cast<std::size_t>(wa + wb));
        bn_mul_schoolbook(schoolbook.data(), a->d, static_cast<std::size_t>(wa), b->d, static_cast<std::size_t>(wb));
        bn_ptr check = new_bn();
        ASSERT_EQ(bn_from_words(check.get(), schoolbook.data(), schoolbook.size()), 1);
        EXPECT_EQ(hex_of(check), hex_of(r));
    }
    // A square and the product of a number with itself must agree at these widths.
    for (int w : {4, 8, 15, 16, 24, 32, 64}) {
        SCOPED_TRACE(w);
        bn_ptr a = random_words(m_rng, w), sq = new_bn(), prod = new_bn();
        ASSERT_EQ(bn_square(sq.get(), a.get(), m_ctx.get()), 1);
        ASSERT_EQ(bn_multiply(prod.get(), a.get(), a.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(sq), hex_of(prod));
    }
    // Differences of zero and all-ones halves exercise the borrow selection.
    for (bn_word fill : {bn_word{0}, ~bn_word{0}}) {
        // The low 16 words of a are set to the fill: all zero or all one. The high 16 words of b
        // become 1 or all ones, since fill | 1 is 1 for a zero fill.
        bn_ptr a = random_words(m_rng, 32), b = random_words(m_rng, 32), r = new_bn();
        for (int i = 0; i < 16; i++) a->d[i] = fill;
        for (int i = 16; i < 32; i++) b->d[i] = fill | 1;
        ASSERT_EQ(bn_multiply(r.get(), a.get(), b.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mul(hex_of(a), hex_of(b))));
    }
}

// For each divisor width, numerators of wd, wd + 1, 2wd and 2wd + 5 words. Signs are random. The
// quotient and remainder, and the non-negative remainder, are compared with the reference.
TEST_F(BnOracle, DivisionAndShifts) {
    for (int wd : k_widths) {
        for (int wn : {wd, wd + 1, 2 * wd, 2 * wd + 5}) {
            SCOPED_TRACE(std::to_string(wn) + " / " + std::to_string(wd));
            bn_ptr n = random_words(m_rng, wn), d = random_words(m_rng, wd), q = new_bn(), r = new_bn();
            // One divisor in three gets its top bit set, so its bit length is a whole number of
            // words.
            if (m_rng() % 3 == 0) d->d[wd - 1] |= bn_word{1} << 63;  // divisor bit length a multiple of 64
            if (m_rng() & 1) bn_set_sign(n.get(), 1);
            if (m_rng() & 1) bn_set_sign(d.get(), 1);
            ASSERT_EQ(bn_div(q.get(), r.get(), n.get(), d.get(), m_ctx.get()), 1);
            const auto expected = oracle::bn_div(hex_of(n), hex_of(d));
            ASSERT_TRUE(expected);
            EXPECT_EQ(hex_of(q), expected->first);
            EXPECT_EQ(hex_of(r), expected->second);
            ASSERT_EQ(bn_mod_nonneg(r.get(), n.get(), d.get(), m_ctx.get()), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_nnmod(hex_of(n), hex_of(d))));

            // Signs are cleared because the constant-time division and the 16-bit remainder are
            // checked on magnitudes only.
            bn_set_sign(n.get(), 0);
            bn_set_sign(d.get(), 0);
            const auto unsigned_expected = oracle::bn_div(hex_of(n), hex_of(d));
            ASSERT_TRUE(unsigned_expected);
            const unsigned bits = BN_num_bits(d.get());
            // A minimum of 0 bits and one equal to the divisor's own length must give the same
            // quotient and remainder.
            for (unsigned min_bits : {0U, bits}) {
                ASSERT_EQ(bn_div_consttime(q.get(), r.get(), n.get(), d.get(), min_bits, m_ctx.get()), 1);
                // The quotient and remainder keep the widths of numerator and divisor whatever
                // their values, so their widths do not reveal them.
                EXPECT_EQ(q->width, wn);
                EXPECT_EQ(r->width, wd);
                EXPECT_EQ(hex_of(q), unsigned_expected->first);
                EXPECT_EQ(hex_of(r), unsigned_expected->second);
            }
            // Small divisors include 2, 3, 251, the largest 16-bit value 65535, and one random
            // 16-bit value. Each remainder is compared with the reference's, parsed from hex.
            for (std::uint16_t small : {std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{251}, std::uint16_t{65535},
                                        static_cast<std::uint16_t>(m_rng())}) {
                bn_ptr sd = new_bn();
                ASSERT_EQ(bn_set_word(sd.get(), small), 1);
                const auto rem = oracle::bn_nnmod(hex_of(n), hex_of(sd));
                ASSERT_TRUE(rem);
                EXPECT_EQ(bn_mod_u16_consttime(n.get(), small), std::stoul(*rem, nullptr, 16)) << small;
            }
        }
        SCOPED_TRACE(wd);
        bn_ptr a = random_words(m_rng, wd), r = new_bn();
        // Shifts of 0, 1, 63, 64, 65 and 130 bits fall inside a word, on a word boundary and just
        // past one, and across two words.
        for (int shift : {0, 1, 63, 64, 65, 130}) {
            ASSERT_EQ(bn_shift_left(r.get(), a.get(), shift), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_lshift(hex_of(a), shift)));
            ASSERT_EQ(bn_shift_right(r.get(), a.get(), shift), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_rshift(hex_of(a), shift)));
        }
    }
}

// a and b are below the modulus. Sum, difference and the shift by 77 bits are compared with the
// reference's plain results reduced modulo m.
TEST_F(BnOracle, ConsttimeModularOps) {
    for (int w : k_widths) {
        SCOPED_TRACE(w);
        bn_ptr m = random_words(m_rng, w, true);
        bn_ptr a = random_below(m_rng, m.get()), b = random_below(m_rng, m.get()), r = new_bn();
        const std::string hm = hex_of(m);
        ASSERT_EQ(bn_mod_sum_consttime(r.get(), a.get(), b.get(), m.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_nnmod(oracle_value(oracle::bn_add(hex_of(a), hex_of(b))), hm)));
        ASSERT_EQ(bn_mod_subtract_consttime(r.get(), a.get(), b.get(), m.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_nnmod(oracle_value(oracle::bn_sub(hex_of(a), hex_of(b))), hm)));
        ASSERT_EQ(bn_mod_shift_left_consttime(r.get(), a.get(), 77, m.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_nnmod(oracle_value(oracle::bn_lshift(hex_of(a), 77)), hm)));
        ASSERT_EQ(bn_mod_mul(r.get(), a.get(), b.get(), m.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mod_mul(hex_of(a), hex_of(b), hm)));
        ASSERT_EQ(bn_mod_square(r.get(), a.get(), m.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mod_mul(hex_of(a), hex_of(a), hm)));
    }
}

// a * b * R^-1 mod m by the reference.
std::string oracle_mont_mul(const std::string& a, const std::string& b, const std::string& m, int words) {
    // R is 2^(64 words), written as 1 followed by 16 hex zeros per word. With 2 words that is 1
    // followed by 32 zeros, which is 2^128. a * b * R^-1 mod m is then reduced by the reference
    // with R's inverse.
    const std::string r = "1" + std::string(static_cast<std::size_t>(16 * words), '0');
    const std::string r_inv = oracle_value(oracle::bn_mod_inverse(r, m));
    return oracle_value(oracle::bn_mod_mul(oracle_value(oracle::bn_mod_mul(a, b, m)), r_inv, m));
}

// The trace names the kernels chosen for squaring and for products at this width. Half the moduli
// get their top bit set.
TEST_F(BnOracle, MontgomeryProductOnEveryPath) {
    for (int w : k_widths) {
        SCOPED_TRACE(std::to_string(w) + " words, kernel " + bn_mont_mul_choose(false, w).name + " / " +
                     bn_mont_mul_choose(true, w).name);
        bn_ptr m = random_words(m_rng, w, true);
        if (m_rng() & 1) m->d[w - 1] |= bn_word{1} << 63;
        mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
        ASSERT_TRUE(mont);
        bn_ptr a = random_below(m_rng, m.get()), b = random_below(m_rng, m.get()), r = new_bn();
        const std::string hm = hex_of(m);
        // Width n: the kernel path; minimal width: the reduction path.
        ASSERT_EQ(BN_mod_mul_montgomery(r.get(), a.get(), b.get(), mont.get(), m_ctx.get()), 1);
        // The same product is required from operands at the modulus width and from trimmed
        // operands.
        const std::string expected = oracle_mont_mul(hex_of(a), hex_of(b), hm, w);
        EXPECT_EQ(hex_of(r), expected);
        bn_ptr a_min(bn_dup(a.get())), b_min(bn_dup(b.get()));
        bn_trim_width(a_min.get());
        bn_trim_width(b_min.get());
        ASSERT_EQ(BN_mod_mul_montgomery(r.get(), a_min.get(), b_min.get(), mont.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), expected);
        ASSERT_EQ(BN_mod_mul_montgomery(r.get(), a.get(), a.get(), mont.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), oracle_mont_mul(hex_of(a), hex_of(a), hm, w));
        // In place.
        ASSERT_EQ(BN_mod_mul_montgomery(a.get(), a.get(), b.get(), mont.get(), m_ctx.get()), 1);
        // Writing over the first operand must still give the product.
        EXPECT_EQ(hex_of(a), expected);
    }
}

TEST_F(BnOracle, KernelsAgreeWithTheGenericKernel) {
    // Called directly, so every kernel runs here whatever the capability mask; the processor kernels
    // only where the processor has them.
    const bool adx = (cpuid_read().leaf7_ebx & ((1U << 8) | (1U << 19))) == ((1U << 8) | (1U << 19));
    // Widths that are multiples of 4, plus 20 and 40. The 8x square only runs on the multiples of
    // 8.
    for (int w : {8, 12, 16, 20, 24, 32, 40, 64}) {
        SCOPED_TRACE(w);
        bn_ptr m = random_words(m_rng, w, true);
        mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
        // Rounds 0 and 1 use random operands; round 2 uses the largest reduced operands.
        for (int round = 0; round < 3; round++) {
            bn_ptr a = random_below(m_rng, m.get()), b = random_below(m_rng, m.get());
            if (round == 2) {
                // Extreme operands: m - 1.
                for (int i = 0; i < w; i++) a->d[i] = b->d[i] = m->d[i];
                a->d[0] ^= 1;
                b->d[0] ^= 1;
            }
            const auto n = static_cast<std::size_t>(w);
            std::vector<bn_word> expected(n), got(n);
            // The generic kernel gives the expected words. Every kernel takes raw n-word arrays
            // and the same n0.
            bn_mont_mul_generic(expected.data(), a->d, b->d, m->d, mont->n0, n);
            bn_mont_mul_4x_plain(got.data(), a->d, b->d, m->d, mont->n0, n);
            EXPECT_EQ(got, expected) << "mul4x plain";
            // The adx kernels run only when both bits 8 and 19 of EBX in leaf 7 are set.
            if (adx) {
                bn_mont_mul_4x_adx(got.data(), a->d, b->d, m->d, mont->n0, n);
                EXPECT_EQ(got, expected) << "mul4x adx";
            }
            // The 8x square takes only multiples of 8 words. Its last argument picks the plain
            // form (0) or the adx form (1).
            if (w % 8 == 0) {
                bn_mont_mul_generic(expected.data(), a->d, a->d, m->d, mont->n0, n);
                bn_mont_sqr_8x(got.data(), a->d, m->d, mont->n0, n, 0);
                EXPECT_EQ(got, expected) << "sqr8x plain";
                if (adx) {
                    bn_mont_sqr_8x(got.data(), a->d, m->d, mont->n0, n, 1);
                    EXPECT_EQ(got, expected) << "sqr8x adx";
                }
            }
        }
    }
}

// Each mask run must take the kernels and paths it is named after.
TEST_F(BnOracle, EachMaskRunChoosesItsKernels) {
    using cpu::feature;
    // A mask can only remove features, so the table holds only on a processor that has every one
    // of them.
    if (!testing::processor_has(feature::bmi1, feature::bmi2, feature::adx, feature::avx2, feature::avx512f,
                                feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl)) {
        GTEST_SKIP() << "the processor lacks one of the big-number kernel features";
    }
    // A row names the kernel or path that each chooser must return under one capability mask.
    struct row {
        std::string mask;
        const char* square;      // 8 words
        const char* product;     // 8 words
        const char* table_load;  // 8-word entries
        const char* exp_1024;    // 1024-bit constant-time exponentiation
        const char* dual_1024;   // two 1024-bit exponentiations
        const char* public_big;  // variable-time exponentiation, 32, 48 and 64 words
        const char* exp_big;     // constant-time exponentiation, 32, 48 and 64 words
    };
    // The empty mask clears nothing. Each other row clears a set of features and expects the
    // choosers to move off the kernels that need them.
    const row rows[] = {
        {"", "sqr8x_adx", "mul4x_adx", "avx2", "sqr5_mul_gather", "ifma", "ifma", "ifma"},
        {testing::clearing_mask({feature::bmi2, feature::adx}), "sqr8x_plain", "mul4x_plain", "avx2", "avx2_1024",
         "ifma", "ifma", "ifma"},
        {testing::clearing_mask(
             {feature::avx512f, feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl}),
         "sqr8x_adx", "mul4x_adx", "avx2", "sqr5_mul_gather", "two_single", "sliding_window", "sqr5_mul_gather"},
        {testing::clearing_mask({feature::avx512ifma}), "sqr8x_adx", "mul4x_adx", "avx2", "sqr5_mul_gather",
         "two_single", "sliding_window", "sqr5_mul_gather"},
        {testing::clearing_mask({feature::avx2}), "sqr8x_adx", "mul4x_adx", "portable", "sqr5_mul_gather", "ifma",
         "ifma", "ifma"},
        {testing::clearing_mask_every(), "sqr8x_plain", "mul4x_plain", "portable", "sqr5_mul_gather", "two_single",
         "sliding_window", "sqr5_mul_gather"},
    };
    // Picks the row whose mask this run was started with. A mask without a row skips the test.
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(bn_mont_mul_choose(true, 8).name, r->square);
    EXPECT_STREQ(bn_mont_mul_choose(false, 8).name, r->product);
    EXPECT_STREQ(mont_table_load_choose(8).name, r->table_load);
    // 16-word base, 16-word exponent, 1024-bit exponent and 16-word modulus.
    EXPECT_STREQ(bn_mod_exp_consttime_choose(16, 16, 1024, 16).name, r->exp_1024);
    bn_ptr m = random_words(m_rng, 16, true);
    m->d[15] |= bn_word{1} << 63;
    // The base is widened to the modulus's 16 words before the dual chooser sees it.
    bn_ptr a = random_below(m_rng, m.get()), p = random_words(m_rng, 16);
    ASSERT_EQ(bn_adjust_width(a.get(), 16), 1);
    EXPECT_STREQ(bn_mod_exp_dual_choose(a.get(), p.get(), m.get(), a.get(), p.get(), m.get()).name, r->dual_1024);
    // The IFMA widths. Each must take the row's variable-time and constant-time paths.
    for (int w : {32, 48, 64}) {
        SCOPED_TRACE(w);
        EXPECT_STREQ(bn_mod_exp_mont_choose(w).name, r->public_big);
        EXPECT_STREQ(bn_mod_exp_consttime_choose(w, w, static_cast<unsigned>(64 * w), w).name, r->exp_big);
        // A modulus whose top word is short, and a short exponent, take the same rows.
        EXPECT_STREQ(bn_mod_exp_consttime_choose(w, 1, static_cast<unsigned>(64 * w - 9), w).name, r->exp_big);
    }
    // Other widths keep the Montgomery rows.
    for (int w : {16, 24, 31, 33, 40}) {
        SCOPED_TRACE(w);
        EXPECT_STREQ(bn_mod_exp_mont_choose(w).name, "sliding_window");
        EXPECT_STRNE(bn_mod_exp_consttime_choose(w, w, static_cast<unsigned>(64 * w), w).name, "ifma");
    }
}

// Thirty-two random entries of w words are stored with mont_table_store. Each one read back with
// mont_table_load must equal what was stored. The widths are 2, 8 and 9.
TEST_F(BnOracle, ScatterGather) {
    for (std::size_t w : {2U, 8U, 9U}) {
        std::vector<bn_word> table(32 * w);
        std::vector<std::vector<bn_word>> entries(32, std::vector<bn_word>(w));
        for (std::size_t i = 0; i < 32; i++) {
            for (auto& word : entries[i]) word = m_rng();
            mont_table_store(table.data(), entries[i].data(), w, i);
        }
        for (std::size_t i = 0; i < 32; i++) {
            std::vector<bn_word> out(w);
            mont_table_load(out.data(), table.data(), w, i);
            EXPECT_EQ(out, entries[i]) << i;
        }
    }
}

// Exponents of 1, w / 2 + 1 and w words. Both exponentiations must match the same reference value.
TEST_F(BnOracle, ModularExponentiation) {
    for (int w : k_widths) {
        for (int pw : {1, w / 2 + 1, w}) {
            SCOPED_TRACE(std::to_string(w) + " words, exponent " + std::to_string(pw) + ", path " +
                         bn_mod_exp_consttime_choose(w, pw, static_cast<unsigned>(64 * w), w).name);
            bn_ptr m = random_words(m_rng, w, true);
            bn_ptr a = random_below(m_rng, m.get()), p = random_words(m_rng, pw), r = new_bn();
            const std::string expected = oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(p), hex_of(m), true));
            ASSERT_EQ(BN_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), nullptr), 1);
            EXPECT_EQ(hex_of(r), expected);
            ASSERT_EQ(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), nullptr), 1);
            EXPECT_EQ(hex_of(r), expected);

            // Leading zero words of the exponent change nothing but the running time.
            bn_ptr padded(bn_dup(p.get()));
            // One extra zero word on top of the exponent.
            ASSERT_EQ(bn_adjust_width(padded.get(), static_cast<std::size_t>(pw) + 1), 1);
            // The constant-time call gets a context made by the constant-time set-up, not a null
            // one.
            mont_ptr mont(bn_mont_ctx_create_consttime(m.get(), m_ctx.get()));
            ASSERT_EQ(BN_mod_exp_mont_consttime(r.get(), a.get(), padded.get(), m.get(), m_ctx.get(), mont.get()), 1);
            EXPECT_EQ(hex_of(r), expected);
            // The result may overwrite the base.
            ASSERT_EQ(BN_mod_exp_mont(a.get(), a.get(), p.get(), m.get(), m_ctx.get(), mont.get()), 1);
            EXPECT_EQ(hex_of(a), expected);
        }
    }
}

TEST_F(BnOracle, RsaSizedExponentiation) {
    // The sizes of the vector paths: 1024 bits (AVX2 where preferred) and 2048 bits.
    for (int w : {16, 32}) {
        // Moduli with their top bit set, so they are exactly 64w bits long.
        SCOPED_TRACE(std::string("path ") + bn_mod_exp_consttime_choose(w, w, static_cast<unsigned>(64 * w), w).name);
        bn_ptr m = random_words(m_rng, w, true);
        m->d[w - 1] |= bn_word{1} << 63;
        for (int round = 0; round < 2; round++) {
            bn_ptr a = random_below(m_rng, m.get()), p = random_words(m_rng, w), r = new_bn();
            // With a top exponent word of 1, every bit of that word but the lowest is zero.
            if (round == 1) p->d[w - 1] = 1;  // top window bits zero
            // The base is widened to the modulus width, the shape the vector paths take.
            ASSERT_EQ(bn_adjust_width(a.get(), static_cast<std::size_t>(w)), 1);
            ASSERT_EQ(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), nullptr), 1);
            EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(p), hex_of(m), true)));
        }
    }
}

TEST_F(BnOracle, Avx2KernelDirectly) {
    // Whatever the dispatcher prefers, the kernel itself is checked wherever the processor has AVX2,
    // with its work area at both sides of the page rule for the modulus.
    if ((cpuid_read().leaf7_ebx & (1U << 5)) == 0) GTEST_SKIP() << "no AVX2";
    // The modulus has its top bit set, so it is exactly 1024 bits.
    bn_ptr m = random_words(m_rng, 16, true);
    m->d[15] |= bn_word{1} << 63;
    mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
    // Four pages, so that a page boundary can be found inside the area with at least three pages
    // after it.
    std::vector<std::uint8_t> area(4 * 4096);
    // The first 4096-aligned address inside the area.
    const auto page = (reinterpret_cast<std::uintptr_t>(area.data()) + 4095) & ~std::uintptr_t{4095};
    // The work area starts on the page boundary, or 3712 or 3776 bytes past it, which leaves 384
    // or 320 bytes before the next boundary.
    for (std::size_t offset : {0U, 3712U, 3776U}) {
        SCOPED_TRACE(offset);
        bn_ptr a = random_below(m_rng, m.get()), p = random_words(m_rng, 16), r = new_bn();
        ASSERT_EQ(bn_adjust_width(a.get(), 16), 1);
        ASSERT_EQ(bn_adjust_width(r.get(), 16), 1);
        auto* storage = reinterpret_cast<bn_word*>(page + offset);
        // The kernel takes raw words: the modulus words from the context, RR, and the low word of
        // n0.
        RSAZ_1024_mod_exp_avx2(r->d, a->d, p->d, mont->N.d, mont->RR.d, mont->n0[0], storage);
        EXPECT_EQ(hex_of(r), oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(p), hex_of(m), true)));
    }
}

TEST_F(BnOracle, Words52Conversions) {
    // Whole words, and bit counts whose last digit or byte is partial: the input is exactly its
    // bytes long, so a read past them shows in the sanitizer build.
    for (std::size_t bits : {1024U, 1536U, 2048U, 2049U, 3072U, 4096U, 4097U, 100U, 52U, 53U, 7U}) {
        // Digit count is ceil(bits / 52). For example, 53 bits need 2 digits and 7 bits need 1.
        SCOPED_TRACE(bits);
        const std::size_t words = (bits + 63) / 64;
        const std::size_t bytes = (bits + 7) / 8;
        std::vector<bn_word> in(words);
        for (auto& w : in) w = m_rng();
        // Bits above the count are cleared in the last word, so the expected digits have none.
        if (bits % 64 != 0) in[words - 1] &= (bn_word{1} << (bits % 64)) - 1;
        std::vector<std::uint8_t> in_bytes(bytes);
        // The byte input is exactly ceil(bits / 8) bytes taken from the front of the word array.
        std::memcpy(in_bytes.data(), in.data(), bytes);
        const std::size_t digits = (bits + 51) / 52;
        // Two extra digits, filled with all ones. The packing must clear them.
        std::vector<bn_word> out(digits + 2, ~bn_word{0});
        to_words52(out.data(), out.size(), in_bytes.data(), bits);
        // Digit j holds bits 52j through 52j + 51, cut off at the bit count. At 53 bits, digit 1
        // holds bit 52 alone.
        for (std::size_t j = 0; j < digits; j++) {
            bn_word expected = 0;
            for (std::size_t b = 0; b < 52 && 52 * j + b < bits; b++) {
                const std::size_t bit = 52 * j + b;
                expected |= ((in[bit / 64] >> (bit % 64)) & 1) << b;
            }
            EXPECT_EQ(out[j], expected) << "digit " << j;
        }
        EXPECT_EQ(out[digits], 0U);
        EXPECT_EQ(out[digits + 1], 0U);
        // Back, with bits above 52 in each digit that the packing has to ignore.
        for (std::size_t j = 0; j < digits; j++) out[j] |= bn_word{0xfff} << 52;
        // The words start all ones. The unpacking has to write every word, and to clear the bits
        // above the count in the last one.
        std::vector<bn_word> back(words, ~bn_word{0});
        from_words52(back.data(), bits, out.data());
        std::vector<bn_word> expected(words, 0);
        std::memcpy(expected.data(), in_bytes.data(), bytes);
        EXPECT_EQ(back, expected);
    }
}

// A number from `count` 52-bit digits (least significant first).
bn_ptr from_digits52(const std::uint64_t* digits, std::size_t count) {
    // One word beyond the bits used, because a digit shifted by bit % 64 can spill into the word
    // above the last one it starts in.
    std::vector<bn_word> words((52 * count + 63) / 64 + 1);
    for (std::size_t j = 0; j < count; j++) {
        const std::size_t bit = 52 * j;
        // The digit, shifted into a 128-bit value, is split between two words. Digit 1 starts at
        // bit 52: its low 12 bits land in word 0 and the rest in word 1.
        const unsigned __int128 placed = static_cast<unsigned __int128>(digits[j]) << (bit % 64);
        words[bit / 64] += static_cast<bn_word>(placed);  // digits never overlap, so no carry
        words[bit / 64 + 1] += static_cast<bn_word>(placed >> 64);
    }
    bn_ptr out = new_bn();
    EXPECT_EQ(bn_from_words(out.get(), words.data(), words.size()), 1);
    return out;
}

// The IFMA product kernels on their own, wherever the processor has them: r = a * b / 2^(52 D)
// modulo m with normalised digits below 2^(52 D), for random operands below m, for both operands
// 2m - 1, the largest value the almost-reduced results of the exponentiation take (a result stays
// below 2m when both operands are), and for products t * (2^(52 D) mod m) whose result is exactly
// t = 2^(52 k) or 2^(52 k) - 1: the digits below k come out all zero or all ones, so a carry left
// in the lowest digit before normalising has to run through every one of them.
TEST_F(BnOracle, IfmaProductKernels) {
    using cpu::feature;
    // The IFMA kernels can only run on a processor that has all five features.
    if (!cpu::has(feature::avx512f, feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl)) {
        GTEST_SKIP() << "no AVX-512 IFMA";
    }
    using x1_fn =
        void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::uint64_t);
    using x2_fn = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, const std::uint64_t*,
                           const std::uint64_t[2]);
    // D is the count of 52-bit digits and the slot is how many words each operand occupies. The
    // 1536-bit size has 30 digits in a 32-word slot; the 4096-bit size has 79 digits in an 80-word
    // slot.
    struct size_case {
        int bits;
        std::size_t digits, slot;
        x1_fn x1;
        x2_fn x2;
    };
    // The 3072- and 4096-bit products have single members only: their pairs are computed one by one.
    const size_case sizes[] = {{1024, 20, 20, ifma_amm_x1_1024, ifma_amm_x2_1024},
                               {1536, 30, 32, ifma_amm_x1_1536, ifma_amm_x2_1536},
                               {2048, 40, 40, ifma_amm_x1_2048, ifma_amm_x2_2048},
                               {3072, 60, 60, ifma_amm_x1_3072, nullptr},
                               {4096, 79, 80, ifma_amm_x1_4096, nullptr}};
    // The largest normalised digit, 2^52 - 1.
    constexpr std::uint64_t top = (std::uint64_t{1} << 52) - 1;
    for (const size_case& size : sizes) {
        const int w = size.bits / 64;
        const std::size_t S = size.slot;
        // Two moduli, one for each half of the arrays, so a pair kernel works on both at once and
        // each single call on one half.
        bn_ptr m[2] = {random_words(m_rng, w, true), random_words(m_rng, w, true)};
        std::vector<std::uint64_t> mod(2 * S), below(2 * S), other(2 * S), bound(2 * S), r(2 * S);
        std::vector<std::uint64_t> zero_run(2 * S), ones_run(2 * S), radix_mod_m(2 * S);
        std::uint64_t k0[2];
        std::string inverse[2];
        for (int h = 0; h < 2; h++) {
            // Setting the top bit makes each modulus exactly size.bits long.
            m[h]->d[w - 1] |= bn_word{1} << 63;
            mont_ptr mont(bn_mont_ctx_create(m[h].get(), m_ctx.get()));
            // The pair kernels take one k0 per modulus.
            k0[h] = mont->n0[0];
            to_words52(mod.data() + h * S, S, reinterpret_cast<const std::uint8_t*>(m[h]->d), size.bits);
            for (std::vector<std::uint64_t>* digits : {&below, &other}) {
                bn_ptr value = random_below(m_rng, m[h].get());
                ASSERT_EQ(bn_adjust_width(value.get(), static_cast<std::size_t>(w)), 1);
                to_words52(digits->data() + h * S, S, reinterpret_cast<const std::uint8_t*>(value->d), size.bits);
            }
            // 2m - 1 = ((m - 1) << 1) | 1, one bit longer than m.
            std::vector<bn_word> twice(static_cast<std::size_t>(w) + 1);
            // Bit 0 of the lowest word is cleared, which makes m - 1 since m is odd. Each word is
            // shifted left by one, with its top bit carried into the next word.
            for (int j = 0; j < w; j++) {
                const bn_word word = j == 0 ? m[h]->d[0] & ~bn_word{1} : m[h]->d[j];
                twice[static_cast<std::size_t>(j)] |= word << 1;
                twice[static_cast<std::size_t>(j) + 1] = word >> 63;
            }
            // Setting bit 0 of 2(m - 1) gives 2m - 1.
            twice[0] |= 1;
            to_words52(bound.data() + h * S, S, reinterpret_cast<const std::uint8_t*>(twice.data()), size.bits + 1);
            // 2^(-52 D) modulo m.
            const std::string radix = oracle_value(oracle::bn_lshift("1", static_cast<int>(52 * size.digits)));
            // 2^(-52D) mod m, used to check each result against a * b modulo m.
            inverse[h] = oracle_value(oracle::bn_mod_inverse(radix, hex_of(m[h])));
            // The runs end at digit k = D / 2 in the first half and D - 2 in the second.
            const int run_bits = static_cast<int>(52 * (h == 0 ? size.digits / 2 : size.digits - 2));
            const std::string power = oracle_value(oracle::bn_lshift("1", run_bits));
            // Each value is widened to w words and packed into its half, like the random operands.
            const std::pair<std::vector<std::uint64_t>*, std::string> values[] = {
                {&radix_mod_m, oracle_value(oracle::bn_nnmod(radix, hex_of(m[h])))},
                {&zero_run, power},
                {&ones_run, oracle_value(oracle::bn_sub(power, "1"))}};
            for (const auto& [digits, hex] : values) {
                bn_ptr value = from_hex(hex);
                ASSERT_EQ(bn_adjust_width(value.get(), static_cast<std::size_t>(w)), 1);
                to_words52(digits->data() + h * S, S, reinterpret_cast<const std::uint8_t*>(value->d), size.bits);
            }
        }
        struct operand_case {
            const char* name;
            const std::vector<std::uint64_t>& a;
            const std::vector<std::uint64_t>& b;
        };
        // Each case feeds the same a and b to both halves, with that half's modulus and k0.
        const operand_case cases[] = {{"below m", below, other},
                                      {"operands 2m - 1", bound, bound},
                                      {"result 2^(52 k)", zero_run, radix_mod_m},
                                      {"result 2^(52 k) - 1", ones_run, radix_mod_m}};
        for (const operand_case& c : cases) {
            SCOPED_TRACE(std::to_string(size.bits) + " bits, " + c.name);
            const std::vector<std::uint64_t>& a = c.a;
            const std::vector<std::uint64_t>& b = c.b;
            // The pair kernel runs once for both halves. For sizes without one, each single result
            // is copied into r below so the same checks apply.
            if (size.x2 != nullptr) size.x2(r.data(), a.data(), b.data(), mod.data(), k0);
            std::vector<std::uint64_t> single(S);
            for (int h = 0; h < 2; h++) {
                SCOPED_TRACE(h);
                const std::size_t at = static_cast<std::size_t>(h) * S;
                size.x1(single.data(), a.data() + at, b.data() + at, mod.data() + at, k0[h]);
                if (size.x2 == nullptr)
                    std::copy(single.begin(), single.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
                // The single kernel must match the pair kernel's result for its half.
                EXPECT_TRUE(std::equal(single.begin(), single.end(), r.begin() + static_cast<std::ptrdiff_t>(at)));
                // Digits below D must be normalised, and slot digits from D upward must be zero.
                for (std::size_t j = 0; j < S; j++) {
                    EXPECT_LE(r[at + j], j < size.digits ? top : 0) << "digit " << j;
                }
                // r is only checked modulo m, because the kernels may return a value that is not
                // fully reduced.
                const std::string ab = oracle_value(oracle::bn_mod_mul(
                    hex_of(from_digits52(a.data() + at, S)), hex_of(from_digits52(b.data() + at, S)), hex_of(m[h])));
                EXPECT_EQ(oracle_value(oracle::bn_nnmod(hex_of(from_digits52(r.data() + at, S)), hex_of(m[h]))),
                          oracle_value(oracle::bn_mod_mul(ab, inverse[h], hex_of(m[h]))));
            }
        }
    }
}

// The IFMA table selects return the entry asked for (each operand its own in the pairs), whatever
// the other entries hold.
TEST_F(BnOracle, IfmaSelects) {
    // The selects can only run on a processor that has all five features.
    if (!testing::processor_has(cpu::feature::avx512f, cpu::feature::avx512dq, cpu::feature::avx512ifma,
                                cpu::feature::avx512bw, cpu::feature::avx512vl)) {
        GTEST_SKIP() << "no AVX-512 IFMA";
    }
    using x1_fn = void (*)(std::uint64_t*, const std::uint64_t*, std::size_t);
    using x2_fn = void (*)(std::uint64_t*, const std::uint64_t*, std::size_t, std::size_t);
    struct select_case {
        std::size_t slot;
        x1_fn x1;
        x2_fn x2;
    };
    // Sizes 1024 and 1536 have only a pair select, 3072 and 4096 only a single select, and 2048
    // has both.
    const select_case cases[] = {{20, nullptr, ifma_select_x2_1024},
                                 {32, nullptr, ifma_select_x2_1536},
                                 {40, ifma_select_x1_2048, ifma_select_x2_2048},
                                 {60, ifma_select_x1_3072, nullptr},
                                 {80, ifma_select_x1_4096, nullptr}};
    for (const select_case& c : cases) {
        SCOPED_TRACE(c.slot);
        // Read as 32 single values by the single select, as 32 pairs by the pair select.
        std::vector<std::uint64_t> table(64 * c.slot);
        // Random contents, so a select that returns or mixes in the wrong entry is seen.
        for (auto& word : table) word = m_rng();
        const auto value_at = [&](std::size_t index) {
            const auto first = table.begin() + static_cast<std::ptrdiff_t>(index * c.slot);
            return std::vector<std::uint64_t>(first, first + static_cast<std::ptrdiff_t>(c.slot));
        };
        for (std::size_t i = 0; i < 32; i++) {
            SCOPED_TRACE(i);
            if (c.x1 != nullptr) {
                std::vector<std::uint64_t> out(c.slot);
                // The single select returns entry i of the 32 slot-sized entries.
                c.x1(out.data(), table.data(), i);
                EXPECT_EQ(out, value_at(i));
            }
            if (c.x2 != nullptr) {
                std::vector<std::uint64_t> out(2 * c.slot);
                // 31 - i always differs from i, so the two indices the pair select gets are never
                // the same.
                const std::size_t other = 31 - i;
                c.x2(out.data(), table.data(), i, other);
                const auto half = out.begin() + static_cast<std::ptrdiff_t>(c.slot);
                // Pairs are stored interleaved: the first operand's entry i is value 2i and the
                // second's is value 2 * other + 1.
                EXPECT_EQ(std::vector<std::uint64_t>(out.begin(), half), value_at(2 * i));
                EXPECT_EQ(std::vector<std::uint64_t>(half, out.end()), value_at(2 * other + 1));
            }
        }
    }
}

// Both exponentiations at the sizes of their IFMA rows (32, 48 and 64 words), for edge and random
// bases and exponents and for moduli with their top bit set or with a short top word: as dispatched
// (the IFMA rows, or the Montgomery rows where this run masks AVX-512) and through the IFMA drivers
// called directly wherever the processor has them, all against the reference library.
TEST_F(BnOracle, IfmaExponentiationRows) {
    // Whether the IFMA drivers can be called directly on this processor, whatever this run's mask.
    const bool drivers = testing::processor_has(cpu::feature::avx512f, cpu::feature::avx512dq, cpu::feature::avx512ifma,
                                                cpu::feature::avx512bw, cpu::feature::avx512vl);
    for (int w : {32, 48, 64}) {
        const auto n = static_cast<std::size_t>(w);
        for (bool top_bit : {true, false}) {
            bn_ptr m = random_words(m_rng, w, true);
            // Without its top bit, the modulus is 64 w - 7 bits long.
            m->d[w - 1] = top_bit ? m->d[w - 1] | bn_word{1} << 63 : (m->d[w - 1] >> 7) | bn_word{1} << 56;
            mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
            ASSERT_TRUE(mont);
            // Flipping bit 0 of the odd modulus gives m - 1.
            bn_ptr m_minus_1(bn_dup(m.get()));
            m_minus_1->d[0] ^= 1;
            bn_ptr random_base = random_below(m_rng, m.get());
            // One word wider than the modulus, the top word zero.
            ASSERT_EQ(bn_adjust_width(random_base.get(), n + 1), 1);
            // The random words are then overwritten, leaving an exponent of w words with every bit
            // set.
            bn_ptr all_ones = random_words(m_rng, w);
            for (int i = 0; i < w; i++) all_ones->d[i] = ~bn_word{0};
            const std::pair<const char*, const bignum*> bases[] = {
                {"0", nullptr}, {"1", nullptr}, {"m - 1", m_minus_1.get()}, {"random", random_base.get()}};
            bn_ptr exponents[] = {from_hex("1"), from_hex("2"), from_hex("10001"), std::move(all_ones),
                                  random_words(m_rng, 5)};
            for (const auto& [base_name, base_value] : bases) {
                // The bases "0" and "1" are built from their names.
                bn_ptr a = base_value != nullptr ? bn_ptr(bn_dup(base_value)) : from_hex(base_name);
                for (const bn_ptr& p : exponents) {
                    SCOPED_TRACE(std::to_string(64 * w) + " bits, top bit " + (top_bit ? "set" : "clear") + ", base " +
                                 base_name + ", exponent " + hex_of(p).substr(0, 8) + " of " +
                                 std::to_string(p->width) + " words");
                    const std::string expected =
                        oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(p), hex_of(m), true));
                    bn_ptr r = new_bn();
                    ASSERT_EQ(BN_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), mont.get()), 1);
                    EXPECT_EQ(hex_of(r), expected) << bn_mod_exp_mont_choose(w).name;
                    ASSERT_EQ(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), mont.get()),
                              1);
                    EXPECT_EQ(hex_of(r), expected) << bn_mod_exp_consttime_choose(a->width, p->width, 0, w).name;
                    if (!drivers) continue;
                    // The base is copied into exactly n words, so the zero top word of the wider
                    // random base is dropped.
                    std::vector<bn_word> base(n, 0), out(n);
                    for (int i = 0; i < a->width && i < w; i++) base[static_cast<std::size_t>(i)] = a->d[i];
                    bn_ptr got = new_bn();
                    // The public driver takes the exponent's bit length; the constant-time driver
                    // below takes its word count. Both take the modulus size in bits and return 1
                    // on success.
                    ASSERT_EQ(rsaz_mod_exp_ifma_public(out.data(), base.data(), p->d, BN_num_bits(p.get()), m->d,
                                                       mont->RR.d, mont->n0[0], 64 * w),
                              1);
                    ASSERT_EQ(bn_from_words(got.get(), out.data(), n), 1);
                    EXPECT_EQ(hex_of(got), expected) << "public driver";
                    ASSERT_EQ(rsaz_mod_exp_ifma256(out.data(), base.data(), p->d, static_cast<std::size_t>(p->width),
                                                   m->d, mont->RR.d, mont->n0[0], 64 * w),
                              1);
                    ASSERT_EQ(bn_from_words(got.get(), out.data(), n), 1);
                    EXPECT_EQ(hex_of(got), expected) << "constant-time driver";
                }
            }
            // The result may overwrite the base.
            bn_ptr a(bn_dup(random_base.get()));
            const std::string expected =
                oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(exponents[4]), hex_of(m), true));
            ASSERT_EQ(BN_mod_exp_mont_consttime(a.get(), a.get(), exponents[4].get(), m.get(), m_ctx.get(), mont.get()),
                      1);
            EXPECT_EQ(hex_of(a), expected);
        }
    }
    // Those sizes are 1024 and 1536 bits, for which each driver returns 0.
    if (drivers) {
        // Sizes without an IFMA member are refused.
        std::vector<bn_word> words(64, 1);
        EXPECT_EQ(
            rsaz_mod_exp_ifma_public(words.data(), words.data(), words.data(), 1, words.data(), words.data(), 1, 1024),
            0);
        EXPECT_EQ(
            rsaz_mod_exp_ifma256(words.data(), words.data(), words.data(), 1, words.data(), words.data(), 1, 1536), 0);
    }
}

// Moduli of 16, 24 and 32 words, both with their top bit set. The two results are compared with
// the reference one by one.
TEST_F(BnOracle, DualExponentiation) {
    for (int w : {16, 24, 32}) {
        SCOPED_TRACE(w);
        bn_ptr m1 = random_words(m_rng, w, true), m2 = random_words(m_rng, w, true);
        m1->d[w - 1] |= bn_word{1} << 63;
        m2->d[w - 1] |= bn_word{1} << 63;
        mont_ptr mont1(bn_mont_ctx_create_consttime(m1.get(), m_ctx.get()));
        mont_ptr mont2(bn_mont_ctx_create_consttime(m2.get(), m_ctx.get()));
        bn_ptr a1 = random_below(m_rng, m1.get()), a2 = random_below(m_rng, m2.get());
        bn_ptr p1 = random_words(m_rng, w), p2 = random_words(m_rng, w);
        bn_ptr r1 = new_bn(), r2 = new_bn();
        // The dual chooser must pick the IFMA row exactly when cpu::has reports all five features.
        const bool vector =
            std::string_view(bn_mod_exp_dual_choose(a1.get(), p1.get(), m1.get(), a2.get(), p2.get(), m2.get()).name) ==
            "ifma";
        EXPECT_EQ(vector, cpu::has(cpu::feature::avx512f, cpu::feature::avx512dq, cpu::feature::avx512ifma,
                                   cpu::feature::avx512bw, cpu::feature::avx512vl));
        ASSERT_EQ(bn_mod_exp_consttime_dual(r1.get(), a1.get(), p1.get(), m1.get(), mont1.get(), r2.get(), a2.get(),
                                            p2.get(), m2.get(), mont2.get(), m_ctx.get()),
                  1);
        EXPECT_EQ(hex_of(r1), oracle_value(oracle::bn_mod_exp_mont(hex_of(a1), hex_of(p1), hex_of(m1), true)));
        EXPECT_EQ(hex_of(r2), oracle_value(oracle::bn_mod_exp_mont(hex_of(a2), hex_of(p2), hex_of(m2), true)));

        // Here a null context makes the call return 0.
        if (vector) {
            // On the vector path a missing Montgomery context fails the call instead of falling back.
            EXPECT_EQ(bn_mod_exp_consttime_dual(r1.get(), a1.get(), p1.get(), m1.get(), nullptr, r2.get(), a2.get(),
                                                p2.get(), m2.get(), mont2.get(), m_ctx.get()),
                      0);
        }

        // A second modulus one bit shorter takes the fallback, with the same answers.
        bn_ptr short_m2(bn_dup(m2.get()));
        // Clearing the top bit makes the second modulus one bit shorter, and the two moduli then
        // differ in length.
        short_m2->d[w - 1] &= ~(bn_word{1} << 63);
        mont_ptr short_mont(bn_mont_ctx_create_consttime(short_m2.get(), m_ctx.get()));
        bn_ptr a2s = random_below(m_rng, short_m2.get());
        // The second base is widened to w words, so only the modulus length differs from the first
        // pair.
        ASSERT_EQ(bn_adjust_width(a2s.get(), static_cast<std::size_t>(w)), 1);
        EXPECT_STREQ(bn_mod_exp_dual_choose(a1.get(), p1.get(), m1.get(), a2s.get(), p2.get(), short_m2.get()).name,
                     "two_single");
        ASSERT_EQ(bn_mod_exp_consttime_dual(r1.get(), a1.get(), p1.get(), m1.get(), mont1.get(), r2.get(), a2s.get(),
                                            p2.get(), short_m2.get(), short_mont.get(), m_ctx.get()),
                  1);
        EXPECT_EQ(hex_of(r2), oracle_value(oracle::bn_mod_exp_mont(hex_of(a2s), hex_of(p2), hex_of(short_m2), true)));
    }
}

// Widths of 1 to 9 words. The base is put into Montgomery form once and decoded after each
// exponentiation.
TEST_F(BnOracle, SmallFixedWidthExponentiation) {
    for (int w = 1; w <= 9; w++) {
        SCOPED_TRACE(w);
        bn_ptr m = random_words(m_rng, w, true);
        mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
        bn_ptr a = random_below(m_rng, m.get());
        const auto n = static_cast<std::size_t>(w);
        std::vector<bn_word> am(n), r(n), plain(n);
        bn_mont_encode_words(am.data(), a->d, n, mont.get());
        // Exponents around the window thresholds, and zero.
        for (int bits : {0, 1, 23, 24, 79, 80, 239, 240, 300}) {
            // A zero bit count keeps an empty exponent, so the result must be the reference's
            // value of a^0 mod m.
            bn_ptr p = new_bn();
            if (bits > 0) {
                p = random_words(m_rng, (bits + 63) / 64);
                // Keeping only the low bits and then setting bit bits - 1 makes the exponent
                // exactly that many bits long. The counts 23/24, 79/80 and 239/240 straddle the
                // bounds that window_bits_for_exponent_size uses.
                ASSERT_EQ(bn_keep_low_bits(p.get(), bits), 1);
                ASSERT_EQ(bn_set_one_bit(p.get(), bits - 1), 1);
            }
            // One word more than the exponent, the extra word zero. For a zero exponent that gives
            // a single zero word.
            std::vector<bn_word> pw(static_cast<std::size_t>(p->width) + 1, 0);
            for (int i = 0; i < p->width; i++) pw[static_cast<std::size_t>(i)] = p->d[i];
            bn_mod_exp_mont_small(r.data(), am.data(), n, pw.data(), pw.size(), mont.get());
            bn_mont_decode_small(plain.data(), n, r.data(), n, mont.get());
            bn_ptr got = new_bn();
            ASSERT_EQ(bn_from_words(got.get(), plain.data(), n), 1);
            EXPECT_EQ(hex_of(got), oracle_value(oracle::bn_mod_exp_mont(hex_of(a), hex_of(p), hex_of(m), false)))
                << bits;
        }
    }
    // Inverse modulo the prime 2^127 - 1.
    bn_ptr p = from_hex("7fffffffffffffffffffffffffffffff");
    // 2^127 - 1 as a Montgomery modulus. The 2-word base is inverted in Montgomery form and
    // decoded for the reference comparison.
    mont_ptr mont(bn_mont_ctx_create(p.get(), m_ctx.get()));
    bn_ptr a = from_hex("123456789abcdef");
    ASSERT_EQ(bn_adjust_width(a.get(), 2), 1);
    bn_word am[2], inv[2], plain[2];
    bn_mont_encode_words(am, a->d, 2, mont.get());
    bn_words_mod_inverse_prime(inv, am, 2, mont.get());
    bn_mont_decode_small(plain, 2, inv, 2, mont.get());
    bn_ptr got = new_bn();
    ASSERT_EQ(bn_from_words(got.get(), plain, 2), 1);
    EXPECT_EQ(hex_of(got), oracle_value(oracle::bn_mod_inverse(hex_of(a), hex_of(p))));
}

}  // namespace
}  // namespace qel::lc
