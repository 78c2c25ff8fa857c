/*
 * Tests the HOLDRA credential provider's address rules, its full-URI validation, its relative-URI
 * endpoints and how it reads the auth token. Full URIs go through validate, which uses block_on to
 * drive the asynchronous validate_full_uri to completion. Host names are answered by
 * TableResolver, so each case controls exactly which addresses a name yields. Warnings are caught
 * by a scoped tracing subscriber, which lets tests count them and check their fields; each
 * subscriber is installed only for the scope that checks it.
 */
#include "qel_config/holdra.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime/client/dns.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::holdra {
namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace tracing = qel_wrenfold_types::tracing;
using Kind = InvalidFullUriError::Kind;
using Validated = tl::expected<Endpoint, InvalidFullUriError>;

/** Answers lookups from a fixed table; a name it does not know fails. */
class TableResolver final : public api::DnsResolver {
public:
    explicit TableResolver(std::map<std::string, std::vector<std::string>> table) : m_table(std::move(table)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("TableResolver"); }
    // Returns a future that is already complete. A known name gives the table's address list,
    // which may be empty. Any name not in the table gives a ResolveDnsError, so an unknown name is
    // the only way to make the lookup itself fail.
    api::DnsFuture resolve_dns(std::string_view name) const override {
        // Counts every call, including failed ones; it is mutable because resolve_dns is const.
        ++lookups;
        auto it = m_table.find(std::string(name));
        if (it == m_table.end())
            return api::DnsFuture::ready(tl::unexpected(api::ResolveDnsError(BoxError::from_message("no such name"))));
        return api::DnsFuture::ready(it->second);
    }
    mutable int lookups = 0;

private:
    std::map<std::string, std::vector<std::string>> m_table;
};

// Wraps the awaited result in an optional so the coroutine's value fits what block_on hands back.
qel_wrenfold_async::Task<std::optional<Validated>> validated(std::string uri, api::SharedDnsResolver resolver) {
    co_return co_await validate_full_uri(std::move(uri), std::move(resolver));
}

// Runs validation synchronously; dereferencing the optional from block_on assumes the task
// finished with a value.
Validated validate(std::string uri, api::SharedDnsResolver resolver) {
    return *qel_wrenfold_async::rt::block_on(validated(std::move(uri), std::move(resolver)));
}

TEST(HoldraAddresses, AllowedSet) {
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"169.254.171.1", true},
        {"169.254.171.2", true},
        {"::1", true},
        {"fd00:0:171::1", true},
        {"10.1.2.3", false},
        {"169.254.170.2", false},
        {"169.254.171.3", false},
        {"::ffff:127.0.0.1", false},
        {"fd00:0:171::2", false},
        {"128.0.0.1", false},
        {"localhost", false},
        {"", false},
    };
    // The address is streamed into each failure message so a failing case names itself.
    for (const auto& [address, allowed] : cases) EXPECT_EQ(is_allowed_address(address), allowed) << address;
}

