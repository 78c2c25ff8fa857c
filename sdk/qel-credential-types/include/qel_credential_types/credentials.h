#pragma once

// The record of one set of cloud keys, what every credentials provider produces and request signing
// consumes. Copies share one immutable inner record whose secrets are wiped when the last copy goes
// away; each copy owns its own small map of typed properties (the credential features, mostly).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime_api/client/identity.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_credential_types {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_runtime_api::client::Identity;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;

/** The account that keys belong to. */
struct AccountId {
    std::string inner;

    std::string_view as_str() const noexcept { return inner; }
    friend bool operator==(const AccountId&, const AccountId&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AccountId").field("inner", inner).finish();
    }
};

/** How credentials were obtained; providers append theirs and it travels on into the identity. */
enum class CredentialFeature : std::uint8_t {
    ResolvedAccountId = 0,
    CredentialsCode,
    CredentialsEnvVars,
    CredentialsEnvVarsTokenryWebIdToken,
    CredentialsTokenryAssumeRole,
    CredentialsTokenryAssumeRoleSaml,
    CredentialsTokenryAssumeRoleWebId,
    CredentialsTokenryFederationToken,
    CredentialsTokenrySessionToken,
    CredentialsProfile,
    CredentialsProfileSourceProfile,
    CredentialsProfileNamedProvider,
    CredentialsProfileTokenryWebIdToken,
    CredentialsProfileSso,
    CredentialsSso,
    CredentialsProfileProcess,
    CredentialsProcess,
    CredentialsHttp,
    CredentialsImds,
    BearerServiceEnvVars,
    RapidstowBucket,
    CredentialsProfileLogin,
    CredentialsLogin,
};

std::string_view credential_feature_name(CredentialFeature feature) noexcept;

/** The feature list property of a `Credentials`, in the order providers appended to it. */
using CredentialFeatures = std::vector<CredentialFeature>;

/** The name of the configuration layer that carries the features of a resolved identity. */
inline constexpr std::string_view FEATURE_LAYER_NAME = "IdentityResolutionFeatureIdTracking";

class CredentialsBuilder;

class Credentials;

// ---- errors ---------------------------------------------------------------------------------

namespace detail {

struct CredentialsTexts {
    static constexpr std::string_view not_loaded_name = "CredentialsNotLoaded";
    static constexpr std::string_view not_loaded = "the credential provider was not enabled";
    static constexpr std::string_view timed_out = "credentials provider timed out after ";
    static constexpr std::string_view invalid_configuration = "the credentials provider was not properly configured";
    static constexpr std::string_view provider_error = "an error occurred while loading credentials";
    static constexpr std::string_view unhandled = "unexpected credentials error";
};

struct TokenTexts {
    static constexpr std::string_view not_loaded_name = "TokenNotLoaded";
    static constexpr std::string_view not_loaded = "the access token provider was not enabled";
    static constexpr std::string_view timed_out = "access token provider timed out after ";
    static constexpr std::string_view invalid_configuration = "the access token provider was not properly configured";
    static constexpr std::string_view provider_error = "an error occurred while loading an access token";
    static constexpr std::string_view unhandled = "unexpected access token providererror";
};

}  // namespace detail

