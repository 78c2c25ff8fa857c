#pragma once

// Every replaceable piece of the request machinery is an interface here, held only through its
// shared handle. Each interface renders itself first (its debug printer), then offers its own
// operations in a fixed order; implementations must be usable from any thread at the same time.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_runtime_api/client/identity.h"
#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/document.h"
#include "qel_wrenfold_types/endpoint.h"
#include "qel_wrenfold_types/result.h"
#include "qel_wrenfold_types/sdk_errors.h"
#include "qel_wrenfold_types/shared.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_wrenfold_runtime_api::client {

using qel_wrenfold_async::Duration;
using qel_wrenfold_async::rt::sleep::AsyncSleep;
using qel_wrenfold_async::rt::sleep::SharedAsyncSleep;
using qel_wrenfold_async::time::SharedTimeSource;
using qel_wrenfold_async::time::TimeSource;
using qel_wrenfold_runtime_api::client::connection::ConnectorMetadata;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_runtime_api::http::HttpResponse;
using qel_wrenfold_types::config_bag::ConfigBag;
using qel_wrenfold_types::endpoint::Endpoint;
using qel_wrenfold_types::error::RetryErrorKind;
using qel_wrenfold_types::result::ConnectorError;
using qel_wrenfold_types::shared::Shared;
using qel_wrenfold_types::type_erasure::TypeErasedBox;
using qel_wrenfold_types::type_erasure::TypeErasedError;

class RuntimeComponents;
class RuntimeComponentsBuilder;
class InterceptorContext;
class HttpConnectorSettings;

/** Success, or the component's own error. */
using Outcome = tl::expected<void, BoxError>;

// ---- retry strategy and classifiers ---------------------------------------------------------

/** The retry strategy's decision about an attempt. */
class ShouldAttempt final {
public:
    static ShouldAttempt yes() noexcept { return ShouldAttempt(Kind::Yes, Duration::zero()); }
    static ShouldAttempt no() noexcept { return ShouldAttempt(Kind::No, Duration::zero()); }
    static ShouldAttempt yes_after_delay(Duration delay) noexcept { return ShouldAttempt(Kind::YesAfterDelay, delay); }

    enum class Kind : std::uint8_t { Yes, No, YesAfterDelay };
    Kind kind() const noexcept { return m_kind; }
    /** The delay of YesAfterDelay (zero otherwise). */
    Duration delay() const noexcept { return m_delay; }
    friend bool operator==(const ShouldAttempt&, const ShouldAttempt&) = default;

    fmt::FmtResult render(fmt::Formatter& f) const {
        switch (m_kind) {
        case Kind::Yes: return f.write_str("Yes");
        case Kind::No: return f.write_str("No");
        case Kind::YesAfterDelay: return f.debug_tuple("YesAfterDelay").field(m_delay).finish();
        }
        return f.write_str("No");
    }

private:
    ShouldAttempt(Kind kind, Duration delay) noexcept : m_kind(kind), m_delay(delay) {}
    Kind m_kind;
    Duration m_delay;
};

/** Why a retry was indicated: a retryable error of a kind, perhaps with a server-given delay. */
struct RetryReason {
    RetryErrorKind kind;
    std::optional<Duration> retry_after;

    friend bool operator==(const RetryReason&, const RetryReason&) = default;
    /** The kind's text, " error", and " after " + the delay when there is one. */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** A classifier's answer about the outcome of an attempt. */
class RetryAction final {
public:
    enum class Kind : std::uint8_t { NoActionIndicated, RetryIndicated, RetryForbidden };

