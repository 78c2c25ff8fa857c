/*
 * Loads temporary credentials and the region from the instance-metadata service. The credentials
 * provider keeps one shared State holding the client, env, optional profile, time source and the
 * last retrieved credentials guarded by a shared_mutex. provide_credentials defers to provide,
 * which runs retrieve and, if that fails, serves the stored credentials while they are unexpired
 * and IMDS is not disabled. retrieve takes the role name from the profile or asks for it, checks
 * it, fetches that role's credential document and stretches an expiry that has already passed. The
 * region provider asks one metadata path with its own copy of the client unless the disabled env
 * var reads true.
 */
#include "qel_config/imds/credentials.h"

#include <cstdio>
#include <random>
#include <shared_mutex>
#include <string>
#include <variant>

#include "qel_config/json_credentials.h"
#include "qel_wrenfold_types/tracing.h"
#include "text_rules.h"

namespace qel_config::imds::credentials {

namespace {
constexpr const char* TARGET = "qel_config::imds::credentials";
}

// An expiry still in the future comes back unchanged. Otherwise the result is now plus 600 to 900
// seconds, so a caller holding expired credentials gets a window before the next refresh attempt.
SystemTime extend_stale_expiry(SystemTime expiration, SystemTime now) {
    if (now < expiration) return expiration;
    // Seeding from whole seconds means two calls within the same second pick the same extension.
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Fast and not cryptographic: the extension only spreads refreshes out.
    std::mt19937_64 generator(static_cast<std::uint64_t>(whole_seconds));
    std::uniform_int_distribution<int> extra(0, 300);
    const int extension = 600 + extra(generator);
    char minutes[32];
    // Example: a draw of 150 gives an extension of 750 seconds, logged as "12.50" minutes.
    std::snprintf(minutes, sizeof minutes, "%.2f", extension / 60.0);
    QEL_WARN(TARGET,
             std::string("Attempting credential expiration extension due to a credential service availability issue. A "
                         "refresh of these credentials will be attempted again within the next ") +
                 minutes + " minutes.");
    return now + std::chrono::seconds(extension);
}

// Accepts 1 to 64 characters from letters, digits and + = , . @ _ -. An empty name, a 65-character
// name, or "a/b" (a slash would add a path segment) all return false.
bool is_safe_role_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '=' || c == ',' || c == '.' || c == '@' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Requires an expiry to be present and now to be strictly before it. At exactly the expiry instant
// the result is false, and disabled overrides everything.
bool may_serve_earlier(std::optional<SystemTime> earlier_expiry, SystemTime now, bool disabled) noexcept {
    return !disabled && earlier_expiry && now < *earlier_expiry;
}

}  // namespace qel_config::imds::credentials

namespace qel_config::imds::credentials {

namespace {

namespace tracing = qel_wrenfold_types::tracing;
using client::ImdsError;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::error::BoxError;

constexpr std::string_view CREDENTIALS_PATH = "/latest/meta-data/iam/security-credentials/";
constexpr const char* REGION_TARGET = "qel_config::imds::region";

/** The instance-metadata service could not be reached. */
class ImdsCommunicationError final : public qel_wrenfold_types::error::Error {
public:
    explicit ImdsCommunicationError(BoxError source) : m_source(std::move(source)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("could not communicate with IMDS"); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ImdsCommunicationError").field("source", m_source).finish();
    }
    // Exposes the boxed cause so error-chain printing reaches the underlying failure.
    const qel_wrenfold_types::error::Error* source() const noexcept override { return &m_source.get(); }

private:
    BoxError m_source;
};

}  // namespace

// Only a case-insensitive "true" disables IMDS. An unset variable, "1" or "yes" leave it enabled.
bool imds_disabled(const qel_types::env::Env& env) {
    auto value = env.get(ENV_DISABLED);
    return value && text_rules::ascii_iequals(*value, "true");
}

// Held through shared_ptr, and each provide or retrieve task takes its own copy, so the state
// stays alive for tasks still running. The mutex guards only last_retrieved.
struct ImdsCredentialsProvider::State {
    State(client::ImdsClient c, qel_types::env::Env e, std::optional<std::string> p, qel_types::SharedTimeSource t)
        : client(std::move(c)), env(std::move(e)), profile(std::move(p)), time_source(std::move(t)) {}

