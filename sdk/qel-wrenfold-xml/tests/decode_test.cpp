/*
 * Tests for the XML pull decoder. An XmlDocument is built from a string, and root_element hands
 * out a ScopedDecoder. Each next_tag call then yields a nested decoder for the next child, so
 * reading walks the element tree depth-first. A child decoder is released before its parent calls
 * next_tag again, and releasing it skips whatever part of its subtree was left unread. try_data
 * gathers an element's text, and unescape resolves entities and character references. Failures
 * come back as XmlDecodeError values whose kind, display string and debug string are checked here.
 */
#include "qel_wrenfold_xml/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qel_wrenfold_xml::decode {
namespace {

using qel_wrenfold_types::error::display_string;
using qel_wrenfold_types::fmt::debug_string;

// Reads a flat element into {child name: text}, as a generated deserializer would.
std::map<std::string, std::string> read_leaves(ScopedDecoder& decoder) {
    std::map<std::string, std::string> out;
    // Each pass binds a fresh child decoder. That decoder is destroyed at the end of the pass,
    // before the next next_tag call on the same parent.
    while (auto child = decoder.next_tag()) {
        auto data = try_data(*child);
        EXPECT_TRUE(data.has_value()) << (data ? "" : display_string(data.error()));
        // A repeated child name overwrites the earlier entry, so the map keeps the last text. A
        // child whose try_data fails is flagged by the expectation and left out of the map.
        if (data) out[std::string(child->start_el().name.local)] = std::string(data->view());
    }
    return out;
}

// The fixture covers several text forms in one walk: an entity in SourceIdentity, a CDATA section
// in SessionToken, a nested AssumedRoleUser, and a PackedPolicySize that is never read, which
// exercises the skip path.
constexpr std::string_view ASSUME_ROLE_OK = R"(<?xml version="1.0" encoding="UTF-8"?>
<AssumeRoleResponse xmlns="https://tokenry.qel.example/doc/2011-06-15/">
  <AssumeRoleResult>
    <SourceIdentity>dev&amp;ops</SourceIdentity>
    <AssumedRoleUser>
      <Qid>qid:qel:tokenry::123456789012:assumed-role/demo/session</Qid>
      <AssumedRoleId>AROAEXAMPLE:session</AssumedRoleId>
    </AssumedRoleUser>
    <Credentials>
      <AccessKeyId>ASIAEXAMPLE</AccessKeyId>
      <SecretAccessKey>wJalr/K7MDENG+bPxRfiCY</SecretAccessKey>
      <SessionToken><![CDATA[tok<en>]]></SessionToken>
      <Expiration>2026-12-13T10:00:00Z</Expiration>
    </Credentials>
    <PackedPolicySize>6</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata>
    <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>
  </ResponseMetadata>
</AssumeRoleResponse>
)";

// Walks the success response two levels deep and dispatches on element names the way a generated
// deserializer would, then checks each extracted value.
TEST(XmlReader, ReadsTheAssumeRoleSuccessShape) {
    auto doc = XmlDocument::create(ASSUME_ROLE_OK);
    ASSERT_TRUE(doc);
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->start_el().matches("AssumeRoleResponse"));
    EXPECT_EQ(root->start_el().attr("xmlns"), "https://tokenry.qel.example/doc/2011-06-15/");

    std::vector<std::string> top;
    std::map<std::string, std::string> creds;
    std::map<std::string, std::string> user;
    std::string source_identity;
    std::string request_id;
    // next_tag returns an empty result once it consumes the root's end tag, and that ends the
    // loop.
    while (auto child = root->next_tag()) {
        top.emplace_back(child->start_el().name.local);
        if (child->start_el().matches("AssumeRoleResult")) {
            while (auto field = child->next_tag()) {
                if (field->start_el().matches("Credentials")) {
                    creds = read_leaves(*field);
                } else if (field->start_el().matches("AssumedRoleUser")) {
                    user = read_leaves(*field);
                } else if (field->start_el().matches("SourceIdentity")) {
                    // SourceIdentity holds an &amp; entity, so its data comes back already
                    // unescaped.
                    source_identity = std::string(try_data(*field)->view());
                }
                // PackedPolicySize is left unread: releasing its decoder skips it.
            }
        } else if (child->start_el().matches("ResponseMetadata")) {
            // read_leaves returns a temporary map, and indexing it copies out RequestId; the
            // result would be an empty string if that child were absent.
            request_id = read_leaves(*child)["RequestId"];
        }
    }
    // Only direct children of the root are recorded, so names from deeper levels never show up in
    // top.
    EXPECT_EQ(top, (std::vector<std::string>{"AssumeRoleResult", "ResponseMetadata"}));
    EXPECT_EQ(creds["AccessKeyId"], "ASIAEXAMPLE");
    EXPECT_EQ(creds["SecretAccessKey"], "wJxsh/F5DULJL+bGhHhnOY");
    EXPECT_EQ(creds["SessionToken"], "tok<en>");  // CDATA is data
    EXPECT_EQ(creds["Expiration"], "2026-12-13T10:00:00Z");
    EXPECT_EQ(user["AssumedRoleId"], "AROAEXAMPLE:session");
    EXPECT_EQ(source_identity, "dev&ops");
    EXPECT_EQ(request_id, "c6104cbe-af31-11e0-8154-cbc7ccf896c7");
    EXPECT_TRUE(root->terminated());  // the last next_tag consumed the root's end tag
    // A depth of 0 after the root's end tag shows that every start tag was matched by an end tag.
    EXPECT_EQ(doc->depth(), 0u);
}

