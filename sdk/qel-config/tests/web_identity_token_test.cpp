// The web-identity provider against the fake token service on 127.0.0.1.

#include "qel_config/web_identity_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_config/tokenry/util.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::web_identity_token {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_sdk_tokenry::test::FakeTokenService;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::Reply;
using qel_sdk_tokenry::test::RunLoop;
using Env = qel_types::env::Env;
using Fs = qel_types::fs::Fs;
using EKind = CredentialsError::Kind;
using Outcome = tl::expected<Credentials, CredentialsError>;

// The scripted success documents carry these credentials.
const IssuedCredentials ISSUED{"QIDWEB0001", "web-secret", "web-session"};
// The assumed-role user put into replies; the tests expect account id 123456789012 to be taken
// from it.
constexpr std::string_view ROLE_USER = "qid:qel:tokenry::123456789012:assumed-role/web/session";

/** A provider whose token-service calls go to `service`, at a clock fixed 1.5 s after the epoch. */
WebIdentityTokenCredentialsProvider provider_for(const FakeTokenService& service, Env::Map env, Fs::Files files,
                                                 std::optional<StaticConfiguration> fixed = std::nullopt) {
    // The endpoint override is added to whatever environment the caller passes, so every provider
    // calls the fake service.
    env["QEL_ENDPOINT_URL"] = service.endpoint();
    // Files are served from the in-memory map, not the disk, and the clock stays fixed at 1500 ms.
    auto config = provider_config::ProviderConfig::default_config()
                      .with_env(Env::from_fake(std::move(env)))
                      .with_fs(Fs::from_map(std::move(files)))
                      .with_region(qel_types::Region{"na-east-1"})
                      .with_time_source(qel_types::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)))))
                      .with_http_client(qel_sdk_tokenry::test::loopback_http_client());
    auto builder = WebIdentityTokenCredentialsProvider::builder();
    builder.configure(std::move(config));
    // A fixed configuration replaces the environment lookup for the token file, role and session
    // name.
    if (fixed) builder.static_configuration(std::move(*fixed));
    return std::move(builder).build();
}

Outcome request(RunLoop& loop, const WebIdentityTokenCredentialsProvider& provider) {
    auto task = [](const WebIdentityTokenCredentialsProvider& p) -> qel_wrenfold_async::Task<std::optional<Outcome>> {
        auto future = p.provide_credentials();
        co_return co_await future.get();
    };
    return *loop.run(task(provider));
}

// Gives only the immediate cause's text, or an empty string when there is none.
std::string source_text(const CredentialsError& e) {
    return e.source() ? qel_wrenfold_types::error::display_string(*e.source()) : std::string();
}

TEST(WebIdentity, EnvironmentThatConfiguresNothing) {
    FakeTokenService service;
    RunLoop loop;
    struct Case {
        Env::Map env;
        std::string text;
    };
    // The cases run in order: first without a token file, then with a token file but no role.
    const Case cases[] = {
        {{}, "$QEL_WEB_IDENTITY_TOKEN_FILE was not set"},
        // The token file is not read (it does not even exist) when the role is missing.
        {{{"QEL_WEB_IDENTITY_TOKEN_FILE", "/missing"}}, "QEL_ROLE_QID environment variable must be set"},
    };
    for (const auto& c : cases) {
        auto creds = request(loop, provider_for(service, c.env, {}));
        ASSERT_FALSE(creds);
        // Both unconfigured cases report NotLoaded rather than a provider failure.
        EXPECT_EQ(creds.error().kind(), EKind::NotLoaded);
        EXPECT_EQ(source_text(creds.error()), c.text);
    }
    // Neither case sent anything to the service.
    EXPECT_TRUE(service.received().empty());
}

TEST(WebIdentity, ExchangesTheTokenFileThroughTheTokenService) {
    FakeTokenService service;
    service.script(
        {Reply{200, {}, qel_sdk_tokenry::test::success_document("AssumeRoleWithWebIdentity", ISSUED, ROLE_USER)}});
    RunLoop loop;
    auto creds = request(loop, provider_for(service,
                                            {{"QEL_WEB_IDENTITY_TOKEN_FILE", "/var/token"},
                                             {"QEL_ROLE_QID", "qid:qel:iam::123456789012:role/web"}},
                                            {{"/var/token", "jwt-token\n"}}));
    ASSERT_TRUE(creds) << source_text(creds.error());
    EXPECT_EQ(creds->access_key_id(), "QIDWEB0001");
    EXPECT_EQ(creds->secret_access_key(), "web-secret");
    EXPECT_EQ(creds->session_token(), "web-session");
    EXPECT_EQ(creds->provider_name(), "WebIdentityToken");
    ASSERT_NE(creds->account_id(), nullptr);
    EXPECT_EQ(creds->account_id()->as_str(), "123456789012");
    EXPECT_EQ(*creds->get_property<CredentialFeatures>(),
              CredentialFeatures{CredentialFeature::CredentialsProfileTokenryWebIdToken});

    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    // The exchange is sent unsigned.
    EXPECT_FALSE(received[0].signed_request);
    EXPECT_EQ(received[0].param("Action"), "AssumeRoleWithWebIdentity");
    EXPECT_EQ(received[0].param("RoleQid"), "qid:qel:iam::123456789012:role/web");
    // Without QEL_ROLE_SESSION_NAME, the name is built from the clock's 1500 ms reading.
    EXPECT_EQ(received[0].param("RoleSessionName"), "web-identity-token-1500");
    EXPECT_EQ(received[0].param("WebIdentityToken"), "jwt-token\n");  // sent as read, line feed and all
    // Every form key must be one of these five.
    for (const auto& [key, value] : received[0].form) {
        EXPECT_TRUE(key == "Action" || key == "Version" || key == "RoleQid" || key == "RoleSessionName" ||
                    key == "WebIdentityToken")
            << key;
    }
}