    static RetryAction no_action_indicated() noexcept { return RetryAction(Kind::NoActionIndicated, std::nullopt); }
    static RetryAction retry_indicated(RetryReason reason) noexcept {
        return RetryAction(Kind::RetryIndicated, reason);
    }
    static RetryAction retry_forbidden() noexcept { return RetryAction(Kind::RetryForbidden, std::nullopt); }
    static RetryAction transient_error() noexcept {
        return retry_indicated({RetryErrorKind::TransientError, std::nullopt});
    }
    static RetryAction throttling_error() noexcept {
        return retry_indicated({RetryErrorKind::ThrottlingError, std::nullopt});
    }
    static RetryAction server_error() noexcept { return retry_indicated({RetryErrorKind::ServerError, std::nullopt}); }
    static RetryAction client_error() noexcept { return retry_indicated({RetryErrorKind::ClientError, std::nullopt}); }

    Kind kind() const noexcept { return m_kind; }
    const std::optional<RetryReason>& reason() const noexcept { return m_reason; }
    friend bool operator==(const RetryAction&, const RetryAction&) = default;

    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    RetryAction(Kind kind, std::optional<RetryReason> reason) noexcept : m_kind(kind), m_reason(reason) {}
    Kind m_kind;
    std::optional<RetryReason> m_reason;
};

/** The class of a classifier, which decides the order in which classifiers are consulted. */
class RetryClassifierPriority final {
public:
    static RetryClassifierPriority http_status_code_classifier() noexcept { return {Kind::HttpStatusCode, 0}; }
    static RetryClassifierPriority modeled_as_retryable_classifier() noexcept { return {Kind::ModeledAsRetryable, 10}; }
    static RetryClassifierPriority transient_error_classifier() noexcept { return {Kind::TransientError, 20}; }
    static RetryClassifierPriority other(std::int8_t value) noexcept { return {Kind::Other, value}; }

    enum class Kind : std::uint8_t { HttpStatusCode, ModeledAsRetryable, TransientError, Other };
    Kind kind() const noexcept { return m_kind; }
    /** The sort key; classifiers are consulted from the lowest key to the highest. */
    std::int8_t value() const noexcept { return m_value; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    RetryClassifierPriority(Kind kind, std::int8_t value) noexcept : m_kind(kind), m_value(value) {}
    Kind m_kind;
    std::int8_t m_value;
};

class RetryStrategy {
public:
    virtual ~RetryStrategy() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual tl::expected<ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents& components,
                                                                                 const ConfigBag& cfg) const = 0;
    virtual tl::expected<ShouldAttempt, BoxError> should_attempt_retry(const InterceptorContext& context,
                                                                       const RuntimeComponents& components,
                                                                       const ConfigBag& cfg) const = 0;
};
using SharedRetryStrategy = Shared<RetryStrategy, "SharedRetryStrategy">;

class RetryClassifier {
public:
    virtual ~RetryClassifier() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual RetryAction classify_retry(const InterceptorContext& context) const = 0;
    /** By default the previous answer is ignored. */
    virtual RetryAction classify_retry_with_previous(const InterceptorContext& context,
                                                     const RetryAction& previous) const {
        (void)previous;
        return classify_retry(context);
    }
    virtual std::string_view name() const = 0;
    virtual RetryClassifierPriority priority() const = 0;
};
using SharedRetryClassifier = Shared<RetryClassifier, "SharedRetryClassifier">;

/**
 * Sorts classifiers by priority, lowest key first; classifiers of equal key keep the order in which
 * they were added.
 */
void sort_retry_classifiers(std::vector<SharedRetryClassifier>& classifiers);

// ---- identity -------------------------------------------------------------------------------

/** Where a resolver's identities are cached. */
enum class IdentityCacheLocation : std::uint8_t {
    /** In the runtime components' identity cache. */
    RuntimeComponents = 0,
    /** The resolver caches by itself; the orchestrator uses no cache for it. */
    IdentityResolver = 1,
};

class IdentityResolver {
public:
    virtual ~IdentityResolver() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual IdentityFuture resolve_identity(const RuntimeComponents& components, const ConfigBag& cfg) const = 0;
    virtual std::optional<Identity> fallback_on_interrupt() const { return std::nullopt; }
    virtual IdentityCacheLocation cache_location() const { return IdentityCacheLocation::RuntimeComponents; }
    virtual std::optional<IdentityCachePartition> cache_partition() const { return std::nullopt; }
};

/** The shared handle of an identity resolver together with its cache partition. */
class SharedIdentityResolver final {
public:
    /** The resolver's own partition when it reports one, otherwise a fresh one. */
    explicit SharedIdentityResolver(std::shared_ptr<IdentityResolver> inner)
        : m_inner(std::move(inner)), m_partition(m_inner->cache_partition().value_or(IdentityCachePartition::make())) {}
    template <class Impl>
    requires std::is_base_of_v<IdentityResolver, std::remove_cvref_t<Impl>>
    static SharedIdentityResolver make(Impl&& impl) {
        return SharedIdentityResolver(std::make_shared<std::remove_cvref_t<Impl>>(std::forward<Impl>(impl)));
    }