/** The failure of a provider: five kinds, each with a fixed display text; the cause is the source. */
template <class Texts>
class ProviderFailure final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { NotLoaded, ProviderTimedOut, InvalidConfiguration, ProviderError, Unhandled };

    static ProviderFailure not_loaded() { return ProviderFailure(Kind::NotLoaded, std::nullopt, {}); }
    static ProviderFailure not_loaded(BoxError source) {
        return ProviderFailure(Kind::NotLoaded, std::move(source), {});
    }
    static ProviderFailure provider_timed_out(Duration timeout) {
        return ProviderFailure(Kind::ProviderTimedOut, std::nullopt, timeout);
    }
    static ProviderFailure invalid_configuration(BoxError source) {
        return ProviderFailure(Kind::InvalidConfiguration, std::move(source), {});
    }
    static ProviderFailure provider_error(BoxError source) {
        return ProviderFailure(Kind::ProviderError, std::move(source), {});
    }
    static ProviderFailure unhandled(BoxError source) {
        return ProviderFailure(Kind::Unhandled, std::move(source), {});
    }

    ProviderFailure(ProviderFailure&&) noexcept = default;
    ProviderFailure& operator=(ProviderFailure&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    /** The time-out that ran out (ProviderTimedOut only). */
    Duration timeout_duration() const noexcept { return m_timeout; }

    fmt::FmtResult display(fmt::Formatter& f) const override {
        switch (m_kind) {
        case Kind::NotLoaded: return f.write_str(Texts::not_loaded);
        case Kind::ProviderTimedOut: {
            QEL_FMT_TRY(f.write_str(Texts::timed_out));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timeout).count();
            QEL_FMT_TRY(f.write_str(std::to_string(seconds)));
            return f.write_str(" seconds");
        }
        case Kind::InvalidConfiguration: return f.write_str(Texts::invalid_configuration);
        case Kind::ProviderError: return f.write_str(Texts::provider_error);
        case Kind::Unhandled: return f.write_str(Texts::unhandled);
        }
        return {};
    }

    /** The variant wrapping its record, e.g. "ProviderError(ProviderError { source: .. })". */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        const std::string_view name = variant_name();
        return f.debug_tuple(name)
            .field_with([&](fmt::Formatter& g) {
                auto record = g.debug_struct(name);
                if (m_kind == Kind::ProviderTimedOut) {
                    record.field("timeout_duration", m_timeout);
                } else if (m_kind == Kind::NotLoaded) {
                    record.field_with("source", [&](fmt::Formatter& h) -> fmt::FmtResult {
                        if (!m_source) return h.write_str("None");
                        return h.debug_tuple("Some").field(*m_source).finish();
                    });
                } else {
                    record.field("source", *m_source);
                }
                return record.finish();
            })
            .finish();
    }

    const qel_wrenfold_types::error::Error* source() const noexcept override {
        return m_source ? &m_source->get() : nullptr;
    }
    /** The older cause query answers the same as `source`. */
    const qel_wrenfold_types::error::Error* cause() const noexcept { return source(); }
    std::string_view description() const noexcept { return "description() is deprecated; use Display"; }

private:
    ProviderFailure(Kind kind, std::optional<BoxError> source, Duration timeout)
        : m_kind(kind), m_source(std::move(source)), m_timeout(timeout) {}

    std::string_view variant_name() const noexcept {
        switch (m_kind) {
        case Kind::NotLoaded: return Texts::not_loaded_name;
        case Kind::ProviderTimedOut: return "ProviderTimedOut";
        case Kind::InvalidConfiguration: return "InvalidConfiguration";
        case Kind::ProviderError: return "ProviderError";
        case Kind::Unhandled: return "Unhandled";
        }
        return "Unhandled";
    }

    Kind m_kind;
    std::optional<BoxError> m_source;
    Duration m_timeout{};
};

/** The error of a credentials provider. */
using CredentialsError = ProviderFailure<detail::CredentialsTexts>;
/** The error of an access-token provider. */
using TokenError = ProviderFailure<detail::TokenTexts>;

/** What a credentials provider returns: credentials or its error, now or later. */
using ProvideCredentials = qel_wrenfold_runtime_api::client::NowOrLater<tl::expected<Credentials, CredentialsError>>;

/** A source of credentials. */
class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual ProvideCredentials provide_credentials() const = 0;
    /** What to use when a load was interrupted; none by default. */
    virtual std::optional<Credentials> fallback_on_interrupt() const;
};

// ---- Credentials ----------------------------------------------------------------------------

namespace detail {

struct Inner {
    SecretString access_key_id;
    SecretString secret_access_key;
    std::optional<SecretString> session_token;
    std::optional<AccountId> account_id;
    std::optional<SystemTime> expires_after;
    std::string_view provider_name;

    ~Inner() {
        // SecretString zeroes its whole capacity on release; the token's slot is marked absent too.
        if (session_token) {
            session_token->clear();
            session_token.reset();
        }
    }
};

struct TypeIdHash {
    std::size_t operator()(const qel_wrenfold_types::type_erasure::TypeId& id) const noexcept {
        return static_cast<std::size_t>(id.hash());
    }
};

}  // namespace detail