// An accepted URI splits into an endpoint and a path. The endpoint is the scheme, host and
// optional port, ending in "/"; the path keeps the query. An https URI is accepted without
// consulting the resolver, since any.example.com is not in the table and would otherwise fail the
// lookup. An http host must be an allowed literal or a name whose resolved addresses are all
// allowed.
TEST(HoldraFullUri, AcceptedAndRefused) {
    auto table = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{
        {"creds.internal", {"127.0.0.7", "::1"}},
        {"mixed.internal", {"127.0.0.1", "10.1.2.3"}},
        {"nowhere.internal", {}},
    });
    // One shared resolver serves every case.
    const api::SharedDnsResolver resolver(table);
    struct Case {
        std::string uri;
        std::optional<Kind> refused;
        std::string endpoint = {};
        std::string path = {};
    };
    const Case cases[] = {
        {"http://127.0.0.2:8080/creds", std::nullopt, "http://127.0.0.2:8080/", "/creds"},
        {"http://[::1]/", std::nullopt, "http://[::1]/", "/"},
        {"http://169.254.171.2/v2/creds?id=1", std::nullopt, "http://169.254.171.2/", "/v2/creds?id=1"},
        {"https://any.example.com:8443/creds", std::nullopt, "https://any.example.com:8443/", "/creds"},
        // A name resolves once; the endpoint names the address that was checked.
        {"http://creds.internal:9000/c", std::nullopt, "http://127.0.0.7:9000/", "/c"},
        {"http://10.1.2.3/creds", Kind::DisallowedIP},
        {"http://169.254.170.2/creds", Kind::DisallowedIP},
        {"http://[::ffff:127.0.0.1]/", Kind::DisallowedIP},
        {"http://mixed.internal/", Kind::DisallowedIP},
        {"http://nowhere.internal/", Kind::DisallowedIP},
        {"http://unknown.internal/", Kind::DnsLookupFailed},
        {"/just/a/path", Kind::MissingHost},
        {"http://[::1/", Kind::InvalidUri},
        {"//127.0.0.1/creds", Kind::InvalidUri},
    };
    for (const auto& c : cases) {
        auto result = validate(c.uri, resolver);
        if (c.refused) {
            ASSERT_FALSE(result) << c.uri;
            EXPECT_EQ(result.error().kind(), *c.refused) << c.uri;
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so result.error() is
        // read only when result holds an error.
        ASSERT_TRUE(result) << c.uri << ": " << fmt::debug_string(result.error());
        EXPECT_EQ(result->endpoint, c.endpoint) << c.uri;
        EXPECT_EQ(result->path, c.path) << c.uri;
    }
}

TEST(HoldraFullUri, DisallowedResolvedAddressIsNamedInOneWarning) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scope(capture);
    const api::SharedDnsResolver resolver(std::make_shared<TableResolver>(
        std::map<std::string, std::vector<std::string>>{{"mixed.internal", {"127.0.0.1", "10.1.2.3", "10.9.9.9"}}}));
    auto result = validate("http://mixed.internal/", resolver);
    ASSERT_FALSE(result);
    const auto warnings = capture->events_at(tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "HTTP credential provider cannot be used: Address does not resolve to an allowed IP.");
    EXPECT_EQ(warnings[0].field("addr"), "10.1.2.3");
    // The configuration error's display text puts the validation error's short description in
    // parentheses and appends the URI.
    EXPECT_EQ(fmt::display_string(
                  HoldraConfigurationError::invalid_full_uri(std::move(result.error()), "http://mixed.internal/")),
              "invalid full URI for HOLDRA provider (URI did not refer to an allowed IP address): "
              "http://mixed.internal/");
}

// Uses the system resolver, so localhost may come back as IPv4 or IPv6 first. Either is accepted,
// with the IPv6 address bracketed in the endpoint.
TEST(HoldraFullUri, RealResolverOnLoopbackName) {
    const api::SharedDnsResolver resolver(std::make_shared<qel_wrenfold_runtime::client::dns::BlockingDnsResolver>());
    auto result = validate("http://localhost:8123/creds", resolver);
    ASSERT_TRUE(result) << fmt::debug_string(result.error());
    EXPECT_TRUE(result->endpoint == "http://127.0.0.1:8123/" || result->endpoint == "http://[::1]:8123/")
        << result->endpoint;
}

