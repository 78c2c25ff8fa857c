#include <gtest/gtest.h>

#include "utils/url.h"
#include "utils/url_utilities.h"

namespace varnhold::utils {
namespace {

struct UrlParseCase {
    const char* input;
    const char* href;  // nullptr: the parse must fail
    HostKind kind = HostKind::Domain;
    const char* host = nullptr;  // checked when set
    int port = -1;               // -1: no port
};

// Valid addresses, grouped by what the address rules read from them.
const UrlParseCase VALID[] = {
    // Schemes and hosts are lower-cased; the default port is dropped, others kept.
    {"https://example.com", "https://example.com/", HostKind::Domain, "example.com"},
    {"HTTPS://EXAMPLE.COM:443/a", "https://example.com/a", HostKind::Domain, "example.com"},
    {"https://example.com:0443", "https://example.com/", HostKind::Domain, "example.com"},
    {"https://example.com:8443/", "https://example.com:8443/", HostKind::Domain, "example.com", 8443},
    {"http://example.com:80/", "http://example.com/", HostKind::Domain, "example.com"},
    {"http://example.com:443/", "http://example.com:443/", HostKind::Domain, "example.com", 443},
    {"wss://example.com:443/", "wss://example.com/", HostKind::Domain, "example.com"},
    {"https://example.com:65535/", "https://example.com:65535/", HostKind::Domain, "example.com", 65535},
    {"http://localhost:3000/#a=b&c_d-e", "http://localhost:3000/#a=b&c_d-e", HostKind::Domain, "localhost", 3000},
    {"  https://example.com/\t\n ", "https://example.com/", HostKind::Domain, "example.com"},
    {"https://exa\nmple.com/", "https://example.com/", HostKind::Domain, "example.com"},
    {"https:example.com", "https://example.com/", HostKind::Domain, "example.com"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b", HostKind::Domain, "example.com"},
    {"https://example.com./", "https://example.com./", HostKind::Domain, "example.com."},
    {"https://a..b.com/", "https://a..b.com/", HostKind::Domain, "a..b.com"},
    {"https://a-.b_c.com/", "https://a-.b_c.com/", HostKind::Domain, "a-.b_c.com"},
    // IPv4 in all its forms comes out as a dotted quad.
    {"https://127.0.0.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://0x7f.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://0X7F.0.0.0X1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://2130706433/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://0177.0.0.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://127.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://192.168.257/", "https://192.168.1.1/", HostKind::Ipv4, "192.168.1.1"},
    {"https://1.2.3.4./", "https://1.2.3.4/", HostKind::Ipv4, "1.2.3.4"},
    {"https://0x/", "https://0.0.0.0/", HostKind::Ipv4, "0.0.0.0"},
    {"https://%31%32%37.0.0.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
    // IPv6: compressed, lower-case, embedded IPv4 rewritten.
    {"https://[::1]/", "https://[::1]/", HostKind::Ipv6, "[::1]"},
    {"https://[::1]:443/", "https://[::1]/", HostKind::Ipv6, "[::1]"},
    {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", HostKind::Ipv6, "[2001:db8::1:0:0:1]"},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", HostKind::Ipv6, "[1:0:0:2::3]"},
    {"https://[1:0:0:2:0:0:3:4]/", "https://[1::2:0:0:3:4]/", HostKind::Ipv6, "[1::2:0:0:3:4]"},
    {"https://[1:2:3:4:5:6:7:0]/", "https://[1:2:3:4:5:6:7:0]/", HostKind::Ipv6, "[1:2:3:4:5:6:7:0]"},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", HostKind::Ipv6, "[::ffff:c0a8:1]"},
    {"https://[::]/", "https://[::]/", HostKind::Ipv6, "[::]"},
    // Internationalised domain names become punycode (UTS #46 mapping first).
    {"https://B\xC3\xBC"
     "cher.example/",
     "https://xn--bcher-kva.example/", HostKind::Domain, "xn--bcher-kva.example"},
    {"https://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5\xE3\x80\x82"
     "com/",
     "https://example.com/", HostKind::Domain, "example.com"},
    {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/", HostKind::Domain, "xn--fa-hia.de"},
    {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", HostKind::Domain, "xn--bcher-kva.example"},
    {"https://ex%41mple.com/", "https://example.com/", HostKind::Domain, "example.com"},
    // Userinfo is kept, percent-encoded.
    {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/", HostKind::Domain, "example.com"},
    {"https://a@b@example.com/", "https://a%40b@example.com/", HostKind::Domain, "example.com"},
    {"https://:secret@example.com/", "https://:secret@example.com/", HostKind::Domain, "example.com"},
    // Paths: dot segments, escapes, percent-encoding.
    {"https://example.com/a/./b/../c", "https://example.com/a/c", HostKind::Domain, "example.com"},
    {"https://example.com/a/%2e%2E/b", "https://example.com/b", HostKind::Domain, "example.com"},
    {"https://example.com/a/.%2e", "https://example.com/", HostKind::Domain, "example.com"},
    {"https://example.com/..", "https://example.com/", HostKind::Domain, "example.com"},
    {"https://example.com/a b/{x}^", "https://example.com/a%20b/%7Bx%7D%5E", HostKind::Domain, "example.com"},
    {"https://example.com/\xC3\xA9", "https://example.com/%C3%A9", HostKind::Domain, "example.com"},
    // Query and fragment.
    {"https://example.com/?q='x' y", "https://example.com/?q=%27x%27%20y", HostKind::Domain, "example.com"},
    {"foo://h/?q='x'", "foo://h/?q='x'", HostKind::Opaque, "h"},
    {"https://example.com?", "https://example.com/?", HostKind::Domain, "example.com"},
    {"https://example.com/#", "https://example.com/#", HostKind::Domain, "example.com"},
    {"https://example.com/#a b`<>", "https://example.com/#a%20b%60%3C%3E", HostKind::Domain, "example.com"},
    {"https://example.com/#\xC3\xA9#x", "https://example.com/#%C3%A9#x", HostKind::Domain, "example.com"},
    // Non-special schemes keep their host as written.
    {"varnhold://localhost/index.html", "varnhold://localhost/index.html", HostKind::Opaque, "localhost"},
    {"varnhold://1.2/", "varnhold://1.2/", HostKind::Opaque, "1.2"},
    {"varnhold://Ex%41mple/", "varnhold://Ex%41mple/", HostKind::Opaque, "Ex%41mple"},
    {"foo://[::1]:5/", "foo://[::1]:5/", HostKind::Ipv6, "[::1]", 5},
    {"foo:///x", "foo:///x", HostKind::Empty, ""},
    {"foo:/.//x", "foo:/.//x", HostKind::None},
    {"mailto:someone@example.com", "mailto:someone@example.com", HostKind::None},
    // File URLs.
    {"file:///etc/passwd", "file:///etc/passwd", HostKind::Empty, ""},
    {"file://localhost/etc", "file:///etc", HostKind::Empty, ""},
    {"file:///C|/x/../..", "file:///C:/", HostKind::Empty, ""},
    {"file://server/share", "file://server/share", HostKind::Domain, "server"},
};

TEST(UrlParse, ValidAddresses) {
    for (const auto& c : VALID) {
        SCOPED_TRACE(c.input);
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host_kind(), c.kind);
        if (c.host) {
            EXPECT_EQ(url->host(), std::optional<std::string_view>(c.host));
        }
        EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<std::uint16_t>(c.port));
        // The serialised form parses back to itself.
        const auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->href(), url->href());
    }
}

const char* const INVALID[] = {
    "",
    "example.com",  // no scheme and no base
    "//example.com",
    "https://",  // empty host
    "https://:443/",
    "https://user@/",
    "https://example.com:65536/",  // port out of range
    "https://example.com:12a/",
    "https://example.com:99999999999999999999/",
    "https://exa mple.com/",  // forbidden host code points
    "https://exa<mple.com/",
    "https://a%2Fb.com/",  // ... also when percent-encoded
    "https://a%25b.com/",
    "https://a%00b.com/",
    "foo://ex ample/",
    "https://[::1/",  // IPv6 syntax
    "https://[1::2::3]/",
    "https://[1:2:3:4:5:6:7:8:9]/",
    "https://[::ffff:1.2.3]/",
    "https://[::ffff:1.2.3.04]/",
    "https://[g::]/",
    "https://1.2.3.256/",  // IPv4 out of range
    "https://1.2.3.4.5/",
    "https://0x100000000/",
    "https://256.1/",
    "https://09.1/",
    "https://1..2/",
    "https://example.0x10/",  // ends in a number, so it must be an IPv4 address
    "https://xn--/",          // IDNA failures
    "https://xn--ab-/",
    "https://a\xE2\x80\x8D"
    "b.com/",             // zero-width joiner
    "https://%FF.com/",   // not UTF-8 once decoded
    "https://\xFF.com/",  // input not UTF-8
};

TEST(UrlParse, InvalidAddressesFail) {
    for (const char* input : INVALID) {
        SCOPED_TRACE(input);
        const auto url = Url::parse(input);
        ASSERT_FALSE(url) << url->href();
        EXPECT_FALSE(url.error().empty());
    }
}

TEST(UrlParse, RelativeReferencesResolveAgainstBase) {
    const auto base = Url::parse("https://example.com/a/b?x#y");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"c", "https://example.com/a/c"},         {"/d", "https://example.com/d"},
        {"//other.org/p", "https://other.org/p"}, {"?q", "https://example.com/a/b?q"},
        {"#f", "https://example.com/a/b?x#f"},    {"../../../z", "https://example.com/z"},
        {"", "https://example.com/a/b?x"},        {"http://h/", "http://h/"},
        {"https:c", "https://example.com/a/c"},
    };
    for (const auto& [input, href] : cases) {
        SCOPED_TRACE(input);
        const auto url = base->join(input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), href);
    }
    const auto opaque = Url::parse("mailto:x");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->join("y"));
    EXPECT_EQ(opaque->join("#z")->href(), "mailto:x#z");
}