class Credentials final : public CredentialsProvider {
public:
    /** Copies the keys and takes the session token; no account id, no properties. */
    Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                std::optional<SecretString> session_token, std::optional<SystemTime> expires_after,
                std::string_view provider_name);
    /** Fixed keys: no expiry, the provider name "Static". */
    static Credentials from_keys(std::string_view access_key_id, std::string_view secret_access_key,
                                 std::optional<SecretString> session_token);
    static CredentialsBuilder builder();

    /** A copy shares the keys; its property map is copied entry by entry. */
    Credentials(const Credentials& other);
    Credentials& operator=(const Credentials& other);
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(Credentials&&) noexcept = default;

    std::string_view access_key_id() const noexcept { return m_inner->access_key_id.expose(); }
    std::string_view secret_access_key() const noexcept { return m_inner->secret_access_key.expose(); }
    std::optional<std::string_view> session_token() const noexcept {
        if (!m_inner->session_token) return std::nullopt;
        return m_inner->session_token->expose();
    }
    const AccountId* account_id() const noexcept { return m_inner->account_id ? &*m_inner->account_id : nullptr; }
    std::optional<SystemTime> expiry() const noexcept { return m_inner->expires_after; }
    std::string_view provider_name() const noexcept { return m_inner->provider_name; }
    /** Whether two copies share the same keys record. */
    bool shares_keys_with(const Credentials& other) const noexcept { return m_inner == other.m_inner; }
    long key_record_use_count() const noexcept { return m_inner.use_count(); }

    /** Stores a property under its type, replacing an earlier value of that type. */
    template <class T>
    requires std::copy_constructible<T>
    void set_property(T value) {
        m_properties.insert_or_assign(
            qel_wrenfold_types::type_erasure::type_id<T>(),
            qel_wrenfold_types::type_erasure::TypeErasedBox::new_with_clone(std::move(value)));
    }
    /** The property stored under T, or null. */
    template <class T>
    const T* get_property() const noexcept {
        const auto it = m_properties.find(qel_wrenfold_types::type_erasure::type_id<T>());
        return it == m_properties.end() ? nullptr : it->second.template downcast_ref<T>();
    }
    /** The property stored under T, inserted as a default value first when there is none. */
    template <class T>
    requires std::copy_constructible<T> && std::default_initializable<T> T& get_property_mut_or_default() {
        const auto id = qel_wrenfold_types::type_erasure::type_id<T>();
        auto it = m_properties.find(id);
        if (it == m_properties.end()) {
            it = m_properties.emplace(id, qel_wrenfold_types::type_erasure::TypeErasedBox::new_with_clone(T{})).first;
        }
        T* value = it->second.template downcast_mut<T>();
        if (value == nullptr) qel_wrenfold_types::fatal::fatal("typechecked");
        return *value;
    }
    std::size_t property_count() const noexcept { return m_properties.size(); }

    /** The identity that carries these credentials (with their features and account id). */
    Identity into_identity() const;

    /** Ready now with a copy of itself. */
    ProvideCredentials provide_credentials() const override;
    std::optional<Credentials> fallback_on_interrupt() const override { return std::nullopt; }

    /** The secret key is redacted and the session token never printed. */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    friend class CredentialsBuilder;
    explicit Credentials(std::shared_ptr<const detail::Inner> inner) : m_inner(std::move(inner)) {}

    using PropertyMap = std::unordered_map<qel_wrenfold_types::type_erasure::TypeId,
                                           qel_wrenfold_types::type_erasure::TypeErasedBox, detail::TypeIdHash>;

    std::shared_ptr<const detail::Inner> m_inner;
    PropertyMap m_properties;
};

/** Builds credentials; the three secret fields are wiped when replaced or discarded. */
class CredentialsBuilder final {
public:
    CredentialsBuilder& access_key_id(std::string_view value) {
        m_access_key_id.emplace(value);
        return *this;
    }
    CredentialsBuilder& secret_access_key(std::string_view value) {
        m_secret_access_key.emplace(value);
        return *this;
    }
    CredentialsBuilder& session_token(std::string_view value) {
        m_session_token.emplace(value);
        return *this;
    }
    CredentialsBuilder& account_id(std::string_view value) {
        m_account_id = AccountId{std::string(value)};
        return *this;
    }
    CredentialsBuilder& expiry(SystemTime at) {
        m_expires_after = at;
        return *this;
    }
    /** A static text (a provider's fixed name). */
    CredentialsBuilder& provider_name(std::string_view name) {
        m_provider_name = name;
        return *this;
    }

    /** The key ids and the provider name must be set: the caller's contract, ended on otherwise. */
    Credentials build();

private:
    std::optional<SecretString> m_access_key_id;
    std::optional<SecretString> m_secret_access_key;
    std::optional<SecretString> m_session_token;
    std::optional<AccountId> m_account_id;
    std::optional<SystemTime> m_expires_after;
    std::optional<std::string_view> m_provider_name;
};

