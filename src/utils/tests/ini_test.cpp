#include "utils/ini.h"

#include <gtest/gtest.h>

namespace {

using varnhold::utils::ini::Document;
using varnhold::utils::ini::parse;

TEST(IniWrite, NewDocumentPutsSectionsInInsertionOrderWithOneBlankLineBetween) {
    Document doc;
    doc.set("varnhold-desktop", "path", "/opt/varnhold/varnhold-desktop");
    doc.set("defaults", "qel_profile_name", "studio");
    EXPECT_EQ(doc.write(),
              "[varnhold-desktop]\npath=/opt/varnhold/varnhold-desktop\n\n[defaults]\nqel_profile_name=studio\n");
}

TEST(IniWrite, SectionWithoutKeysKeepsItsHeaderWithoutBlankLine) {
    Document doc;
    doc.set("a", "k", "v");
    doc.set("defaults", "qel_profile_name", "x");
    doc.remove("defaults", "qel_profile_name");
    doc.set("c", "k", "v");
    EXPECT_EQ(doc.write(), "[a]\nk=v\n[defaults]\n\n[c]\nk=v\n");
}

TEST(IniRewrite, KeepsForeignSectionsAndKeysInOrderAndDropsComments) {
    auto doc = parse("; written by the Tessary tool\n"
                     "top = level\n"
                     "[defaults]\n"
                     "qel_profile_name = old\n"
                     "output_format: json\n"
                     "# comment\n"
                     "[other]\n"
                     "  spaced key  =  spaced value  \r\n");
    ASSERT_TRUE(doc) << doc.error().text();
    doc->set("defaults", "qel_profile_name", "new");
    doc->set("varnhold-desktop", "path", "/p");
    EXPECT_EQ(doc->write(),
              "top=level\n\n[defaults]\nqel_profile_name=new\noutput_format=json\n\n[other]\nspaced key=spaced value\n\n"
              "[varnhold-desktop]\npath=/p\n");
}

TEST(IniRoundTrip, EscapedTextsReadBackUnchanged) {
    const std::string hostile[] = {"back\\slash", "line\nbreak", "tab\there", "nul\0byte", " padded ", "a=b:c;d#e",
                                   "\x7f\x01", "ünïcödé", "\\x0041 not an escape"};
    for (const std::string& raw : hostile) {
        std::string text(raw.data(), raw.size());
        Document doc;
        doc.set("s]ection", "k=ey", text);
        doc.set("s]ection", ";key", text);
        auto back = parse(doc.write());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->get("s]ection", "k=ey"), text);
        EXPECT_EQ(back->get("s]ection", ";key"), text);
    }
}

TEST(IniWrite, ControlCharactersUseTheFixedEscapes) {
    Document doc;
    doc.set("s", "k", std::string("a\\b\n\t\r\0\x01\x7f", 9));
    EXPECT_EQ(doc.write(), "[s]\nk=a\\\\b\\n\\t\\r\\0\\x0001\\x007f\n");
}

TEST(IniParse, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[defaults\nk=v\n", "1:10 expecting ']' to end the section name"},
        {"[defaults]\njust a word\n", "2:12 expecting '=' or ':' but found the end of the line"},
        {"[defaults]\n  = value\n", "2:3 missing key before the separator"},
        {"[defaults] trailing\n", "1:12 unexpected text after the section name"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().text(), c.error) << c.text;
    }
}

TEST(IniDocument, RepeatedKeysAndSectionsActOnTheFirst) {
    auto doc = parse("[d]\nk=1\nk=2\n[d]\nk=3\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("d", "k"), "1");
    doc->set("d", "k", "9");
    EXPECT_EQ(doc->write(), "[d]\nk=9\n\n[d]\nk=3\n");
    EXPECT_TRUE(doc->remove("d", "k"));
    EXPECT_FALSE(doc->remove("d", "k"));
    EXPECT_FALSE(doc->remove("missing", "k"));
}

}  // namespace
