// The single sign-on token and credentials providers against the fake portal and OIDC services on
// 127.0.0.1, with the token cache in a temporary home directory and a clock the test moves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qel_config/profile/credentials.h"
#include "qel_wrenfold_types/tracing.h"
#include "sso_fixture.h"

namespace qel_config::sso {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::CredentialsError;
using qel_sdk_tokenry::test::IssuedToken;
using qel_sdk_tokenry::test::json_object;
using qel_sdk_tokenry::test::json_reply;
using qel_sdk_tokenry::test::token_document;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::chain_text;
using test::EXPIRATION_MS;
using test::ISSUED;
using test::Outcome;
using test::read_file;
using test::rfc3339;
using test::Sso;
using test::START;
using test::SystemTime;

// 600 s left is more than the 300 s buffer, so no refresh happens. Two replies are scripted
// because the test asks twice.
TEST(SsoCredentials, AValidCachedTokenBuysRoleCredentialsWithoutARefresh) {
    Sso sso;
    sso.cached("my-session", 600);
    sso.answer_credentials(2);
    const auto provider = sso.provider();
    const auto creds = sso.ask(provider);
    ASSERT_TRUE(creds) << chain_text(creds.error());
    EXPECT_EQ(creds->access_key_id(), ISSUED.access_key_id);
    EXPECT_EQ(creds->secret_access_key(), ISSUED.secret_access_key);
    EXPECT_EQ(creds->session_token(), ISSUED.session_token);
    ASSERT_NE(creds->account_id(), nullptr);
    EXPECT_EQ(creds->account_id()->as_str(), "123456789012");
    EXPECT_EQ(creds->provider_name(), "SSO");
    EXPECT_EQ(*creds->get_property<CredentialFeatures>(), CredentialFeatures{CredentialFeature::CredentialsSso});
    // The expiry comes from the portal reply, not from the cached token's expiresAt.
    EXPECT_EQ(creds->expiry(), SystemTime(milliseconds(EXPIRATION_MS)));

    // Held in memory now: the file is no longer needed, and every call still asks the portal.
    std::filesystem::remove(sso.cache_file("my-session"));
    // Capturing at debug level shows which path the second call took.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    {
        tracing::ScopedSubscriber scoped(capture);
        ASSERT_TRUE(sso.ask(provider));
    }
    // The second call is served from the in-memory token, which is why removing the file above has
    // no effect.
    EXPECT_EQ(capture->count_containing("using cached SSO token"), 1u);
    EXPECT_EQ(capture->count_containing("expiring cache asked"), 0u);
    // Both portal requests carried the cached access token, and the OIDC service was never called.
    EXPECT_EQ(sso.bearers(), (std::vector<std::string>{"access-1", "access-1"}));
    EXPECT_TRUE(sso.oidc.received().empty());
    const auto request = sso.portal.received().front();
    // The role name and account id given in provider() travel in the query string.
    EXPECT_EQ(request.target, "/federation/credentials?role_name=Admin&account_id=123456789012");
}

// 240 s left is inside the five-minute buffer, so the first ask refreshes before buying
// credentials.
TEST(SsoCredentials, AnExpiringTokenIsRefreshedAndWrittenBack) {
    Sso sso;
    sso.cached("my-session", 240);
    // The lifetime is 3600 s and no refresh token is returned, so the old refresh token must be
    // kept.
    sso.oidc.script({json_reply(200, token_document(IssuedToken{"access-2", "Bearer", 3600, std::nullopt}))});
    sso.answer_credentials(2);
    const auto provider = sso.provider();
    ASSERT_TRUE(sso.ask(provider));

    const auto sent = sso.oidc.received();
    ASSERT_EQ(sent.size(), 1u);
    // Every refresh field in the request body comes from the cache file that cached() wrote.
    EXPECT_EQ(
        sent[0].body,
        R"({"clientId":"client-1","clientSecret":"client-secret-1","grantType":"refresh_token","refreshToken":"refresh-1"})");
    // The new token, expiring an hour from now, with the old refresh token (none came back) and the
    // session's region and start address.
    const std::string path = sso.cache_file("my-session");
    // The clock has not moved, so the new expiry is START + 3600. The registration expiry START +
    // 86400 carries over, and region and startUrl come from the provider's configuration.
    EXPECT_EQ(read_file(path),
              R"({"accessToken":"access-2","expiresAt":")" + rfc3339(START + 3600) +
                  R"(","refreshToken":"refresh-1","clientId":"client-1","clientSecret":"client-secret-1",)"
                  R"("registrationExpiresAt":")" +
                  rfc3339(START + 86400) + R"(","region":"na-east-1","startUrl":"https://start"})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The rewritten file is readable and writable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Served from memory until the new token comes within five minutes of its expiry.
    sso.advance(seconds(3600 - 301));
    ASSERT_TRUE(sso.ask(provider));
    EXPECT_EQ(sso.bearers(), (std::vector<std::string>{"access-2", "access-2"}));
    EXPECT_EQ(sso.oidc.received().size(), 1u);
}