inline CredentialsBuilder Credentials::builder() { return CredentialsBuilder(); }

inline std::optional<Credentials> CredentialsProvider::fallback_on_interrupt() const { return std::nullopt; }

// ---- the provider as an identity resolver ---------------------------------------------------

/** The shared handle of a credentials provider with its identity-cache partition. */
class SharedCredentialsProvider final : public qel_wrenfold_runtime_api::client::IdentityResolver {
public:
    explicit SharedCredentialsProvider(std::shared_ptr<CredentialsProvider> provider)
        : m_provider(std::move(provider)),
          m_partition(qel_wrenfold_runtime_api::client::IdentityCachePartition::make()) {
        if (!m_provider) qel_wrenfold_types::fatal::fatal("a shared handle needs an implementation");
    }
    template <class Impl>
    requires std::is_base_of_v<CredentialsProvider, std::remove_cvref_t<Impl>>
    static SharedCredentialsProvider make(Impl&& impl) {
        return SharedCredentialsProvider(std::make_shared<std::remove_cvref_t<Impl>>(std::forward<Impl>(impl)));
    }

    ProvideCredentials provide_credentials() const { return m_provider->provide_credentials(); }
    CredentialsProvider& provider() const noexcept { return *m_provider; }
    bool same(const SharedCredentialsProvider& other) const noexcept { return m_provider == other.m_provider; }
    long use_count() const noexcept { return m_provider.use_count(); }

    /** Deferred: the provider is asked when the future is first awaited. */
    qel_wrenfold_runtime_api::client::IdentityFuture resolve_identity(
        const qel_wrenfold_runtime_api::client::RuntimeComponents& components,
        const qel_wrenfold_types::config_bag::ConfigBag& cfg) const override;
    std::optional<Identity> fallback_on_interrupt() const override { return std::nullopt; }
    std::optional<qel_wrenfold_runtime_api::client::IdentityCachePartition> cache_partition() const override {
        return m_partition;
    }

    /** "SharedCredentialsProvider(<provider>, IdentityCachePartition { id: N })" */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("SharedCredentialsProvider")
            .field_with([&](fmt::Formatter& g) { return m_provider->render(g); })
            .field(m_partition)
            .finish();
    }

private:
    std::shared_ptr<CredentialsProvider> m_provider;
    qel_wrenfold_runtime_api::client::IdentityCachePartition m_partition;
};

/**
 * The shared handle of an access-token provider (which resolves token identities) with its
 * identity-cache partition.
 */
class SharedTokenProvider final {
public:
    explicit SharedTokenProvider(std::shared_ptr<qel_wrenfold_runtime_api::client::IdentityResolver> provider)
        : m_provider(std::move(provider)),
          m_partition(qel_wrenfold_runtime_api::client::IdentityCachePartition::make()) {
        if (!m_provider) qel_wrenfold_types::fatal::fatal("a shared handle needs an implementation");
    }
    qel_wrenfold_runtime_api::client::IdentityResolver& provider() const noexcept { return *m_provider; }
    const qel_wrenfold_runtime_api::client::IdentityCachePartition& partition() const noexcept { return m_partition; }
    bool same(const SharedTokenProvider& other) const noexcept { return m_provider == other.m_provider; }

    /** "SharedTokenProvider(<provider>, IdentityCachePartition { id: N })" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_tuple("SharedTokenProvider")
            .field_with([&](fmt::Formatter& g) { return m_provider->render(g); })
            .field(m_partition)
            .finish();
    }

private:
    std::shared_ptr<qel_wrenfold_runtime_api::client::IdentityResolver> m_provider;
    qel_wrenfold_runtime_api::client::IdentityCachePartition m_partition;
};

}  // namespace qel_credential_types

namespace qel_wrenfold_types::config_bag {
/** Features are gathered across layers: every layer appends its own. */
template <>
struct Storable<qel_credential_types::CredentialFeature> {
    static constexpr StorageMode mode = StorageMode::Append;
};
}  // namespace qel_wrenfold_types::config_bag

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_credential_types::CredentialFeature> {
    static FmtResult fmt(qel_credential_types::CredentialFeature feature, Formatter& f) {
        return f.write_str(qel_credential_types::credential_feature_name(feature));
    }
};
}  // namespace qel_wrenfold_types::fmt