    IdentityResolver& operator*() const noexcept { return *m_inner; }
    IdentityResolver* operator->() const noexcept { return m_inner.get(); }
    const IdentityCachePartition& partition() const noexcept { return m_partition; }
    bool same(const SharedIdentityResolver& other) const noexcept { return m_inner == other.m_inner; }

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("SharedIdentityResolver")
            .field_with("inner", [&](fmt::Formatter& g) { return m_inner->render(g); })
            .field("cache_partition", m_partition)
            .finish();
    }

private:
    std::shared_ptr<IdentityResolver> m_inner;
    IdentityCachePartition m_partition;
};

class IdentityCache {
public:
    virtual ~IdentityCache() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver, const RuntimeComponents& components,
                                                   const ConfigBag& cfg) const = 0;
    virtual Outcome validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
    virtual Outcome validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
};
using SharedIdentityCache = Shared<IdentityCache, "SharedIdentityCache">;

// ---- auth -----------------------------------------------------------------------------------

/** The auth-scheme configuration that the resolved endpoint carries for the chosen scheme, if any. */
struct AuthSchemeEndpointConfig {
    /** The scheme's element of the endpoint's "authSchemes" property, if that is where it came from. */
    const qel_wrenfold_types::document::Document* config = nullptr;
    /** The endpoint's typed entry for the scheme, if the endpoint lists its schemes that way. */
    const qel_wrenfold_types::endpoint::EndpointAuthScheme* scheme = nullptr;
};

class Signer {
public:
    virtual ~Signer() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual Outcome sign_http_request(HttpRequest& request, const Identity& identity,
                                      AuthSchemeEndpointConfig endpoint_config, const RuntimeComponents& components,
                                      const ConfigBag& cfg) const = 0;
};

class AuthScheme {
public:
    virtual ~AuthScheme() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual AuthSchemeId scheme_id() const = 0;
    virtual std::optional<SharedIdentityResolver> identity_resolver(const RuntimeComponents& components) const = 0;
    /** The scheme's signer, which lives as long as the scheme. */
    virtual const Signer& signer() const = 0;
};
using SharedAuthScheme = Shared<AuthScheme, "SharedAuthScheme">;

/** The operation's parameters for choosing auth schemes, of a type only the two ends know. */
class AuthSchemeOptionResolverParams final {
public:
    template <class T>
    static AuthSchemeOptionResolverParams make(T value) {
        return AuthSchemeOptionResolverParams(TypeErasedBox::make(std::move(value)));
    }
    template <class T>
    const T* get() const noexcept {
        return m_inner.downcast_ref<T>();
    }
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_tuple("AuthSchemeOptionResolverParams").field(m_inner).finish();
    }

private:
    explicit AuthSchemeOptionResolverParams(TypeErasedBox inner) : m_inner(std::move(inner)) {}
    TypeErasedBox m_inner;
};

