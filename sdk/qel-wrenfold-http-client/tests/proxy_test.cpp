/*
 * Tests how proxy settings become a Matcher and how a Matcher picks a route for a destination. The
 * cases cover explicit ProxyConfig choices, environment variables read through a fake lookup,
 * parsing of proxy texts and matching of NO_PROXY lists. fake_env stands in for the process
 * environment, so no case depends on the real one. route turns a Matcher's intercept for a
 * destination into text the cases can compare.
 */
#include "qel_wrenfold_http_client/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace qel_wrenfold_http_client::proxy {
namespace {

boost::urls::url url(std::string_view text) { return boost::urls::url(text); }

// The map is moved into the lambda, so the lookup owns it. An absent name gives nullopt, while a
// name mapped to an empty string gives an empty value; the environment cases rely on telling these
// apart.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
    };
}

// The proxy URI text a destination is sent to, or "direct".
std::string route(const Matcher& matcher, std::string_view destination) {
    auto intercept = matcher.intercept(url(destination));
    return intercept ? std::string(intercept->uri.buffer()) : "direct";
}

TEST(ProxyConfig, HttpOnlyWithCredentialsGivesBasicAuthorisation) {
    // Only the http slot is filled: https() is empty, so an https destination goes direct.
    auto matcher = ProxyConfig::http(url("http://p:3128"), ProxyAuth{"u", "pw"}).into_matcher(fake_env({}));
    ASSERT_TRUE(matcher.http());
    // The stored proxy URI is normalised with a trailing slash.
    EXPECT_EQ(matcher.http()->uri.buffer(), "http://p:3128/");
    EXPECT_EQ(matcher.http()->basic_auth(), "Basic dTpwdw==");
    EXPECT_FALSE(matcher.https());
    EXPECT_EQ(route(matcher, "https://svc.example/"), "direct");
}

TEST(ProxyConfig, HttpsAndAllCoverTheirSchemes) {
    auto https = ProxyConfig::https(url("http://p:1")).into_matcher(fake_env({}));
    EXPECT_EQ(route(https, "http://a/"), "direct");
    EXPECT_EQ(route(https, "https://a/"), "http://p:1/");
    // The third argument lists hosts that go direct, so destination a is excluded for both
    // schemes.
    auto all = ProxyConfig::all(url("http://p:1"), std::nullopt, std::string("a")).into_matcher(fake_env({}));
    EXPECT_EQ(route(all, "http://b/"), "http://p:1/");
    EXPECT_EQ(route(all, "https://b/"), "http://p:1/");
    EXPECT_EQ(route(all, "https://a/"), "direct");
    // Only http and https destinations are intercepted, so ftp goes direct even with an all-scheme
    // proxy.
    EXPECT_EQ(route(all, "ftp://b/"), "direct");
}

TEST(ProxyConfig, ExistingUserInformationWinsOverConfiguredCredentials) {
    // The proxy URI already carries user information x:y, and the expected header is built from
    // that rather than from u and pw.
    auto matcher = ProxyConfig::all(url("http://x:y@p:3128"), ProxyAuth{"u", "pw"}).into_matcher(fake_env({}));
    EXPECT_EQ(matcher.https()->basic_auth(), "Basic eDp5");
}

