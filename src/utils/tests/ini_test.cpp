/*
 * Tests the INI document: parse keeps every line, comments and spacing included, so render returns
 * the input unchanged. get reads a value by section and key, set and remove_section edit only
 * their own lines, parse errors name line and column, and escape and unescape undo each other on
 * the listed cases.
 */
#include "utils/ini.h"

#include <gtest/gtest.h>

namespace varnhold::utils::ini {
namespace {

// The sample mixes a key before any section, both comment styles, a blank line, an indented
// continuation under s3, spaces around '=', and ':' as a separator.
constexpr std::string_view k_user_file =
    "# my QEL settings\n"
    "cli_pager=\n"
    "[default]\n"
    "region = eu-west-1\n"
    "s3 =\n"
    "    max_concurrent_requests = 20\n"
    "; a comment inside\n"
    "\n"
    "[profile work]\n"
    "region=us-east-1\n"
    "output : json\n";

TEST(IniDocument, KeepsEveryLineAsWritten) {
    auto doc = Document::parse(k_user_file);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->render(), k_user_file);
    EXPECT_EQ(doc->section_names(), (std::vector<std::string>{"default", "profile work"}));
    EXPECT_EQ(doc->get("default", "region"), "eu-west-1");
    EXPECT_EQ(doc->get("profile work", "output"), "json");
    EXPECT_EQ(doc->get("profile work", "missing"), std::nullopt);

    auto no_newline = Document::parse("[a]\nk=v");
    ASSERT_TRUE(no_newline);
    EXPECT_EQ(no_newline->render(), "[a]\nk=v");
}

TEST(IniDocument, RefusesWhatIsNotIni) {
    // Reasons start with line:column of the fault; in the first case the header has 8 characters,
    // so the missing ']' is reported at column 9.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[default\nregion=x\n", "1:9 expected ']'"},
        {"[a]\njust words\n", "2:1 expected '=' after a key"},
        {"[a]\n= value\n", "2:1 missing key before '='"},
        {"  indented=first\n", "1:1 indented line outside a key"},
    };
    for (const auto& [text, reason] : cases) {
        auto doc = Document::parse(text);
        ASSERT_FALSE(doc.has_value()) << text;
        EXPECT_EQ(doc.error(), reason);
    }
}

TEST(IniDocument, SetRewritesOnlyItsOwnLines) {
    auto doc = Document::parse(k_user_file);
    ASSERT_TRUE(doc);
    // An existing key is rewritten in place, a new key follows the last key of its section, and a
    // new section goes at the end after a blank line.
    doc->set("profile work", "region", "ap-south-1");
    doc->set("profile work", "user_id", "u-1");
    doc->set("profile new", "region", "us-west-2");
    EXPECT_EQ(doc->render(),
              "# my QEL settings\n"
              "cli_pager=\n"
              "[default]\n"
              "region = eu-west-1\n"
              "s3 =\n"
              "    max_concurrent_requests = 20\n"
              "; a comment inside\n"
              "\n"
              "[profile work]\n"
              "region=ap-south-1\n"
              "output : json\n"
              "user_id=u-1\n"
              "\n"
              "[profile new]\n"
              "region=us-west-2\n");

    auto empty = Document::parse("");
    ASSERT_TRUE(empty);
    empty->set("profile p", "region", "r");
    EXPECT_EQ(empty->render(), "[profile p]\nregion=r\n");

    // Without a final newline, one is added before the blank line, so the old last line stays
    // intact.
    auto unterminated = Document::parse("[a]\nk=v");
    ASSERT_TRUE(unterminated);
    unterminated->set("b", "x", "1");
    EXPECT_EQ(unterminated->render(), "[a]\nk=v\n\n[b]\nx=1\n");
}

TEST(IniDocument, RemoveSectionLeavesNeighboursAndTheirComments) {
    auto doc = Document::parse(
        "[a]\nk=1\n\n[profile x]\nregion=r\ncredential_process=cat \"/p\"\n\n# about b\n[b]\nk=2\n\n[profile "
        "x]\nuser_id=9\n");
    ASSERT_TRUE(doc);
    // Every section with this name goes, header, keys and the blank line after it, while the
    // comment above [b] stays; an unknown name changes nothing.
    doc->remove_section("profile x");
    EXPECT_EQ(doc->render(), "[a]\nk=1\n\n# about b\n[b]\nk=2\n\n");
    doc->remove_section("nothing here");
    EXPECT_EQ(doc->render(), "[a]\nk=1\n\n# about b\n[b]\nk=2\n\n");
}

TEST(IniEscapes, RoundTrip) {
    // Backslashes and named control characters get short escapes and other control bytes get \x
    // with four hex digits, while quotes, separators, comment signs and non-ASCII text pass
    // unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"C:\\Users\\x", "C:\\\\Users\\\\x"},
        {std::string_view("a\0b\a\b\t\n\v\f\r", 10), "a\\0b\\a\\b\\t\\n\\v\\f\\r"},
        {"\x01\x7f", "\\x0001\\x007f"},
        {"quote\" ; # = : \xC3\xA9", "quote\" ; # = : \xC3\xA9"},
    };
    for (const auto& [raw, escaped] : cases) {
        EXPECT_EQ(escape(raw), escaped);
        EXPECT_EQ(unescape(escaped), raw);
    }
    EXPECT_EQ(unescape("a\\qb\\"), "a\\qb\\");  // unknown escapes stay as written
}

}  // namespace
}  // namespace varnhold::utils::ini
