#include "qel_wrenfold_xml/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel_wrenfold_xml::tokenizer {
namespace {

// "Kind:prefix:local:value" per token, or "error: <text>" at the first error.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    Tokenizer t(text);
    while (true) {
        auto item = t.next();
        if (!item) {
            out.push_back("error: " + qel_wrenfold_types::error::display_string(item.error()));
            break;
        }
        if (!*item) break;
        const Token& tok = **item;
        std::string label = qel_wrenfold_types::fmt::debug_string(tok);
        label = label.substr(0, label.find(' '));
        out.push_back(label + ":" + std::string(tok.prefix) + ":" + std::string(tok.local) + ":" +
                      std::string(tok.value));
    }
    return out;
}

TEST(Tokenizer, EveryTokenKindInOrder) {
    const auto got = tokens(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n <!ENTITY e \"v\">\n <!ELEMENT r ANY>\n]>\n<!--c--><?pi data?>"
        "<p:r a='1' q:b=\"&amp;\">t&amp;<![CDATA[<x>]]></p:r>\n");
    const std::vector<std::string> want = {
        "Declaration::: version=\"1.0\"",
        "DtdStart::r:",
        "EntityDeclaration::e:v",
        "DtdEnd:::",
        "Comment:::c",
        "ProcessingInstruction::pi:data",
        "ElementStart:p:r:",
        "Attribute::a:1",
        "Attribute:q:b:&amp;",  // raw: references are the reader's to expand
        "ElementEnd:::",
        "Text:::t&amp;",
        "Cdata:::<x>",
        "ElementEnd:p:r:",
    };
    EXPECT_EQ(got, want);
}

TEST(Tokenizer, EndTagsAreNotMatchedAgainstStartTags) {
    // Matching is the reader's concern; the tokenizer only counts open elements.
    const auto got = tokens("<a></b>");
    EXPECT_EQ(got, (std::vector<std::string>{"ElementStart::a:", "ElementEnd:::", "ElementEnd::b:"}));
}

TEST(Tokenizer, ErrorsCarryTheirPlace) {
    const auto got = tokens("<a>\n  <b x=y/></a>");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error: expected a quote at 2:8");
    Tokenizer t("<a");
    EXPECT_TRUE(t.next());
    auto err = t.next();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().offset(), 2u);
    EXPECT_FALSE(t.next().value());  // the end after an error
}

TEST(Tokenizer, HostileInputsAreRefused) {
    const std::string_view bodies[] = {
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",  // external entity: declared, never
                                                                               // expanded
        "<a b='<'/>",
        "<a>\xEF\xBF\xBE</a>",  // U+FFFE is no XML character
        "<a></a><a></a>",
        "<?XmL version='1.0'?><a/>",
        "<a><!DOCTYPE a></a>",
    };
    // The first is well-formed: it tokenizes, and its reference stays unexpanded text.
    EXPECT_EQ(tokens(bodies[0]).back(), "ElementEnd::a:");
    EXPECT_EQ(tokens(bodies[0])[5], "Text:::&x;");
    for (std::size_t i = 1; i < std::size(bodies); ++i) {
        EXPECT_TRUE(tokens(bodies[i]).back().starts_with("error: ")) << bodies[i];
    }
}

}  // namespace
}  // namespace qel_wrenfold_xml::tokenizer