TEST(HoldraRelativeUri, KeepsPathAndQueryOnTheBase) {
    const std::pair<std::string, std::string> cases[] = {
        {"/credentials/abc?x=1", "/credentials/abc?x=1"},
        {"credentials", "/credentials"},
        {"http://elsewhere.example/creds?y", "/creds?y"},
        {"", "/"},
    };
    for (const auto& [relative, path] : cases) {
        auto endpoint = relative_endpoint(relative);
        ASSERT_TRUE(endpoint) << relative;
        EXPECT_EQ(endpoint->endpoint, "http://169.254.171.1/");
        EXPECT_EQ(endpoint->path, path) << relative;
    }
    // An unclosed bracket cannot be parsed, and it is reported as InvalidRelativeUri instead of
    // becoming "/".
    auto bad = relative_endpoint("http://[::1/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), HoldraConfigurationError::Kind::InvalidRelativeUri);
}

TEST(HoldraAuthorization, SourcesAndChecks) {
    // File contents come from an in-memory map; "/t/missing" is absent from it so reading that
    // path fails.
    const auto fs =
        qel_types::fs::Fs::from_map({{"/t/good", "Bearer abc"}, {"/t/newline", "abc\n"}, {"/t/secret", "s3cr3t\n"}});
    using Value =
        tl::expected<std::optional<qel_wrenfold_types::secret::SecretString>, qel_credential_types::CredentialsError>;
    // Runs authorization_value to completion for one environment, always against the same
    // in-memory file system.
    auto read = [&](const qel_types::env::Env& env) {
        auto task = [](qel_types::env::Env e, qel_types::fs::Fs f) -> qel_wrenfold_async::Task<std::optional<Value>> {
            co_return co_await authorization_value(std::move(e), std::move(f));
        };
        return *qel_wrenfold_async::rt::block_on(task(env, fs));
    };
    using Env = qel_types::env::Env;
    struct Case {
        Env::Map env;
        std::optional<std::string> value;
        std::optional<qel_credential_types::CredentialsError::Kind> error = std::nullopt;
    };
    using EKind = qel_credential_types::CredentialsError::Kind;
    // With no variables there is no value, and an empty token is still a value. The token file
    // wins over ENV_AUTH_TOKEN even when that variable holds a control character. A file whose
    // content ends in a line feed is refused rather than trimmed. An unreadable file is a
    // ProviderError, and a DEL character in the variable is refused.
    const Case cases[] = {
        {{}, std::nullopt},
        {{{std::string(ENV_AUTH_TOKEN), ""}}, ""},
        {{{std::string(ENV_AUTH_TOKEN), "tok"}}, "tok"},
        {{{std::string(ENV_AUTH_TOKEN_FILE), "/t/good"}, {std::string(ENV_AUTH_TOKEN), "bad\x01"}}, "Bearer abc"},
        {{{std::string(ENV_AUTH_TOKEN_FILE), "/t/newline"}}, std::nullopt, EKind::InvalidConfiguration},
        {{{std::string(ENV_AUTH_TOKEN_FILE), "/t/missing"}}, std::nullopt, EKind::ProviderError},
        {{{std::string(ENV_AUTH_TOKEN), "a\x7f"}}, std::nullopt, EKind::InvalidConfiguration},
    };
    for (const auto& c : cases) {
        // A fresh subscriber for each case keeps one case's warnings out of the next case's count.
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
        tracing::ScopedSubscriber scope(capture);
        auto value = read(Env::from_fake(c.env));
        if (c.error) {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().kind(), *c.error);
            // Each header-value refusal carries the same source text and emits exactly one warning
            // with a token_length field, whether the token came from the file or the variable.
            if (*c.error == EKind::InvalidConfiguration) {
                EXPECT_EQ(qel_wrenfold_types::error::display_string(*value.error().source()),
                          "the auth token could not be used as an HTTP header value. failed to parse header value");
                ASSERT_EQ(capture->events().size(), 1u);
                EXPECT_TRUE(capture->events()[0].field("token_length").has_value());
            }
            continue;
        }
        ASSERT_TRUE(value);
        ASSERT_EQ(value->has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ((*value)->expose(), *c.value);
        }
    }
    // The warning shows only the length and the trailing white space, never the value.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scope(capture);
    (void)read(Env::from_fake({{std::string(ENV_AUTH_TOKEN_FILE), "/t/secret"}}));
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "invalid auth token from file");
    // "s3cr3t\n" is seven bytes with its line feed, so the reported length counts the file's bytes
    // untrimmed.
    EXPECT_EQ(events[0].field("token_length"), "7");
    EXPECT_EQ(events[0].field("ends_with_whitespace"), "true");
    // Searches all captured text for the token itself, proving it does not reach the log.
    EXPECT_EQ(capture->all_text().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace qel_config::holdra
