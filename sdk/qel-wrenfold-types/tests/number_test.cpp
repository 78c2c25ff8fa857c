/*
 * Checks Number, which holds a positive integer, a negative integer or a float, and its checked
 * conversions to i32, i64, u64, f32 and f64. Each conversion returns a tl::expected whose error is
 * a TryFromNumberError. The tests pin both the display text and the debug rendering of each error
 * kind, so a change to either wording shows up here. The last test also pins the debug form of
 * Number and of a nested Document.
 */
#include "qel_wrenfold_types/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel_wrenfold_types/document.h"

namespace qel_wrenfold_types::number {
namespace {

TEST(Number, ToI32) {
    // Each i32 bound converts exactly, and a float converts only when it holds a whole number, so
    // -0.0 becomes plain 0.
    EXPECT_EQ(*Number::pos_int(2147483647).to_i32(), 2147483647);
    EXPECT_EQ(*Number::neg_int(-2147483648LL).to_i32(), -2147483648LL);
    EXPECT_EQ(*Number::from_float(3.0).to_i32(), 3);
    EXPECT_EQ(*Number::from_float(-0.0).to_i32(), 0);

    struct Case {
        Number number;
        std::string display;
    };
    // The failures are one past each i32 bound, a fractional float, a whole float above the i32
    // range, NaN and negative infinity; a whole float out of range gets the float wording, not
    // "integer too large".
    const std::vector<Case> failures = {
        {Number::pos_int(2147483648ULL), "integer too large"},
        {Number::neg_int(-2147483649LL), "integer too large"},
        {Number::from_float(3.5), "cannot convert floating point number 3.5 into an integer"},
        {Number::from_float(1e10), "cannot convert floating point number 10000000000 into an integer"},
        {Number::from_float(std::nan("")), "cannot convert floating point number NaN into an integer"},
        {Number::from_float(-std::numeric_limits<double>::infinity()),
         "cannot convert floating point number -inf into an integer"},
    };
    for (const auto& c : failures) {
        const auto result = c.number.to_i32();
        // Stops at the first unexpected success, because result.error() below is only meaningful
        // when the result holds an error.
        ASSERT_FALSE(result.has_value()) << fmt::debug_string(c.number);
        EXPECT_EQ(fmt::display_string(result.error()), c.display);
    }
}

TEST(Number, EveryConversionErrorText) {
    struct Case {
        tl::expected<double, TryFromNumberError> (*convert)(const Number&);
        Number number;
        std::string display;
        std::string rendering;
    };
    // The lambdas capture nothing, so they convert to the function pointer in Case; mapping each
    // success to double gives all four the same return type.
    const auto to_u64 = [](const Number& n) { return n.to_u64().map([](std::uint64_t v) { return double(v); }); };
    const auto to_f64 = [](const Number& n) { return n.to_f64(); };
    const auto to_f32 = [](const Number& n) { return n.to_f32().map([](float v) { return double(v); }); };
    const auto to_i64 = [](const Number& n) { return n.to_i64().map([](std::int64_t v) { return double(v); }); };
    // 2^63 is one past the i64 maximum, and (2^53)+1 is the first integer a double cannot hold, so
    // to_f64 refuses it instead of rounding. u64 and i64 sources get separate kinds that carry the
    // exact integer, and 1e40 is beyond the f32 range.
    const std::vector<Case> cases = {
        {to_i64, Number::pos_int(9223372036854775808ULL), "integer too large",
         "TryFromNumberError { kind: OutsideIntegerRange(IntConversionError) }"},
        {to_f64, Number::pos_int((1ULL << 53) + 1),
         "cannot convert 9007199254740993u64 into a floating point type without precision loss",
         "TryFromNumberError { kind: U64ToFloatLossyConversion(9007199254740993) }"},
        {to_f64, Number::pos_int(std::numeric_limits<std::uint64_t>::max()),
         "cannot convert 18446744073709551615u64 into a floating point type without precision loss",
         "TryFromNumberError { kind: U64ToFloatLossyConversion(18446744073709551615) }"},
        {to_f64, Number::neg_int(-(1LL << 53) - 1),
         "cannot convert -9007199254740993i64 into a floating point type without precision loss",
         "TryFromNumberError { kind: I64ToFloatLossyConversion(-9007199254740993) }"},
        {to_f32, Number::from_float(0.1), "will not attempt to convert 0.1f64 into a f32",
         "TryFromNumberError { kind: F64ToF32LossyConversion(0.1) }"},
        {to_f32, Number::from_float(1e40),
         "will not attempt to convert 10000000000000000000000000000000000000000f64 into a f32",
         "TryFromNumberError { kind: F64ToF32LossyConversion(1e40) }"},
        {to_i64, Number::from_float(9223372036854775808.0),
         "cannot convert floating point number 9223372036854776000 into an integer",
         "TryFromNumberError { kind: FloatToIntegerLossyConversion(9.223372036854776e18) }"},
        {to_u64, Number::from_float(1e-7), "cannot convert floating point number 0.0000001 into an integer",
         "TryFromNumberError { kind: FloatToIntegerLossyConversion(1e-7) }"},
        {to_u64, Number::neg_int(-1), "cannot convert negative integer -1 into an unsigned integer type",
         "TryFromNumberError { kind: NegativeToUnsignedLossyConversion(-1) }"},
    };
    for (const auto& c : cases) {
        const auto result = c.convert(c.number);
        ASSERT_FALSE(result.has_value()) << fmt::debug_string(c.number);
        EXPECT_EQ(fmt::display_string(result.error()), c.display);
        EXPECT_EQ(fmt::debug_string(result.error()), c.rendering);
    }
    // The out-of-range error from 2^40 to i32 exposes an inner source, while the
    // negative-to-unsigned error exposes none.
    const auto range = Number::pos_int(1ULL << 40).to_i32();
    ASSERT_NE(range.error().source(), nullptr);
    EXPECT_EQ(Number::neg_int(-1).to_u64().error().source(), nullptr);
}

TEST(Number, LosslessConversionsSucceed) {
    // These values are powers of two, so a double holds them exactly and the conversion succeeds
    // even above 2^53.
    EXPECT_EQ(*Number::pos_int(1ULL << 60).to_f64(), std::ldexp(1.0, 60));
    EXPECT_EQ(*Number::neg_int(std::numeric_limits<std::int64_t>::min()).to_f64(), -std::ldexp(1.0, 63));
    EXPECT_EQ(*Number::from_float(1.5).to_f32(), 1.5f);
    // f32 has a 24-bit significand, so 2^24 = 16777216 fits while 16777217 has no exact f32 and is
    // refused.
    EXPECT_EQ(*Number::pos_int(16777216).to_f32(), 16777216.0f);
    EXPECT_FALSE(Number::pos_int(16777217).to_f32().has_value());
    // -2^63 is exactly the i64 minimum, and 18446744073709549568 is the largest double below 2^64,
    // so both convert; 2^64 itself is one past the u64 maximum.
    EXPECT_EQ(*Number::from_float(-9223372036854775808.0).to_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*Number::from_float(18446744073709549568.0).to_u64(), 18446744073709549568ULL);
    EXPECT_FALSE(Number::from_float(18446744073709551616.0).to_u64().has_value());
    // A NegInt built from 5 still converts to u64, so the neg_int variant alone does not raise the
    // negative-to-unsigned error.
    EXPECT_EQ(*Number::neg_int(5).to_u64(), 5u);
}

TEST(Number, Renderings) {
    EXPECT_EQ(fmt::debug_string(Number::pos_int(42)), "PosInt(42)");
    EXPECT_EQ(fmt::debug_string(Number::neg_int(-1)), "NegInt(-1)");
    EXPECT_EQ(fmt::debug_string(Number::from_float(1.5)), "Float(1.5)");
    using document::Document;
    // The expected rendering escapes the quote inside x"y as \" within the String(...) form.
    Document::Object members;
    members.emplace("a",
                    Document::array({Document::number(Number::pos_int(1)), Document::boolean(true), Document::null()}));
    members.emplace("b", Document::from_text("x\"y"));
    EXPECT_EQ(fmt::debug_string(Document::object(std::move(members))),
              "Object({\"a\": Array([Number(PosInt(1)), Bool(true), Null]), \"b\": String(\"x\\\"y\")})");
    // Documents built from a C string and from a std::string compare equal, and a string document
    // differs from null.
    EXPECT_EQ(Document::from_text("t"), Document::from_text(std::string("t")));
    EXPECT_NE(Document::from_text("t"), Document::null());
}

}  // namespace
}  // namespace qel_wrenfold_types::number
