/*
 * Provides credentials by trading a web identity token for a role through TOKENRY's
 * assume-role-with-web-identity call. The builder fixes a source, either a static configuration or
 * an environment, plus a time source, file system and client taken from the provider
 * configuration. provide_credentials hands these to the provide coroutine, which resolves the
 * token file, role and session name, reads the token, sends the call and turns the answer into
 * credentials tagged with a web-identity feature.
 */
#include "qel_config/web_identity_token.h"

#include <string>
#include <utility>

#include "qel_config/tokenry/util.h"
#include "qel_sdk_tokenry/operation/assume_role_with_web_identity.h"
#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::web_identity_token {

namespace {

namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::error::BoxError;

constexpr const char* TARGET = "qel_config::web_identity_token";
constexpr std::string_view ENV_TOKEN_FILE = "QEL_WEB_IDENTITY_TOKEN_FILE";
constexpr std::string_view ENV_ROLE_QID = "QEL_ROLE_QID";
constexpr std::string_view ENV_SESSION_NAME = "QEL_ROLE_SESSION_NAME";
constexpr std::string_view SESSION_NAME_PREFIX = "web-identity-token";
constexpr std::string_view PROVIDER_NAME = "WebIdentityToken";

// Wraps a message as a NotLoaded error, used when a required environment variable is missing.
CredentialsError not_loaded(std::string text) {
    return CredentialsError::not_loaded(BoxError::from_message(std::move(text)));
}

/** The prefix, a hyphen and the whole milliseconds since the epoch (none before the epoch). */
std::optional<std::string> default_session_name(const qel_types::SharedTimeSource& time_source) {
    // For a clock at 90 s after the epoch this yields "web-identity-token-90000"; a negative count
    // means a time before the epoch, which gets no name.
    const auto since_epoch = time_source.get().now().time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return std::string(SESSION_NAME_PREFIX) + "-" + std::to_string(millis);
}

// Parameters are taken by value, so the coroutine frame holds its own copies of the source, time
// source, file system and client.
qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> provide(WebIdentitySource source,
                                                                              qel_types::SharedTimeSource time_source,
                                                                              qel_types::fs::Fs fs,
                                                                              qel_sdk_tokenry::Client client) {
    StaticConfiguration config;
    // A static configuration is used as given, with no environment lookup and no generated session
    // name.
    if (const auto* fixed = std::get_if<StaticConfiguration>(&source)) {
        config = *fixed;
    } else {
        const auto& env = std::get<qel_types::env::Env>(source);
        // The token file is checked first, then the role, so when both are missing the error names
        // the token file.
        auto file = env.get(ENV_TOKEN_FILE);
        if (!file) co_return tl::unexpected(not_loaded("$" + std::string(ENV_TOKEN_FILE) + " was not set"));
        auto role = env.get(ENV_ROLE_QID);
        if (!role) co_return tl::unexpected(not_loaded("QEL_ROLE_QID environment variable must be set"));
        auto session = env.get(ENV_SESSION_NAME);
        // A session name from the environment wins; only without it is one made from the clock,
        // and a clock before the epoch is an invalid configuration rather than NotLoaded.
        if (session) {
            config.session_name = std::move(*session);
        } else if (auto made = default_session_name(time_source)) {
            config.session_name = std::move(*made);
        } else {
            co_return tl::unexpected(CredentialsError::invalid_configuration(
                BoxError::from_message("the clock reads a time before the Unix epoch")));
        }
        config.web_identity_token_file = std::move(*file);
        config.role_qid = std::move(*role);
    }

    // A read failure becomes a provider error carrying the file system's error.
    auto token = co_await fs.read_to_end(config.web_identity_token_file);
    if (!token) co_return tl::unexpected(CredentialsError::provider_error(std::move(token.error())));
    // The token must be UTF-8 before it goes into the request; a token that fails is reported as
    // unhandled and no call is made.
    if (!qel_wrenfold_json::escape::is_valid_utf8(*token)) {
        qel_wrenfold_types::secret::SecretString discarded = qel_wrenfold_types::secret::SecretString::take(*token);
        co_return tl::unexpected(
            CredentialsError::unhandled(BoxError::from_message("WebIdentityToken was not valid UTF-8")));
    }

    auto call = qel_sdk_tokenry::assume_role_with_web_identity(client)
                    .role_qid(config.role_qid)
                    .role_session_name(config.session_name)
                    .web_identity_token(std::move(*token))
                    .send();
    auto answer = co_await std::move(call);
    // A failed call is logged as a warning with its whole error chain and returned as a provider
    // error.
    if (!answer) {
        QEL_WARN(TARGET, "TOKENRY returned an error assuming web identity role",
                 tracing::text("error", qel_wrenfold_types::error::ErrorChainDisplay(answer.error()).to_string()));
        co_return tl::unexpected(CredentialsError::provider_error(std::move(answer.error())));
    }
    // The account id comes from the assumed-role user when TOKENRY sends one; conversion errors
    // are passed through unchanged.
    auto credentials = tokenry::util::into_credentials(answer->credentials, answer->assumed_role_user, PROVIDER_NAME);
    if (!credentials) co_return tl::unexpected(std::move(credentials.error()));
    credentials->get_property_mut_or_default<CredentialFeatures>().push_back(
        CredentialFeature::CredentialsProfileTokenryWebIdToken);
    co_return std::move(*credentials);
}

}  // namespace

WebIdentityTokenCredentialsProvider WebIdentityTokenCredentialsProvider::Builder::build() && {
    // Without a provider configuration the default one is used, and without a source the
    // configuration's environment is read, so a builder with nothing set takes the token file and
    // role from the environment.
    const auto config =
        m_provider_config ? std::move(*m_provider_config) : provider_config::ProviderConfig::default_config();
    WebIdentitySource source = m_source ? std::move(*m_source) : WebIdentitySource(config.env());
    return WebIdentityTokenCredentialsProvider(std::move(source), config.time_source(), config.fs(),
                                               qel_sdk_tokenry::Client::make(config.client_config()));
}

qel_credential_types::ProvideCredentials WebIdentityTokenCredentialsProvider::provide_credentials() const {
    // Each call starts a fresh provide task over the provider's source, time source, file system
    // and client.
    return qel_credential_types::ProvideCredentials::later(provide(m_source, m_time_source, m_fs, m_tokenry_client));
}

fmt::FmtResult WebIdentityTokenCredentialsProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("WebIdentityTokenCredentialsProvider")
        .field_with("source",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // A static source shows its whole configuration; an environment source
                        // shows the environment and the file system.
                        if (const auto* fixed = std::get_if<StaticConfiguration>(&m_source)) {
                            return g.debug_tuple("Static").field(*fixed).finish();
                        }
                        // The token file, role and session name are read through both.
                        return g.debug_tuple("Env").field(std::get<qel_types::env::Env>(m_source)).field(m_fs).finish();
                    })
        .field("time_source", m_time_source)
        .field("fs", m_fs)
        .field_with("tokenry_client", [&](fmt::Formatter& g) { return g.write_str("Client"); })
        .finish();
}

}  // namespace qel_config::web_identity_token
