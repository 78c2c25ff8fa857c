/*
 * Tests the profile-file parser through parse_profile_file and prepare_line, mostly as tables of
 * input text paired with the expected sections or the expected error. Accepted files are compared
 * whole against a RawProfileSet of section names mapped to lower-cased keys and their values.
 * Rejected files are checked for the one-based line number and message of the error. The display
 * test pins how the source path and line are joined into the message, and PrepareLine covers
 * comment stripping on a single line, with and without the need for white space before the marker.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel_runtime/profile/parse.h"
#include "qel_wrenfold_types/error.h"

namespace qel_runtime::profile::parse {
namespace {

using Props = std::map<std::string, std::string>;

// Parses under the source name cfg. On failure the error display is printed with the case and an
// empty set is returned, so the caller's comparison fails too.
RawProfileSet ok(std::string_view text) {
    auto parsed = parse_profile_file(text, "cfg");
    EXPECT_TRUE(parsed.has_value()) << text << " -> "
                                    << (parsed ? "" : qel_wrenfold_types::error::display_string(parsed.error()));
    return parsed ? *parsed : RawProfileSet{};
}

TEST(ParseProfileFile, AcceptedFilesTable) {
    struct Case {
        std::string name;
        std::string text;
        RawProfileSet expected;
    };
    // The table pins the rules. A property's trailing # or ; starts a comment only after white
    // space, but a header's does not. Keys are lower-cased while values and section names keep
    // case and inner spaces, and a repeated key takes the later value. Indented lines continue a
    // value joined by newlines, and a key with an empty value followed by indented lines holds
    // them as sub-properties starting with a newline.
    const Case cases[] = {
        {"empty", "", {}},
        {"blank and comments", "\n  \t\n# a\n; b\n", {}},
        {"trailing comment needs white space",
         "[a]\nk = value # note\nl = value;note\nm=#1\nn = # note\n",
         {{"a", Props{{"k", "value"}, {"l", "value;note"}, {"m", "#1"}, {"n", ""}}}}},
        {"header comments need no white space",
         "[profile a] # note\n[profile b];note\n",
         {{"profile a", {}}, {"profile b", {}}}},
        {"raw names", "[ profile foo ]\n[]\n[a]]\n", {{" profile foo ", {}}, {"", {}}, {"a]", {}}}},
        {"key case",
         "[a]\nColor = Blue-Green\n\xC3\x84_KEY = x\n",
         {{"a", Props{{"color", "Blue-Green"}, {"\xC3\x84_key", "x"}}}}},
        {"equals in value", "[a]\nkey = a = b\n", {{"a", Props{{"key", "a = b"}}}}},
        {"later line wins, then continues", "[a]\nkey = a\nkey = b\n  c\n", {{"a", Props{{"key", "b\nc"}}}}},
        {"sub-properties",
         "[s]\nmy_service =\n  max_attempts = 3\n  retry_mode = standard\n",
         {{"s", Props{{"my_service", "\nmax_attempts = 3\nretry_mode = standard"}}}}},
        {"continuation keeps comment text and case",
         "[a]\nk = v\n  # Note ; X\n",
         {{"a", Props{{"k", "v\n# Note ; X"}}}}},
        {"repeated header continues the section",
         "[a]\nx = 1\ny = 1\n[b]\n[a]\ny = 2\n",
         {{"a", Props{{"x", "1"}, {"y", "2"}}}, {"b", {}}}},
        {"crlf endings", "[a]\r\nx = 1\r\ny = 2\r\n", {{"a", Props{{"x", "1"}, {"y", "2"}}}}},
        // A last line without a line break keeps no carriage return either.
        {"last line cr", "[a]\r\nx = 1\r", {{"a", Props{{"x", "1"}}}}},
        {"inner cr stays", "[a]\nx = 1\r2\n", {{"a", Props{{"x", "1\r2"}}}}},
        {"vertical tab starts a property line", "[a]\n\vk = v\n", {{"a", Props{{"\vk", "v"}}}}},
        {"tab indents a continuation", "[a]\nk = v\n\tw\n", {{"a", Props{{"k", "v\nw"}}}}},
        {"empty value with comment", "[a]\nkey = ; note\n  sub = 1\n", {{"a", Props{{"key", "\nsub = 1"}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.expected) << c.name;
}

TEST(ParseProfileFile, ErrorsTable) {
    struct Case {
        std::string text;
        std::uint64_t line;
        std::string message;
    };
    const Case cases[] = {
        {"key = v\n", 1, "Expected a profile definition"},
        {"  indented\n", 1, "Expected a profile definition"},
        {"# c\n\n  # note\n", 3, "Expected a profile definition"},
        {"[a]\n  # note\n", 2, "Expected a property definition, found continuation"},
        {"[a]\nk =\n  # note\n", 3, "Expected an '=' sign defining a sub-property"},
        {"[a]\nk =\n  = 1\n", 3, "Sub-property did not have a name"},
        {"[a]\n= value\n", 2, "Property did not have a name"},
        {"[a]\n  = value\n", 2, "Expected a property definition, found continuation"},
        {"[a]\nkey value\n", 2, "Expected an '=' sign defining a property"},
        {"[a]\nkey value # a = b\n", 2, "Expected an '=' sign defining a property"},
        {"[profile foo] extra\n", 1, "Profile definition must end with ']'"},
        {"[\n", 1, "Profile definition must end with ']'"},
        {"[a\n", 1, "Profile definition must end with ']'"},
        {"[a]\n [default]\n", 2, "Expected a property definition, found continuation"},
        {"\xEF\xBB\xBF[default]\n", 1, "Expected a profile definition"},
        {"\xC2\xA0k = v\n", 1, "Expected a profile definition"},
        {"[a]\nx = 1\n\n\n# c\n[b]\nno equals\n", 7, "Expected an '=' sign defining a property"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_profile_file(c.text, "cfg");
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().location().line_number, c.line) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
}

TEST(ParseProfileFile, ErrorDisplay) {
    auto with_path = parse_profile_file("[a]\nnope\n", "/home/u/.qel/config");
    ASSERT_FALSE(with_path);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(with_path.error()),
              "error parsing /home/u/.qel/config on line 2:\n  Expected an '=' sign defining a property");
    // Without a path the name slot stays empty, leaving two spaces between parsing and on.
    auto no_path = parse_profile_file("[a]\n\n\n\n\n\nnope\n", std::nullopt);
    ASSERT_FALSE(no_path);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(no_path.error()),
              "error parsing  on line 7:\n  Expected an '=' sign defining a property");
}

TEST(PrepareLine, Table) {
    struct Case {
        std::string line;
        bool need_white_space;
        std::string expected;
    };
    // A marker at the very start has no white space before it, so with need_white_space true a
    // line that is itself a comment comes back unchanged; otherwise the first qualifying marker
    // wins and the remainder is trimmed.
    const Case cases[] = {
        {"  a # b  ", true, "a"},
        {"a#b", true, "a#b"},
        {"a#b", false, "a"},
        {"a\xE3\x80\x80#b", true, "a\xE3\x80\x80"},  // U+3000 before the comment counts as white space
        {"a\xC2\xA0;b", true, "a\xC2\xA0"},
        {"# first", true, "# first"},
        {"\t a ; b ; c", true, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare_line(c.line, c.need_white_space), c.expected) << c.line;
}

}  // namespace
}  // namespace qel_runtime::profile::parse
