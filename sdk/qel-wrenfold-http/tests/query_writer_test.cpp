/*
 * Tests the separator the URI writer picks, clearing and reordering a query, insert against
 * insert_encoded, parsing from a string, and the plain QueryWriter.
 */
#include <gtest/gtest.h>

#include "qel_wrenfold_http/query_writer.h"

namespace qel_wrenfold_http::query_writer {
namespace {

Uri uri(std::string_view text) {
    auto u = Uri::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return std::move(*u);
}

TEST(UriQueryWriter, SeparatorFollowsTheExistingQuery) {
    struct Case {
        std::string uri;
        std::string after_insert;
    };
    // A bare '?' takes no extra separator, and an empty path becomes "/" before the query.
    const Case cases[] = {
        {"https://h/p", "https://h/p?k=v"},
        {"https://h/p?a=1", "https://h/p?a=1&k=v"},
        {"https://h/p?", "https://h/p?k=v"},
        {"https://h", "https://h/?k=v"},
        {"/p", "/p?k=v"},
    };
    for (const auto& c : cases) {
        UriQueryWriter w(uri(c.uri));
        w.insert_encoded("k", "v");
        EXPECT_EQ(std::move(w).build_uri().as_string(), c.after_insert) << c.uri;
    }
}

TEST(UriQueryWriter, ClearParamsKeepsInsertionOrder) {
    UriQueryWriter w(uri("https://h/p?a=1&b=2"));
    // After clearing, pairs come out in insertion order, not sorted. Clearing alone leaves no
    // query, so the result is "".
    w.clear_params();
    w.insert_encoded("b", "2");
    w.insert_encoded("a", "1");
    EXPECT_EQ(std::move(w).build_query(), "b=2&a=1");

    UriQueryWriter empty(uri("https://h/p?a=1"));
    empty.clear_params();
    EXPECT_EQ(std::move(empty).build_query(), "");
}

TEST(UriQueryWriter, InsertEncodesAndEmptyPartsStay) {
    UriQueryWriter w(uri("https://h/p"));
    // insert escapes '/', ' ', '+' and '=', while empty keys and values still keep their '='.
    w.insert("a/b", "c d+e=f");
    w.insert_encoded("k", "");
    w.insert_encoded("", "v");
    EXPECT_EQ(std::move(w).build_query(), "a%2Fb=c%20d%2Be%3Df&k=&=v");
}

TEST(UriQueryWriter, FromStringReportsParserError) {
    // An unclosed bracketed host fails to parse, and a port stays in the rebuilt authority.
    EXPECT_FALSE(UriQueryWriter::new_from_string("http://[oops"));
    auto w = UriQueryWriter::new_from_string("http://h:8080/x?y");
    ASSERT_TRUE(w);
    w->insert("z", "1");
    EXPECT_EQ(std::move(*w).build_uri().as_string(), "http://h:8080/x?y&z=1");
}

TEST(QueryWriter, StartsWithQuestionMark) {
    std::string out;
    QueryWriter w(out);
    w.insert("a", "1");
    w.insert("b", "2");
    EXPECT_EQ(out, "?a=1&b=2");

    // The writer ignores the '?' already in `existing`.
    std::string existing = "/p?x=1";
    QueryWriter again(existing);
    again.insert("role_name", "r");
    EXPECT_EQ(existing, "/p?x=1?role_name=r");
}

}  // namespace
}  // namespace qel_wrenfold_http::query_writer
