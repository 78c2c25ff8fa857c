#include "utils/text.h"

#include <gtest/gtest.h>

namespace varnhold::utils {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xC3", false},                                 // truncated
        {"\xC0\xAF", false},                             // overlong "/"
        {"\xE0\x80\xAF", false},                         // overlong
        {"\xED\xA0\x80", false},                         // surrogate
        {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xFF", false},
        {"a\x80", false},  // stray continuation
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
}

TEST(Text, SplitKeepsEmptyParts) {
    EXPECT_EQ(split_any("a.b..c", "."), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split_any("", "."), (std::vector<std::string>{""}));
    EXPECT_EQ(split_any("firefox_firefox.desktop", "_-"), (std::vector<std::string>{"firefox", "firefox.desktop"}));
}

TEST(Text, TrimsAsciiAndUnicodeWhiteSpace) {
    EXPECT_EQ(trim_end("tessary 1.2.3 \n\t"), "tessary 1.2.3");
    EXPECT_EQ(trim("\xC2\xA0 x y\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim_end("\xC3\xA9"), "\xC3\xA9");  // not white space, though it ends in 0xA9
}

}  // namespace
}  // namespace varnhold::utils