TEST(WebIdentity, SessionNameAndStaticConfiguration) {
    FakeTokenService service;
    const std::string doc = qel_sdk_tokenry::test::success_document("AssumeRoleWithWebIdentity", ISSUED, ROLE_USER);
    service.script({Reply{200, {}, doc}, Reply{200, {}, doc}});
    RunLoop loop;
    // An empty session name is a value: sent as it is.
    ASSERT_TRUE(request(loop, provider_for(service,
                                           {{"QEL_WEB_IDENTITY_TOKEN_FILE", "/t"},
                                            {"QEL_ROLE_QID", "qid:role/a"},
                                            {"QEL_ROLE_SESSION_NAME", ""}},
                                           {{"/t", "tok"}})));
    // A fixed configuration never consults the environment.
    ASSERT_TRUE(request(
        loop,
        provider_for(service, {{"QEL_WEB_IDENTITY_TOKEN_FILE", "/env-token"}, {"QEL_ROLE_QID", "env-role"}},
                     {{"/static-token", "static"}}, StaticConfiguration{"/static-token", "qid:role/static", "fixed"})));
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // The empty value was forwarded instead of being replaced by a generated name.
    EXPECT_EQ(received[0].param("RoleSessionName"), "");
    EXPECT_EQ(received[1].param("RoleQid"), "qid:role/static");
    EXPECT_EQ(received[1].param("RoleSessionName"), "fixed");
    // The token is read from the static path; /env-token is not in the file map at all.
    EXPECT_EQ(received[1].param("WebIdentityToken"), "static");
}

TEST(WebIdentity, FailuresAndTheirKinds) {
    FakeTokenService service;
    service.script({Reply{400, {}, qel_sdk_tokenry::test::error_document("ExpiredTokenException", "expired")}});
    RunLoop loop;
    const Env::Map env{{"QEL_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"QEL_ROLE_QID", "qid:role/a"}};

    // The 0xff byte makes the token invalid UTF-8, which is reported as Unhandled.
    auto not_text = request(loop, provider_for(service, env, {{"/t", "bad\xff"}}));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().kind(), EKind::Unhandled);
    EXPECT_EQ(source_text(not_text.error()), "WebIdentityToken was not valid UTF-8");

    // A missing token file is a ProviderError, and nothing is sent.
    auto missing = request(loop, provider_for(service, env, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), EKind::ProviderError);
    EXPECT_TRUE(service.received().empty());

    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    // The subscriber stays installed until the end of the test.
    tracing::ScopedSubscriber scope(capture);
    // This case consumes the scripted 400 reply.
    auto refused = request(loop, provider_for(service, env, {{"/t", "tok"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EKind::ProviderError);
    // The client warns on its own about the loopback endpoint's plain HTTP; only this provider's count.
    std::vector<tracing::CapturedEvent> warnings;
    for (auto& event : capture->events())
        if (event.target == "qel_config::web_identity_token") warnings.push_back(std::move(event));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "qel_config::web_identity_token");
    EXPECT_EQ(warnings[0].message, "TOKENRY returned an error assuming web identity role");
    EXPECT_NE(warnings[0].field("error")->find("ExpiredTokenException"), std::string::npos);
    // The token text never appears in the logs as a quoted value.
    EXPECT_EQ(capture->all_text().find("tok\""), std::string::npos);
}

TEST(TokenryAnswer, IntoCredentials) {
    qel_sdk_tokenry::types::Credentials issued{"AKID", qel_wrenfold_types::secret::SecretString("S"),
                                               qel_wrenfold_types::secret::SecretString("T"),
                                               qel_wrenfold_types::date_time::DateTime::from_secs(1767225600)};
    using User = qel_sdk_tokenry::types::AssumedRoleUser;
    struct Case {
        std::optional<User> user;
        std::optional<std::string> account;
        std::string error = {};
    };
    // The account comes from the QID's account field, with or without a resource part. A truncated
    // QID is an error, and no user means no account.
    const Case cases[] = {
        {User{"id", "qid:qel:tokenry::42:assumed-role/a:b:c"}, "42"},
        {User{"id", "qid:qel:tokenry::42"}, "42"},
        {User{"id", "qid:qel:tokenry:"}, std::nullopt, "QID must have 6 components delimited by `:`"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Converts the service's credentials and optional user into provider credentials under the
        // given provider name.
        auto creds = tokenry::util::into_credentials(issued, c.user, "AssumeRoleProvider");
        if (!c.error.empty()) {
            ASSERT_FALSE(creds);
            EXPECT_EQ(source_text(creds.error()), c.error);
            continue;
        }
        ASSERT_TRUE(creds);
        EXPECT_EQ(creds->account_id() ? std::optional<std::string>(creds->account_id()->inner) : std::nullopt,
                  c.account);
    }
    // Absent credentials are refused outright.
    auto none = tokenry::util::into_credentials(std::nullopt, std::nullopt, "AssumeRoleProvider");
    ASSERT_FALSE(none);
    EXPECT_EQ(source_text(none.error()), "TOKENRY credentials must be defined");
}

}  // namespace
}  // namespace qel_config::web_identity_token
