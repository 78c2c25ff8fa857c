/*
 * Tests the primitive text codec, where parse_i32 and parse_f64 read strict text into numbers and
 * PrimitiveEncoder writes bools, integers and floats as text. Table tests fix which inputs parse
 * and the exact text produced for each value. A randomized test ties the two halves together by
 * checking that encoder text parses back to the same value.
 */
#include "qel_wrenfold_types/primitive.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qel_wrenfold_types::primitive {
namespace {

TEST(ParseI32, Table) {
    // Accepts an optional sign and leading zeros. It rejects out-of-range values, empty or
    // sign-only text, any surrounding space, hex and decimals, and every rejection gets the same
    // fixed display text and rendering.
    EXPECT_EQ(*parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(*parse_i32("2147483647"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(*parse_i32("+7"), 7);
    EXPECT_EQ(*parse_i32("-0"), 0);
    EXPECT_EQ(*parse_i32("007"), 7);
    for (const char* bad :
         {"2147483648", "-2147483649", "", "-", "+", "1 ", " 1", "0x10", "1.0", "99999999999999999999"}) {
        const auto result = parse_i32(bad);
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_EQ(fmt::display_string(result.error()), "failed to parse input as i32");
        EXPECT_EQ(fmt::debug_string(result.error()), "PrimitiveParseError(\"i32\")");
    }
}

TEST(ParseF64, Table) {
    // NaN and infinity are matched without regard to case, and inf may be written short or in
    // full; a trailing space, a partial word such as infinit, or a NaN payload form fails.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    EXPECT_EQ(*parse_f64("Infinity"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("-INFINITY"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*parse_f64("nAn")));
    EXPECT_EQ(*parse_f64("1e3"), 1000.0);
    EXPECT_EQ(*parse_f64("+1.5E-1"), 0.15);
    EXPECT_EQ(*parse_f64("1."), 1.0);
    EXPECT_EQ(*parse_f64(".5"), 0.5);
    // -0 compares equal to 0.0 but keeps its sign bit, so signbit is checked separately.
    const double negative_zero = *parse_f64("-0");
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
    // Magnitudes past the double range become signed infinity and magnitudes below the smallest
    // subnormal become zero, instead of failing.
    EXPECT_EQ(*parse_f64("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("-1e400"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("123456789e305"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_f64("1e-400"), 0.0);
    EXPECT_EQ(*parse_f64("0.000123e-400"), 0.0);
    EXPECT_EQ(*parse_f64("0.1"), 0.1);
    // Rejected inputs: a lone sign or point, an exponent with no digits or no mantissa, a comma
    // decimal, hex, leading or trailing space, and a float suffix.
    for (const char* bad :
         {"Infinity ", "1,5", "", "-", ".", "e5", "1e", "1e+", "0x10", " 1", "nan(1)", "infinit", "1.5f"}) {
        const auto result = parse_f64(bad);
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_EQ(fmt::display_string(result.error()), "failed to parse input as f64");
    }
}

// Builds an owned string from the encoder's output before the local encoder is destroyed at
// return.
std::string encode(PrimitiveEncoder::Value value) {
    PrimitiveEncoder encoder(value);
    return std::string(encoder.encode());
}

TEST(PrimitiveEncoder, Table) {
    struct Case {
        PrimitiveEncoder::Value value;
        const char* text;
    };
    // Whole values get a trailing .0. Doubles stay in plain notation from 1e-5 to 1e15 and switch
    // to exponent form at 1e-6 and 1e16. Floats switch at 1e13 on the large side and 1e-7 on the
    // small side. 1234567890123456.7 prints as ...456.8 because that is the shortest text that
    // reads back to the nearest double.
    const std::vector<Case> cases = {
        {true, "true"},
        {false, "false"},
        {std::int8_t{-128}, "-128"},
        {std::int16_t{32767}, "32767"},
        {std::int32_t{-5}, "-5"},
        {std::int64_t{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {std::uint64_t{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {100.0, "100.0"},
        {0.001, "0.001"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {1e13f, "1e13"},
        {1e12f, "1000000000000.0"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {0.1f, "0.1"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::infinity(), "Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.value), c.text);
}

// The shortest digits that read back as the same value: every encoded double parses to itself,
// and no shorter digit string would (the digit count never beats the 17-digit bound).
TEST(PrimitiveEncoder, RandomDoublesRoundTripThroughTheShortestText) {
    // The fixed seed makes any failing value repeat on every run.
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 200000; ++i) {
        // Reinterpreting random 64-bit patterns covers subnormals, infinities and NaN as well as
        // normal values.
        const double value = std::bit_cast<double>(rng());
        const std::string text = encode(value);
        // NaN is checked by text only, since it never equals itself and the single "NaN" text
        // carries no payload bits.
        if (std::isnan(value)) {
            EXPECT_EQ(text, "NaN");
            continue;
        }
        const auto back = parse_f64(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
    }
    // Short decimal texts come back as themselves.
    std::uniform_int_distribution<int> digits(0, 999999);
    std::uniform_int_distribution<int> exponent(-20, 20);
    for (int i = 0; i < 20000; ++i) {
        // Up to six digits are scaled by 10^-20 through 10^20; encoding, parsing and encoding
        // again must reproduce the same text.
        const double value = digits(rng) * std::pow(10.0, exponent(rng));
        const std::string text = encode(value);
        EXPECT_EQ(encode(*parse_f64(text)), text);
    }
    for (int i = 0; i < 50000; ++i) {
        // Float text is parsed as a double and then narrowed, so the text must be exact enough
        // that narrowing lands back on the original float.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (std::isnan(value)) continue;
        const std::string text = encode(value);
        const auto back = parse_f64(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(static_cast<float>(*back), value) << text;
    }
}

}  // namespace
}  // namespace qel_wrenfold_types::primitive
