/*
 * Checks the JSON tokenizer from the outside: the kind and byte offset of each token, the rule
 * that chooses between unsigned, negative and float numbers, the display text of every tokenizer
 * error, how DeserializeError renders and chains a source, the number-or-null reader, and very
 * deep nesting. Each helper pulls tokens through json_token_iter's next(). Its result is either an
 * error or an optional token, and an empty optional means the input is used up. tokens() turns a
 * whole run into strings, first_error() keeps only the first error, and number_of() reads the
 * first token as a number.
 */
#include "qel_wrenfold_json/deserialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qel_wrenfold_json::deserialize {
namespace {

using K = JsonToken::Kind;

// Every token of `input` rendered, then "none" or the error's display text.
std::vector<std::string> tokens(std::string_view input) {
    std::vector<std::string> out;
    JsonTokenIterator it = json_token_iter(input);
    for (;;) {
        TokenResult t = it.next();
        // A failed result is an error. Its display text becomes the last entry and the walk stops.
        if (!t) {
            out.push_back(fmt::display_string(t.error()));
            // After an error the iterator is at the end.
            const TokenResult after = it.next();
            // The follow-up call must succeed with an empty token, so an error is reported once
            // rather than on every later call.
            EXPECT_TRUE(after.has_value() && !after->has_value());
            return out;
        }
        // An empty token means the input is used up, and no entry is added for the end itself.
        if (!t->has_value()) return out;
        out.push_back(fmt::debug_string(**t));
        // Keeps a tokenizer that never stops yielding tokens from hanging the test; every caller's
        // input is far shorter than this.
        if (out.size() > 1000) return out;
    }
}

// The first error of tokenizing `input` (the tokens before it are dropped).
DeserializeError first_error(std::string_view input) {
    JsonTokenIterator it = json_token_iter(input);
    // Bounded to size + 2 calls so a tokenizer that never reaches the end cannot loop forever.
    // Each JSON token takes at least one byte, so a correct run ends well before the bound.
    for (std::size_t i = 0; i <= input.size() + 1; ++i) {
        TokenResult t = it.next();
        if (!t) return std::move(t.error());
        if (!t->has_value()) break;
    }
    // Reached when the input tokenized without error. The failure is recorded and a custom error
    // is returned so the caller's text comparison fails as well.
    ADD_FAILURE() << "no error for " << input.substr(0, 80);
    return DeserializeError::custom("none");
}

Number number_of(std::string_view input) {
    TokenResult t = json_token_iter(input).next();
    // The streamed message names the input so a failing case can be found.
    EXPECT_TRUE(t && t->has_value() && (*t)->kind() == K::ValueNumber) << input;
    // Falls back to PosInt(0) so that a failed expectation never dereferences an error or an empty
    // token.
    return t && t->has_value() ? (*t)->number_value() : Number::pos_int(0);
}

// Offsets are the byte index of each token's first character. In "[1, 2]" the 2 sits at 4, after
// the comma and the space, and the closing bracket sits at 5.
TEST(JsonTokens, ArrayOfNumbers) {
    EXPECT_EQ(tokens("[1, 2]"), (std::vector<std::string>{
                                    "StartArray { offset: Offset(0) }",
                                    "ValueNumber { offset: Offset(1), value: PosInt(1) }",
                                    "ValueNumber { offset: Offset(4), value: PosInt(2) }",
                                    "EndArray { offset: Offset(5) }",
                                }));
}

// A key's offset is that of its opening quote. In {"a":1} the key starts at 1, and the value 1
// sits at 5, past the two quotes and the colon.
TEST(JsonTokens, ObjectMembers) {
    EXPECT_EQ(tokens("{\"a\":1}"), (std::vector<std::string>{
                                       "StartObject { offset: Offset(0) }",
                                       "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
                                       "ValueNumber { offset: Offset(5), value: PosInt(1) }",
                                       "EndObject { offset: Offset(6) }",
                                   }));
    const auto all = tokens(" { \"k\" : [ true , false , null , \"s\\\"\" ] , \"e\" : { } , \"x\":[] } \n");
    // Whitespace before the first token, between tokens and after the last one, including the
    // final newline, yields no tokens, which leaves exactly 15.
    ASSERT_EQ(all.size(), 15u);
    // true begins at byte 11: space, brace, space, the three-byte key, space, colon, space,
    // bracket, space.
    EXPECT_EQ(all[3], "ValueBool { offset: Offset(11), value: true }");
    EXPECT_EQ(all[5], "ValueNull { offset: Offset(26) }");
    // String values stay in escaped form. The token holds the raw bytes s, backslash, quote, and
    // the debug rendering escapes that backslash and quote once more.
    EXPECT_EQ(all[6], "ValueString { offset: Offset(33), value: EscapedStr(\"s\\\\\\\"\") }");
    EXPECT_EQ(all[7], "EndArray { offset: Offset(39) }");
    EXPECT_EQ(all[10], "EndObject { offset: Offset(51) }");
    EXPECT_EQ(all[13], "EndArray { offset: Offset(60) }");
    EXPECT_EQ(all[14], "EndObject { offset: Offset(62) }");
}

TEST(JsonTokens, TopLevelValuesFollowEachOther) {
    // Several top-level values in a row are accepted with nothing but whitespace between them, so
    // input is not limited to a single document.
    EXPECT_EQ(tokens("1 \"a\" []"), (std::vector<std::string>{
                                        "ValueNumber { offset: Offset(0), value: PosInt(1) }",
                                        "ValueString { offset: Offset(2), value: EscapedStr(\"a\") }",
                                        "StartArray { offset: Offset(6) }",
                                        "EndArray { offset: Offset(7) }",
                                    }));
    // Empty or whitespace-only input ends at once, with no token and no error.
    EXPECT_TRUE(tokens("").empty());
    EXPECT_TRUE(tokens(" \t\r\n").empty());
}

TEST(JsonTokens, NumberRule) {
    // An integer that fits in 64 unsigned bits stays exact as PosInt. One more, 2^64, no longer
    // fits and becomes a float.
    EXPECT_EQ(number_of("18446744073709551615"), Number::pos_int(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(number_of("18446744073709551616"), Number::from_float(18446744073709551616.0));
    // Negative integers stay NegInt down to the int64 minimum. One below it turns into a float,
    // and so does any larger magnitude, even one that would fit in 64 unsigned bits.
    EXPECT_EQ(number_of("-9223372036854775808"), Number::neg_int(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(number_of("-9223372036854775809"), Number::from_float(-9223372036854775809.0));
    EXPECT_EQ(number_of("-18446744073709551615"), Number::from_float(-18446744073709551615.0));
    EXPECT_EQ(number_of("-184467440737095516150"), Number::from_float(-184467440737095516150.0));
    EXPECT_EQ(number_of("-9223372036854775807"), Number::neg_int(-9223372036854775807LL));
    // Negative zero keeps its sign as NegInt(0), while plain 0 is PosInt(0).
    EXPECT_EQ(number_of("-0"), Number::neg_int(0));
    EXPECT_EQ(number_of("0"), Number::pos_int(0));
    EXPECT_EQ(number_of("1234567890123456"), Number::pos_int(1234567890123456ULL));
    // Seventeen digits exceed 2^53, past which a double can no longer hold every integer, yet the
    // value stays an exact PosInt.
    EXPECT_EQ(number_of("12345678901234567"), Number::pos_int(12345678901234567ULL));
    // Any fraction or exponent makes a float, whatever the value.
    EXPECT_EQ(number_of("1.5e3"), Number::from_float(1500.0));
    EXPECT_EQ(number_of("-2.5E-1"), Number::from_float(-0.25));
    // An exponent beyond the double range gives infinity rather than an error;
    // expect_number_or_null is where a non-finite value is rejected.
    EXPECT_EQ(number_of("1e400"), Number::from_float(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(number_of("0.1"), Number::from_float(0.1));
}

// One tokenizer input paired with the full display text of the first error it produces.
struct ErrorCase {
    std::string input;
    std::string display;
};

// A wrong token is reported where it starts, and a bad number at the start of its run (0 for
// "1.2.3"). A truncated literal is reported at the end of input, but a wrong letter at the
// literal's start. End-of-stream always gets the input's length, for example 9 for {"a":1,
// followed by two spaces.
TEST(JsonTokens, EveryTokenizerErrorText) {
    const std::vector<ErrorCase> cases = {
        {"[1 2]", "Error at offset 3: unexpected token '2'. Expected one of ']', ','"},
        {"{\"a\" 1}", "Error at offset 5: unexpected token '1'. Expected one of ':'"},
        {"{\"a\":1 \"b\":2}", "Error at offset 7: unexpected token '\"'. Expected one of '}', ','"},
        {"{1:2}", "Error at offset 1: unexpected token '1'. Expected one of '\"'"},
        {"{\"a\":1, 2}", "Error at offset 8: unexpected token '2'. Expected one of '\"'"},
        {"[x]",
         "Error at offset 1: unexpected token 'x'. Expected one of '{', '[', '\"', 'null', 'true', 'false', <number>"},
        {"]",
         "Error at offset 0: unexpected token ']'. Expected one of '{', '[', '\"', 'null', 'true', 'false', <number>"},
        {"\xc3\xa9",
         "Error at offset 0: unexpected token '\xc3\x83'. Expected one of '{', '[', '\"', 'null', 'true', 'false', "
         "<number>"},
        {"1x", "Error at offset 1: unexpected token 'x'. Expected one of <whitespace>, '}', ']', ','"},
        {"[1:", "Error at offset 2: unexpected token ':'. Expected one of <whitespace>, '}', ']', ','"},
        {"1e", "Error at offset 0: invalid number"},
        {"--", "Error at offset 0: invalid number"},
        {"[-]", "Error at offset 1: invalid number"},
        {"1-2", "Error at offset 0: invalid number"},
        {"1.2.3", "Error at offset 0: invalid number"},
        {"tru", "Error at offset 3: unexpected end of stream"},
        {"[nul", "Error at offset 4: unexpected end of stream"},
        {"trux", "Error at offset 0: expected literal: true"},
        {"[fals]", "Error at offset 1: expected literal: false"},
        {"nulL", "Error at offset 0: expected literal: null"},
        {"\"a\nb\"", "Error at offset 2: encountered unescaped control character in string: 0xA"},
        {"\"\x1f\"", "Error at offset 1: encountered unescaped control character in string: 0x1F"},
        {"\"\x01\"", "Error at offset 1: encountered unescaped control character in string: 0x1"},
        {"\"\xff\"", "Error at offset 2: invalid UTF-8 codepoint in JSON stream"},
        {"{\"\xed\xa0\x80\":1}", "Error at offset 5: invalid UTF-8 codepoint in JSON stream"},
        {"\"abc", "Error at offset 4: unexpected end of stream"},
        {"\"abc\\\"", "Error at offset 6: unexpected end of stream"},
        {"[", "Error at offset 1: unexpected end of stream"},
        {"[1", "Error at offset 2: unexpected end of stream"},
        {"[1,", "Error at offset 3: unexpected end of stream"},
        {"{", "Error at offset 1: unexpected end of stream"},
        {"{\"a\"", "Error at offset 4: unexpected end of stream"},
        {"{\"a\":", "Error at offset 5: unexpected end of stream"},
        {"{\"a\":1", "Error at offset 6: unexpected end of stream"},
        {"{\"a\":1,  ", "Error at offset 9: unexpected end of stream"},
    };
    // Invalid UTF-8 inside a string is reported at its closing quote. That gives offset 2 for the
    // one-byte bad string, and 5 in the object case, after the brace, the quote and three rejected
    // bytes.
    for (const auto& c : cases) {
        // The list after "Expected one of" depends on position. After a value in an array it is
        // only ']' or ','; after a key only ':'; after a value at top level it is whitespace, both
        // closers and the comma. A control character inside a string is reported at its own
        // offset, in hex without padding.
        EXPECT_EQ(fmt::display_string(first_error(c.input)), c.display) << c.input;
    }
}

// Each kind's display and debug text. Only an error given an offset gets the "Error at offset N: "
// prefix, and a custom message gets "failed to parse JSON: " in front.
TEST(JsonErrors, KindTextsRenderingsAndSources) {
    struct Case {
        DeserializeError error;
        std::string display;
        std::string rendering;
    };
    std::vector<Case> cases;
    cases.push_back({DeserializeError::custom("boom"), "failed to parse JSON: boom",
                     "DeserializeError { kind: Custom { message: \"boom\", source: None }, offset: None }"});
    cases.push_back({DeserializeError::expected_literal("null").with_offset(2),
                     "Error at offset 2: expected literal: null",
                     "DeserializeError { kind: ExpectedLiteral(\"null\"), offset: Some(2) }"});
    cases.push_back({DeserializeError::invalid_escape('q'), "invalid JSON escape: \\q",
                     "DeserializeError { kind: InvalidEscape('q'), offset: None }"});
    cases.push_back({DeserializeError::invalid_number(), "invalid number",
                     "DeserializeError { kind: InvalidNumber, offset: None }"});
    cases.push_back({DeserializeError::invalid_utf8(), "invalid UTF-8 codepoint in JSON stream",
                     "DeserializeError { kind: InvalidUtf8, offset: None }"});
    cases.push_back(
        {DeserializeError::unescape_failed(EscapeError::unexpected_end_of_string()), "failed to unescape JSON string",
         "DeserializeError { kind: UnescapeFailed(EscapeError { kind: UnexpectedEndOfString }), offset: None }"});
    // The control character shows in hex in the display text (0xA) but in decimal in the debug
    // form (10).
    cases.push_back({DeserializeError::unexpected_control_character(0x0a),
                     "encountered unescaped control character in string: 0xA",
                     "DeserializeError { kind: UnexpectedControlCharacter(10), offset: None }"});
    cases.push_back({DeserializeError::unexpected_eos().with_offset(0), "Error at offset 0: unexpected end of stream",
                     "DeserializeError { kind: UnexpectedEos, offset: Some(0) }"});
    // The quote character is printed bare in the display text but escaped in the debug form.
    cases.push_back({DeserializeError::unexpected_token('\'', "':'"), "unexpected token '''. Expected one of ':'",
                     "DeserializeError { kind: UnexpectedToken('\\'', \"':'\"), offset: None }"});
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::display_string(c.error), c.display);
        EXPECT_EQ(fmt::debug_string(c.error), c.rendering);
    }
    // Index 5 is the unescape failure, whose source is the wrapped EscapeError, while index 0, a
    // custom error, has none. These indexes rely on the push order above.
    EXPECT_NE(cases[5].error.source(), nullptr);
    EXPECT_EQ(fmt::display_string(*cases[5].error.source()), "unexpected end of string");
    EXPECT_EQ(cases[0].error.source(), nullptr);
}

// Only the first token or error is read; the iterator is dropped afterwards.
TokenResult first_token(std::string_view input) { return json_token_iter(input).next(); }

TEST(ExpectNumberOrNull, Table) {
    EXPECT_EQ(*expect_number_or_null(first_token("null")), std::nullopt);
    EXPECT_EQ(*expect_number_or_null(first_token("-3")), Number::neg_int(-3));
    EXPECT_EQ(*expect_number_or_null(first_token("2.5")), Number::from_float(2.5));
    EXPECT_EQ(expect_number_or_null(first_token("\"Infinity\""))->value().float_value(),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(expect_number_or_null(first_token("\"-Infinity\""))->value().float_value(),
              -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(expect_number_or_null(first_token("\"NaN\""))->value().float_value()));
    EXPECT_TRUE(std::isnan(expect_number_or_null(first_token("\"N\\u0061N\""))->value().float_value()));

    // Tokens of the wrong kind, and end of input, fail without an offset. Errors about a value
    // that was read carry the token's offset, which is 1 and 2 here because of the leading spaces.
    // A tokenizer error passes through unchanged.
    const std::vector<ErrorCase> cases = {
        {"", "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull"},
        {"true", "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull"},
        {"[1]", "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull"},
        {" 1e999", "Error at offset 1: failed to parse JSON: number must be finite"},
        {"  \"1.5\"",
         "Error at offset 2: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can represent a float as a "
         "string but found `1.5`"},
        {"\"infinity!\"",
         "Error at offset 0: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can represent a float as a "
         "string but found `infinity!`"},
        {"\"\\q\"", "Error at offset 0: failed to parse JSON: expected a valid string, escape was invalid"},
        {"]",
         "Error at offset 0: unexpected token ']'. Expected one of '{', '[', '\"', 'null', 'true', 'false', <number>"},
    };
    for (const auto& c : cases) {
        TokenResult token = first_token(c.input);
        const auto result = expect_number_or_null(std::move(token));
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(fmt::display_string(result.error()), c.display) << c.input;
    }
    // The escape error travels as the source.
    const auto bad_escape = expect_number_or_null(first_token("\"\\q\""));
    ASSERT_NE(bad_escape.error().source(), nullptr);
    EXPECT_EQ(fmt::display_string(*bad_escape.error().source()), "invalid JSON escape: \\q");
    // Infinite floats given as strings are accepted whatever the spelling the float reader takes.
    EXPECT_EQ(expect_number_or_null(first_token("\"-inf\""))->value().float_value(),
              -std::numeric_limits<double>::infinity());
}

// Two hundred thousand nested arrays: each bracket is its own token, giving 400000 tokens, and
// depth() peaks at 200000 right after the last opening bracket.
TEST(JsonTokens, DeepNestingCostsOneBytePerLevel) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    JsonTokenIterator it = json_token_iter(deep);
    std::size_t count = 0;
    std::size_t max_depth = 0;
    for (;;) {
        TokenResult t = it.next();
        ASSERT_TRUE(t.has_value());
        if (!t->has_value()) break;
        ++count;
        max_depth = std::max(max_depth, it.depth());
    }
    EXPECT_EQ(count, 400000u);
    EXPECT_EQ(max_depth, 200000u);
    // An unclosed nest fails only at the end, with the offset equal to the input length.
    EXPECT_EQ(fmt::display_string(first_error(std::string(100000, '['))),
              "Error at offset 100000: unexpected end of stream");
}

}  // namespace
}  // namespace qel_wrenfold_json::deserialize