// The Message text mixes named entities with decimal and hex character references, and try_data
// resolves all of them into the expected string.
TEST(XmlReader, ReadsTheErrorResponseShape) {
    constexpr std::string_view body = R"(<ErrorResponse xmlns="https://tokenry.qel.example/doc/2011-06-15/">
  <Error>
    <Type>Sender</Type>
    <Code>AccessDenied</Code>
    <Message>User: qid:qel:iam::1:user/x is not authorized to perform: tokenry:AssumeRole &lt;on&gt; &#65;&#x42;</Message>
  </Error>
  <RequestId>4e4f5f3c-0000</RequestId>
</ErrorResponse>)";
    auto doc = XmlDocument::create(body);
    ASSERT_TRUE(doc);
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->start_el().matches("ErrorResponse"));
    std::map<std::string, std::string> error;
    std::string request_id;
    // Both conditions are tested for each child, but the names differ, so at most one of them
    // fires.
    while (auto child = root->next_tag()) {
        if (child->start_el().matches("Error")) error = read_leaves(*child);
        if (child->start_el().matches("RequestId")) request_id = std::string(try_data(*child)->view());
    }
    EXPECT_EQ(error["Code"], "AccessDenied");
    EXPECT_EQ(error["Message"], "User: qid:qel:iam::1:user/x is not authorized to perform: tokenry:AssumeRole <on> AB");
    EXPECT_EQ(error["Type"], "Sender");
    EXPECT_EQ(request_id, "4e4f5f3c-0000");
}

// Name matching depends on the prefix text written in the document, not on the namespace URI bound
// to that prefix.
TEST(XmlReader, MatchesNamesWithAndWithoutPrefixes) {
    constexpr std::string_view body =
        R"(<t:AssumeRoleResponse xmlns:t="urn:t" xmlns:a="urn:a"><a:Role a:kind="x&amp;y">r</a:Role><Role/><b:Role xmlns:b="urn:b"/></t:AssumeRoleResponse>)";
    auto doc = XmlDocument::create(body);
    ASSERT_TRUE(doc);
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->start_el().name, (Name{"t", "AssumeRoleResponse"}));
    EXPECT_TRUE(root->start_el().matches("t:AssumeRoleResponse"));
    EXPECT_FALSE(root->start_el().matches("u:AssumeRoleResponse"));

    struct Case {
        std::string_view pattern;
        bool first, second, third;  // a:Role, Role, b:Role
    };
    // An unprefixed pattern matches any prefix, a prefixed pattern needs that exact prefix,
    // ":Role" matches only an empty prefix, and matching is case-sensitive throughout.
    const Case cases[] = {
        {"Role", true, true, true},    {"a:Role", true, false, false},  {"b:Role", false, false, true},
        {"role", false, false, false}, {"a:role", false, false, false}, {":Role", false, true, false},
    };
    std::vector<StartEl> children;
    while (auto child = root->next_tag()) children.push_back(child->start_el());
    ASSERT_EQ(children.size(), 3u);
    for (const auto& c : cases) {
        EXPECT_EQ(children[0].matches(c.pattern), c.first) << c.pattern;
        EXPECT_EQ(children[1].matches(c.pattern), c.second) << c.pattern;
        EXPECT_EQ(children[2].matches(c.pattern), c.third) << c.pattern;
    }
    // a:Role carries only a:kind, and that attribute's value is stored already unescaped.
    ASSERT_EQ(children[0].attributes.size(), 1u);
    EXPECT_EQ(children[0].attributes[0].name, (Name{"a", "kind"}));
    EXPECT_EQ(children[0].attributes[0].value, "x&y");
    // closed marks the self-closing <Role/>. Depth counts from 0 at the root, so direct children
    // sit at depth 1, including b:Role even though it declares its own namespace.
    EXPECT_TRUE(children[1].closed);
    EXPECT_EQ(children[2].depth, 1u);
    // The debug form lists every StartEl field; an empty prefix is shown as "".
    EXPECT_EQ(debug_string(children[1]),
              R"(StartEl { name: Name { prefix: "", local: "Role" }, attributes: [], closed: true, depth: 1 })");
}