TEST(SsoCredentials, TheProviderShowsItsLastRefreshAttemptAndItsCachedTokenRedacted) {
    Sso sso;
    sso.cached("my-session", 240);
    sso.oidc.script({json_reply(200, token_document(IssuedToken{"access-2", "Bearer", 3600, "refresh-2"}))});
    sso.answer_credentials();
    const auto provider = sso.provider();
    ASSERT_TRUE(sso.ask(provider));

    const auto at = [](std::int64_t s) { return "SystemTime { tv_sec: " + std::to_string(s) + ", tv_nsec: 0 }"; };
    const std::string text = qel_wrenfold_types::fmt::debug_string(provider);
    // Only the tail is compared. It shows the last refresh attempt at START, the 300 s buffer, and
    // every secret field redacted.
    const std::string tail =
        "last_refresh_attempt: Mutex { data: Some(" + at(START) +
        "), poisoned: false } }, token_cache: ExpiringCache { buffer_time: 300s, value: RwLock { data: "
        "Some((CachedSsoToken { access_token: \"** redacted **\", client_id: Some(\"client-1\"), client_secret: "
        "\"** redacted **\", expires_at: " +
        at(START + 3600) +
        ", refresh_token: \"** redacted **\", region: Some(\"na-east-1\"), registration_expires_at: Some(" +
        at(START + 86400) + "), start_url: Some(\"https://start\") }, " + at(START + 3600) +
        ")), poisoned: false }, _phantom: PhantomData } }), time_source: SharedTimeSource(ManualClock) }";
    // Guards the substr below, which would throw if the text were shorter than the tail.
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(SsoCredentials, AFailedRefreshKeepsTheOldTokenAndWaitsThirtySeconds) {
    Sso sso;
    sso.cached("my-session", 240);
    // Two failing replies, one for each refresh attempt the test expects.
    sso.oidc.script({json_reply(400, json_object({{"error", "invalid_grant"}})),
                     json_reply(400, json_object({{"error", "invalid_grant"}}))});
    // More replies than the three asks consume; only the bearer list is checked.
    sso.answer_credentials(4);
    const auto provider = sso.provider();
    // The refresh fails, but the old token still has 240 s left, so it is used as is.
    ASSERT_TRUE(sso.ask(provider));
    EXPECT_EQ(sso.oidc.received().size(), 1u);

    // Stale in memory at once, so the file is read again, but no second attempt within 30 seconds.
    sso.advance(milliseconds(29900));
    ASSERT_TRUE(sso.ask(provider));
    EXPECT_EQ(sso.oidc.received().size(), 1u);
    // Exactly 30 s after the first attempt, the second refresh is allowed.
    sso.advance(milliseconds(100));
    ASSERT_TRUE(sso.ask(provider));
    EXPECT_EQ(sso.oidc.received().size(), 2u);
    // Both refreshes failed, so every portal request carried the original token.
    EXPECT_EQ(sso.bearers(), (std::vector<std::string>{"access-1", "access-1", "access-1"}));
}

TEST(SsoCredentials, AnExpiredTokenThatCannotBeRefreshed) {
    Sso sso;
    // Expired 10 s ago but still refreshable, so a refresh is tried first.
    sso.cached("my-session", -10);
    sso.oidc.script({json_reply(400, json_object({{"error", "invalid_grant"}}))});
    sso.portal.script({json_reply(401, json_object({{"code", "UnauthorizedException"}, {"message", "expired"}}))});
    const auto provider = sso.provider();
    // The refresh fails: the expired token is still tried, and the portal's refusal comes back.
    const auto first = sso.ask(provider);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), CredentialsError::Kind::ProviderError);
    EXPECT_NE(chain_text(first.error()).find("UnauthorizedException"), std::string::npos) << chain_text(first.error());
    // Within 30 seconds no refresh may be tried, so the token is refused before any call.
    sso.advance(seconds(5));
    const auto second = sso.ask(provider);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), CredentialsError::Kind::ProviderError);
    EXPECT_EQ(chain_text(second.error()),
              "an error occurred while loading credentials: an error occurred while loading an access token: the SSO "
              "token has expired and cannot be refreshed");
    // The second ask made no request to either service.
    EXPECT_EQ(sso.portal.received().size(), 1u);
    EXPECT_EQ(sso.oidc.received().size(), 1u);

    // A token without the means to refresh it is refused at once, with no call at all.
    Sso bare;
    // The file has no refresh token or client fields, so refresh is impossible from the start.
    bare.cached("my-session", -10, /*refreshable=*/false);
    const auto refused = bare.ask(bare.provider());
    ASSERT_FALSE(refused);
    EXPECT_NE(chain_text(refused.error()).find("cannot be refreshed"), std::string::npos);
    EXPECT_TRUE(bare.portal.received().empty());
    EXPECT_TRUE(bare.oidc.received().empty());
}

