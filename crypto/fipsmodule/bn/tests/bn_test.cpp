// Edge cases of the big-number layer: representation, scratch contexts, arithmetic, division,
// Montgomery set-up and exponentiation special cases. The differential tests against the reference
// library live in bn_oracle_test.cpp.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/mem/mem.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

using namespace bn_test;

// Checks edge cases of the big-number layer: representation and width, context frames, signed and
// constant-time arithmetic, division, Montgomery contexts and exponentiation. Each test builds
// values with the shared helpers (from_hex, new_bn), calls the routine, and checks the value
// through hex_of (uppercase hex with a leading minus), the width field and the error queue. The
// fixture clears the queue before each test, so err_peek_oldest_code shows the first error the
// test raised; tests that raise several errors clear the queue between them. Width is kept apart
// from value: many cases pad inputs with bn_adjust_width and check that the constant-time routines
// keep wide results while the others trim them. The helper packs a BN-library reason so it can be
// compared with queued codes.
std::uint32_t bn_error(int reason_number) { return err_pack(lib::BN, reason_number); }

class BnTest : public ::testing::Test {
protected:
    // Clearing here lets err_peek_oldest_code stand for the first error raised in the test.
    void SetUp() override { err_clear_queue(); }
    ctx_ptr m_ctx{bn_ctx_new()};
};

// ---------------------------------------------------------------------------------------------
// Representation

TEST_F(BnTest, Bin2bnKeepsLeadingZeroWords) {
    // A null buffer of length 0 gives zero with width 0. Passing bn again as the third argument
    // reuses it instead of allocating.
    bn_ptr bn(BN_bin2bn(nullptr, 0, nullptr));
    ASSERT_TRUE(bn);
    EXPECT_EQ(bn->width, 0);
    const std::uint8_t nine[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_NE(BN_bin2bn(nine, sizeof(nine), bn.get()), nullptr);
    // Nine bytes need two words, and the top word, holding only the leading zero byte, is kept.
    // BN_num_bytes counts just the 8 significant bytes.
    EXPECT_EQ(bn->width, 2);
    EXPECT_EQ(bn->d[1], 0U);
    EXPECT_EQ(bn->d[0], 0x0102030405060708U);
    EXPECT_EQ(BN_num_bytes(bn.get()), 8U);
}

TEST_F(BnTest, Bn2binPadded) {
    bn_ptr bn = from_hex("-0102030405060708090a");
    const unsigned n = BN_num_bytes(bn.get());
    ASSERT_EQ(n, 10U);
    std::uint8_t out[16];
    // Only the magnitude is written, so the first byte of -0x0102... is 1.
    ASSERT_EQ(bn_bn2bin_padded(out, n, bn.get()), 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[9], 0x0a);
    // A buffer one byte short is refused, and the check after shows no error is queued.
    EXPECT_EQ(bn_bn2bin_padded(out, n - 1, bn.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), 0U);
    ASSERT_EQ(bn_bn2bin_padded(out, 16, bn.get()), 1);
    for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[6], 1);
    std::uint8_t exact[10];
    EXPECT_EQ(bn_bn2bin(bn.get(), exact), 10U);
    EXPECT_EQ(std::memcmp(exact, out + 6, 10), 0);
}