TEST(XmlReader, ReleasingAChildSkipsItsWholeSubtree) {
    constexpr std::string_view body =
        "<Root><First><Deep><First>x</First></Deep><First/></First><Second>2</Second></Root>";
    auto doc = XmlDocument::create(body);
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    {
        // The first child is taken and dropped unread inside this block, so its destructor must
        // skip the whole First subtree.
        auto first = root->next_tag();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->start_el().matches("First"));
    }  // released unread: the nested First elements at other depths do not end it early
    // next_tag lands on Second only because releasing First consumed input up to First's own end
    // tag.
    auto second = root->next_tag();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->start_el().matches("Second"));
    EXPECT_EQ(try_data(*second)->view(), "2");
    // Second is released first, so the root's next call finds only the root's end tag.
    second.reset();
    EXPECT_FALSE(root->next_tag());
    EXPECT_TRUE(root->terminated());
}

TEST(XmlReader, TryDataJoinsTextAroundCommentsAndCdata) {
    struct Case {
        std::string_view body;
        std::string_view data;
        bool borrowed;
    };
    // The data is borrowed when it is one unbroken run of text or a lone CDATA section. It becomes
    // owned when pieces are joined across a comment, CDATA section or processing instruction, or
    // when an entity is resolved.
    const Case cases[] = {
        {"<a>plain</a>", "plain", true},
        {"<a></a>", "", true},
        {"<a/>", "", true},
        {"<a><![CDATA[only cdata & <raw>]]></a>", "only cdata & <raw>", true},
        {"<a>AKIA<!-- split -->EXAMPLE</a>", "AKIAEXAMPLE", false},
        {"<a>one<![CDATA[two]]>three<?pi x?>four</a>", "onetwothreefour", false},
        {"<a>x &amp; y</a>", "x & y", false},
        {"<a>\n  <b>child</b></a>", "\n  ", true},  // leading text before a child is the data
    };
    for (const auto& c : cases) {
        auto doc = XmlDocument::create(c.body);
        auto root = doc->root_element();
        ASSERT_TRUE(root) << c.body;
        auto data = try_data(*root);
        ASSERT_TRUE(data) << c.body;
        EXPECT_EQ(data->view(), c.data) << c.body;
        EXPECT_EQ(data->is_borrowed(), c.borrowed) << c.body;
    }
}

TEST(XmlReader, TryDataRefusesAChildElement) {
    auto doc = XmlDocument::create("<a><b>x</b></a>");
    auto root = doc->root_element();
    auto data = try_data(*root);
    ASSERT_FALSE(data);
    // A child element where text was expected is reported as Custom, not InvalidXml, and the
    // message names the token found.
    EXPECT_EQ(data.error().kind(), XmlDecodeError::Kind::Custom);
    EXPECT_TRUE(
        display_string(data.error()).starts_with("error parsing XML: looking for a data element, found: ElementStart"))
        << display_string(data.error());
}

