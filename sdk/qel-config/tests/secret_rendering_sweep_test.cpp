// Every record that holds a secret, built with a sentinel secret: the sentinel appears neither in
// the record's rendering nor in a log line that carries the record.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_config/credential_process.h"
#include "qel_config/profile/credentials/repr.h"
#include "qel_config/sensitive_command.h"
#include "qel_config/sso/cache.h"
#include "qel_credential_types/credentials.h"
#include "qel_runtime/profile/section.h"
#include "qel_sdk_sso/operation/get_role_credentials.h"
#include "qel_sdk_ssooidc/operation/create_token.h"
#include "qel_sdk_tokenry/operation/assume_role_with_web_identity.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_types/fs.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime/expiring_cache.h"
#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_types/tracing.h"
#include "sso_fixture.h"

namespace {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;
namespace api = qel_wrenfold_runtime_api::client;
using qel_config::profile::credentials::BaseProvider;
using qel_credential_types::Credentials;
using qel_wrenfold_types::secret::SecretString;
using namespace std::chrono_literals;

// Long and unlike anything a rendering writes on its own, so a match can only be a leak.
constexpr std::string_view SENTINEL = "SENTINEL-7f3a9c-wJalrXUtnFEMI";

// A function-local static builds the string once, on first use, and keeps it for the program, so
// the references and string_views taken from it by the rows never dangle.
const std::string& sentinel() {
    static const std::string text(SENTINEL);
    return text;
}

// The secret key is the sentinel and the session token is the sentinel plus "-token"; the access
// key id and provider name are plain text that renderings may show.
Credentials sentinel_credentials() {
    return Credentials("AKIDPLAIN", sentinel(), SecretString(sentinel() + "-token"), std::nullopt, "Test");
}

// Logs the record as a field of a debug event, the way providers log what they hold, and hands
// back its rendering.
template <class T>
std::string log_and_render(const T& record) {
    // Emits the record as the "record" field of a debug event under this target; the test later
    // finds this one event by that target and field and compares it with the returned rendering.
    QEL_DEBUG("qel_config::rendering_sweep", "record", tracing::debug("record", record));
    return fmt::debug_string(record);
}

// Loads the cache once; whether the load succeeded.
template <class Cache, class Loader>
qel_wrenfold_async::Task<bool> fill(const Cache& cache, Loader load) {
    // Only success or failure is handed back, so a caller can block on the task without dealing
    // with the cache's entry or error types.
    auto loaded = co_await cache.get_or_load(std::move(load));
    co_return loaded.has_value();
}

// One row of the sweep: a name for the failure trace and a thunk that logs and renders its record
// when called, not when the row is built.
struct SecretCase {
    std::string name;
    std::function<std::string()> log_and_render;
};

template <class T>
SecretCase held(std::string name, T value) {
    // The record is built once when the row is made and is shared by every copy of the closure, so
    // the std::function stays copyable and each call renders the same object.
    auto record = std::make_shared<T>(std::move(value));
    return {std::move(name), [record] { return log_and_render(*record); }};
}

// Rows whose record needs work after construction, such as adding headers or running async code,
// are written as inline lambdas instead of going through held.
std::vector<SecretCase> secret_holders() {
    namespace sso = qel_sdk_sso::operation::get_role_credentials;
    namespace oidc = qel_sdk_ssooidc::operation::create_token;
    namespace web = qel_sdk_tokenry::operation::assume_role_with_web_identity;
    using Command = qel_config::sensitive_command::CommandWithSensitiveArgs;

    std::vector<SecretCase> cases;
    cases.push_back(held("secret text", SecretString(sentinel())));
    cases.push_back(held("credentials", sentinel_credentials()));
    // A body made from the sentinel's bytes; rendering it must not dump those bytes.
    cases.push_back(held("body", qel_wrenfold_types::body::SdkBody::from_slice(std::string_view(sentinel()))));
    // into_identity wraps the same credentials in the identity type the runtime API carries, which
    // has its own rendering.
    cases.push_back(held("identity", sentinel_credentials().into_identity()));
    cases.push_back(held("shared credentials provider", qel_credential_types::SharedCredentialsProvider(
                                                            std::make_shared<Credentials>(sentinel_credentials()))));
    // Here the secret sits two levels down, inside the provider held by the built configuration.
    cases.push_back(
        held("shared configuration", qel_types::SdkConfig::builder()
                                         .credentials_provider(qel_credential_types::SharedCredentialsProvider(
                                             std::make_shared<Credentials>(sentinel_credentials())))
                                         .build()));
    // A profile base holding static keys, as the profile provider keeps them before a role is
    // assumed.
    cases.push_back(held("static keys of a profile", BaseProvider{BaseProvider::AccessKey{sentinel_credentials()}}));
    // The base borrows its command text, so the text lives as long as the cases.
    static const std::string command_line = "fetch-creds --secret " + sentinel();
    cases.push_back(held("credential-process base", BaseProvider{BaseProvider::CredentialProcess{command_line, {}}}));
    cases.push_back(held("command with secret arguments", Command(command_line)));
    // The secret is part of an environment assignment at the front of the command rather than an
    // argument after it.
    cases.push_back(held("command assigning a secret", Command("TOKEN=" + sentinel() + " fetch-creds")));
    cases.push_back(held("credential process provider",
                         qel_config::credential_process::CredentialProcessProvider(Command(command_line), {})));
    // The value is the sentinel; the property's name marks it as a secret key whose value must not
    // be shown.
    cases.push_back(held("profile secret key", qel_runtime::profile::Property{"qel_secret_access_key", sentinel()}));
    // The mixed-case key name checks that a secret property is recognised whatever its letter
    // case.
    cases.push_back(
        held("profile session token, any case", qel_runtime::profile::Property{"QEL_Session_Token", sentinel()}));
    // The fake file system holds credentials-file text with the sentinel as a secret key;
    // rendering the Fs must not print file contents.
    cases.push_back(held("fake file system",
                         qel_types::fs::Fs::from_map(
                             {{"/h/.qel/credentials", "[default]\nqel_secret_access_key = " + sentinel() + "\n"}})));
    cases.push_back(
        held("profile text given directly", qel_runtime::profile::EnvConfigFile::file_contents(
                                                qel_runtime::profile::EnvConfigFileKind::Credentials, sentinel())));
    // The value is the sentinel followed by byte 0xff, which is not valid UTF-8, so the error must
    // describe the bad header without echoing its value.
    cases.push_back(held("header value that is not UTF-8",
                         qel_wrenfold_types::http::HttpError::non_utf8_header(
                             {{sentinel().size(), 1}, sentinel() + "\xff", std::string("authorization")})));
    // Both the bearer token and the session-token header carry the sentinel.
    cases.push_back({"request with a credential header", [] {
                         api::HttpRequest request(qel_wrenfold_types::body::SdkBody::empty());
                         request.headers_mut().insert("authorization", "Bearer " + sentinel());
                         // This is the same session-token header the signed requests in the
                         // role-chain tests carry.
                         request.headers_mut().insert("x-zorv-security-token", sentinel());
                         return log_and_render(request);
                     }});
    cases.push_back({"endpoint parameters holding an identity", [] {
                         // Parameters made from a plain string and then given an identity holding
                         // the sentinel credentials.
                         auto params = api::EndpointResolverParams::make(std::string("p"));
                         params.set_identity(sentinel_credentials().into_identity());
                         return log_and_render(params);
                     }});
    cases.push_back({"cache holding an identity", [] {
                         using Cache = qel_wrenfold_runtime::expiring_cache::ExpiringCache<api::Identity, std::string>;
                         // block_on runs the fill to completion, so the cache is rendered while it
                         // holds the sentinel identity; EXPECT_TRUE fails the row if the load did
                         // not succeed.
                         Cache cache(10s);
                         auto load = []() -> qel_wrenfold_async::Task<tl::expected<Cache::Entry, std::string>> {
                             co_return Cache::Entry(sentinel_credentials().into_identity(),
                                                    qel_wrenfold_async::SystemTime(100s));
                         };
                         EXPECT_TRUE(qel_wrenfold_async::rt::block_on(fill(cache, load)));
                         return log_and_render(cache);
                     }});
    // A portal request whose access token is the sentinel.
    cases.push_back(held("portal request", sso::GetRoleCredentialsInput{"Reader", "123", SecretString(sentinel())}));
    cases.push_back(held(
        "portal answer",
        sso::GetRoleCredentialsOutput{
            sso::RoleCredentials{"AKIDPLAIN", SecretString(sentinel()), SecretString(sentinel()), 0}, std::nullopt}));
    // Every secret-string field of the token request holds the sentinel; the plain fields hold
    // harmless text.
    cases.push_back(held("token request", oidc::CreateTokenInput{"client",
                                                                 SecretString(sentinel()),
                                                                 "refresh_token",
                                                                 {},
                                                                 {},
                                                                 SecretString(sentinel()),
                                                                 {},
                                                                 {},
                                                                 SecretString(sentinel())}));
    // The answer's access, refresh and identity-style fields are all secret strings holding the
    // sentinel.
    cases.push_back(
        held("token answer", oidc::CreateTokenOutput{SecretString(sentinel()), "Bearer", 60, SecretString(sentinel()),
                                                     SecretString(sentinel()), std::nullopt}));
    cases.push_back(held("web identity request", web::AssumeRoleWithWebIdentityInput{
                                                     "qrn:role/r", "s", SecretString(sentinel()), {}, {}, {}, {}}));
    // Token-service credentials carry both a secret key and a session token; each must be hidden.
    cases.push_back(
        held("token service credentials",
             qel_sdk_tokenry::types::Credentials{"AKIDPLAIN", SecretString(sentinel()), SecretString(sentinel()),
                                                 qel_wrenfold_types::date_time::DateTime::from_secs(0)}));
    // Built once and reused by the next two rows; only its secret-string fields hold the sentinel.
    const qel_config::sso::cache::CachedSsoToken token{SecretString(sentinel()),
                                                       "client",
                                                       SecretString(sentinel()),
                                                       qel_wrenfold_async::SystemTime(100s),
                                                       SecretString(sentinel()),
                                                       {},
                                                       {},
                                                       {}};
    cases.push_back(held("cached sign-on token", token));
    // Paired with an instant, as the provider keeps its cached entry; the pair's rendering must
    // still hide the token inside it.
    cases.push_back(
        held("sign-on token provider's cached entry", std::pair(token, qel_wrenfold_async::SystemTime(100s))));
    // The whole road of a session's token: read from its file, refreshed through the OIDC service
    // (whose answer holds new secrets), written back and traded at the portal, all while the log is
    // captured; then the provider, its token cache holding the refreshed token, is rendered.
    cases.push_back({"sign-on credentials provider after a refresh", [] {
                         qel_config::test::Sso sso;
                         // The cached token's access, refresh and client values all begin with the
                         // sentinel.
                         sso.cached("my-session", 240, true, sentinel() + "-access", sentinel() + "-refresh",
                                    sentinel() + "-client");
                         // The OIDC service answers the refresh with a new access token and
                         // refresh token, both also built from the sentinel.
                         sso.oidc.script({qel_sdk_tokenry::test::json_reply(
                             200, qel_sdk_tokenry::test::token_document(
                                      {sentinel() + "-access-2", "Bearer", 3600, sentinel() + "-refresh-2"}))});
                         sso.answer_credentials();
                         const auto provider = sso.provider();
                         const auto creds = sso.ask(provider);
                         EXPECT_TRUE(creds);
                         // The portal saw only the refreshed access token, which shows the refresh
                         // happened before the provider is rendered.
                         EXPECT_EQ(sso.bearers(), std::vector<std::string>{sentinel() + "-access-2"});
                         return log_and_render(provider);
                     }});
    return cases;
}

TEST(SecretRenderingSweep, NoSecretReachesARenderingOrALogLine) {
    for (const auto& c : secret_holders()) {
        SCOPED_TRACE(c.name);
        // Trace is the most verbose level, so every event raised while the row runs is captured,
        // not only the debug event.
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Trace);
        std::string text;
        {
            // The subscriber is installed only around the row's call, so the checks that follow
            // are not themselves captured.
            tracing::ScopedSubscriber scope(capture);
            text = c.log_and_render();
        }
        EXPECT_EQ(text.find(SENTINEL), std::string::npos) << text;
        // The log line carries the record's rendering, and nothing logged on the way shows the secret.
        bool logged = false;
        // Searches for the event this file emitted and compares its record field with the returned
        // rendering, proving the log line carries exactly that text.
        for (const auto& event : capture->events())
            logged = logged || (event.target == "qel_config::rendering_sweep" &&
                                event.field("record") == std::optional<std::string_view>(text));
        EXPECT_TRUE(logged);
        // The whole capture is searched as well, so a secret logged by any code the row ran along
        // the way is also caught.
        EXPECT_EQ(capture->all_text().find(SENTINEL), std::string::npos);
    }
}

}  // namespace
