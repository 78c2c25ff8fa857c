/*
 * Tests CanonicalRequest::build through a helper that wraps each URI, header list, settings and
 * body in a GET request with fixed signing params. The tests then inspect the canonical text line
 * by line, the signed header list, the canonical query, header values and the redacted log form.
 * Tables cover header value normalisation, query sorting and decoding, host derivation, path
 * modes, payload hashes, header exclusions, query-mode signing parameters, session tokens and
 * rejected inputs. They also cover two caller obligations that end the process instead of
 * returning an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_sealwright/canonical_request.h"
#include "qel_sealwright/digest.h"

namespace qel_sealwright {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const DateTime TIME = DateTime::from_secs(1714979289);  // 2024-05-06T07:08:09Z

Identity creds(bool token = false) {
    Credentials c{"QIDTESTKEY0001", SecretString("secret"), std::nullopt};
    // The token "the-token" is nine bytes, which the redaction tests rely on as length=9.
    if (token) c.session_token = SecretString("the-token");
    return Identity::credentials(std::move(c));
}

// The default identity argument is a temporary that lives until the end of the call, long enough
// for the SigningParams pointer taken below.
CanonicalRequest build(const std::string& uri, Headers headers, const SigningSettings& settings = {},
                       const Identity& identity = creds(), SignableBody body = SignableBody::bytes("")) {
    auto req = SignableRequest::create("GET", uri, std::move(headers), std::move(body));
    EXPECT_TRUE(req.has_value());
    const SigningParams params{&identity, "north-1", "svc", TIME, settings};
    auto cr = CanonicalRequest::build(*req, params);
    EXPECT_TRUE(cr.has_value());
    return std::move(*cr);
}

// Splits on '\n' and keeps the piece after the last newline, so "a\nb\n" gives "a", "b" and "".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TEST(CanonicalRequest, HeaderLineTable) {
    struct Case {
        Headers headers;
        std::string line;
    };
    // Values are trimmed and runs of spaces collapse to one, while tabs inside or at the start
    // survive. Repeated names in any case join into one lower-case line with comma-separated
    // values in order, an empty value leaves "name:", and non-ASCII bytes pass through unchanged.
    const Case cases[] = {
        {{{"X-Custom", "  a   b  "}}, "x-custom:a b"},
        {{{"x-custom", "a\tb"}}, "x-custom:a\tb"},
        {{{"x-custom", "\ta"}}, "x-custom:\ta"},
        {{{"x-a", "1"}, {"X-A", "2"}}, "x-a:1,2"},
        {{{"x-empty", ""}}, "x-empty:"},
        {{{"x-custom", "caf\xC3\xA9"}}, "x-custom:caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const auto cr = build("https://h.example/", c.headers);
        const auto l = lines(cr.to_text());
        // method, path, query, host, the header, x-zorv-date, empty, list, hash
        ASSERT_EQ(l.size(), 9u);
        EXPECT_EQ(l[3], "host:h.example");
        EXPECT_EQ(l[4], c.line);
    }
}

TEST(CanonicalRequest, DuplicateNamesGiveOneSignedEntry) {
    const auto cr = build("https://h.example/", {{"x-a", "1"}, {"X-A", "2"}});
    // Repeated names produce one entry, and the list is sorted and joined with semicolons.
    EXPECT_EQ(cr.signed_headers().formatted, "host;x-a;x-zorv-date");
}

TEST(CanonicalRequest, QueryTable) {
    struct Case {
        std::string query;
        std::string canonical;
    };
    // Pairs sort by name, then by value, byte by byte, so "10" precedes "2". A "+" becomes %20,
    // %7E and %7e decode to "~", and an encoded slash stays encoded. An empty pair is dropped, and
    // a name without "=" gets an empty value.
    const Case cases[] = {
        {"b=2&a=1&a=0", "a=0&a=1&b=2"},
        {"a=1&&b", "a=1&b="},
        {"x=a+b", "x=a%20b"},
        {"k=%7E", "k=~"},
        {"k=%7e", "k=~"},
        {"k=a%2Fb", "k=a%2Fb"},
        {"c=%FF", "c=%EF%BF%BD"},  // an undecodable byte becomes U+FFFD
        {"B=1&a=1", "B=1&a=1"},    // sorted byte by byte: upper case first
        {"a=2&a=10", "a=10&a=2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string uri = "https://h.example/p" + (c.query.empty() ? std::string() : "?" + c.query);
        const auto cr = build(uri, {});
        EXPECT_EQ(cr.query().value_or(""), c.canonical) << c.query;
        // The canonical query is the third line of the canonical text.
        EXPECT_EQ(lines(cr.to_text())[2], c.canonical) << c.query;
    }
}

TEST(CanonicalRequest, HostTable) {
    struct Case {
        std::string uri;
        std::string host;
    };
    // The port is dropped only when it is the scheme's default (443 for https, 80 for http). The
    // scheme is matched case-insensitively and IPv6 brackets are kept.
    const Case cases[] = {
        {"https://h.example:443/", "h.example"},
        {"https://h.example:8443/", "h.example:8443"},
        {"http://h.example:443/", "h.example:443"},
        {"http://h.example:80/", "h.example"},
        {"https://h.example/", "h.example"},
        {"HTTPS://h.example:443/", "h.example"},
        {"https://[::1]:8443/", "[::1]:8443"},
        // User information never reaches the host header.
        {"https://user:pw@h.example:8443/", "h.example:8443"},
        {"https://user@h.example/", "h.example"},
    };
    for (const auto& c : cases) {
        const auto cr = build(c.uri, {});
        EXPECT_EQ(cr.header_values_as_text("host"), c.host) << c.uri;
    }
    // A caller's host header wins, normalised like any other value.
    const auto cr = build("https://h.example:8443/", {{"Host", "  other   one "}});
    EXPECT_EQ(cr.header_values_as_text("host"), "other one");
}

TEST(CanonicalRequest, PathModes) {
    struct Case {
        std::string path;
        PercentEncodingMode encoding;
        UriPathNormalizationMode normalization;
        std::string canonical;
    };
    // Enabled normalisation resolves dot segments, Double encoding encodes the '%' of an existing
    // escape again as %25, and Single with Disabled keeps the path verbatim.
    const Case cases[] = {
        {"/a/../b", PercentEncodingMode::Double, UriPathNormalizationMode::Enabled, "/b"},
        {"/a/../b", PercentEncodingMode::Single, UriPathNormalizationMode::Disabled, "/a/../b"},
        {"/a%2Fb", PercentEncodingMode::Double, UriPathNormalizationMode::Enabled, "/a%252Fb"},
        {"/a%2Fb", PercentEncodingMode::Single, UriPathNormalizationMode::Enabled, "/a%2Fb"},
        {"/a%20b", PercentEncodingMode::Double, UriPathNormalizationMode::Enabled, "/a%2520b"},
        {"", PercentEncodingMode::Double, UriPathNormalizationMode::Enabled, "/"},
        {"//x//", PercentEncodingMode::Single, UriPathNormalizationMode::Disabled, "//x//"},
    };
    for (const auto& c : cases) {
        SigningSettings s;
        s.percent_encoding_mode = c.encoding;
        s.uri_path_normalization_mode = c.normalization;
        EXPECT_EQ(build("https://h.example" + c.path, {}, s).path(), c.canonical) << c.path;
    }
}

TEST(CanonicalRequest, PayloadHashByBodyForm) {
    struct Case {
        SignableBody body;
        std::string hash;
    };
    // Byte bodies are hashed, while the other kinds put fixed markers or the caller's hash on the
    // last canonical line.
    const Case cases[] = {
        {SignableBody::bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {SignableBody::bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SignableBody::unsigned_payload(), "UNSIGNED-PAYLOAD"},
        {SignableBody::precomputed("caller-hash"), "caller-hash"},
        {SignableBody::streaming_unsigned_payload_trailer(), "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
        {SignableBody::streaming_signed_payload_trailer(), "STREAMING-QEL4-HMAC-SHA256-PAYLOAD-TRAILER"},
    };
    for (const auto& c : cases) {
        SigningSettings s;
        s.payload_checksum_kind = PayloadChecksumKind::XZorvSha256;
        const auto cr = build("https://h.example/", {}, s, creds(), c.body);
        // With XZorvSha256, the same value also appears as the signed x-zorv-content-sha256
        // header.
        EXPECT_EQ(lines(cr.to_text()).back(), c.hash);
        EXPECT_EQ(cr.header_values_as_text("x-zorv-content-sha256"), c.hash);
        EXPECT_NE(cr.signed_headers().formatted.find("x-zorv-content-sha256"), std::string::npos);
    }
}

TEST(CanonicalRequest, ExclusionsAndQueryModeRules) {
    const Headers headers = {
        {"Authorization", "old"}, {"User-Agent", "ua"}, {"x-zorv-user-agent", "zua"}, {"x-zorv-checksum-mode", "on"}};
    // By default authorization and user-agent are excluded, while x-zorv-user-agent and
    // x-zorv-checksum-mode are signed.
    EXPECT_EQ(build("https://h/", headers).signed_headers().formatted,
              "host;x-zorv-checksum-mode;x-zorv-date;x-zorv-user-agent");

    SigningSettings none;
    // Resetting the optional exclusion list excludes nothing.
    none.excluded_headers.reset();
    EXPECT_EQ(build("https://h/", headers, none).signed_headers().formatted,
              "authorization;host;user-agent;x-zorv-checksum-mode;x-zorv-date;x-zorv-user-agent");

    SigningSettings capital;
    // Exclusion matching compares against lower-case names case-sensitively, so "Authorization"
    // excludes nothing and authorization stays signed.
    capital.excluded_headers = std::vector<std::string>{"Authorization"};
    EXPECT_NE(build("https://h/", headers, capital).signed_headers().formatted.find("authorization"),
              std::string::npos);

    SigningSettings query;
    query.signature_location = SignatureLocation::QueryParams;
    query.expires_in = std::chrono::seconds(60);
    // In query mode only host is signed.
    EXPECT_EQ(build("https://h/", headers, query).signed_headers().formatted, "host");

    SigningSettings all;
    all.excluded_headers = std::vector<std::string>{"host", "x-zorv-date"};
    const auto cr = build("https://h/", {}, all);
    const auto l = lines(cr.to_text());
    // With every header excluded, the header block is empty. The lines are method, path, query,
    // the blank separator, the empty signed list and the hash.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4], "");
}

TEST(CanonicalRequest, QueryModeSigningParameters) {
    SigningSettings s;
    s.signature_location = SignatureLocation::QueryParams;
    // 3600900 ms yields X-Zorv-Expires=3600, dropping the fractional second. The signing
    // parameters merge with "a=1" in byte order, upper case first, and the credential's slashes
    // are encoded as %2F.
    s.expires_in = std::chrono::milliseconds(3600900);
    const std::string expected_plain =
        "X-Zorv-Algorithm=QEL4-HMAC-SHA256&X-Zorv-Credential=QIDTESTKEY0001%2F20240506%2Fnorth-1%2Fsvc%2Fqel4_request&"
        "X-Zorv-Date=20240506T070809Z&X-Zorv-Expires=3600&X-Zorv-SignedHeaders=host&a=1";
    EXPECT_EQ(build("https://h/?a=1", {}, s).query().value(), expected_plain);

    const std::string with_token =
        "X-Zorv-Algorithm=QEL4-HMAC-SHA256&X-Zorv-Credential=QIDTESTKEY0001%2F20240506%2Fnorth-1%2Fsvc%2Fqel4_request&"
        "X-Zorv-Date=20240506T070809Z&X-Zorv-Expires=3600&X-Zorv-Security-Token=the-token&"
        "X-Zorv-SignedHeaders=host&a=1";
    // The token parameter sorts between Expires and SignedHeaders.
    EXPECT_EQ(build("https://h/?a=1", {}, s, creds(true)).query().value(), with_token);

    s.session_token_mode = SessionTokenMode::Exclude;
    // Exclude leaves the token parameter out of the canonical query entirely.
    EXPECT_EQ(build("https://h/?a=1", {}, s, creds(true)).query().value(), expected_plain);
}

TEST(CanonicalRequest, SessionTokenHeaderInHeaderMode) {
    const auto cr = build("https://h/", {}, {}, creds(true));
    EXPECT_EQ(cr.signed_headers().formatted, "host;x-zorv-date;x-zorv-security-token");
    SigningSettings exclude;
    exclude.session_token_mode = SessionTokenMode::Exclude;
    const auto ex = build("https://h/", {}, exclude, creds(true));
    // Exclude removes the token from the signed list, while the canonical request still holds it
    // as a header value.
    EXPECT_EQ(ex.signed_headers().formatted, "host;x-zorv-date");
    EXPECT_EQ(ex.header_values_as_text("x-zorv-security-token"), "the-token");
}

TEST(CanonicalRequest, LogFormRedactsCredentialsOnly) {
    SigningSettings none;
    none.excluded_headers.reset();
    // The two Cookie headers join as "c1,c22", which is five bytes, hence length=5 in the log
    // form.
    const auto cr = build("https://h/", {{"authorization", "abc"}, {"Cookie", "c1"}, {"cookie", "c22"}, {"x-a", "v"}},
                          none, creds(true));
    const std::string log = cr.to_log_text();
    EXPECT_NE(log.find("authorization:** redacted (length=3) **\n"), std::string::npos);
    EXPECT_NE(log.find("cookie:** redacted (length=5) **\n"), std::string::npos);
    EXPECT_NE(log.find("x-zorv-security-token:** redacted (length=9) **\n"), std::string::npos);
    EXPECT_NE(log.find("x-a:v\n"), std::string::npos);
    EXPECT_EQ(log.find("the-token"), std::string::npos);
    // The plain canonical text keeps the real token; only the log form hides it.
    EXPECT_NE(cr.to_text().find("x-zorv-security-token:the-token\n"), std::string::npos);

    SigningSettings query;
    query.signature_location = SignatureLocation::QueryParams;
    query.expires_in = std::chrono::seconds(5);
    const auto q = build("https://h/?a=1", {}, query, creds(true));
    EXPECT_EQ(q.to_log_text().find("the-token"), std::string::npos);
    EXPECT_NE(q.to_log_text().find("X-Zorv-Security-Token=** redacted (length=9) **&X-Zorv-SignedHeaders"),
              std::string::npos);
}

TEST(CanonicalRequest, Errors) {
    const Identity id = creds();
    const SigningParams params{&id, "r", "s", TIME, {}};
    struct Case {
        Headers headers;
        CanonicalRequestError::Kind kind;
        std::string text;
    };
    // Names with a space, a colon or non-ASCII bytes are rejected, and so are values containing a
    // newline or DEL.
    const Case cases[] = {
        {{{"bad name", "v"}}, CanonicalRequestError::Kind::InvalidHeaderName, "invalid header name"},
        {{{"bad:name", "v"}}, CanonicalRequestError::Kind::InvalidHeaderName, "invalid header name"},
        {{{"n\xC3\xA9", "v"}}, CanonicalRequestError::Kind::InvalidHeaderName, "invalid header name"},
        {{{"x", "a\nb"}}, CanonicalRequestError::Kind::InvalidHeaderValue, "invalid header value"},
        {{{"x", "a\x7F"}}, CanonicalRequestError::Kind::InvalidHeaderValue, "invalid header value"},
    };
    for (const auto& c : cases) {
        auto req = SignableRequest::create("GET", "https://h/", c.headers, SignableBody::bytes(""));
        ASSERT_TRUE(req);
        auto cr = CanonicalRequest::build(*req, params);
        ASSERT_FALSE(cr);
        EXPECT_EQ(cr.error().kind(), c.kind);
        EXPECT_EQ(error::display_string(cr.error()), c.text);
    }

    // A session token containing a newline fails the same value check, since it is added as a
    // header.
    Credentials bad{"id", SecretString("s"), SecretString("tok\nen")};
    const Identity bad_token = Identity::credentials(std::move(bad));
    auto req = SignableRequest::create("GET", "https://h/", {}, SignableBody::bytes(""));
    const SigningParams with_bad{&bad_token, "r", "s", TIME, {}};
    auto cr = CanonicalRequest::build(*req, with_bad);
    ASSERT_FALSE(cr);
    EXPECT_EQ(cr.error().kind(), CanonicalRequestError::Kind::InvalidHeaderValue);
}

TEST(CanonicalRequestDeathTest, CallerObligations) {
    const Identity id = creds();
    SigningSettings query;
    query.signature_location = SignatureLocation::QueryParams;
    auto req = SignableRequest::create("GET", "https://h/", {}, SignableBody::bytes(""));
    const SigningParams no_expiry{&id, "r", "s", TIME, query};
    // Presigning without expires_in, and a URI without an authority, end the process via fatal
    // rather than returning an error.
    EXPECT_DEATH((void)CanonicalRequest::build(*req, no_expiry), "presigning requires expires_in");

    auto relative = SignableRequest::create("GET", "/only/a/path", {}, SignableBody::bytes(""));
    const SigningParams params{&id, "r", "s", TIME, {}};
    EXPECT_DEATH((void)CanonicalRequest::build(*relative, params), "request uri authority must be set for signing");
}

}  // namespace
}  // namespace qel_sealwright
