/*
 * Tests the DER INTEGER reader and writer and the text parsers. marshal wraps
 * bn_marshal_der_unsigned in a growable builder and returns empty bytes on any failure. Failure
 * cases clear the error queue first, so the newest code belongs to that case. Text cases go
 * through text_result, which gives "fail" or the value in hex. Long decimal numbers are checked
 * against an independent reference computation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/err/err.h"
#include "crypto/mem/mem.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/test_support/oracle.h"

namespace qel::lc {
namespace {

using bn_test::bn_ptr;
using bn_test::from_hex;
using bn_test::hex_of;
using bytes = std::vector<std::uint8_t>;

// Reads the reason of the latest queued error without removing it.
int newest_reason() { return err_reason(err_peek_newest_code()); }

bytes marshal(const bignum* bn) {
    CBB cbb;
    if (!cbb_init_growable(&cbb, 0)) return {};
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (!bn_marshal_der_unsigned(&cbb, bn) || !cbb_finish_buffer(&cbb, &data, &len)) {
        CBB_cleanup(&cbb);
        return {};
    }
    bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

TEST(BnDer, MarshalsMinimalIntegers) {
    // "0" encodes as a single 0x00. Its bit length 0 is a multiple of 8, so the leading zero is
    // written and no magnitude bytes follow. "80" needs a leading zero because its high bit is
    // set.
    const struct {
        const char* hex;
        bytes der;
    } cases[] = {
        {"0", {0x02, 0x01, 0x00}},         {"7F", {0x02, 0x01, 0x7f}},
        {"80", {0x02, 0x02, 0x00, 0x80}},  {"FF", {0x02, 0x02, 0x00, 0xff}},
        {"100", {0x02, 0x02, 0x01, 0x00}}, {"8000000000000000", {0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        bn_ptr bn = from_hex(c.hex);
        EXPECT_EQ(marshal(bn.get()), c.der);
        CBS cbs;
        cbs_init_view(&cbs, c.der.data(), c.der.size());
        bn_ptr parsed = bn_test::new_bn();
        ASSERT_TRUE(bn_parse_der_unsigned(&cbs, parsed.get()));
        EXPECT_EQ(hex_of(parsed), hex_of(bn));
        // The parse must consume the whole element.
        EXPECT_EQ(cbs.len, 0u);
    }
}

TEST(BnDer, RoundTripsRandomValues) {
    std::mt19937_64 rng(24);
    for (int words = 1; words <= 9; words++) {
        bn_ptr bn = bn_test::random_words(rng, words);
        // Leading bytes of every value: both with and without the high bit set.
        bn->d[words - 1] >>= rng() % 64;
        bn_trim_width(bn.get());
        const bytes der = marshal(bn.get());
        ASSERT_FALSE(der.empty());
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        bn_ptr parsed = bn_test::new_bn();
        ASSERT_TRUE(bn_parse_der_unsigned(&cbs, parsed.get()));
        EXPECT_EQ(hex_of(parsed), hex_of(bn));
    }
}

TEST(BnDer, RefusesBadIntegers) {
    const struct {
        bytes der;
        int reason;
    } cases[] = {
        {{0x02, 0x02, 0x00, 0x7f}, bn_reason::BAD_ENCODING},     // redundant leading zero
        {{0x02, 0x02, 0xff, 0x80}, bn_reason::BAD_ENCODING},     // redundant leading 0xff
        {{0x02, 0x00}, bn_reason::BAD_ENCODING},                 // empty
        {{0x04, 0x01, 0x01}, bn_reason::BAD_ENCODING},           // not an INTEGER
        {{0x02, 0x02, 0x01}, bn_reason::BAD_ENCODING},           // truncated
        {{0x02, 0x81, 0x01, 0x01}, bn_reason::BAD_ENCODING},     // non-minimal length
        {{0x02, 0x01, 0x80}, bn_reason::NEGATIVE_NUMBER},        // -128
        {{0x02, 0x02, 0xff, 0x7f}, bn_reason::NEGATIVE_NUMBER},  // -129
    };
    for (const auto& c : cases) {
        err_clear_queue();
        CBS cbs;
        cbs_init_view(&cbs, c.der.data(), c.der.size());
        bn_ptr bn = bn_test::new_bn();
        EXPECT_FALSE(bn_parse_der_unsigned(&cbs, bn.get()));
        EXPECT_EQ(err_library(err_peek_newest_code()), lib::BN);
        EXPECT_EQ(newest_reason(), c.reason);
    }
}

TEST(BnDer, RefusesNegativeNumbersAndFailedBuilders) {
    bn_ptr negative = from_hex("-5");
    err_clear_queue();
    EXPECT_TRUE(marshal(negative.get()).empty());
    EXPECT_EQ(newest_reason(), bn_reason::NEGATIVE_NUMBER);

    // Five magnitude bytes plus a two-byte header cannot fit the four-byte fixed buffer, so the
    // builder fails and ENCODE_ERROR is reported.
    bn_ptr big = from_hex("0102030405");
    std::uint8_t buffer[4];
    CBB cbb;
    ASSERT_TRUE(cbb_init_fixed_buffer(&cbb, buffer, sizeof(buffer)));
    err_clear_queue();
    EXPECT_FALSE(bn_marshal_der_unsigned(&cbb, big.get()));
    EXPECT_EQ(newest_reason(), bn_reason::ENCODE_ERROR);
    CBB_cleanup(&cbb);
}

TEST(BnDer, ParseIntegerFillsAnEmptySlot) {
    const bytes der = {0x02, 0x01, 0x05, 0x02, 0x01, 0x80};
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    bignum* first = nullptr;
    ASSERT_TRUE(parse_integer(&cbs, &first));
    EXPECT_EQ(bn_test::to_hex(first), "5");
    bignum* second = nullptr;
    // The second element, 0x80, is negative, so parsing fails. The slot still holds the allocated
    // number, which the test frees.
    EXPECT_FALSE(parse_integer(&cbs, &second));
    EXPECT_NE(second, nullptr);  // left for its owner to free
    bignum_free(first);
    bignum_free(second);
}

std::string text_result(const char* text) {
    bignum* bn = nullptr;
    if (!bn_from_text(&bn, text)) return "fail";
    std::string out = bn_test::to_hex(bn);
    bignum_free(bn);
    return out;
}

TEST(BnText, ParsesDecimalAndHexadecimal) {
    // "-0" and "-0x0" lose their sign, and "12abc" reads as decimal 12, stopping at the first
    // non-digit.
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"0x1F", "1F"},
        {"0X1f", "1F"},
        {"-0x10", "-10"},
        {"-0", "0"},
        {"-0x0", "0"},
        {"12abc", "C"},
        {"65537", "10001"},
        {"18446744073709551616", "10000000000000000"},  // 2^64: 20 digits, groups of 1 and 19
        {"99999999999999999999999999999999999999", "4B3B4CA85A86C47A098A223FFFFFFFFF"},  // 38 digits
        {"0x0123456789abcdefFEDCBA9876543210f", "123456789ABCDEFFEDCBA9876543210F"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_result(c.text), c.hex) << c.text;
}

TEST(BnText, Failures) {
    for (const char* text : {"0x", "-", "", "-0x"}) EXPECT_EQ(text_result(text), "fail") << text;
    err_clear_queue();
    // "x1" has no "0x" prefix, so the decimal reader finds no digit and records INVALID_INPUT.
    // "0xg" fails the same way in the hex reader.
    EXPECT_EQ(text_result("x1"), "fail");
    EXPECT_EQ(newest_reason(), bn_reason::INVALID_INPUT);
    err_clear_queue();
    EXPECT_EQ(text_result("0xg"), "fail");
    EXPECT_EQ(newest_reason(), bn_reason::INVALID_INPUT);
}

TEST(BnText, EmptyTextRecordsNothing) {
    // These reach the digit readers as an empty string, which fails without recording any error.
    for (const char* text : {"0x", "-", ""}) {
        err_clear_queue();
        text_result(text);
        EXPECT_EQ(err_peek_newest_code(), 0u) << text;
    }
}

TEST(BnText, DigitParsersCountAndReuse) {
    // The count includes the sign and stops at the first non-digit, so "123 456" gives 3.
    EXPECT_EQ(bn_from_hex_text(nullptr, "-ff"), 3);
    EXPECT_EQ(bn_from_decimal_text(nullptr, "123 456"), 3);
    EXPECT_EQ(bn_from_hex_text(nullptr, nullptr), 0);

    bignum* reused = bn_new();
    bn_set_word(reused, 77);
    bignum* before = reused;
    // The existing number is overwritten in place: 77 becomes -42, hex -2A, and the pointer is
    // unchanged.
    EXPECT_EQ(bn_from_decimal_text(&reused, "-42x"), 3);
    EXPECT_EQ(reused, before);
    EXPECT_EQ(bn_test::to_hex(reused), "-2A");
    bignum_free(reused);
}

TEST(BnText, MatchesTheReferenceOnLongNumbers) {
    std::mt19937_64 rng(7);
    // The lengths sit on either side of the 19- and 38-digit group boundaries of the decimal
    // decoder. The leading digit is never zero, so the count equals the length.
    for (int length : {1, 18, 19, 20, 37, 38, 39, 200}) {
        std::string digits;
        digits.push_back(static_cast<char>('1' + rng() % 9));
        while (static_cast<int>(digits.size()) < length) digits.push_back(static_cast<char>('0' + rng() % 10));
        bignum* bn = nullptr;
        ASSERT_EQ(bn_from_decimal_text(&bn, digits.c_str()), length);
        // Compare in hexadecimal: the reference multiplies the hex form back by reading it.
        std::string hex = bn_test::to_hex(bn);
        bignum_free(bn);
        // Rebuild the decimal value from the hex result with the reference's arithmetic.
        std::string value = "0";
        // Rebuilds the value in hex as value * 10 + digit for each decimal digit. A single decimal
        // digit reads the same in hex.
        for (char digit : digits) {
            auto times_ten = oracle::bn_mul(value, "A");
            ASSERT_TRUE(times_ten.has_value());
            const char d[2] = {"0123456789"[digit - '0'], '\0'};
            auto sum = oracle::bn_add(*times_ten, d);
            ASSERT_TRUE(sum.has_value());
            value = *sum;
        }
        EXPECT_EQ(hex, value) << digits;

        bignum* from_hex_text = nullptr;
        // Parsing the hex form back must consume all of it and give the same value.
        ASSERT_EQ(bn_from_hex_text(&from_hex_text, hex.c_str()), static_cast<int>(hex.size()));
        EXPECT_EQ(bn_test::to_hex(from_hex_text), hex);
        bignum_free(from_hex_text);
    }
}

}  // namespace
}  // namespace qel::lc
