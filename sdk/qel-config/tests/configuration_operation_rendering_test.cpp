// The log renderings of the configuration and client records, the generic operation's records and
// components, and the credential-provider records: each built with known values against its exact
// text.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render_cases.h"

#include "qel_config/credential_process.h"
#include "qel_config/profile/credentials/repr.h"
#include "qel_config/sensitive_command.h"
#include "qel_config/sso/credentials.h"
#include "qel_credential_types/credentials.h"
#include "qel_types/env.h"
#include "qel_types/fs.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/orchestrator/http.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"
#include "qel_wrenfold_runtime/expiring_cache.h"
#include "qel_wrenfold_runtime_api/client/orchestrator.h"
#include "qel_wrenfold_types/config_bag.h"

namespace {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
namespace client = qel_wrenfold_runtime::client;
using qel_config::profile::credentials::BaseProvider;
using qel_wrenfold_async::SystemTime;
using namespace std::chrono_literals;

using qel_config::testing::of;
using qel_config::testing::RenderCase;

// A value type whose rendering is the bare word Marker; the endpoint parameters and expiring
// caches below hold it, so their texts contain a known inner value.
struct Marker {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("Marker"); }
};

// One table of cases, each a label, something that renders a value, and the exact text expected,
// checked together by check_renderings.
TEST(ConfigurationOperationRenderings, ExactTexts) {
    using qel_wrenfold_types::config_bag::CloneableLayer;
    using qel_wrenfold_types::config_bag::Layer;

    // The texts pin down the rendering rules: a double quote in a name gets a backslash, a fake
    // file system shows its paths but redacts their contents, a shared time source shows the
    // source it wraps, type-erased parameters show only the inner type name, function serializers
    // and deserializers show only their kind, a new standard retry strategy holds no permit, and a
    // credential-process command keeps its first word while the rest is redacted, so a one-word
    // command appears whole.
    const std::vector<RenderCase> cases = {
        {"a frozen layer", [] { return fmt::debug_string(Layer("client").freeze()); },
         "FrozenLayer(Layer { name: \"client\", items: [] })"},
        {"a cloneable layer", of(CloneableLayer("base")), "CloneableLayer(Layer { name: \"base\", items: [] })"},
        {"a region", of(qel_types::Region{"eu-north-7"}), "Region(\"eu-north-7\")"},
        {"a region with a double quote", of(qel_types::Region{"eu\"7"}), "Region(\"eu\\\"7\")"},
        {"the real file system", of(qel_types::fs::Fs::real()), "Fs(Real)"},
        {"a fake file system shows its paths with the contents redacted",
         of(qel_types::fs::Fs::from_map({{"/h/.qel/config", "[default]\nregion = x\n"}})),
         "Fs(Fake({\"/h/.qel/config\": \"** redacted **\"}))"},
        {"the process environment", of(qel_types::env::Env::real()), "Env(Real)"},
        {"a fixed environment", of(qel_types::env::Env::from_fake({{"QEL_REGION", "eu-north-7"}})),
         "Env(Fake({\"QEL_REGION\": \"eu-north-7\"}))"},
        {"a shared time source shows the source it holds",
         of(api::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(SystemTime(90s)))),
         "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 90, tv_nsec: 0 } })"},
        {"the checksum settings",
         of(std::vector{std::optional(qel_types::RequestChecksumCalculation::WhenSupported)}),
         "[Some(WhenSupported)]"},
        {"the response checksum setting", of(qel_types::ResponseChecksumValidation::WhenRequired), "WhenRequired"},
        {"an operation's names", of(api::orchestrator::Metadata{"AssumeRole", "Tokenry"}),
         "Metadata { operation: \"AssumeRole\", service: \"Tokenry\" }"},
        {"endpoint parameters without properties", of(api::EndpointResolverParams::make(Marker{})),
         "EndpointResolverParams { inner: TypeErasedBox[!Clone]:Marker, property: {} }"},
        {"a shared static endpoint resolver",
         of(api::SharedEndpointResolver::make(client::StaticUriEndpointResolver("http://127.0.0.1:1"))),
         "SharedEndpointResolver(StaticUriEndpointResolver { endpoint: \"http://127.0.0.1:1\" })"},
        {"a fixed auth scheme option list",
         of(client::StaticAuthSchemeOptionResolver({api::AuthSchemeId("noAuth")})),
         "StaticAuthSchemeOptionResolver { auth_scheme_options: [AuthSchemeId { scheme_id: \"noAuth\" }] }"},
        {"a serializer function, whatever it holds",
         of(client::FnSerializer<int>([](int) -> tl::expected<api::HttpRequest, qel_wrenfold_types::error::BoxError> {
             // The serializer's body does not matter; the expected rendering is the same whatever
             // it returns.
             return api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty());
         })),
         "FnSerializer"},
        {"a deserializer function",
         of(client::FnDeserializer<int, qel_wrenfold_types::http::HttpError>(
             [](const api::HttpResponse&) -> tl::expected<int, qel_wrenfold_types::http::HttpError> { return 1; })),
         "FnDeserializer"},
        {"the standard retry strategy never holds a permit itself",
         of(client::retries::strategy::StandardRetryStrategy([] { return 0.5; })),
         "StandardRetryStrategy { retry_permit: Mutex { data: None, poisoned: false } }"},
        {"the never-retry strategy", of(client::NeverRetryStrategy()), "NeverRetryStrategy"},
        {"the no-auth signer", of(client::NoAuthSigner()), "NoAuthSigner"},
        {"the sensitive-output marker", of(client::orchestrator::SensitiveOutput()), "SensitiveOutput"},
        {"each request-body loading state", [] {
             // All three loading states are joined by spaces into one string; the loaded bytes
             // show the quote escaped and the byte 0xff as a hex escape.
             return fmt::debug_string(client::orchestrator::RequestBodyLoading::not_needed()) + " " +
                    fmt::debug_string(client::orchestrator::RequestBodyLoading::requested()) + " " +
                    fmt::debug_string(client::orchestrator::RequestBodyLoading::loaded(
                        qel_wrenfold_types::bytes::Bytes::copy_from(std::string_view("A\"\xff"))));
         },
         "NotNeeded Requested Loaded(b\"A\\\"\\xff\")"},
        {"an empty expiring cache", of(qel_wrenfold_runtime::expiring_cache::ExpiringCache<Marker, std::string>(10s)),
         "ExpiringCache { buffer_time: 10s, value: RwLock { data: None, poisoned: false }, _phantom: PhantomData }"},
        {"an expiring cache holding a value", [] {
             using Cache = qel_wrenfold_runtime::expiring_cache::ExpiringCache<Marker, std::string>;
             // A 300 ms buffer, which the rendering shows as buffer_time: 300ms.
             Cache cache(300ms);
             // Loads one entry of Marker expiring at 5 s plus 7 ns, which renders as tv_sec 5 and
             // tv_nsec 7.
             auto load = []() -> qel_wrenfold_async::Task<tl::expected<Cache::Entry, std::string>> {
                 co_return Cache::Entry(Marker{}, SystemTime(5s + 7ns));
             };
             (void)qel_wrenfold_async::rt::block_on(cache.get_or_load(load));
             return fmt::debug_string(cache);
         },
         "ExpiringCache { buffer_time: 300ms, value: RwLock { data: Some((Marker, SystemTime { tv_sec: 5, tv_nsec: 7 "
         "})), poisoned: false }, _phantom: PhantomData }"},
        {"a credential process provider shows its command redacted",
         of(qel_config::credential_process::CredentialProcessProvider(
             qel_config::sensitive_command::CommandWithSensitiveArgs("fetch-creds --profile p"), std::nullopt)),
         "CredentialProcessProvider { command: \"fetch-creds ** arguments redacted **\", profile_account_id: None }"},
        {"a named source", of(BaseProvider{BaseProvider::NamedSource{"Environment"}}), "NamedSource(\"Environment\")"},
        {"a web-identity base",
         of(BaseProvider{BaseProvider::WebIdentityTokenRole{"qrn:role/r", "/t/token", std::nullopt}}),
         "WebIdentityTokenRole { role_qid: \"qrn:role/r\", web_identity_token_file: \"/t/token\", session_name: None "
         "}"},
        {"a single sign-on base",
         of(BaseProvider{BaseProvider::Sso{std::nullopt, "eu-north-7", "https://start", std::string_view("123"),
                                           std::string_view("Reader")}}),
         "Sso { sso_session_name: None, sso_region: \"eu-north-7\", sso_start_url: \"https://start\", sso_account_id: "
         "Some(\"123\"), sso_role_name: Some(\"Reader\") }"},
        {"a credential-process base shows its command redacted",
         of(BaseProvider{BaseProvider::CredentialProcess{"fetch-creds --secret s", std::string_view("123")}}),
         "CredentialProcess { command_with_sensitive_args: \"fetch-creds ** arguments redacted **\", account_id: "
         "Some(\"123\") }"},
        {"a credential-process base whose command is one word",
         of(BaseProvider{BaseProvider::CredentialProcess{"fetch-creds", std::nullopt}}),
         "CredentialProcess { command_with_sensitive_args: \"fetch-creds\", account_id: None }"},
        {"a login-session base", of(BaseProvider{BaseProvider::LoginSession{"qrn:login/x"}}),
         "LoginSession { login_session_qid: \"qrn:login/x\" }"},
    };
    qel_config::testing::check_renderings(cases);
}

