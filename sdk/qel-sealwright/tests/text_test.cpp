/*
 * Table tests for the text helpers behind canonical requests: path normalization, the query and
 * path percent-encode sets, date formatting at epoch and padding edges, and canonical trailer
 * headers.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel_sealwright/text.h"

namespace qel_sealwright::text {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

// A leading slash is added and repeated slashes merge. "." is dropped and ".." removes the
// previous segment but never goes above the root. A trailing "." or ".." leaves a trailing slash.
// "..." and encoded "%2E%2E" count as ordinary segments.
TEST(NormalizeUriPath, Table) {
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"a/b", "/a/b"},
        {"/a/", "/a/"},
        {"/a//b", "/a/b"},
        {"/a//", "/a/"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../a", "/a"},
        {"/../../a", "/a"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/a/b/../", "/a/"},
        {"/.", "/"},
        {"/..", "/"},
        {"a/..", "/"},
        {"/a/.../b", "/a/.../b"},
        {"/a.b/c", "/a.b/c"},
        {"/.well/x", "/.well/x"},
        {"/%2E%2E/a", "/%2E%2E/a"},
        {"/plain/path", "/plain/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_uri_path(c.input), c.expected) << '"' << c.input << '"';
}

// Only unreserved characters survive; each byte of a multi-byte UTF-8 sequence is escaped on its
// own, with uppercase hex.
TEST(PercentEncode, QueryTable) {
    const Case cases[] = {
        {"a b", "a%20b"},       {"a/b", "a%2Fb"},       {"a+b", "a%2Bb"},       {"*", "%2A"},
        {"~-._", "~-._"},       {"%", "%25"},           {"\xC3\xA9", "%C3%A9"}, {"", ""},
        {"a=b;c", "a%3Db%3Bc"}, {"\x7F\x01", "%7F%01"}, {"AZaz09", "AZaz09"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode_query(c.input), c.expected) << c.input;
}

// '%' is escaped too, so already-encoded input is encoded again ("%20" becomes "%2520"); '/' is
// kept.
TEST(PercentEncode, PathTable) {
    const Case cases[] = {
        {"/a b/c~", "/a%20b/c~"},
        {"/a%20b", "/a%2520b"},
        {"a%2Fb", "a%252Fb"},
        {"/x:y@z", "/x%3Ay%40z"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode_path(c.input), c.expected) << c.input;
}

// Every ASCII byte against the characters the two sets keep, written out by hand.
TEST(PercentEncode, SetsDifferOnlyInSlash) {
    const std::string kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const bool keep = b < 128 && kept.find(static_cast<char>(b)) != std::string::npos;
        EXPECT_EQ(QUERY_ENCODE_SET.escapes(byte), !keep) << b;
        // Over all 256 byte values, the path set keeps exactly what the query set keeps, plus '/'.
        EXPECT_EQ(PATH_ENCODE_SET.escapes(byte), !keep && b != '/') << b;
    }
}

// Pre-epoch instants round down: -1 s plus 999999999 ns is still inside the last second before the
// epoch, so it formats as that second. Years below 1000 pad to four digits.
TEST(FormatDate, Table) {
    struct DateCase {
        std::int64_t secs;
        std::uint32_t nanos;
        std::string date;
        std::string date_time;
    };
    const DateCase cases[] = {
        {1714979289, 0, "20240506", "20240506T070809Z"},   {0, 0, "19700101", "19700101T000000Z"},
        {-1, 999999999, "19691231", "19691231T235959Z"},  // one nanosecond before the epoch
        {-1, 500000000, "19691231", "19691231T235959Z"},  // half a second before it
        {0, 999000000, "19700101", "19700101T000000Z"},    {1709251199, 999999999, "20240229", "20240229T235959Z"},
        {-30610310400, 0, "09991231", "09991231T000000Z"},  // the year 999, zero-padded
        {253402300799, 0, "99991231", "99991231T235959Z"},
    };
    for (const auto& c : cases) {
        const auto t = DateTime::from_secs_and_nanos(c.secs, c.nanos);
        EXPECT_EQ(format_date(t), c.date) << c.secs;
        EXPECT_EQ(format_date_time(t), c.date_time) << c.secs;
    }
}

// Names are lowercased and sorted. Values of one name stay in append order, each on its own line.
// Trimming also removes Unicode white space, an all-space value becomes empty, and empty headers
// give an empty string.
TEST(CanonicalTrailerHeaders, SortedTrimmedOneLinePerValue) {
    qel_wrenfold_types::http::Headers h;
    h.append("X-Total", " 12 ");
    h.append("a-sum", "x");
    EXPECT_EQ(canonical_trailer_headers(h), "a-sum:x\nx-total:12\n");

    qel_wrenfold_types::http::Headers multi;
    multi.append("b", "2");
    ASSERT_TRUE(multi.try_append("a",
                                 "\xC2\xA0"
                                 "nbsp\xE3\x80\x80"));  // U+00A0 and U+3000 are white space too
    multi.append("b", "1");
    multi.append("c", "   ");
    EXPECT_EQ(canonical_trailer_headers(multi), "a:nbsp\nb:2\nb:1\nc:\n");

    EXPECT_EQ(canonical_trailer_headers(qel_wrenfold_types::http::Headers()), "");
}

}  // namespace
}  // namespace qel_sealwright::text
