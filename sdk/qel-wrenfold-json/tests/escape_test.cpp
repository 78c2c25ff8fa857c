/*
 * Tests escape_string, unescape_string and is_valid_utf8 through tables. Both string functions
 * return a CowString that borrows the input when nothing changed and owns a new text otherwise.
 * unescape_string wraps that CowString in an expected whose error is an EscapeError, which has its
 * own display and debug texts.
 */
#include "qel_wrenfold_json/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel_wrenfold_json::escape {
namespace {

// Only the quote, the backslash and bytes below 0x20 are escaped. Slash, 0x7f, multi-byte UTF-8
// and </script> pass through untouched.
TEST(EscapeString, Table) {
    struct Case {
        std::string input;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain / text \x7f \xc3\xa9 \xf0\x9f\x98\x80", "plain / text \x7f \xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x0b", "\\u000b"},
        {"</script>", "</script>"},
    };
    for (const auto& c : cases) {
        const CowString out = escape_string(c.input);
        EXPECT_EQ(out.view(), c.escaped) << c.input;
        // The result borrows exactly when no byte needed escaping, that is, when the output equals
        // the input.
        EXPECT_EQ(out.is_borrowed(), c.input == c.escaped) << c.input;
    }
}

TEST(UnescapeString, Table) {
    struct Case {
        std::string input;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no escapes \xc3\xa9", "no escapes \xc3\xa9"},
        {"\\\"\\/\\\\\\b\\f\\n\\r\\t", "\"/\\\b\f\n\r\t"},
        {"\\u0041\\u00e9\\u20AC", "A\xc3\xa9\xe2\x82\xac"},
        {"\\u0000", std::string("\0", 1)},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"x\\uD83D\\uDE00y", "x\xf0\x9f\x98\x80y"},
        {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        const auto out = unescape_string(c.input);
        ASSERT_TRUE(out.has_value()) << c.input << ": " << fmt::display_string(out.error());
        EXPECT_EQ(out->view(), c.text);
        // Any backslash forces an owned copy, and text without one is borrowed.
        EXPECT_EQ(out->is_borrowed(), c.input.find('\\') == std::string::npos);
    }
}

TEST(UnescapeString, EveryErrorTextAndRendering) {
    struct Case {
        std::string input;
        std::string display;
        std::string rendering;
    };
    // A truncated escape anywhere, including a missing or short second half of a pair, gives
    // UnexpectedEndOfString. After a high surrogate, six characters that are not an escape give
    // ExpectedSurrogatePair. A leading low surrogate or bad hex gives InvalidUnicodeEscape, which
    // keeps the input's letter case. InvalidSurrogatePair prints both units in uppercase hex but
    // debug-renders them in decimal (55357, 65).
    const std::vector<Case> cases = {
        {"\\ud83d", "unexpected end of string", "EscapeError { kind: UnexpectedEndOfString }"},
        {"abc\\", "unexpected end of string", "EscapeError { kind: UnexpectedEndOfString }"},
        {"\\u12", "unexpected end of string", "EscapeError { kind: UnexpectedEndOfString }"},
        {"\\ud83d\\u12", "unexpected end of string", "EscapeError { kind: UnexpectedEndOfString }"},
        {"\\ud83dabcdef", "expected a UTF-16 surrogate pair, but got abcdef as the low word",
         "EscapeError { kind: ExpectedSurrogatePair(\"abcdef\") }"},
        {"\\ud83dabcde\xc3\xa9", "expected a UTF-16 surrogate pair, but got abcde\xef\xbf\xbd as the low word",
         "EscapeError { kind: ExpectedSurrogatePair(\"abcde\xef\xbf\xbd\") }"},
        {"\\ud83d\\u0041", "invalid surrogate pair: \\uD83D\\u0041",
         "EscapeError { kind: InvalidSurrogatePair(55357, 65) }"},
        {"\\ud83d\\ud83d", "invalid surrogate pair: \\uD83D\\uD83D",
         "EscapeError { kind: InvalidSurrogatePair(55357, 55357) }"},
        {"\\uDE00", "invalid JSON Unicode escape: \\uDE00", "EscapeError { kind: InvalidUnicodeEscape(\"DE00\") }"},
        {"\\ude00\\ud83d", "invalid JSON Unicode escape: \\ude00",
         "EscapeError { kind: InvalidUnicodeEscape(\"de00\") }"},
        {"\\u12g4", "invalid JSON Unicode escape: \\u12g4", "EscapeError { kind: InvalidUnicodeEscape(\"12g4\") }"},
        {"\\ud83d\\uzzzz", "invalid JSON Unicode escape: \\uzzzz",
         "EscapeError { kind: InvalidUnicodeEscape(\"zzzz\") }"},
        {"\\u123\xc3\xa9", "invalid UTF-8 codepoint in JSON string", "EscapeError { kind: InvalidUtf8 }"},
        {"\\q", "invalid JSON escape: \\q", "EscapeError { kind: InvalidEscapeCharacter('q') }"},
        {"\\\n", "invalid JSON escape: \\\n", "EscapeError { kind: InvalidEscapeCharacter('\\n') }"},
        {"\\'", "invalid JSON escape: \\'", "EscapeError { kind: InvalidEscapeCharacter('\\'') }"},
    };
    for (const auto& c : cases) {
        const auto out = unescape_string(c.input);
        ASSERT_FALSE(out.has_value()) << c.input;
        EXPECT_EQ(fmt::display_string(out.error()), c.display) << c.input;
        EXPECT_EQ(fmt::debug_string(out.error()), c.rendering) << c.input;
    }
    // The second unit of a surrogate pair is read only as a whole escape.
    EXPECT_EQ(fmt::display_string(unescape_string("\\ud83d\\u123\xc3\xa9").error()),
              "invalid UTF-8 codepoint in JSON string");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
    // Each input breaks UTF-8 in its own way.
    for (const char* bad : {"\x80", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf5\x80\x80\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xff"}) {
        // The bad string is rendered with debug_string so a failure shows its bytes escaped.
        EXPECT_FALSE(is_valid_utf8(bad)) << fmt::debug_string(std::string(bad));
    }
}

}  // namespace
}  // namespace qel_wrenfold_json::escape