/** A list of ids, borrowed from the resolver or owned. */
class AuthSchemeIds final {
public:
    static AuthSchemeIds borrowed(std::span<const AuthSchemeId> ids) noexcept { return AuthSchemeIds(ids); }
    static AuthSchemeIds owned(std::vector<AuthSchemeId> ids) { return AuthSchemeIds(std::move(ids)); }
    std::span<const AuthSchemeId> ids() const noexcept {
        if (const auto* owned = std::get_if<std::vector<AuthSchemeId>>(&m_ids)) return *owned;
        return std::get<std::span<const AuthSchemeId>>(m_ids);
    }
    bool is_borrowed() const noexcept { return m_ids.index() == 0; }

private:
    explicit AuthSchemeIds(std::span<const AuthSchemeId> ids) noexcept : m_ids(ids) {}
    explicit AuthSchemeIds(std::vector<AuthSchemeId> ids) : m_ids(std::move(ids)) {}
    std::variant<std::span<const AuthSchemeId>, std::vector<AuthSchemeId>> m_ids;
};

class AuthSchemeOptionResolver {
public:
    virtual ~AuthSchemeOptionResolver() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual tl::expected<AuthSchemeIds, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams& params) const = 0;
    /** By default each id, in order, becomes an option without properties. */
    virtual tl::expected<std::vector<AuthSchemeOption>, BoxError> resolve_auth_scheme_options_with_config(
        const AuthSchemeOptionResolverParams& params, const ConfigBag& cfg, const RuntimeComponents& components) const {
        (void)cfg, (void)components;
        auto ids = resolve_auth_scheme_options(params);
        if (!ids) return tl::unexpected(std::move(ids.error()));
        std::vector<AuthSchemeOption> options;
        for (const AuthSchemeId& id : ids->ids()) options.emplace_back(id);
        return options;
    }
};
using SharedAuthSchemeOptionResolver = Shared<AuthSchemeOptionResolver, "SharedAuthSchemeOptionResolver">;

// ---- endpoints, serialisation ---------------------------------------------------------------

/** The operation's endpoint parameters, of a type only the two ends know. */
class EndpointResolverParams final {
public:
    template <class T>
    static EndpointResolverParams make(T value) {
        return EndpointResolverParams(TypeErasedBox::make(std::move(value)));
    }
    template <class T>
    const T* get() const noexcept {
        return m_inner.downcast_ref<T>();
    }
    template <class T>
    T* get_mut() noexcept {
        return m_inner.downcast_mut<T>();
    }
    /** Hands the resolved identity to endpoint rules that depend on it; replaces an earlier one. */
    void set_identity(Identity identity) { m_identity.emplace(std::move(identity)); }
    const Identity* identity() const noexcept { return m_identity ? &*m_identity : nullptr; }
    /**
     * "EndpointResolverParams { inner: .., property: {..} }": the parameters, then the additional
     * properties (the identity handed to the rules, under "Identity", once set).
     */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("EndpointResolverParams")
            .field("inner", m_inner)
            .field_with("property",
                        [&](fmt::Formatter& g) {
                            auto map = g.debug_map();
                            if (m_identity) map.entry(std::string_view("Identity"), *m_identity);
                            return map.finish();
                        })
            .finish();
    }

private:
    explicit EndpointResolverParams(TypeErasedBox inner) : m_inner(std::move(inner)) {}
    TypeErasedBox m_inner;
    std::optional<Identity> m_identity;
};

using EndpointFuture = NowOrLater<tl::expected<Endpoint, BoxError>>;

class EndpointResolver {
public:
    virtual ~EndpointResolver() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual EndpointFuture resolve_endpoint(const EndpointResolverParams& params) const = 0;
    virtual Outcome finalize_params(EndpointResolverParams& params) const = 0;
};
using SharedEndpointResolver = Shared<EndpointResolver, "SharedEndpointResolver">;

/** The operation's input and output travel type-erased between the client and the orchestrator. */
using Input = TypeErasedBox;
using Output = TypeErasedBox;
using OrchestratorError = qel_wrenfold_types::result::OrchestratorError<TypeErasedError>;
using OutputOrError = tl::expected<Output, OrchestratorError>;