TEST(ProxyConfig, UriWithAuth) {
    struct Case {
        const char* uri;
        std::optional<ProxyAuth> auth;
        const char* expected;
    };
    // Credentials are added only to a URI that has a host and no user information of its own; a
    // relative reference and a URI with a user come back unchanged. In the last case : becomes
    // %3A, @ becomes %40 and / becomes %2F, so neither the user nor the password can be read as a
    // separator.
    const Case cases[] = {
        {"http://p:3128", std::nullopt, "http://p:3128"},
        {"http://p:3128", ProxyAuth{"u", "pw"}, "http://u:pw@p:3128"},
        {"http://a@p:3128", ProxyAuth{"u", "pw"}, "http://a@p:3128"},
        {"/relative", ProxyAuth{"u", "pw"}, "/relative"},
        // Reserved characters stay data.
        {"http://p", ProxyAuth{"a:b@c", "p@ss/w:rd"}, "http://a%3Ab%40c:p%40ss%2Fw%3Ard@p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyConfig::uri_with_auth(url(c.uri), c.auth), c.expected) << c.uri;
    }
}

TEST(ProxyConfig, EncodedCredentialsRoundTripIntoTheHeader) {
    // The user and password hold characters that must be escaped inside a URI. The header must
    // still carry them unescaped, and the stored proxy URI keeps no user information.
    auto matcher = ProxyConfig::http(url("http://p:8080"), ProxyAuth{"us:er@x", "p w%"}).into_matcher(fake_env({}));
    // base64("us:er@x:p w%")
    EXPECT_EQ(matcher.http()->basic_auth(), "Basic dXM6ZXJAeDpwIHcl");
    EXPECT_EQ(matcher.http()->uri.buffer(), "http://p:8080/");
}

TEST(ProxyConfig, DisabledInterceptsNothingWhateverTheEnvironment) {
    // Every proxy variable is set, yet disabled() ignores them all.
    auto env = fake_env({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {"ALL_PROXY", "http://p:1"}});
    auto matcher = ProxyConfig::disabled().into_matcher(env);
    EXPECT_EQ(route(matcher, "http://a/"), "direct");
    EXPECT_EQ(route(matcher, "https://a/"), "direct");
    // A default-constructed Matcher also routes everything direct.
    EXPECT_EQ(route(Matcher(), "https://a/"), "direct");
}

TEST(ProxyEnvironment, UpperCaseFirstAndEmptyCountsAsSet) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* http_route;
        const char* https_route;
    };
    // The upper-case name is read first and, when set even to an empty string, hides the
    // lower-case one. An empty value means no proxy for that scheme, after which all_proxy may
    // still apply. A scheme's own variable beats ALL_PROXY, and NO_PROXY follows the same
    // upper-then-lower rule. While REQUEST_METHOD is present, even empty, none of these proxy
    // variables is used.
    const Case cases[] = {
        {"nothing set", {}, "direct", "direct"},
        {"https only", {{"HTTPS_PROXY", "http://s:1"}}, "direct", "http://s:1/"},
        {"lower case", {{"http_proxy", "http://h:1"}}, "http://h:1/", "direct"},
        {"upper wins", {{"HTTP_PROXY", "http://H:1"}, {"http_proxy", "http://h:1"}}, "http://h:1/", "direct"},
        {"empty upper wins", {{"HTTP_PROXY", ""}, {"http_proxy", "http://h:1"}}, "direct", "direct"},
        {"empty upper falls to all",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://h:1"}, {"all_proxy", "http://a:1"}},
         "http://a:1/",
         "http://a:1/"},
        {"own beats all", {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, "http://a:1/", "http://s:1/"},
        {"no_proxy lower", {{"ALL_PROXY", "http://a:1"}, {"no_proxy", "dest"}}, "direct", "direct"},
        {"NO_PROXY empty wins",
         {{"ALL_PROXY", "http://a:1"}, {"NO_PROXY", ""}, {"no_proxy", "dest"}},
         "http://a:1/",
         "http://a:1/"},
        {"cgi",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:1"}},
         "direct",
         "direct"},
        {"cgi empty", {{"REQUEST_METHOD", ""}, {"HTTPS_PROXY", "http://s:1"}}, "direct", "direct"},
    };
    for (const auto& c : cases) {
        // from_environment reads nothing itself; the variables are looked up when into_matcher is
        // given the lookup.
        auto matcher = ProxyConfig::from_environment().into_matcher(fake_env(c.env));
        // Boost keeps the host's case; the matcher does not fold the proxy's own host.
        auto fold = [](std::string s) {
            for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return s;
        };
        EXPECT_EQ(fold(route(matcher, "http://dest/")), c.http_route) << c.name;
        EXPECT_EQ(fold(route(matcher, "https://dest/")), c.https_route) << c.name;
    }
}