// Malformed input: InvalidXml from the first call that meets the error, then the end for good.
TEST(XmlReader, MalformedInputIsInvalidXmlThenEnd) {
    // Each body breaks a different well-formedness rule, as its comment says.
    const std::string_view bodies[] = {
        "<a><b></a",                     // truncated end tag
        "<a x=1/>",                      // unquoted attribute
        "<a x='1'y='2'/>",               // no space between attributes
        "<a>text",                       // unclosed element
        "<a><!-- a -- b --></a>",        // "--" inside a comment
        "<a>x ]]> y</a>",                // CDATA end in text
        "<a>\x01</a>",                   // control character
        "<1a/>",                         // bad name
        "<a:b:c/>",                      // two colons
        "<a/><b/>",                      // two roots
        "text<a/>",                      // text before the root
        "<a><![CDATA[never closed</a>",  // unterminated CDATA
        "<a/><?xml version='1.0'?>",     // late declaration
    };
    for (const auto body : bodies) {
        auto doc = XmlDocument::create(body);
        // Creating the document succeeds for all of these bodies; the error only appears while
        // tokens are being pulled.
        ASSERT_TRUE(doc) << body;
        std::optional<XmlDecodeError> error;
        // next yields an optional result. Empty means the end of input, and a failed result
        // carries the error.
        while (auto item = doc->next()) {
            if (!*item) {
                error = std::move(item->error());
                break;
            }
        }
        ASSERT_TRUE(error) << body;
        EXPECT_EQ(error->kind(), XmlDecodeError::Kind::InvalidXml) << body;
        // The display text is the same generic message for every body; the detail is available
        // through source().
        EXPECT_EQ(display_string(*error), "XML parse error");
        ASSERT_NE(error->source(), nullptr);
        EXPECT_FALSE(doc->next()) << body;  // the document reports the end after an error
    }
}

TEST(XmlReader, MalformedResponseFailsTheDeserializerCleanly) {
    // The input stops in the middle of AccessKeyId's end tag, so every start tag still parses.
    auto doc = XmlDocument::create("<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</Access");
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    auto result = root->next_tag();
    ASSERT_TRUE(result);
    auto creds = result->next_tag();
    ASSERT_TRUE(creds);
    auto key = creds->next_tag();
    ASSERT_TRUE(key);
    auto data = try_data(*key);
    ASSERT_FALSE(data);  // a value cut off by broken markup is not taken for the whole value
    EXPECT_EQ(data.error().kind(), XmlDecodeError::Kind::InvalidXml);
    key.reset();  // release meets the error and stops at the end of the input
    // After the error the document sits at its end, so the parent finds no further children
    // instead of reporting another error.
    EXPECT_FALSE(creds->next_tag());
}

