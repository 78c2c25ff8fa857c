/*
 * Tests apply_endpoint. A table of endpoint and request pairs is checked against the merged URIs.
 * Other tests cover the host prefix, the dropped endpoint query and its single warning, and two
 * error kinds.
 */
#include <gtest/gtest.h>

#include "qel_wrenfold_http/endpoint.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http::endpoint {
namespace {

namespace tracing = qel_wrenfold_types::tracing;

// Parses a test URI and reports its text if parsing fails.
Uri uri(std::string_view text) {
    auto u = Uri::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return std::move(*u);
}

TEST(ApplyEndpoint, MergeTable) {
    struct Case {
        std::string endpoint;
        std::string request;
        std::string merged;
    };
    // "//only-authority" has an authority and no scheme, so none of it is kept and "/base" plus
    // "/" remains. In the last row the request's scheme, host and port give way to the endpoint's.
    const Case cases[] = {
        {"https://h/base/", "/creds?x=1", "https://h/base/creds?x=1"},
        {"https://h", "/role", "https://h/role"},
        {"https://h/a//", "https://x//b", "https://h/a///b"},  // the request path is "//b"
        {"https://h/base", "//only-authority", "https://h/base/"},
        {"https://h/base", "/", "https://h/base/"},
        {"https://h:8080", "/creds", "https://h:8080/creds"},
        {"http://ep.example/v1", "https://other.example:9/x?q", "http://ep.example/v1/x?q"},
    };
    for (const auto& c : cases) {
        Uri request = uri(c.request);
        ASSERT_TRUE(apply_endpoint(request, uri(c.endpoint), std::nullopt)) << c.endpoint;
        EXPECT_EQ(request.as_string(), c.merged);
    }
}

TEST(ApplyEndpoint, PrefixAndQueryWarning) {
    // The subscriber captures the warning. "theirs=2" is dropped, "mine=1" is kept, and "acct."
    // goes in front of "h".
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    Uri request = uri("/p?mine=1");
    ASSERT_TRUE(apply_endpoint(request, uri("https://h/base?theirs=2"), EndpointPrefix{"acct."}));
    EXPECT_EQ(request.as_string(), "https://acct.h/base/p?mine=1");
    EXPECT_EQ(capture->count_containing("query specified in endpoint will be ignored during endpoint resolution"), 1u);
}

TEST(ApplyEndpoint, Errors) {
    Uri request = uri("/p");
    auto no_scheme = apply_endpoint(request, uri("//h/x"), std::nullopt);
    ASSERT_FALSE(no_scheme);
    EXPECT_EQ(no_scheme.error().kind(), InvalidEndpointError::Kind::EndpointMustHaveScheme);

    // No scheme and no authority: the empty-authority check runs before the scheme check, so the
    // authority error comes back with "".
    auto bare_path = apply_endpoint(request, uri("/just/a/path"), std::nullopt);
    ASSERT_FALSE(bare_path);
    EXPECT_EQ(bare_path.error().kind(), InvalidEndpointError::Kind::FailedToConstructAuthority);
    EXPECT_EQ(bare_path.error().authority(), "");

    // "a b" and "h" give "a bh", which fails to parse, and the request still reads "/p"
    // afterwards.
    auto spaced = apply_endpoint(request, uri("https://h"), EndpointPrefix{"a b"});
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().kind(), InvalidEndpointError::Kind::FailedToConstructAuthority);
    EXPECT_EQ(spaced.error().authority(), "a bh");
    EXPECT_EQ(request.as_string(), "/p");
}

}  // namespace
}  // namespace qel_wrenfold_http::endpoint