TEST(SsoCredentials, ANegativeLifetimeFromTheServiceIsRefused) {
    Sso sso;
    sso.cached("my-session", 240);
    // An expiresIn of −1 is what the provider must reject.
    sso.oidc.script({json_reply(200, token_document(IssuedToken{"access-2", "Bearer", -1, std::nullopt}))});
    const auto result = sso.ask(sso.provider());
    ASSERT_FALSE(result);
    EXPECT_EQ(chain_text(result.error()),
              "an error occurred while loading credentials: an error occurred while loading an access token: SSO OIDC "
              "responded with a negative expiration duration");
    // The refusal happens before any credentials request to the portal.
    EXPECT_TRUE(sso.portal.received().empty());
}

// Files written by this process may grow to no more than one byte while the holder lives (the
// signal that would otherwise end the process is ignored, so the write fails with EFBIG instead).
struct TinyFileLimit {
    // The current limits are saved for the destructor. Only the soft limit is lowered, so it can
    // be raised back.
    TinyFileLimit() {
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Ignoring SIGXFSZ turns an oversized write into an EFBIG error instead of ending the test
        // process. The previous handler is kept for restoring.
        old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = old;
        tiny.rlim_cur = 1;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    // Restores both the file-size limit and the signal disposition saved by the constructor.
    ~TinyFileLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
    }
    rlimit old{};
    sighandler_t old_handler{};
};