TEST_F(BnTest, Comparisons) {
    bn_ptr five = from_hex("5");
    bn_ptr wide_five = from_hex("5");
    ASSERT_EQ(bn_adjust_width(wide_five.get(), 3), 1);
    EXPECT_EQ(BN_ucmp(five.get(), wide_five.get()), 0);
    // A null number compares as greater than any number, and two nulls compare as equal.
    EXPECT_EQ(BN_cmp(nullptr, five.get()), 1);
    EXPECT_EQ(BN_cmp(five.get(), nullptr), -1);
    EXPECT_EQ(BN_cmp(nullptr, nullptr), 0);
    bn_ptr minus_five = from_hex("-5");
    EXPECT_EQ(BN_cmp(minus_five.get(), five.get()), -1);
    bn_ptr minus_six = from_hex("-6");
    EXPECT_EQ(BN_cmp(minus_six.get(), minus_five.get()), -1);
    EXPECT_EQ(bn_cmp_word(five.get(), 5), 0);
    EXPECT_EQ(bn_cmp_word(five.get(), 0), 1);

    const bn_word a[3] = {1, 2, 3};
    const bn_word b[3] = {2, 2, 3};
    const bn_word c[4] = {1, 2, 3, 1};
    // When the lengths differ, the extra words count as the high part. c's top word is 1, so it is
    // larger, and with length 3 it equals a.
    EXPECT_EQ(bn_words_compare_consttime(a, 3, b, 3), -1);
    EXPECT_EQ(bn_words_compare_consttime(b, 3, a, 3), 1);
    EXPECT_EQ(bn_words_compare_consttime(a, 3, c, 4), -1);
    EXPECT_EQ(bn_words_compare_consttime(c, 4, a, 3), 1);
    EXPECT_EQ(bn_words_compare_consttime(c, 3, a, 3), 0);
    EXPECT_EQ(bn_words_less_than(a, b, 3), 1);

    bn_ptr zero = new_bn();
    bn_ptr padded_zero = new_bn();
    ASSERT_EQ(bn_adjust_width(padded_zero.get(), 1), 1);
    // Zero at width 0 and zero at width 1 are equal, but 3 and -3 are not, so the sign takes part.
    EXPECT_EQ(bn_same_value_consttime(zero.get(), padded_zero.get()), 1);
    bn_ptr three = from_hex("3"), minus_three = from_hex("-3");
    EXPECT_EQ(bn_same_value_consttime(three.get(), minus_three.get()), 0);

    const bn_word zero_word[1] = {0}, one_word[1] = {1}, ten[1] = {10};
    // The four cases check a lower bound given as the second argument and an exclusive upper
    // bound: 0 fails minimum 1, 1 passes, 0 passes minimum 0 and 10 fails against maximum 10.
    EXPECT_EQ(bn_in_range_words(zero_word, 1, ten, 1), 0);
    EXPECT_EQ(bn_in_range_words(one_word, 1, ten, 1), 1);
    EXPECT_EQ(bn_in_range_words(zero_word, 0, ten, 1), 1);
    EXPECT_EQ(bn_in_range_words(ten, 0, ten, 1), 0);
}

TEST_F(BnTest, WidthsAndStaticWords) {
    bn_ptr bn = from_hex("1");
    ASSERT_EQ(bn_adjust_width(bn.get(), 3), 1);
    // Narrowing is allowed while the dropped words are zero. Once d[1] is 7, narrowing to one word
    // fails with BIGNUM_TOO_LONG.
    EXPECT_EQ(bn_adjust_width(bn.get(), 2), 1);
    bn->d[1] = 7;
    EXPECT_EQ(bn_adjust_width(bn.get(), 1), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::BIGNUM_TOO_LONG));

    static const bn_word words[2] = {1, 2};
    bignum fixed;
    bn_init(&fixed);
    bn_set_static_words(&fixed, words, 2);
    err_clear_queue();
    // Static words can be used up to their own count, but growing past it fails with
    // EXPAND_ON_STATIC_BIGNUM_DATA.
    EXPECT_EQ(bn_grow_words(&fixed, 2), 1);
    EXPECT_EQ(bn_grow_words(&fixed, 3), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::EXPAND_ON_STATIC_BIGNUM_DATA));
    bignum_free(&fixed);
    // Freeing the number leaves the static words untouched.
    EXPECT_EQ(words[1], 2U);

    err_clear_queue();
    EXPECT_EQ(bn_grow_words(bn.get(), static_cast<std::size_t>(BN_MAX_WORDS) + 1), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::BIGNUM_TOO_LONG));

    EXPECT_EQ(bn_is_one(bn_value_one()), 1);
    // The constant one is the same object on every call.
    EXPECT_EQ(bn_value_one(), bn_value_one());
}

TEST_F(BnTest, BitOperations) {
    bn_ptr bn = new_bn();
    err_clear_queue();
    // A negative bit index fails without queuing an error.
    EXPECT_EQ(bn_set_one_bit(bn.get(), -1), 0);
    EXPECT_EQ(err_peek_oldest_code(), 0U);
    ASSERT_EQ(bn_set_one_bit(bn.get(), 64), 1);
    EXPECT_EQ(bn->width, 2);
    EXPECT_EQ(bn_count_trailing_zero_bits(bn.get()), 64);
    ASSERT_EQ(bn_add_word(bn.get(), 5), 1);  // 2^64 + 5
    bn_ptr copy(bn_dup(bn.get()));
    // Keeping the low 64 bits of 2^64 + 5 drops the top word, so the width falls to 1. Keeping 3
    // bits of 5 keeps 5, and 200 bits keep the whole value.
    ASSERT_EQ(bn_keep_low_bits(copy.get(), 64), 1);
    EXPECT_EQ(hex_of(copy), "5");
    EXPECT_EQ(copy->width, 1);
    copy.reset(bn_dup(bn.get()));
    ASSERT_EQ(bn_keep_low_bits(copy.get(), 3), 1);
    EXPECT_EQ(hex_of(copy), "5");
    copy.reset(bn_dup(bn.get()));
    ASSERT_EQ(bn_keep_low_bits(copy.get(), 200), 1);
    EXPECT_EQ(hex_of(copy), "10000000000000005");
    bn_ptr zero = new_bn();
    EXPECT_EQ(bn_count_trailing_zero_bits(zero.get()), 0);

    for (int bits = 0; bits <= 64; bits++) {
        // Builds the all-ones mask of each length, so its bit length must equal bits. The single
        // top bit 1 << (bits - 1) is checked as well.
        const bn_word w = bits == 0 ? 0 : (bits == 64 ? ~bn_word{0} : (bn_word{1} << bits) - 1);
        EXPECT_EQ(bn_word_bit_length(w), bits);
        if (bits > 0) {
            EXPECT_EQ(bn_word_bit_length(bn_word{1} << (bits - 1)), bits);
        }
    }
    bn_ptr pow2 = from_hex("100000000000000000000");
    EXPECT_EQ(BN_is_pow2(pow2.get()), 1);
    bn_ptr not_pow2 = from_hex("100000000000000000001");
    EXPECT_EQ(BN_is_pow2(not_pow2.get()), 0);
    EXPECT_EQ(BN_is_bit_set(pow2.get(), 80), 1);
    // Bit indices past the value or below zero read as 0.
    EXPECT_EQ(BN_is_bit_set(pow2.get(), 500), 0);
    EXPECT_EQ(BN_is_bit_set(pow2.get(), -1), 0);
}