TEST(UrlParse, DomainIsAbsentForIpHostsAndEmptyHosts) {
    EXPECT_EQ(Url::parse("https://example.com/")->domain(), std::optional<std::string_view>("example.com"));
    EXPECT_EQ(Url::parse("varnhold://localhost/")->domain(), std::optional<std::string_view>("localhost"));
    EXPECT_FALSE(Url::parse("https://127.0.0.1/")->domain());
    EXPECT_FALSE(Url::parse("https://[::1]/")->domain());
    EXPECT_FALSE(Url::parse("file:///etc/passwd")->domain());
    EXPECT_FALSE(Url::parse("mailto:x@example.com")->domain());
}

TEST(UrlParse, RedactedDropsUserinfoOnly) {
    const auto url = Url::parse("https://alice:hunter2@example.com:8443/p?q=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username(), "alice");
    EXPECT_EQ(url->password(), "hunter2");
    EXPECT_EQ(url->redacted(), "https://example.com:8443/p?q=1#f");
}

TEST(FormUrlencoded, ParsesPairs) {
    const QueryPairs expected = {
        {"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "\xE2\x9C\x93"}, {"e", "\xEF\xBF\xBD"}, {"f=", "=g"}, {"%", "%zz"},
    };
    EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y&&c&d=%E2%9C%93&e=%FF&f%3D==g&%=%zz"), expected);
    EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(FormUrlencoded, SerialisesPairs) {
    EXPECT_EQ(serialize_form_urlencoded({{"vrnProfile", "my profile"}, {"k", "a&b=c/\xC3\xA9~*-._"}}),
              "vrnProfile=my+profile&k=a%26b%3Dc%2F%C3%A9%7E*-._");
    const QueryPairs hostile = {{"x", "\"'><script>alert(1)</script>"}, {"../", ";+&="}};
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(hostile)), hostile);
}

TEST(FormUrlencoded, ReplacesTheQueryOfAUrl) {
    auto url = Url::parse("https://a.portal.example.com/start?old=1#frag");
    ASSERT_TRUE(url);
    url->set_query_pairs({{"vrnProfile", "dev & test"}});
    EXPECT_EQ(url->href(), "https://a.portal.example.com/start?vrnProfile=dev+%26+test#frag");
    EXPECT_EQ(url->query_pairs(), (QueryPairs{{"vrnProfile", "dev & test"}}));
    url->set_query_pairs({});
    EXPECT_EQ(url->href(), "https://a.portal.example.com/start#frag");
}

TEST(PercentDecode, LeavesBrokenEscapes) {
    EXPECT_EQ(percent_decode("%41%4a%4A%"), "AJJ%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1"), "%g1");
}

TEST(IsLocalhost, ComparesTheNormalisedHost) {
    EXPECT_TRUE(is_localhost(*Url::parse("http://localhost:3000/x")));
    EXPECT_TRUE(is_localhost(*Url::parse("https://LOCALHOST/")));
    EXPECT_TRUE(is_localhost(*Url::parse("varnhold://localhost/")));
    EXPECT_FALSE(is_localhost(*Url::parse("http://127.0.0.1/")));
    EXPECT_FALSE(is_localhost(*Url::parse("http://[::1]/")));
    EXPECT_FALSE(is_localhost(*Url::parse("http://localhost.example.com/")));
    EXPECT_FALSE(is_localhost(*Url::parse("http://localhostx/")));
    EXPECT_FALSE(is_localhost(*Url::parse("mailto:localhost")));
}

}  // namespace
}  // namespace varnhold::utils