    client::ImdsClient client;
    qel_types::env::Env env;
    std::optional<std::string> profile;
    qel_types::SharedTimeSource time_source;
    mutable std::shared_mutex mutex;
    std::optional<Credentials> last_retrieved;
};

namespace {

using State = ImdsCredentialsProvider::State;

// Every failure is returned as an unexpected value rather than thrown. The error category tells
// callers whether nothing was loaded, the configuration is wrong, or the provider failed.
qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> retrieve(std::shared_ptr<State> state) {
    if (imds_disabled(state->env)) {
        const std::string text = "IMDS disabled by " + std::string(ENV_DISABLED) + " env var set to `true`";
        QEL_DEBUG(TARGET, "IMDS disabled", tracing::text("err", text));
        co_return tl::unexpected(CredentialsError::not_loaded(BoxError::from_message(text)));
    }
    QEL_DEBUG(TARGET, "loading credentials from IMDS");
    std::string role;
    if (state->profile) {
        role = *state->profile;
    } else {
        // Asking the bare credentials path returns the role name, and the whole response body is
        // taken as that name.
        auto asking = state->client.get(std::string(CREDENTIALS_PATH));
        auto answer = co_await std::move(asking);
        if (!answer) {
            const ImdsError& error = answer.error();
            // A 404 is reported as not_loaded with a hint that no role is attached, instead of as
            // a provider error.
            if (error.kind() == ImdsError::Kind::ErrorResponse && error.response()->status().as_u16() == 404) {
                QEL_WARN(TARGET,
                         "received 404 from IMDS when loading profile information. Hint: This instance may not have "
                         "an IAM role associated.");
                co_return tl::unexpected(
                    CredentialsError::not_loaded(BoxError::from_message("received 404 from IMDS")));
            }
            // A token load that failed at dispatch, with no response received, becomes not_loaded
            // wrapped in ImdsCommunicationError. Any other token failure falls through to
            // provider_error.
            if (error.kind() == ImdsError::Kind::FailedToLoadToken && error.source() != nullptr) {
                using TokenSdkError =
                    qel_wrenfold_types::result::SdkError<client::TokenError, qel_wrenfold_runtime_api::http::Response>;
                const auto* token_error = dynamic_cast<const TokenSdkError*>(error.source());
                if (token_error != nullptr && token_error->as_dispatch_failure() != nullptr) {
                    co_return tl::unexpected(
                        CredentialsError::not_loaded(BoxError(ImdsCommunicationError(BoxError(error)))));
                }
            }
            co_return tl::unexpected(CredentialsError::provider_error(BoxError(answer.error())));
        }
        role = std::string(answer->as_str());
    }
    // The name becomes part of a path: only the characters role names are made of may pass.
    if (!is_safe_role_name(role)) {
        // The message reports only the length, so the rejected text is not echoed.
        co_return tl::unexpected(CredentialsError::provider_error(BoxError::from_message(
            "IMDS returned a role name outside the allowed characters (length " + std::to_string(role.size()) + ")")));
    }
    QEL_DEBUG(TARGET, "loaded profile", tracing::text("profile", role));

    auto fetching = state->client.get(std::string(CREDENTIALS_PATH) + role);
    auto document_text = co_await std::move(fetching);
    if (!document_text) co_return tl::unexpected(CredentialsError::provider_error(BoxError(document_text.error())));
    // Two layers of result: a parse failure is unhandled, while a parsed document holds either a
    // Failure or an Issued variant.
    auto document = json_credentials::read_credentials_document(document_text->as_str());
    if (!document) co_return tl::unexpected(CredentialsError::unhandled(std::move(document.error())));
    if (const auto* failure = std::get_if<json_credentials::Failure>(&*document)) {
        const std::string code(failure->code.view());
        const std::string message(failure->message.view());
        // The code comparison is exact and case-sensitive. Any other failure code becomes a
        // provider error carrying the code and message.
        if (code == "AssumeRoleUnauthorizedAccess") {
            co_return tl::unexpected(CredentialsError::invalid_configuration(
                BoxError::from_message("Incorrect IMDS/IAM configuration: [" + code + "] " + message +
                                       ". Hint: Does this role have a trust relationship with NIMBRA?")));
        }
        co_return tl::unexpected(CredentialsError::provider_error(
            BoxError::from_message("Error retrieving credentials from IMDS: " + code + " " + message)));
    }
    const auto& issued = std::get<json_credentials::Issued>(*document);
    // The expiry is compared against the configured time source, not the system clock, so tests
    // with a fixed time source get repeatable results.
    const auto expiry = extend_stale_expiry(issued.expiration, state->time_source.get().now());
    auto credentials = Credentials::builder()
                           .access_key_id(issued.access_key_id.view())
                           .secret_access_key(issued.secret_access_key.view())
                           .session_token(issued.session_token.view())
                           .expiry(expiry)
                           .provider_name("IMDSv2")
                           .build();
    {
        // The exclusive lock keeps provide and fallback_on_interrupt from reading last_retrieved
        // while it is being replaced.
        std::unique_lock lock(state->mutex);
        state->last_retrieved = credentials;
    }
    credentials.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsImds);
    co_return credentials;
}

// Only a failed retrieval triggers the fallback, and a successful one is returned untouched.
qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> provide(std::shared_ptr<State> state) {
    auto retrieving = retrieve(state);
    auto retrieved = co_await std::move(retrieving);
    if (retrieved) co_return retrieved;
    std::optional<Credentials> earlier;
    {
        std::shared_lock lock(state->mutex);
        earlier = state->last_retrieved;
    }
    // Earlier credentials stand in only while they are still good, and never once switched off.
    if (earlier && may_serve_earlier(earlier->expiry(), state->time_source.get().now(), imds_disabled(state->env))) {
        co_return std::move(*earlier);
    }
    // When there is no usable fallback, the caller gets retrieve's original error.
    co_return retrieved;
}

/** The given client, or one at its defaults over `config`. */
client::ImdsClient client_or_default(std::optional<client::ImdsClient> given,
                                     const provider_config::ProviderConfig& config) {
    // A given client is used as it is, and the config does not alter it.
    if (given) return std::move(*given);
    client::ImdsClientBuilder builder;
    builder.configure = config;
    return std::move(builder).build();
}

}  // namespace

