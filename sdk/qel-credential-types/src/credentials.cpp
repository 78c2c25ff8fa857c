/*
 * Implements the credentials types: feature names, the constructors and builder that create the
 * shared immutable key record, copies that share that record but clone each property, conversion
 * into an identity, debug rendering with the secret redacted, and deferred identity resolution. A
 * Credentials reaches an identity either directly through into_identity or through
 * SharedCredentialsProvider, whose coroutine asks the provider and converts its result.
 */
#include "qel_credential_types/credentials.h"

#include "qel_wrenfold_types/date_time.h"

namespace qel_credential_types {

using qel_wrenfold_types::fatal::fatal;

// The enum value is used as an index, so NAMES must keep the enum's order; CredentialsEnvVars is 2
// and gets NAMES[2], and any value past the end gives "Unknown".
std::string_view credential_feature_name(CredentialFeature feature) noexcept {
    static constexpr std::string_view NAMES[] = {
        "ResolvedAccountId",
        "CredentialsCode",
        "CredentialsEnvVars",
        "CredentialsEnvVarsTokenryWebIdToken",
        "CredentialsTokenryAssumeRole",
        "CredentialsTokenryAssumeRoleSaml",
        "CredentialsTokenryAssumeRoleWebId",
        "CredentialsTokenryFederationToken",
        "CredentialsTokenrySessionToken",
        "CredentialsProfile",
        "CredentialsProfileSourceProfile",
        "CredentialsProfileNamedProvider",
        "CredentialsProfileTokenryWebIdToken",
        "CredentialsProfileSso",
        "CredentialsSso",
        "CredentialsProfileProcess",
        "CredentialsProcess",
        "CredentialsHttp",
        "CredentialsImds",
        "BearerServiceEnvVars",
        "RapidstowBucket",
        "CredentialsProfileLogin",
        "CredentialsLogin",
    };
    const auto index = static_cast<std::size_t>(feature);
    return index < std::size(NAMES) ? NAMES[index] : std::string_view("Unknown");
}

// The record is created once as const and has no account id; later copies only share it.
Credentials::Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                         std::optional<SecretString> session_token, std::optional<SystemTime> expires_after,
                         std::string_view provider_name)
    : m_inner(std::make_shared<const detail::Inner>(
          detail::Inner{SecretString(access_key_id), SecretString(secret_access_key), std::move(session_token),
                        std::nullopt, expires_after, provider_name})) {}

Credentials Credentials::from_keys(std::string_view access_key_id, std::string_view secret_access_key,
                                   std::optional<SecretString> session_token) {
    // Keys from here never expire and carry the provider name "Static".
    return Credentials(access_key_id, secret_access_key, std::move(session_token), std::nullopt, "Static");
}

// Copies share the key record but clone each property box; a box that cannot clone ends the
// program, since set_property always stores boxes made with new_with_clone.
Credentials::Credentials(const Credentials& other) : CredentialsProvider(other), m_inner(other.m_inner) {
    m_properties.reserve(other.m_properties.size());
    for (const auto& [id, box] : other.m_properties) {
        auto copy = box.try_clone();
        if (!copy) fatal("values are guaranteed to implement `Clone` via `set_property`");
        m_properties.emplace(id, std::move(*copy));
    }
}

Credentials& Credentials::operator=(const Credentials& other) {
    // Building the full copy before the move-assignment means a fatal clone failure happens before
    // this object changes; self-assignment does nothing.
    if (this != &other) *this = Credentials(other);
    return *this;
}

Identity Credentials::into_identity() const {
    auto builder = Identity::builder();
    const AccountId* account = account_id();
    if (account != nullptr) builder.property(*account);
    const CredentialFeatures* features = get_property<CredentialFeatures>();
    // The feature layer is added only when features were set or an account id exists; provider
    // features come first and ResolvedAccountId last, so [CredentialsEnvVars] with an account
    // gives CredentialsEnvVars, ResolvedAccountId.
    if (features != nullptr || account != nullptr) {
        qel_wrenfold_types::config_bag::Layer layer{std::string(FEATURE_LAYER_NAME)};
        if (features != nullptr) {
            for (const CredentialFeature feature : *features) layer.store_append(feature);
        }
        if (account != nullptr) layer.store_append(CredentialFeature::ResolvedAccountId);
        // A layer without items is still recorded: an empty feature list was set on purpose.
        builder.property(std::move(layer).freeze());
    }
    builder.expiration(expiry());
    // The credentials themselves become the identity's data, so request signing can read the keys
    // back.
    builder.data(*this);
    auto identity = builder.build();
    // Identity::build failing ends the program.
    if (!identity) fatal("set required fields");
    return std::move(*identity);
}

