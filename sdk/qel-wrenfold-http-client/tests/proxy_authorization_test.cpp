/*
 * Checks when add_proxy_authorization gives a request a Proxy-Authorization header. Each table
 * case builds a request with request(), passes it with a matcher (or null) and compares the header
 * that header() reads back. Only a plain http URI with a host, routed through a matcher that holds
 * Basic credentials and not already carrying the header, gains one.
 */
#include "qel_wrenfold_http_client/proxy_authorization.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_http_client::proxy {
namespace {

using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_runtime_api::http::SdkBody;

LibraryRequest request(const char* uri, const char* existing = nullptr) {
    LibraryRequest out{{}, boost::urls::url(uri), SdkBody::empty(), {}};
    if (existing != nullptr) out.head.set("Proxy-Authorization", existing);
    return out;
}

std::string header(const LibraryRequest& r) {
    // The header is set as Proxy-Authorization but looked up in lower case, so this relies on
    // header names matching without regard to case. An absent header reads as none, so every case
    // compares plain strings.
    const auto it = r.head.find("proxy-authorization");
    return it == r.head.end() ? "none" : std::string(it->value());
}

TEST(ProxyAuthorization, OnlyPlainHttpRequestsWithoutTheHeaderGainIt) {
    const auto with_basic =
        ProxyConfig::all(boost::urls::url("http://p:3128"), ProxyAuth{"u", "pw"}, std::string("direct.test"))
            .into_matcher();
    const auto without_credentials = ProxyConfig::all(boost::urls::url("http://p:3128")).into_matcher();
    // A socks URI keeps its credentials raw, so this matcher has credentials yet no Basic header
    // to add.
    const auto socks = Matcher::from_texts([] {
        ProxyTexts texts;
        texts.all = "socks5://u:pw@p:1080";
        return texts;
    }());
    struct Case {
        const char* name;
        const Matcher* matcher;
        const char* uri;
        const char* existing;
        const char* expected;
    };
    const Case cases[] = {
        {"http gains it", &with_basic, "http://svc.test/x", nullptr, "Basic dTpwdw=="},
        {"own header kept", &with_basic, "http://svc.test/x", "Basic b3duOnZhbHVl", "Basic b3duOnZhbHVl"},
        {"https never here", &with_basic, "https://svc.test/x", nullptr, "none"},
        {"excluded host", &with_basic, "http://direct.test/", nullptr, "none"},
        {"relative uri", &with_basic, "/x", nullptr, "none"},
        {"no credentials", &without_credentials, "http://svc.test/", nullptr, "none"},
        {"raw credentials", &socks, "http://svc.test/", nullptr, "none"},
        {"no matcher", nullptr, "http://svc.test/", nullptr, "none"},
    };
    for (const auto& c : cases) {
        auto r = request(c.uri, c.existing);
        // A null matcher is accepted and leaves the request untouched.
        add_proxy_authorization(r, c.matcher);
        EXPECT_EQ(header(r), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qel_wrenfold_http_client::proxy