TEST(SsoCredentials, ARefreshedTokenThatCannotBeSavedIsStillUsed) {
    Sso sso;
    sso.cached("my-session", 240);
    // A snapshot used to show that the failed save leaves the file untouched.
    const std::string before = read_file(sso.cache_file("my-session"));
    sso.oidc.script({json_reply(200, token_document(IssuedToken{"access-2", "Bearer", 3600, "refresh-2"}))});
    sso.answer_credentials(2);
    const auto provider = sso.provider();
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    {
        tracing::ScopedSubscriber scoped(capture);
        // The limit is held only around this ask, so the fixture's own file writes and the reads
        // below are unaffected.
        const TinyFileLimit limit;
        const auto creds = sso.ask(provider);
        ASSERT_TRUE(creds) << chain_text(creds.error());
    }
    // The refreshed token is used even though saving it failed.
    EXPECT_EQ(sso.bearers(), std::vector<std::string>{"access-2"});
    std::vector<tracing::CapturedEvent> warnings;
    for (auto& event : capture->events_at(tracing::Level::Warn)) {
        // Only warnings from the token module are counted.
        if (event.target == "qel_config::sso::token") warnings.push_back(std::move(event));
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("failed to save the refreshed SSO token"), std::string::npos);
    EXPECT_NE(warnings[0].field("error").value_or("").find("failed to write"), std::string::npos);
    // Neither new secret appears anywhere in the captured log text.
    EXPECT_EQ(capture->all_text().find("access-2"), std::string::npos);
    EXPECT_EQ(capture->all_text().find("refresh-2"), std::string::npos);
    // The old file stands; the new token serves this process from memory.
    EXPECT_EQ(read_file(sso.cache_file("my-session")), before);
    // A 3600 s lifetime keeps access-2 valid in memory, so no second refresh happens.
    ASSERT_TRUE(sso.ask(provider));
    EXPECT_EQ(sso.bearers(), (std::vector<std::string>{"access-2", "access-2"}));
    EXPECT_EQ(sso.oidc.received().size(), 1u);
}

TEST(SsoCredentials, StartAddressFormUsesTheFileAsRead) {
    Sso sso;
    // Start-address form, so the cache file is looked up under the start URL.
    const auto provider = sso.provider(std::nullopt);
    const auto missing = sso.ask(provider);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CredentialsError::Kind::ProviderError);
    // rfind with position 0 returning 0 is a prefix check on the error text.
    EXPECT_EQ(chain_text(missing.error())
                  .rfind("an error occurred while loading credentials: failed to read `" +
                             sso.cache_file("https://start") + "`",
                         0),
              0u)
        << chain_text(missing.error());

    // Expired and refreshable, yet sent as it is: this form never refreshes.
    sso.cached("https://start", -3600);
    sso.answer_credentials();
    const auto creds = sso.ask(provider);
    ASSERT_TRUE(creds) << chain_text(creds.error());
    EXPECT_EQ(sso.bearers(), std::vector<std::string>{"access-1"});
    EXPECT_TRUE(sso.oidc.received().empty());
}

TEST(SsoCredentials, TheProfileChainBuildsTheProviderForSsoProfiles) {
    Sso sso;
    // The dev profile takes its region and start URL from the sso-session section, while the
    // legacy profile carries them itself.
    sso.home.config(
        "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Admin\n"
        "[sso-session corp]\nsso_region = na-east-1\nsso_start_url = https://start\n"
        "[profile legacy]\nsso_account_id = 123456789012\nsso_role_name = Admin\nsso_region = na-east-1\n"
        "sso_start_url = https://legacy\n");
    // The session form keys its cache by the session name "corp".
    sso.cached("corp", 600, true, "session-token");
    // The legacy form keys its cache by start URL. It is written without refresh fields.
    sso.cached("https://legacy", 600, false, "legacy-token");
    sso.answer_credentials(2);
    for (const std::string profile : {"dev", "legacy"}) {
        auto builder = profile::credentials::ProfileFileCredentialsProvider::builder();
        builder.configure(sso.config());
        builder.profile_name(profile);
        // The builder is consumed by the move.
        const auto provider = std::move(builder).build();
        auto task = [](const profile::credentials::ProfileFileCredentialsProvider& p)
            -> qel_wrenfold_async::Task<std::optional<Outcome>> {
            auto future = p.provide_credentials();
            co_return co_await future.get();
        };
        const auto creds = *sso.loop.run(task(provider));
        ASSERT_TRUE(creds) << profile << ": " << chain_text(creds.error());
        EXPECT_EQ(creds->access_key_id(), ISSUED.access_key_id);
        EXPECT_EQ(creds->get_property<CredentialFeatures>()->front(), CredentialFeature::CredentialsSso);
    }
    // The order matches the profile loop: dev first, then legacy.
    EXPECT_EQ(sso.bearers(), (std::vector<std::string>{"session-token", "legacy-token"}));
}

}  // namespace
}  // namespace qel_config::sso