class RequestSerializer {
public:
    virtual ~RequestSerializer() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual tl::expected<HttpRequest, BoxError> serialize_input(Input input, ConfigBag& cfg) const = 0;
};
using SharedRequestSerializer = Shared<RequestSerializer, "SharedRequestSerializer">;

class ResponseDeserializer {
public:
    virtual ~ResponseDeserializer() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    /** None: the response is not handled as a stream (its body is read whole first). */
    virtual std::optional<OutputOrError> deserialize_streaming(HttpResponse& response) const = 0;
    virtual std::optional<OutputOrError> deserialize_streaming_with_config(HttpResponse& response,
                                                                           const ConfigBag& cfg) const {
        (void)cfg;
        return deserialize_streaming(response);
    }
    virtual OutputOrError deserialize_nonstreaming(const HttpResponse& response) const = 0;
    virtual OutputOrError deserialize_nonstreaming_with_config(const HttpResponse& response,
                                                               const ConfigBag& cfg) const {
        (void)cfg;
        return deserialize_nonstreaming(response);
    }
};
using SharedResponseDeserializer = Shared<ResponseDeserializer, "SharedResponseDeserializer">;

// ---- HTTP -----------------------------------------------------------------------------------

using HttpConnectorFuture = NowOrLater<tl::expected<HttpResponse, ConnectorError>>;

class HttpConnector {
public:
    virtual ~HttpConnector() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual HttpConnectorFuture call(HttpRequest request) const = 0;
};
using SharedHttpConnector = Shared<HttpConnector, "SharedHttpConnector">;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                               const RuntimeComponents& components) const = 0;
    virtual Outcome validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
    virtual Outcome validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
    virtual std::optional<ConnectorMetadata> connector_metadata() const { return std::nullopt; }
};

/** The shared handle of an HTTP client (which selects a connector per settings). */
using SharedHttpClient = Shared<HttpClient, "SharedHttpClient", "selector">;

// ---- DNS ------------------------------------------------------------------------------------

class DnsResolver {
public:
    virtual ~DnsResolver() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual DnsFuture resolve_dns(std::string_view name) const = 0;
};
using SharedDnsResolver = Shared<DnsResolver, "SharedDnsResolver">;

// ---- configuration validators ---------------------------------------------------------------

class ConfigValidator {
public:
    virtual ~ConfigValidator() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual Outcome validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
    virtual Outcome validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const {
        (void)components, (void)cfg;
        return {};
    }
};

/** A validator: a shared implementation (both passes), or a plain function (base-client pass only). */
class SharedConfigValidator final {
public:
    using StaticFn = Outcome (*)(const RuntimeComponentsBuilder& components, const ConfigBag& cfg);

    explicit SharedConfigValidator(std::shared_ptr<ConfigValidator> inner) : m_inner(std::move(inner)) {}
    template <class Impl>
    requires std::is_base_of_v<ConfigValidator, std::remove_cvref_t<Impl>>
    static SharedConfigValidator make(Impl&& impl) {
        return SharedConfigValidator(std::make_shared<std::remove_cvref_t<Impl>>(std::forward<Impl>(impl)));
    }
    static SharedConfigValidator base_client_config_fn(StaticFn fn) noexcept { return SharedConfigValidator(fn); }

    bool is_static_fn() const noexcept { return m_inner.index() == 1; }
    Outcome validate_base_client_config(const RuntimeComponentsBuilder& components, const ConfigBag& cfg) const;
    /** Only a shared validator takes part; a function succeeds without being called. */
    Outcome validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const;

    /** "SharedConfigValidator { inner: Shared(..) }" or "{ inner: StaticFn(..) }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    explicit SharedConfigValidator(StaticFn fn) noexcept : m_inner(fn) {}
    std::variant<std::shared_ptr<ConfigValidator>, StaticFn> m_inner;
};

}  // namespace qel_wrenfold_runtime_api::client