TEST(ConfigurationOperationRenderings, SdkConfigShowsItsFieldsInOrder) {
    // A builder with nothing set renders every field as None or an empty collection, and the text
    // fixes the order of the fields as well as their values.
    EXPECT_EQ(fmt::debug_string(qel_types::SdkConfig::builder().build()),
              "SdkConfig { app_name: None, framework_metadata: [], auth_scheme_preference: None, "
              "sealwrighta_signing_region_set: None, identity_cache: None, credentials_provider: None, token_provider: "
              "None, region: None, account_id_endpoint_mode: None, endpoint_url: None, retry_config: None, sleep_impl: "
              "None, time_source: None, timeout_config: None, stalled_stream_protection_config: None, http_client: "
              "None, use_fips: None, use_dual_stack: None, behavior_version: None, service_config: None, "
              "config_origins: {}, disable_request_compression: None, request_min_compression_size_bytes: None, "
              "request_checksum_calculation: None, response_checksum_validation: None, protocol: None }");
}

TEST(ConfigurationOperationRenderings, SingleSignOnSettingsAndProviders) {
    using qel_config::sso::credentials::SsoCredentialsProvider;
    using qel_config::sso::credentials::SsoProviderConfig;
    // Builds the sign-on settings with a fixed account, role, start address and region; only the
    // session name varies between the cases.
    const auto settings = [](std::optional<std::string> session) {
        return SsoProviderConfig{"123456789012", "Reader", "https://start", qel_types::Region{"eu-north-7"},
                                 std::move(session)};
    };
    // A fake environment, an empty fake file system and a clock fixed at 90 s make every part of
    // the provider's rendering known in advance.
    const auto provider_config =
        qel_config::provider_config::ProviderConfig::default_config()
            .with_env(qel_types::env::Env::from_fake({{"HOME", "/h"}}))
            .with_fs(qel_types::fs::Fs::from_map({}))
            .with_time_source(api::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(SystemTime(90s))));
    // The provider's rendering starts with its file system and environment and ends with its time
    // source; head and time_source hold those two shared ends.
    const std::string head = "SsoCredentialsProvider { fs: Fs(Fake({})), env: Env(Fake({\"HOME\": \"/h\"})), ";
    // The client configuration is rendered by its own rule and spliced in, so these expectations
    // do not spell out its long text.
    const std::string sdk_config = fmt::debug_string(provider_config.client_config());
    const std::string time_source =
        "time_source: SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 90, tv_nsec: 0 } }) }";

    // Without a session name the provider holds no token provider; with one it holds a token
    // provider over the same environment, file system, region and start address, with no refresh
    // attempt yet and an empty token cache with a 300 s buffer.
    const std::vector<RenderCase> cases = {
        {"sign-on settings without a session name", of(settings(std::nullopt)),
         "SsoProviderConfig { account_id: \"123456789012\", role_name: \"Reader\", start_url: \"https://start\", "
         "region: Region(\"eu-north-7\"), session_name: None }"},
        {"sign-on settings naming a session", of(settings("corp")),
         "SsoProviderConfig { account_id: \"123456789012\", role_name: \"Reader\", start_url: \"https://start\", "
         "region: Region(\"eu-north-7\"), session_name: Some(\"corp\") }"},
        {"a provider of the start-address form holds no token provider",
         of(SsoCredentialsProvider(provider_config, settings(std::nullopt))),
         head + "sso_provider_config: " + fmt::debug_string(settings(std::nullopt)) + ", sdk_config: " + sdk_config +
             ", token_provider: None, " + time_source},
        {"a provider of a session shows its token provider's state and empty cache",
         of(SsoCredentialsProvider(provider_config, settings("corp"))),
         head + "sso_provider_config: " + fmt::debug_string(settings("corp")) + ", sdk_config: " + sdk_config +
             ", token_provider: Some(SsoTokenProvider { inner: Inner { env: Env(Fake({\"HOME\": \"/h\"})), fs: "
             "Fs(Fake({})), region: Region(\"eu-north-7\"), session_name: \"corp\", start_url: \"https://start\", "
             "sdk_config: " +
             sdk_config +
             ", last_refresh_attempt: Mutex { data: None, poisoned: false } }, token_cache: ExpiringCache { "
             "buffer_time: 300s, value: RwLock { data: None, poisoned: false }, _phantom: PhantomData } }), " +
             time_source},
    };
    qel_config::testing::check_renderings(cases);
}

TEST(ConfigurationOperationRenderings, OperationShowsItsNamesQuotedAndItsPlugins) {
    // The service name contains double quotes so the rendering's escaping of them can be checked.
    auto operation = client::orchestrator::operation::OperationBuilder<int, int, std::string>()
                         .service_name("svc \"q\"")
                         .operation_name("Op")
                         .build();
    const std::string text = fmt::debug_string(operation);
    // The text is checked in three parts: the fixed head, the fixed tail, and the plugin list
    // between them, which is compared with its own rendering rather than written out.
    const std::string head = "Operation { service_name: \"svc \\\"q\\\"\", operation_name: \"Op\", runtime_plugins: ";
    const std::string tail = ", _phantom: PhantomData }";
    // Requiring more than head plus tail keeps the substrings below inside the text and leaves a
    // non-empty middle for the plugin list.
    ASSERT_GT(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()),
              fmt::debug_string(operation.runtime_plugins()));
}

}  // namespace