TEST(ProxyText, Parsing) {
    struct Case {
        const char* text;
        const char* uri;  // nullptr: no intercept
        const char* basic;
    };
    // A text without a scheme is taken as http. The scheme is case-folded, any path or query is
    // dropped and IPv6 brackets stay. User information moves out of the URI into the Basic header,
    // which a user without a password still gets. socks schemes keep host and port but give no
    // header. Texts that are empty, use another scheme, lack a host, or have a port that is not a
    // number up to 65535 give no intercept.
    const Case cases[] = {
        // valid
        {"http://p:3128", "http://p:3128/", nullptr},
        {"p:3128", "http://p:3128/", nullptr},
        {"https://p", "https://p/", nullptr},
        {"HTTP://p:1/some/path?q", "http://p:1/", nullptr},
        {"http://[::1]:8080", "http://[::1]:8080/", nullptr},
        {"http://u@p:1", "http://p:1/", "Basic dTo="},
        {"http://u:p%40w@p:1", "http://p:1/", "Basic dTpwQHc="},
        {"socks5h://u:pw@p:1080", "socks5h://p:1080/", nullptr},
        {"socks4://p:1080", "socks4://p:1080/", nullptr},
        // invalid
        {"", nullptr, nullptr},
        {"ftp://p:21", nullptr, nullptr},
        {"file:///etc/passwd", nullptr, nullptr},
        {"http://", nullptr, nullptr},
        {"http://p:port", nullptr, nullptr},
        {"http://p:65536", nullptr, nullptr},
        {"http://a b", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto intercept = parse_proxy_text(c.text);
        if (c.uri == nullptr) {
            EXPECT_FALSE(intercept) << c.text;
            continue;
        }
        ASSERT_TRUE(intercept) << c.text;
        EXPECT_EQ(intercept->uri.buffer(), c.uri) << c.text;
        // A null basic in the table means basic_auth() must be empty.
        EXPECT_EQ(intercept->basic_auth(), c.basic ? std::optional<std::string>(c.basic) : std::nullopt) << c.text;
    }
}

TEST(ProxyText, SocksCredentialsStayRaw) {
    // socks credentials are percent-decoded and kept as a RawAuth user and password instead of a
    // header: us%3Ar gives us:r.
    auto intercept = parse_proxy_text("socks5://us%3Ar:p%3Aw@p:1080");
    ASSERT_TRUE(intercept);
    const auto* raw = std::get_if<RawAuth>(&intercept->auth);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->user, "us:r");
    EXPECT_EQ(raw->password, "p:w");
}

TEST(NoProxy, Matching) {
    struct Case {
        const char* list;
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"  .internal , 10.0.0.0/8,localhost", "a.internal", true},
        {"  .internal , 10.0.0.0/8,localhost", "internal", true},
        {"  .internal , 10.0.0.0/8,localhost", "10.1.2.3", true},
        {"  .internal , 10.0.0.0/8,localhost", "localhost", true},
        {"  .internal , 10.0.0.0/8,localhost", "11.0.0.1", false},
        {"  .internal , 10.0.0.0/8,localhost", "notinternal", false},
        {"example.com", "EXAMPLE.com", true},
        {"Example.COM", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {".example.com", "x.example.com", true},
        {"*", "anything", true},
        {"*", "192.0.2.1", true},
        {"*", "::1", true},
        {"a,*", "b", true},
        {"*.example.com", "x.example.com", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.9/24", "192.0.2.200", true},
        {"192.0.2.0/25", "192.0.2.200", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"::1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},
        // IP literals are compared only with address entries, names only with domain entries.
        {"10.1.2.3", "10.1.2.3.example", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"", "a", false},
        {",, ,", "a", false},
    };
    for (const auto& c : cases) {
        // Each list is parsed afresh for its host, so the cases share no state.
        EXPECT_EQ(NoProxy::parse(c.list).matches(c.host), c.direct) << '"' << c.list << "\" vs " << c.host;
    }
}

TEST(Matcher, InterceptStripsIpv6BracketsAndIgnoresOtherSchemes) {
    ProxyTexts texts;
    texts.all = "http://p:1";
    texts.no_proxy = "::1";
    auto matcher = Matcher::from_texts(texts);
    // The destination [::1] is compared without its brackets, so the ::1 entry sends it direct
    // while [::2] goes through the proxy.
    EXPECT_EQ(route(matcher, "https://[::1]:443/"), "direct");
    EXPECT_EQ(route(matcher, "https://[::2]:443/"), "http://p:1/");
    EXPECT_EQ(route(matcher, "ftp://host/"), "direct");
    // A relative reference has no host and goes direct.
    EXPECT_EQ(route(matcher, "/just/a/path"), "direct");
}

TEST(Matcher, NoProxyAppliesToTheDestinationNotTheProxy) {
    auto matcher = ProxyConfig::from_environment().into_matcher(
        fake_env({{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", ".svc.internal"}}));
    // The proxy's own host is not named in NO_PROXY; the list is checked against the destination's
    // host only.
    EXPECT_EQ(route(matcher, "https://sts.example/"), "http://127.0.0.1:3128/");
    EXPECT_EQ(route(matcher, "https://api.svc.internal/"), "direct");
}

}  // namespace
}  // namespace qel_wrenfold_http_client::proxy
