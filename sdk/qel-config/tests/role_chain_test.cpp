/*
 * Drives the profile credentials provider against a scripted fake token service to check role
 * chaining: a profile whose source_profile itself assumes a role is resolved hop by hop. Each
 * AssumeRole call is expected to be signed with what the hop before returned. The config text is
 * written into a temporary home, provider_for points the provider at the fake service through an
 * endpoint variable and pins its clock, and ask runs one provide_credentials call on a RunLoop.
 * Afterwards the tests read back the requests the service received, in order, to check signatures,
 * parameters and session names. A table test also covers how token-service answers become
 * Credentials.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "qel_config/profile/credentials.h"
#include "qel_config/tokenry/util.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_types/tracing.h"
#include "temp_home.h"

namespace qel_config {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using profile::credentials::ProfileFileCredentialsProvider;
using provider_config::ProviderConfig;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_sdk_tokenry::test::FakeTokenService;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::Reply;
using qel_sdk_tokenry::test::RunLoop;
using qel_types::fs::Fs;
using qel_wrenfold_types::error::display_string;
using test::TempHome;
using Result = tl::expected<Credentials, CredentialsError>;

// Two role hops: alpha assumes rA with the credentials of beta, which assumes rB with base's keys.
constexpr const char* TWO_HOPS =
    "[profile alpha]\nrole_qid = qid:tokenry::111111111111:role/rA\nsource_profile = beta\nexternal_id = ext-A\n"
    "[profile beta]\nrole_qid = qid:tokenry::222222222222:role/rB\nsource_profile = base\n"
    "role_session_name = beta-session\n"
    "[profile base]\nqel_access_key_id = QIDBASE0001\nqel_secret_access_key = base-secret\n";

// HOP_B carries no expiry while HOP_A does, so an expiry on the final credentials can only have
// come from the last hop.
const IssuedCredentials HOP_B{"QIDHOPB0001", "hop-b-secret", "hop-b-token"};
// The session segment equals beta's role_session_name, which is the name the first hop is expected
// to send.
constexpr const char* HOP_B_USER = "qid:qel:tokenry::222222222222:assumed-role/rB/beta-session";
const IssuedCredentials HOP_A{"QIDHOPA0001", "hop-a-secret", "hop-a-token", "2031-02-03T04:05:06Z"};

// 2026-01-01T00:00:00.123Z
const auto CLOCK_AT = qel_wrenfold_async::SystemTime(std::chrono::seconds(1767225600) + std::chrono::milliseconds(123));

// The service answers the base's call (`first_operation`) with HOP_B, then accepts HOP_B's
// signature on the AssumeRole of the next hop and answers it with HOP_A.
void script_two_hops(FakeTokenService& service, std::string_view first_operation) {
    // Without this the second request, signed with HOP_B's keys and token, would not be accepted
    // by the fake service.
    service.accept(HOP_B.access_key_id, HOP_B.secret_access_key, HOP_B.session_token);
    // Replies are given out in the order listed, one per request, so the first request received
    // gets HOP_B and the second gets HOP_A.
    service.script({Reply{200, {}, qel_sdk_tokenry::test::success_document(first_operation, HOP_B, HOP_B_USER)},
                    Reply{200,
                          {},
                          qel_sdk_tokenry::test::success_document("AssumeRole", HOP_A,
                                                                  "qid:qel:tokenry::111111111111:assumed-role/rA/s")}});
}

ProfileFileCredentialsProvider provider_for(const TempHome& home, const FakeTokenService& service) {
    // The endpoint reaches the provider through QEL_ENDPOINT_URL in the fake environment, and the
    // static time source fixes the clock at CLOCK_AT so generated session names carry a known
    // number.
    auto config =
        ProviderConfig::default_config()
            .with_env(home.env({{"QEL_ENDPOINT_URL", service.endpoint()}}))
            .with_fs(Fs::real())
            .with_region(qel_types::Region{"na-east-1"})
            .with_http_client(qel_sdk_tokenry::test::loopback_http_client())
            .with_time_source(qel_types::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(CLOCK_AT)));
    auto builder = ProfileFileCredentialsProvider::builder();
    // Resolution starts at alpha, the top of the chain; beta and base are reached only through
    // source_profile.
    builder.configure(config).profile_name("alpha");
    return std::move(builder).build();
}

Result ask(RunLoop& loop, const ProfileFileCredentialsProvider& provider) {
    // The provider goes into the coroutine by pointer, so it must outlive the run; callers pass a
    // temporary that lasts until the end of their full expression, which covers the whole call to
    // ask.
    auto wrapped = [](const ProfileFileCredentialsProvider* p) -> qel_wrenfold_async::Task<std::optional<Result>> {
        qel_credential_types::ProvideCredentials pending = p->provide_credentials();
        Result result = co_await pending.get();
        co_return std::optional<Result>(std::move(result));
    }(&provider);
    // The coroutine's only path co_returns an engaged optional, which is moved out here.
    return std::move(*loop.run(std::move(wrapped)));
}

TEST(RoleChain, TwoHopsEachSignedWithTheCredentialsBefore) {
    TempHome home;
    home.config(TWO_HOPS);
    FakeTokenService service;
    // Only the base's static keys are accepted at first; script_two_hops adds HOP_B's keys and
    // token for the second signature.
    service.accept("QIDBASE0001", "base-secret");
    script_two_hops(service, "AssumeRole");
    RunLoop loop;
    const auto result = ask(loop, provider_for(home, service));
    ASSERT_TRUE(result.has_value()) << qel_wrenfold_types::error::ErrorChainDisplay(result.error()).to_string();
    EXPECT_EQ(result->access_key_id(), HOP_A.access_key_id);
    EXPECT_EQ(result->secret_access_key(), HOP_A.secret_access_key);
    EXPECT_EQ(result->session_token(), HOP_A.session_token);
    // The provider name reported is that of the last hop, even though the chain started from a
    // profile.
    EXPECT_EQ(result->provider_name(), "AssumeRoleProvider");
    ASSERT_NE(result->account_id(), nullptr);
    // The account is read from the assumed-role user in the last reply, whose qid names account
    // 111111111111.
    EXPECT_EQ(result->account_id()->inner, "111111111111");
    ASSERT_TRUE(result->expiry().has_value());
    // 1927857906 is HOP_A's expiry string taken as whole seconds since the epoch.
    EXPECT_EQ(*result->expiry(), qel_wrenfold_async::SystemTime(std::chrono::seconds(1927857906)));
    // The profile feature is expected as the last entry of the credentials' feature list.
    EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsProfile);

    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // The first hop is beta's role, signed with base's keys.
    EXPECT_TRUE(received[0].signature_valid);
    EXPECT_EQ(received[0].access_key_id, "QIDBASE0001");
    EXPECT_EQ(received[0].param("RoleQid"), "qid:tokenry::222222222222:role/rB");
    EXPECT_EQ(received[0].param("RoleSessionName"), "beta-session");
    // Beta sets no external_id, and alpha's ext-A must not be sent on the inner hop.
    EXPECT_EQ(received[0].param("ExternalId"), std::nullopt);
    // The second is alpha's role, signed with what the first returned.
    EXPECT_TRUE(received[1].signature_valid);
    EXPECT_EQ(received[1].access_key_id, HOP_B.access_key_id);
    // The first hop's session token travels in this header, alongside the signature made with that
    // hop's keys.
    EXPECT_EQ(received[1].header("x-zorv-security-token"), HOP_B.session_token);
    EXPECT_EQ(received[1].param("RoleQid"), "qid:tokenry::111111111111:role/rA");
    // Alpha sets no role_session_name, so a default is built from a prefix and the clock in
    // milliseconds: 1767225600 s × 1000 + 123 ms gives 1767225600123.
    EXPECT_EQ(received[1].param("RoleSessionName"), "assume-role-from-profile-1767225600123");
    EXPECT_EQ(received[1].param("ExternalId"), "ext-A");
}

TEST(RoleChain, AFailedSecondHopReturnsItsErrorNotTheFirstHopsCredentials) {
    TempHome home;
    home.config(TWO_HOPS);
    FakeTokenService service;
    service.accept("QIDBASE0001", "base-secret");
    service.accept(HOP_B.access_key_id, HOP_B.secret_access_key, HOP_B.session_token);
    // The first hop succeeds and the second is refused with 403, so the chain fails after base and
    // beta have already produced credentials.
    service.script({Reply{200, {}, qel_sdk_tokenry::test::success_document("AssumeRole", HOP_B, HOP_B_USER)},
                    Reply{403, {}, qel_sdk_tokenry::test::error_document("AccessDenied", "not allowed")}});
    // Info level is enough to catch both progress messages while the scoped subscriber is
    // installed.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Info);
    tracing::ScopedSubscriber scoped(capture);
    RunLoop loop;
    const auto result = ask(loop, provider_for(home, service));
    ASSERT_FALSE(result.has_value());
    // The refused hop surfaces as a provider error; the has_value check above already shows
    // HOP_B's credentials are not returned in its place.
    EXPECT_EQ(result.error().kind(), CredentialsError::Kind::ProviderError);
    EXPECT_NE(capture->all_text().find("failed to load assume role credentials"), std::string::npos);
    EXPECT_NE(capture->all_text().find("loaded base credentials"), std::string::npos);
    // Nothing secret reaches the log.
    EXPECT_EQ(capture->all_text().find("base-secret"), std::string::npos);
    EXPECT_EQ(capture->all_text().find(HOP_B.secret_access_key), std::string::npos);
    EXPECT_EQ(capture->all_text().find(HOP_B.session_token), std::string::npos);
}

// into_credentials turns the token service's Credentials and an optional assumed-role user into
// SDK Credentials, taking the account id from the user's qid.
TEST(IntoCredentials, Table) {
    const qel_sdk_tokenry::types::Credentials issued{"AK", qel_wrenfold_types::secret::SecretString("SK"),
                                                     qel_wrenfold_types::secret::SecretString("ST"),
                                                     qel_wrenfold_types::date_time::DateTime::from_secs(1900000000)};
    struct Case {
        std::optional<std::string> qid;
        std::optional<std::string> account;
        std::optional<std::string> error;
    };
    // Anything after the account field, colons included, is ignored; a qid ending right at the
    // account still yields it; the cut-short qid fails; with no user there is no account and no
    // error.
    const Case cases[] = {
        {"qid:qel:tokenry::123456789012:assumed-role/r/s", "123456789012", std::nullopt},
        {"qid:qel:tokenry::123456789012:res:with:colons", "123456789012", std::nullopt},
        {"qid:qel:tokenry::123456789012", "123456789012", std::nullopt},
        {"qid:qel:tokenry:", std::nullopt, "QID must have 6 components delimited by `:`"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<qel_sdk_tokenry::types::AssumedRoleUser> user;
        if (c.qid) user = qel_sdk_tokenry::types::AssumedRoleUser{"id", *c.qid};
        const auto result = tokenry::util::into_credentials(issued, user, "AssumeRoleProvider");
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            // A malformed qid is reported as Unhandled, with the parse message carried as the
            // error's source.
            EXPECT_EQ(result.error().kind(), CredentialsError::Kind::Unhandled);
            EXPECT_EQ(display_string(*result.error().source()), *c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->account_id() ? std::optional<std::string>(result->account_id()->inner) : std::nullopt,
                  c.account);
        // The expiry is the issued DateTime's seconds, the same in every successful row.
        EXPECT_EQ(result->expiry(), qel_wrenfold_async::SystemTime(std::chrono::seconds(1900000000)));
    }
    // With no issued credentials at all, the conversion fails whatever the user.
    const auto missing = tokenry::util::into_credentials(std::nullopt, std::nullopt, "AssumeRoleProvider");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(display_string(*missing.error().source()), "TOKENRY credentials must be defined");
}

TEST(RoleChain, AWebIdentityBaseExchangesItsTokenFileThenAssumesTheHop) {
    TempHome home;
    // home.write returns the written file's path, which is spliced into the web profile below.
    const std::string token_file = home.write("token", "header.payload.sig");
    home.config(
        "[profile alpha]\nrole_qid = qid:tokenry::111111111111:role/rA\nsource_profile = web\n"
        "[profile web]\nrole_qid = qid:tokenry::333333333333:role/web\nweb_identity_token_file = " +
        token_file + "\n");
    // No accept call is made for the base because the web-identity exchange is sent unsigned, as
    // received[0].signed_request confirms.
    FakeTokenService service;
    // The first scripted reply answers AssumeRoleWithWebIdentity instead of AssumeRole; the second
    // hop is the same as in the two-hop test.
    script_two_hops(service, "AssumeRoleWithWebIdentity");
    RunLoop loop;
    const auto result = ask(loop, provider_for(home, service));
    ASSERT_TRUE(result.has_value()) << qel_wrenfold_types::error::ErrorChainDisplay(result.error()).to_string();
    EXPECT_EQ(result->access_key_id(), HOP_A.access_key_id);

    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0].signed_request);
    EXPECT_EQ(received[0].param("Action"), "AssumeRoleWithWebIdentity");
    EXPECT_EQ(received[0].param("RoleQid"), "qid:tokenry::333333333333:role/web");
    // The token file's contents are sent verbatim as the token.
    EXPECT_EQ(received[0].param("WebIdentityToken"), "header.payload.sig");
    // The default web-identity session name uses a different prefix but the same millisecond clock
    // value as the role hop.
    EXPECT_EQ(received[0].param("RoleSessionName"), "web-identity-token-profile-1767225600123");
    EXPECT_TRUE(received[1].signature_valid);
    EXPECT_EQ(received[1].access_key_id, HOP_B.access_key_id);
}

}  // namespace
}  // namespace qel_config