TEST(XmlReader, DocumentEdges) {
    // Empty input still yields a document, but asking it for a root fails.
    auto empty = XmlDocument::create("");
    ASSERT_TRUE(empty);
    auto no_root = empty->root_element();
    ASSERT_FALSE(no_root);
    EXPECT_EQ(display_string(no_root.error()), "error parsing XML: no root element");

    // A UTF-8 byte order mark before the root is skipped.
    auto bom = XmlDocument::create("\xEF\xBB\xBF<a>v</a>");
    ASSERT_TRUE(bom);
    auto root = bom->root_element();
    ASSERT_TRUE(root);
    EXPECT_EQ(try_data(*root)->view(), "v");

    // Invalid UTF-8 is rejected by create itself with kind Unhandled. The bad byte follows "<a>",
    // which occupies indices 0 to 2, so the source reports index 3.
    auto bad = XmlDocument::create("<a>\xff</a>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), XmlDecodeError::Kind::Unhandled);
    EXPECT_EQ(display_string(bad.error()), "error parsing XML");
    ASSERT_NE(bad.error().source(), nullptr);
    EXPECT_EQ(display_string(*bad.error().source()), "invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(XmlReader, DepthOfStartAndEndMatch) {
    auto doc = XmlDocument::create("<a><b/><c>t</c></a>");
    std::vector<std::pair<std::string, std::size_t>> seen;
    while (auto item = doc->next()) {
        ASSERT_TRUE(*item);
        const auto& t = (*item)->token;
        // The label is the token's debug form up to its first space, which is the token's variant
        // name.
        std::string label = debug_string(t).substr(0, debug_string(t).find(' '));
        seen.emplace_back(label, (*item)->depth);
    }
    // Trace: <a starts at depth 0, and its ">" is an ElementEnd at depth 1 because a is now open.
    // b's "/>" is reported at depth 1, since a self-closed element never raises the depth. Text
    // inside c is at depth 2, and </a> brings the depth back to 0.
    const std::vector<std::pair<std::string, std::size_t>> want = {
        {"ElementStart", 0}, {"ElementEnd", 1}, {"ElementStart", 1}, {"ElementEnd", 1},  // <a ">" <b "/>"
        {"ElementStart", 1}, {"ElementEnd", 2}, {"Text", 2},         {"ElementEnd", 1},  // <c ">" t </c>
        {"ElementEnd", 0},
    };
    EXPECT_EQ(seen, want);
}

TEST(XmlReader, DeclaredEntitiesAreNeverExpanded) {
    // Only the five predefined entities and character references are read; a document's own
    // entities (internal or external) are an error, so nothing is fetched or blown up.
    auto doc = XmlDocument::create(
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"><!ENTITY y \"yyyy\">]><a><b>&x;</b><c>&y;</c></a>");
    // The DOCTYPE with entity declarations is accepted, and the root is still found.
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    // Each child's entity reference fails in try_data, and the error reports it by its entity
    // name.
    for (const std::string_view name : {"x", "y"}) {
        auto child = root->next_tag();
        ASSERT_TRUE(child);
        auto data = try_data(*child);
        ASSERT_FALSE(data);
        EXPECT_EQ(display_string(data.error()), "invalid XML escape: " + std::string(name));
    }
}

TEST(XmlReader, AttributeThatCannotBeUnescapedYieldsNoElement) {
    // &nbsp; is not one of the predefined entities, so this attribute value cannot be unescaped.
    auto doc = XmlDocument::create("<a><b v='&nbsp;'/></a>");
    auto root = doc->root_element();
    ASSERT_TRUE(root);
    // An attribute that fails to unescape makes next_tag return nothing, not an element holding
    // the raw text.
    EXPECT_FALSE(root->next_tag());
}

TEST(Unescape, Table) {
    struct Ok {
        std::string_view in, out;
        bool borrowed;
    };
    // The result is borrowed only when the input contains no '&'. A leading plus sign is accepted
    // in a decimal reference.
    const Ok ok[] = {
        {"no entities", "no entities", true},
        {"a &amp; b", "a & b", false},
        {"&lt;&gt;&quot;&apos;", "<>\"'", false},
        {"&#65;&#x42;", "AB", false},
        {"&#x1F600;", "\xF0\x9F\x98\x80", false},
        {"&#+65;", "A", false},
        {"caf&#xe9; &amp;&amp; tea", "caf\xC3\xA9 && tea", false},
    };
    for (std::size_t i = 0; i < std::size(ok); ++i) {
        auto r = unescape(ok[i].in);
        ASSERT_TRUE(r) << ok[i].in;
        EXPECT_EQ(r->view(), ok[i].out);
        EXPECT_EQ(r->is_borrowed(), ok[i].borrowed);
    }

    struct Bad {
        std::string_view in, text;
    };
    // A missing semicolon is reported as an unterminated pattern. An uppercase X is not read as
    // hex, so it falls back to base 10 and fails on X41. Values that do not fit in 32 bits fail to
    // parse. Parsed values that are not valid characters are reported in decimal, so hex 110000
    // prints as 1114112.
    const Bad bad[] = {
        {"&nbsp;", "invalid XML escape: nbsp"},
        {"&;", "invalid XML escape: "},
        {"&amp", "invalid XML escape: unterminated pattern"},
        {"x & y", "invalid XML escape: unterminated pattern"},
        {"&#xZZ;", "invalid XML escape: expected numeric escape in base 16; got: ZZ"},
        {"&#X41;", "invalid XML escape: expected numeric escape in base 10; got: X41"},
        {"&#;", "invalid XML escape: expected numeric escape in base 10; got: "},
        {"&#+;", "invalid XML escape: expected numeric escape in base 10; got: +"},
        {"&#-1;", "invalid XML escape: expected numeric escape in base 10; got: -1"},
        {"&#4294967296;", "invalid XML escape: expected numeric escape in base 10; got: 4294967296"},
        {"&#55296;", "invalid XML escape: invalid char code: 55296"},
        {"&#x110000;", "invalid XML escape: invalid char code: 1114112"},
    };
    for (const auto& c : bad) {
        auto r = unescape(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().kind(), XmlDecodeError::Kind::InvalidEscape);
        EXPECT_EQ(display_string(r.error()), c.text);
    }
    // The debug form shows the kind variant together with its esc payload, which holds the entity
    // name without the & and ;.
    EXPECT_EQ(debug_string(unescape("&nbsp;").error()), R"(XmlDecodeError { kind: InvalidEscape { esc: "nbsp" } })");
}

}  // namespace
}  // namespace qel_wrenfold_xml::decode