TEST_F(BnTest, FixedWordsAndGather) {
    bn_ptr bn = from_hex("-1");
    bn_word out[2];
    // A negative number is refused with NEGATIVE_NUMBER, and 2^64 does not fit in one word.
    EXPECT_EQ(bn_to_fixed_words(out, 2, bn.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));
    bn = from_hex("10000000000000000");
    EXPECT_EQ(bn_to_fixed_words(out, 1, bn.get()), 0);
    ASSERT_EQ(bn_to_fixed_words(out, 2, bn.get()), 1);
    EXPECT_EQ(out[0], 0U);
    EXPECT_EQ(out[1], 1U);

    // 32 entries of 3 words each, with every word holding its own index, so entry idx spans 3*idx
    // to 3*idx + 2. For idx 7 the gather gives d[0] = 21 and d[2] = 23.
    bn_word table[32 * 3];
    for (int i = 0; i < 32 * 3; i++) table[i] = static_cast<bn_word>(i);
    for (std::size_t idx : {0, 7, 31}) {
        ASSERT_EQ(bn_gather_words_consttime(bn.get(), 3, table, idx), 1);
        EXPECT_EQ(bn->width, 3);
        EXPECT_EQ(bn->d[0], 3 * idx);
        EXPECT_EQ(bn->d[2], 3 * idx + 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Scratch contexts

TEST_F(BnTest, ContextFramesReuseNumbers) {
    BN_CTX* ctx = m_ctx.get();
    bn_ctx_start(ctx);
    // Numbers handed out by a frame start at zero.
    bignum* first = bn_ctx_get(ctx);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(BN_is_zero(first));
    ASSERT_EQ(bn_set_word(first, 9), 1);
    bn_ctx_start(ctx);
    bignum* inner = bn_ctx_get(ctx);
    ASSERT_NE(inner, first);
    BN_STACK_pop(ctx);
    // Popping the inner frame must not disturb a number from the outer frame.
    EXPECT_EQ(hex_of(bn_ptr(bn_dup(first))), "9") << "outer numbers stay valid";
    BN_STACK_pop(ctx);
    bn_ctx_start(ctx);
    // After both frames are popped, a new frame hands back the same object, reset to width 0.
    EXPECT_EQ(bn_ctx_get(ctx), first) << "handed out again, zeroed";
    EXPECT_EQ(first->width, 0);
    BN_STACK_pop(ctx);
}

TEST_F(BnTest, ContextFrameStackGrowsByHalf) {
    BN_CTX* ctx = m_ctx.get();
    for (int i = 0; i < 33; i++) bn_ctx_start(ctx);
    // 33 nested frames outgrow a capacity of 32, which grows by half to 48.
    EXPECT_EQ(ctx->capacity, 48U);
    EXPECT_EQ(ctx->depth, 33U);
    for (int i = 0; i < 33; i++) BN_STACK_pop(ctx);
    EXPECT_EQ(ctx->used, 0U);
}

TEST_F(BnTest, ContextErrorIsSticky) {
    // Uses its own context because this test leaves it in the error state.
    BN_CTX* ctx = bn_ctx_new();
    bn_ctx_start(ctx);
    ASSERT_NE(bn_ctx_get(ctx), nullptr);
    // Simulate a frame stack that could not grow.
    ctx->error = 1;
    ctx->error_unreported = 1;
    // The first get after the failure reports TOO_MANY_TEMPORARY_VARIABLES once. Later gets fail
    // without queuing anything more.
    EXPECT_EQ(bn_ctx_get(ctx), nullptr);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::TOO_MANY_TEMPORARY_VARIABLES));
    err_clear_queue();
    EXPECT_EQ(bn_ctx_get(ctx), nullptr);
    EXPECT_EQ(err_peek_oldest_code(), 0U);
    bn_ctx_start(ctx);
    BN_STACK_pop(ctx);
    // A start and pop made in the error state leave the depth at 1.
    EXPECT_EQ(ctx->depth, 1U);
    BN_CTX_free(ctx);  // frames still open: accepted in the error state
    BN_CTX_free(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

TEST_F(BnTest, SignedArithmeticTable) {
    struct {
        const char* op;
        const char* a;
        const char* b;
        const char* expected;
    } const cases[] = {
        {"mul", "0", "123456789abcdef0123", "0"},
        {"mul", "-3", "5", "-F"},
        {"mul", "-3", "-5", "F"},
        {"add", "5", "-5", "0"},
        {"sub", "-2", "-7", "5"},
        {"sub", "2", "7", "-5"},
        {"add", "-ffffffffffffffff", "-1", "-10000000000000000"},
        {"sub", "10000000000000000", "1", "FFFFFFFFFFFFFFFF"},
        {"sub", "-7", "2", "-9"},
        {"add", "7", "-9", "-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.a + " " + c.b);
        bn_ptr a = from_hex(c.a), b = from_hex(c.b), r = new_bn();
        const std::string op = c.op;
        int ok = 0;
        if (op == "mul") ok = bn_multiply(r.get(), a.get(), b.get(), m_ctx.get());
        if (op == "add") ok = bn_add(r.get(), a.get(), b.get());
        if (op == "sub") ok = bn_sub(r.get(), a.get(), b.get());
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(hex_of(r), c.expected);
        // A zero result must be non-negative with width 0, as for 5 + -5 or 0 times a wide value.
        if (std::string(c.expected) == "0") {
            EXPECT_EQ(r->neg, 0);
            EXPECT_EQ(r->width, 0);
        }
    }
}

TEST_F(BnTest, ConsttimeWidthsAreKept) {
    bn_ptr a = from_hex("1"), b = from_hex("1"), r = new_bn();
    ASSERT_EQ(bn_adjust_width(a.get(), 3), 1);
    ASSERT_EQ(bn_adjust_width(b.get(), 2), 1);
    // The product's width is the sum of the operand widths, 3 + 2 = 5, even though the value is 1.
    ASSERT_EQ(bn_multiply_consttime(r.get(), a.get(), b.get(), m_ctx.get()), 1);
    EXPECT_EQ(r->width, 5);
    EXPECT_EQ(hex_of(r), "1");
    bn_ptr minus = from_hex("-1");
    EXPECT_EQ(bn_multiply_consttime(r.get(), minus.get(), b.get(), m_ctx.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));

    // The sum's width is one more than the wider operand, 3 + 1 = 4.
    ASSERT_EQ(bn_magnitude_add_consttime(r.get(), a.get(), b.get()), 1);
    EXPECT_EQ(r->width, 4);
    bn_ptr three = from_hex("3"), five = from_hex("5");
    err_clear_queue();
    // Subtracting magnitudes needs the first to be at least the second, so 3 - 5 fails with
    // ARG2_LT_ARG3, while the absolute difference gives 2.
    EXPECT_EQ(bn_magnitude_sub(r.get(), three.get(), five.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::ARG2_LT_ARG3));
    ASSERT_EQ(bn_abs_difference_consttime(r.get(), three.get(), five.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), "2");
    ASSERT_EQ(bn_abs_difference_consttime(r.get(), five.get(), a.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), "4");
    // The difference keeps the width 3 of the padded operand.
    EXPECT_EQ(r->width, 3);
}

TEST_F(BnTest, OneWordOperations) {
    bn_ptr a = from_hex("-1");
    // -1 + 1 gives zero with the sign cleared, and then 0 - 7 becomes negative.
    ASSERT_EQ(bn_add_word(a.get(), 1), 1);
    EXPECT_EQ(hex_of(a), "0");
    EXPECT_EQ(a->neg, 0);
    ASSERT_EQ(bn_sub_word(a.get(), 7), 1);
    EXPECT_EQ(hex_of(a), "-7");
    a = from_hex("ffffffffffffffff");
    // The carry out of the low word grows the width to 2, and subtracting 1 trims it back to 1.
    ASSERT_EQ(bn_add_word(a.get(), 1), 1);
    EXPECT_EQ(hex_of(a), "10000000000000000");
    EXPECT_EQ(a->width, 2);
    ASSERT_EQ(bn_sub_word(a.get(), 1), 1);
    EXPECT_EQ(a->width, 1);
    a = from_hex("3");
    ASSERT_EQ(bn_sub_word(a.get(), 5), 1);
    EXPECT_EQ(hex_of(a), "-2");
    ASSERT_EQ(bn_add_word(a.get(), 5), 1);
    EXPECT_EQ(hex_of(a), "3");
    a = from_hex("8000000000000000");
    // 2^63 * 4 = 2^65 carries into a second word. Multiplying by 0 gives zero.
    ASSERT_EQ(bn_mul_by_word(a.get(), 4), 1);
    EXPECT_EQ(hex_of(a), "20000000000000000");
    ASSERT_EQ(bn_mul_by_word(a.get(), 0), 1);
    EXPECT_EQ(hex_of(a), "0");
}

TEST_F(BnTest, Shifts) {
    bn_ptr a = from_hex("-5"), r = new_bn();
    // The magnitude is shifted, so -5 >> 1 gives -2 (toward zero), not -3, and -1 >> 1 gives a
    // zero that is not negative.
    ASSERT_EQ(bn_shift_right(r.get(), a.get(), 1), 1);
    EXPECT_EQ(hex_of(r), "-2");
    a = from_hex("-1");
    ASSERT_EQ(bn_shift_right(r.get(), a.get(), 1), 1);
    EXPECT_EQ(hex_of(r), "0");
    EXPECT_EQ(r->neg, 0);
    EXPECT_EQ(bn_shift_left(r.get(), a.get(), -1), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));
    a = from_hex("8000000000000001");
    ASSERT_EQ(bn_shift_left_one(a.get(), a.get()), 1);
    EXPECT_EQ(hex_of(a), "10000000000000002");
    ASSERT_EQ(bn_shift_right_one(a.get(), a.get()), 1);
    EXPECT_EQ(hex_of(a), "8000000000000001");
    // 131 = 2 * 64 + 3: the value moves up three bits to 0x40000000000000008, followed by two zero
    // words.
    ASSERT_EQ(bn_shift_left(a.get(), a.get(), 131), 1);
    EXPECT_EQ(hex_of(a), "4000000000000000800000000000000000000000000000000");

    bn_ptr two = from_hex("fedcba9876543210f0e1d2c3b4a59687");
    for (unsigned k : {0U, 1U, 64U, 127U}) {
        SCOPED_TRACE(k);
        // The secret-shift result must match the word-level shift and keep width 2, even for k =
        // 127 where the value fits one word.
        ASSERT_EQ(bn_shift_right_secret(r.get(), two.get(), k, m_ctx.get()), 1);
        bn_word expected[2];
        bn_words_shift_right(expected, two->d, k, 2);
        EXPECT_EQ(r->width, 2);
        EXPECT_EQ(r->d[0], expected[0]);
        EXPECT_EQ(r->d[1], expected[1]);
    }
}

TEST_F(BnTest, DivisionSigns) {
    struct {
        const char* a;
        const char* d;
        const char* q;
        const char* r;
    } const cases[] = {
        {"7", "2", "3", "1"},    {"-7", "2", "-3", "-1"}, {"7", "-2", "-3", "1"},
        {"-7", "-2", "3", "-1"}, {"5", "7", "0", "5"},    {"0", "7", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.d);
        bn_ptr a = from_hex(c.a), d = from_hex(c.d), q = new_bn(), r = new_bn();
        ASSERT_EQ(bn_div(q.get(), r.get(), a.get(), d.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(q), c.q);
        EXPECT_EQ(hex_of(r), c.r);
        EXPECT_EQ(q->neg == 1, c.q[0] == '-');
    }
    bn_ptr a = from_hex("7"), zero = new_bn(), q = new_bn();
    EXPECT_EQ(bn_div(q.get(), nullptr, a.get(), zero.get(), m_ctx.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::DIV_BY_ZERO));

    bn_ptr minus7 = from_hex("-7"), three = from_hex("3"), minus3 = from_hex("-3"), r = new_bn();
    // The non-negative remainder ignores the divisor's sign: -7 gives 2 for both 3 and -3.
    ASSERT_EQ(bn_mod_nonneg(r.get(), minus7.get(), three.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), "2");
    ASSERT_EQ(bn_mod_nonneg(r.get(), minus7.get(), minus3.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), "2");
}

TEST_F(BnTest, ConsttimeReductions) {
    bn_ptr m = from_hex("f123456789abcdef0123456789abcdef1");
    bn_ptr m1 = from_hex("f123456789abcdef0123456789abcdef0");
    bn_ptr zero = new_bn(), one = from_hex("1"), r = new_bn();
    // (m - 1) + (m - 1) = 2m - 2, which reduces to m - 2, and the result keeps m's width.
    ASSERT_EQ(bn_mod_sum_consttime(r.get(), m1.get(), m1.get(), m.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), "F123456789ABCDEF0123456789ABCDEEF");
    EXPECT_EQ(r->width, m->width);
    // 0 - 1 wraps round to m - 1.
    ASSERT_EQ(bn_mod_subtract_consttime(r.get(), zero.get(), one.get(), m.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(r), hex_of(m1));

    bn_ptr q = new_bn();
    ASSERT_EQ(bn_div_consttime(q.get(), r.get(), zero.get(), one.get(), 0, m_ctx.get()), 1);
    EXPECT_EQ(hex_of(q), "0");
    EXPECT_EQ(hex_of(r), "0");
    // The remainder keeps a width of 1 though its value is zero.
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(bn_div_consttime(q.get(), r.get(), one.get(), zero.get(), 0, m_ctx.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::DIV_BY_ZERO));
    bn_ptr minus = from_hex("-1");
    err_clear_queue();
    EXPECT_EQ(bn_div_consttime(q.get(), r.get(), minus.get(), one.get(), 0, m_ctx.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));

    err_clear_queue();
    bn_ptr wide = from_hex("1f123456789abcdef0123456789abcdef1");
    EXPECT_EQ(bn_mod_shift_left_consttime(r.get(), wide.get(), 3, m.get(), m_ctx.get()), 1)
        << "fits m's width (the value is not checked, only its words)";

    bn_ptr big = from_hex("123456789abcdef0fedcba9876543210deadbeef");
    // A divisor of 0 or 1 gives 0.
    EXPECT_EQ(bn_mod_u16_consttime(big.get(), 0), 0);
    EXPECT_EQ(bn_mod_u16_consttime(big.get(), 1), 0);
}

// ---------------------------------------------------------------------------------------------
// Montgomery contexts

TEST_F(BnTest, MontgomeryModulusChecks) {
    mont_ptr mont(bn_mont_ctx_alloc());
    struct {
        const char* modulus;
        int reason_number;
    } const cases[] = {
        {"0", bn_reason::DIV_BY_ZERO}, {"4", bn_reason::CALLED_WITH_EVEN_MODULUS}, {"-7", bn_reason::NEGATIVE_NUMBER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modulus);
        err_clear_queue();
        bn_ptr m = from_hex(c.modulus);
        EXPECT_EQ(bn_mont_ctx_set_modulus(mont.get(), m.get()), 0);
        EXPECT_EQ(err_peek_oldest_code(), bn_error(c.reason_number));
    }
    bn_ptr huge = new_bn();
    // Setting bit 65536 needs 1025 words, which is past the limit and fails with BIGNUM_TOO_LONG.
    ASSERT_EQ(bn_set_one_bit(huge.get(), 1024 * 64), 1);
    ASSERT_EQ(bn_add_word(huge.get(), 1), 1);
    err_clear_queue();
    EXPECT_EQ(bn_mont_ctx_set_modulus(mont.get(), huge.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::BIGNUM_TOO_LONG));

    bn_ptr one = from_hex("1");
    ASSERT_EQ(bn_mont_ctx_set_modulus(mont.get(), one.get()), 1);
    ASSERT_EQ(bn_mont_ctx_set_RR_consttime(mont.get(), m_ctx.get()), 1);
    // With modulus 1 every value reduces to 0, so RR is 0.
    EXPECT_EQ(hex_of(bn_ptr(bn_dup(&mont->RR))), "0");
}

TEST_F(BnTest, MontgomerySetupsAgree) {
    std::mt19937_64 rng(1);
    for (int words = 1; words <= 40; words++) {
        SCOPED_TRACE(words);
        bn_ptr m = random_words(rng, words, true);
        mont_ptr a(bn_mont_ctx_create(m.get(), m_ctx.get()));
        mont_ptr b(bn_mont_ctx_create_consttime(m.get(), m_ctx.get()));
        ASSERT_TRUE(a && b);
        // The variable-time and constant-time set-ups must give the same RR, at the modulus's
        // width.
        EXPECT_EQ(hex_of(bn_ptr(bn_dup(&a->RR))), hex_of(bn_ptr(bn_dup(&b->RR))));
        EXPECT_EQ(a->RR.width, words);
        EXPECT_EQ(b->RR.width, words);
        // n0 is the negated inverse of the low word modulo 2^64, so the product is -1, which is
        // all ones.
        EXPECT_EQ(a->n0[0] * m->d[0], ~bn_word{0});

        mont_ptr copy(bn_mont_ctx_alloc());
        ASSERT_NE(bn_mont_ctx_copy(copy.get(), a.get()), nullptr);
        EXPECT_EQ(copy->n0[0], a->n0[0]);

        // R mod N both ways: the top-bit shortcut and the decode of RR.
        bn_ptr one = new_bn(), check = new_bn(), r = new_bn();
        ASSERT_EQ(bn_mont_one(one.get(), a.get(), m_ctx.get()), 1);
        // Decoding RR strips one factor of R, leaving R mod N, which must equal the Montgomery
        // form of one.
        ASSERT_EQ(bn_mont_decode(check.get(), &a->RR, a.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(one), hex_of(check));

        bn_ptr x = random_below(rng, m.get());
        // Encoding and then decoding must return the original value, reduced below m.
        ASSERT_EQ(bn_mont_encode(r.get(), x.get(), a.get(), m_ctx.get()), 1);
        ASSERT_EQ(bn_mont_decode(r.get(), r.get(), a.get(), m_ctx.get()), 1);
        EXPECT_EQ(hex_of(r), hex_of(x));
    }
}

TEST_F(BnTest, MontgomeryReduceChecks) {
    bn_ptr m = from_hex("fffffffffffffffffffffffffffffff1");
    mont_ptr mont(bn_mont_ctx_create(m.get(), m_ctx.get()));
    bn_word r[2], a[3] = {};
    // A three-word input does not fit a two-word modulus and output, so the call fails with
    // WRONG_STATE.
    EXPECT_EQ(bn_mont_reduce_words(r, 2, a, 3, mont.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), err_pack(lib::BN, reason::WRONG_STATE));
    bn_ptr minus = from_hex("-1"), out = new_bn();
    err_clear_queue();
    EXPECT_EQ(BN_mod_mul_montgomery(out.get(), minus.get(), minus.get(), mont.get(), m_ctx.get()), 0);
    EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));
    bn_ptr fits = from_hex("ffffffffffffffffffffffffffffffff");
    // For a two-word modulus R is 2^128: 2^128 - 1 fits and 2^128 does not.
    EXPECT_EQ(bn_fits_montgomery_r(fits.get(), mont.get()), 1);
    bn_ptr too_big = from_hex("100000000000000000000000000000000");
    EXPECT_EQ(bn_fits_montgomery_r(too_big.get(), mont.get()), 0);
}

TEST_F(BnTest, MontgomeryOnceLockedCreatesOne) {
    bn_ptr m = from_hex("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b23");
    bn_mont_ctx* slot = nullptr;
    rwlock lock;
    rwlock_init(&lock);
    std::vector<std::thread> threads;
    std::vector<int> results(4);
    for (int i = 0; i < 4; i++) {
        // Each thread gets its own scratch context. All four race to fill the same slot under the
        // lock.
        threads.emplace_back([&, i] {
            ctx_ptr ctx(bn_ctx_new());
            results[i] = bn_mont_ctx_set_once_locked(&slot, &lock, m.get(), ctx.get());
        });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 1);
    ASSERT_NE(slot, nullptr);
    bn_mont_ctx* first = slot;
    // A later call with the slot already filled succeeds and keeps the first context.
    ASSERT_EQ(bn_mont_ctx_set_once_locked(&slot, &lock, m.get(), m_ctx.get()), 1);
    EXPECT_EQ(slot, first);
    bn_mont_ctx_free(slot);
    rwlock_destroy(&lock);
}

// ---------------------------------------------------------------------------------------------
// Exponentiation special cases

TEST_F(BnTest, ExponentZero) {
    bn_ptr one = from_hex("1"), m = from_hex("f1"), zero = new_bn(), base = from_hex("5"), r = new_bn();
    bn_ptr zero_w1 = new_bn();
    ASSERT_EQ(bn_adjust_width(zero_w1.get(), 1), 1);
    bn_ptr zero_base = new_bn();
    for (bool consttime : {false, true}) {
        SCOPED_TRACE(consttime);
        auto exp = consttime ? BN_mod_exp_mont_consttime : BN_mod_exp_mont;
        // Modulo 1 even x^0 is 0. A zero base with a zero exponent is also covered.
        ASSERT_EQ(exp(r.get(), zero_base.get(), zero.get(), one.get(), m_ctx.get(), nullptr), 1);
        EXPECT_EQ(hex_of(r), "0");
        ASSERT_EQ(exp(r.get(), base.get(), zero.get(), m.get(), m_ctx.get(), nullptr), 1);
        EXPECT_EQ(hex_of(r), "1");
        // Width 1, value 0: the constant-time loop runs in full and still gives 1.
        ASSERT_EQ(exp(r.get(), base.get(), zero_w1.get(), m.get(), m_ctx.get(), nullptr), 1);
        EXPECT_EQ(hex_of(r), "1");
        ASSERT_EQ(exp(r.get(), zero_base.get(), zero_w1.get(), one.get(), m_ctx.get(), nullptr), 1);
        EXPECT_EQ(hex_of(r), "0");
    }
}

TEST_F(BnTest, ExponentiationRefusals) {
    bn_ptr m = from_hex("f1"), even = from_hex("f0"), neg = from_hex("-f1"), p = from_hex("3"), r = new_bn();
    for (bool consttime : {false, true}) {
        SCOPED_TRACE(consttime);
        auto exp = consttime ? BN_mod_exp_mont_consttime : BN_mod_exp_mont;
        err_clear_queue();
        // A base equal to the modulus is not reduced, so it is refused. An even modulus and a
        // negative modulus have their own reasons.
        EXPECT_EQ(exp(r.get(), m.get(), p.get(), m.get(), m_ctx.get(), nullptr), 0);
        EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::INPUT_NOT_REDUCED));
        err_clear_queue();
        EXPECT_EQ(exp(r.get(), even.get(), p.get(), even.get(), m_ctx.get(), nullptr), 0);
        EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::CALLED_WITH_EVEN_MODULUS));
        err_clear_queue();
        EXPECT_EQ(exp(r.get(), p.get(), p.get(), neg.get(), m_ctx.get(), nullptr), 0);
        EXPECT_EQ(err_peek_oldest_code(), bn_error(bn_reason::NEGATIVE_NUMBER));
    }
}