ProvideCredentials Credentials::provide_credentials() const {
    // Always ready at once, and always successful, with a copy of these credentials.
    return ProvideCredentials::ready(tl::expected<Credentials, CredentialsError>(*this));
}

fmt::FmtResult Credentials::render(fmt::Formatter& f) const {
    using qel_wrenfold_types::date_time::DateTime;
    using qel_wrenfold_types::date_time::DateTimeFormat;
    auto s = f.debug_struct("Credentials");
    s.field("provider_name", provider_name());
    s.field("access_key_id", access_key_id());
    s.field("secret_access_key", qel_wrenfold_types::secret::REDACTED);
    s.field_with("expires_after", [&](fmt::Formatter& g) -> fmt::FmtResult {
        const auto at = expiry();
        if (!at) return fmt::write_quoted(g, "never");
        const DateTime when = DateTime::from_system_time(*at);
        // Times before the epoch, or a failed RFC 3339 format, fall back to write_system_time.
        if (when.secs() >= 0) {
            // Whole seconds only: the sub-second part is dropped.
            if (auto text = DateTime::from_secs(when.secs()).format(DateTimeFormat::Rfc3339)) {
                return fmt::write_quoted(g, *text);
            }
        }
        return fmt::write_system_time(g, *at);
    });
    if (const AccountId* account = account_id()) s.field("account_id", account->as_str());
    std::size_t index = 0;
    // Properties are numbered in the unordered map's iteration order, so property_N names are not
    // stable across runs.
    for (const auto& [id, box] : m_properties) {
        const std::string name = "property_" + std::to_string(index++);
        s.field(name, box);
    }
    return s.finish();
}

// Missing keys or provider name end the program; session token, account id and expiry stay
// optional.
Credentials CredentialsBuilder::build() {
    if (!m_access_key_id) fatal("required field `access_key_id` missing");
    if (!m_secret_access_key) fatal("required field `secret_access_key` missing");
    if (!m_provider_name) fatal("required field `provider_name` missing");
    auto inner = std::make_shared<detail::Inner>(
        detail::Inner{std::move(*m_access_key_id), std::move(*m_secret_access_key), std::move(m_session_token),
                      std::move(m_account_id), m_expires_after, *m_provider_name});
    // Resetting makes a second build without new keys end on a missing field instead of reusing
    // moved-from values.
    m_access_key_id.reset();
    m_secret_access_key.reset();
    m_session_token.reset();
    return Credentials(std::shared_ptr<const detail::Inner>(std::move(inner)));
}

namespace {

// Taking the shared pointer by value keeps the provider alive while the coroutine is suspended.
qel_wrenfold_async::Task<tl::expected<Identity, BoxError>> resolve_through(
    std::shared_ptr<CredentialsProvider> provider) {
    ProvideCredentials pending = provider->provide_credentials();
    auto result = co_await pending.get();
    // The credentials error is boxed into the resolver's generic error type.
    if (!result) co_return tl::unexpected(BoxError(std::move(result.error())));
    co_return result->into_identity();
}

}  // namespace

qel_wrenfold_runtime_api::client::IdentityFuture SharedCredentialsProvider::resolve_identity(
    const qel_wrenfold_runtime_api::client::RuntimeComponents& components,
    const qel_wrenfold_types::config_bag::ConfigBag& cfg) const {
    (void)components, (void)cfg;
    // Components and config are ignored; nothing runs until the returned future is awaited.
    return qel_wrenfold_runtime_api::client::IdentityFuture::later(resolve_through(m_provider));
}

}  // namespace qel_credential_types