ImdsCredentialsProvider ImdsCredentialsProvider::Builder::build() && {
    // With no configure set, the default config supplies the env and time source.
    auto config = configure ? std::move(*configure) : provider_config::ProviderConfig::default_config();
    client::ImdsClient client = client_or_default(std::move(imds_client), config);
    // The env and time source come from the same config that built the client.
    auto state = std::make_shared<State>(std::move(client), config.env(), std::move(profile), config.time_source());
    return ImdsCredentialsProvider(std::move(state));
}

qel_credential_types::ProvideCredentials ImdsCredentialsProvider::provide_credentials() const {
    return qel_credential_types::ProvideCredentials::later(provide(m_state));
}

// Returns whatever was last stored, without checking its expiry.
std::optional<Credentials> ImdsCredentialsProvider::fallback_on_interrupt() const {
    std::shared_lock lock(m_state->mutex);
    return m_state->last_retrieved;
}

fmt::FmtResult ImdsCredentialsProvider::render(fmt::Formatter& f) const {
    // Stored credentials are shown only as a placeholder, so their values never appear in the
    // output.
    return f.debug_struct("ImdsCredentialsProvider")
        .field("client", m_state->client)
        .field("env", m_state->env)
        .field("profile", m_state->profile)
        .field("time_source", m_state->time_source)
        .field_with("last_retrieved_credentials", [](fmt::Formatter& g) { return g.write_str("RwLock { .. }"); })
        .finish();
}

ImdsRegionProvider ImdsRegionProvider::Builder::build() && {
    auto config = configure ? std::move(*configure) : provider_config::ProviderConfig::default_config();
    client::ImdsClient client = client_or_default(std::move(imds_client), config);
    return ImdsRegionProvider(std::move(client), config.env());
}

namespace {

// Owns what it asks with, so the answer does not depend on the provider outliving it.
qel_wrenfold_async::Task<std::optional<qel_types::Region>> ask_region(client::ImdsClient client) {
    // A failure is logged with its full error chain and yields no region instead of an error.
    auto asking = client.get("/latest/meta-data/placement/region");
    auto answer = co_await std::move(asking);
    if (!answer) {
        QEL_WARN(REGION_TARGET, "failed to load region from IMDS",
                 tracing::text("err", qel_wrenfold_types::error::ErrorChainDisplay(answer.error()).to_string()));
        co_return std::nullopt;
    }
    QEL_DEBUG(REGION_TARGET, "loaded region from IMDS", tracing::text("region", answer->as_str()));
    // The response text is copied into an owned string and used as the region without any check.
    co_return qel_types::Region{qel_types::CowStr::owned(std::string(answer->as_str()))};
}

}  // namespace

meta::region::FutureRegion ImdsRegionProvider::region() const {
    // The disabled flag is read on each call, so a change to the env between calls takes effect.
    if (imds_disabled(m_env)) {
        QEL_DEBUG(REGION_TARGET, "not using IMDS to load region, IMDS is disabled");
        return meta::region::FutureRegion::ready(std::nullopt);
    }
    // m_client is passed by value into ask_region, so the task holds its own client.
    return meta::region::FutureRegion::later(ask_region(m_client));
}

fmt::FmtResult ImdsRegionProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("ImdsRegionProvider")
        .field_with("client", [](fmt::Formatter& g) { return g.write_str("IMDS client truncated for readability"); })
        .field("env", m_env)
        .finish();
}

}  // namespace qel_config::imds::credentials