TEST_F(BnTest, KnownAnswers) {
    // 2^(p-1) = 1 mod p for the prime p = 2^127 - 1 (Fermat), 3^200 mod 1000007, and 4, a square,
    // raised to q = (p-1)/2 modulo the 2048-bit MODP prime of RFC 3526 (section 3) gives 1.
    struct {
        const char* base;
        const char* exponent;
        const char* modulus;
        const char* expected;
    } const cases[] = {
        {"2", "7ffffffffffffffffffffffffffffffe", "7fffffffffffffffffffffffffffffff", "1"},
        {"3", "c8", "f4247", "EA26A"},
        {"4", "(p-1)/2",
         "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a4"
         "31b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117"
         "c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb9ed52"
         "9077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3be39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9d"
         "e2bcbf6955817183995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff",
         "1"},
    };
    for (const auto& c : cases) {
        bn_ptr a = from_hex(c.base), m = from_hex(c.modulus), r = new_bn();
        bn_ptr p = new_bn();
        // The sentinel string makes the exponent m >> 1, which for the odd prime m is (p - 1) / 2.
        if (std::string(c.exponent) == "(p-1)/2") {
            ASSERT_EQ(bn_shift_right_one(p.get(), m.get()), 1);
        } else {
            p = from_hex(c.exponent);
        }
        for (bool consttime : {false, true}) {
            SCOPED_TRACE(std::string(c.expected) + (consttime ? " consttime" : " variable"));
            auto exp = consttime ? BN_mod_exp_mont_consttime : BN_mod_exp_mont;
            ASSERT_EQ(exp(r.get(), a.get(), p.get(), m.get(), m_ctx.get(), nullptr), 1);
            EXPECT_EQ(hex_of(r), c.expected);
        }
    }
}

TEST_F(BnTest, InversePrimePublicAndPairProduct) {
    bn_ptr p = from_hex("7fffffffffffffffffffffffffffffff"), a = from_hex("123456789"), r = new_bn();
    ASSERT_EQ(bn_mod_inverse_prime_public(r.get(), a.get(), p.get(), m_ctx.get(), nullptr), 1);
    bn_ptr check = new_bn();
    // Multiplying the inverse back by a must give 1 modulo p.
    ASSERT_EQ(bn_mod_mul(check.get(), r.get(), a.get(), p.get(), m_ctx.get()), 1);
    EXPECT_EQ(hex_of(check), "1");

    // 2^3 * 3^2 = 72 mod 1000.
    bn_ptr m = from_hex("3e9"), two = from_hex("2"), three = from_hex("3"), two_e = from_hex("2");
    // The arguments pair base two with exponent three and base three with exponent two_e, so the
    // product is 8 * 9 = 72, shown in hex as 0x48.
    ASSERT_EQ(bn_mod_exp_pair_product(r.get(), two.get(), three.get(), three.get(), two_e.get(), m.get(), m_ctx.get(),
                                      nullptr),
              1);
    EXPECT_EQ(hex_of(r), "48");
}

}  // namespace
}  // namespace qel::lc
