#pragma once

// The set of components one operation runs with. Plugins contribute partial sets as builders; the
// orchestrator merges them, builds the final set (which checks the required components and orders
// the retry classifiers) and validates it. Every value remembers which builder set it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace qel_wrenfold_runtime_api::client {

/** A component with the name of the builder that set it. */
template <class T>
struct Tracked {
    std::string_view _origin;
    T value;

    /** "Tracked { _origin: \"..\", value: .. }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Tracked").field("_origin", _origin).field("value", value).finish();
    }
};

/** The behaviour major version that selects defaults; absent counts as the latest. */
enum class BehaviorVersion : std::uint8_t { V2023_11_09, V2024_03_28, V2025_01_17, V2025_08_07, V2026_01_12 };

inline constexpr BehaviorVersion latest_behavior_version() noexcept { return BehaviorVersion::V2026_01_12; }
/** The version a configuration selects: the given one, or the latest when none is given. */
inline constexpr BehaviorVersion behavior_version_or_latest(std::optional<BehaviorVersion> version) noexcept {
    return version.value_or(latest_behavior_version());
}
std::string_view behavior_version_name(BehaviorVersion version) noexcept;

/** A required component was missing when the components were built. */
class RuntimeComponentsBuildError final : public qel_wrenfold_types::error::Error {
public:
    explicit RuntimeComponentsBuildError(std::string_view message) noexcept : m_message(message) {}
    std::string_view message() const noexcept { return m_message; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_message); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("BuildError").field(m_message).finish();
    }

private:
    std::string_view m_message;
};

template <class T>
using TrackedMap = std::unordered_map<std::string, Tracked<T>>;

class RuntimeComponents;

class RuntimeComponentsBuilder final {
public:
    explicit RuntimeComponentsBuilder(std::string_view builder_name) noexcept : m_builder_name(builder_name) {}

    std::string_view builder_name() const noexcept { return m_builder_name; }

    // Single components: a handle is stored with this builder's name, none clears the field.
    RuntimeComponentsBuilder& set_auth_scheme_option_resolver(std::optional<SharedAuthSchemeOptionResolver> v) {
        return put(m_auth_scheme_option_resolver, std::move(v));
    }
    RuntimeComponentsBuilder& set_http_client(std::optional<SharedHttpClient> v) {
        return put(m_http_client, std::move(v));
    }
    RuntimeComponentsBuilder& set_endpoint_resolver(std::optional<SharedEndpointResolver> v) {
        return put(m_endpoint_resolver, std::move(v));
    }
    RuntimeComponentsBuilder& set_identity_cache(std::optional<SharedIdentityCache> v) {
        return put(m_identity_cache, std::move(v));
    }
    RuntimeComponentsBuilder& set_retry_strategy(std::optional<SharedRetryStrategy> v) {
        return put(m_retry_strategy, std::move(v));
    }
    RuntimeComponentsBuilder& set_time_source(std::optional<SharedTimeSource> v) {
        return put(m_time_source, std::move(v));
    }
    RuntimeComponentsBuilder& set_sleep_impl(std::optional<SharedAsyncSleep> v) {
        return put(m_sleep_impl, std::move(v));
    }

    // Chaining forms.
    RuntimeComponentsBuilder&& with_auth_scheme_option_resolver(std::optional<SharedAuthSchemeOptionResolver> v) && {
        return std::move(set_auth_scheme_option_resolver(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_http_client(std::optional<SharedHttpClient> v) && {
        return std::move(set_http_client(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_endpoint_resolver(std::optional<SharedEndpointResolver> v) && {
        return std::move(set_endpoint_resolver(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_identity_cache(std::optional<SharedIdentityCache> v) && {
        return std::move(set_identity_cache(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_retry_strategy(std::optional<SharedRetryStrategy> v) && {
        return std::move(set_retry_strategy(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_time_source(std::optional<SharedTimeSource> v) && {
        return std::move(set_time_source(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_sleep_impl(std::optional<SharedAsyncSleep> v) && {
        return std::move(set_sleep_impl(std::move(v)));
    }

    /** Registers a scheme under its own id; a scheme with the same id is replaced. */
    RuntimeComponentsBuilder& push_auth_scheme(SharedAuthScheme scheme);
    /** Registers a resolver for a scheme id; the same id replaces the earlier entry. */
    RuntimeComponentsBuilder& push_identity_resolver(const AuthSchemeId& scheme_id, SharedIdentityResolver resolver);
    RuntimeComponentsBuilder& push_interceptor(SharedInterceptor interceptor);
    RuntimeComponentsBuilder& push_retry_classifier(SharedRetryClassifier classifier);
    RuntimeComponentsBuilder& push_config_validator(SharedConfigValidator validator);

    const std::optional<Tracked<SharedAuthSchemeOptionResolver>>& auth_scheme_option_resolver() const noexcept {
        return m_auth_scheme_option_resolver;
    }
    const std::optional<Tracked<SharedHttpClient>>& http_client() const noexcept { return m_http_client; }
    const std::optional<Tracked<SharedEndpointResolver>>& endpoint_resolver() const noexcept {
        return m_endpoint_resolver;
    }
    const std::optional<TrackedMap<SharedAuthScheme>>& auth_schemes() const noexcept { return m_auth_schemes; }
    const std::optional<Tracked<SharedIdentityCache>>& identity_cache() const noexcept { return m_identity_cache; }
    const std::optional<TrackedMap<SharedIdentityResolver>>& identity_resolvers() const noexcept {
        return m_identity_resolvers;
    }
    const std::vector<Tracked<SharedInterceptor>>& interceptors() const noexcept { return m_interceptors; }
    const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const noexcept {
        return m_retry_classifiers;
    }
    const std::optional<Tracked<SharedRetryStrategy>>& retry_strategy() const noexcept { return m_retry_strategy; }
    const std::optional<Tracked<SharedTimeSource>>& time_source() const noexcept { return m_time_source; }
    const std::optional<Tracked<SharedAsyncSleep>>& sleep_impl() const noexcept { return m_sleep_impl; }
    const std::vector<Tracked<SharedConfigValidator>>& config_validators() const noexcept {
        return m_config_validators;
    }

    /**
     * Lays `other` over this builder: its single components replace these, its list entries come
     * after these, its map entries replace equal ids. The name stays.
     */
    RuntimeComponentsBuilder& merge_from(const RuntimeComponentsBuilder& other);

    /** The final components, or the first missing required component (the builder is consumed). */
    tl::expected<RuntimeComponents, RuntimeComponentsBuildError> build() &&;

    /** The validators, the HTTP client and the identity cache, in that order; the first error wins. */
    Outcome validate_base_client_config(const ConfigBag& cfg) const;

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    template <class T>
    RuntimeComponentsBuilder& put(std::optional<Tracked<T>>& field, std::optional<T> value) {
        if (value) {
            field.emplace(Tracked<T>{m_builder_name, std::move(*value)});
        } else {
            field.reset();
        }
        return *this;
    }

    std::string_view m_builder_name;
    std::optional<Tracked<SharedAuthSchemeOptionResolver>> m_auth_scheme_option_resolver;
    std::optional<Tracked<SharedHttpClient>> m_http_client;
    std::optional<Tracked<SharedEndpointResolver>> m_endpoint_resolver;
    std::optional<TrackedMap<SharedAuthScheme>> m_auth_schemes;
    std::optional<Tracked<SharedIdentityCache>> m_identity_cache;
    std::optional<TrackedMap<SharedIdentityResolver>> m_identity_resolvers;
    std::vector<Tracked<SharedInterceptor>> m_interceptors;
    std::vector<Tracked<SharedRetryClassifier>> m_retry_classifiers;
    std::optional<Tracked<SharedRetryStrategy>> m_retry_strategy;
    std::optional<Tracked<SharedTimeSource>> m_time_source;
    std::optional<Tracked<SharedAsyncSleep>> m_sleep_impl;
    std::vector<Tracked<SharedConfigValidator>> m_config_validators;
};

/** The validated component set of one operation; it never changes once built. */
class RuntimeComponents final {
public:
    static RuntimeComponentsBuilder builder(std::string_view name) { return RuntimeComponentsBuilder(name); }

    std::optional<SharedAuthScheme> auth_scheme(const AuthSchemeId& scheme_id) const;
    std::optional<SharedIdentityResolver> identity_resolver(const AuthSchemeId& scheme_id) const;

    const SharedAuthSchemeOptionResolver& auth_scheme_option_resolver() const noexcept {
        return m_auth_scheme_option_resolver.value;
    }
    const SharedEndpointResolver& endpoint_resolver() const noexcept { return m_endpoint_resolver.value; }
    const SharedIdentityCache& identity_cache() const noexcept { return m_identity_cache.value; }
    const SharedRetryStrategy& retry_strategy() const noexcept { return m_retry_strategy.value; }
    std::optional<SharedHttpClient> http_client() const { return value_of(m_http_client); }
    std::optional<SharedTimeSource> time_source() const { return value_of(m_time_source); }
    std::optional<SharedAsyncSleep> sleep_impl() const { return value_of(m_sleep_impl); }
    const std::vector<Tracked<SharedInterceptor>>& interceptors() const noexcept { return m_interceptors; }
    /** In the order the classifiers are consulted (lowest priority key first). */
    const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const noexcept {
        return m_retry_classifiers;
    }
    const std::vector<Tracked<SharedConfigValidator>>& config_validators() const noexcept {
        return m_config_validators;
    }

    /** The shared validators, the HTTP client and the identity cache, in that order. */
    Outcome validate_final_config(const ConfigBag& cfg) const;

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    friend class RuntimeComponentsBuilder;
    template <class T>
    static std::optional<T> value_of(const std::optional<Tracked<T>>& field) {
        if (!field) return std::nullopt;
        return field->value;
    }
    RuntimeComponents(Tracked<SharedAuthSchemeOptionResolver> aso, Tracked<SharedEndpointResolver> er,
                      Tracked<SharedIdentityCache> ic, Tracked<SharedRetryStrategy> rs)
        : m_auth_scheme_option_resolver(std::move(aso)),
          m_endpoint_resolver(std::move(er)),
          m_identity_cache(std::move(ic)),
          m_retry_strategy(std::move(rs)) {}

    Tracked<SharedAuthSchemeOptionResolver> m_auth_scheme_option_resolver;
    std::optional<Tracked<SharedHttpClient>> m_http_client;
    Tracked<SharedEndpointResolver> m_endpoint_resolver;
    TrackedMap<SharedAuthScheme> m_auth_schemes;
    Tracked<SharedIdentityCache> m_identity_cache;
    TrackedMap<SharedIdentityResolver> m_identity_resolvers;
    std::vector<Tracked<SharedInterceptor>> m_interceptors;
    std::vector<Tracked<SharedRetryClassifier>> m_retry_classifiers;
    Tracked<SharedRetryStrategy> m_retry_strategy;
    std::optional<Tracked<SharedTimeSource>> m_time_source;
    std::optional<Tracked<SharedAsyncSleep>> m_sleep_impl;
    std::vector<Tracked<SharedConfigValidator>> m_config_validators;
};

}  // namespace qel_wrenfold_runtime_api::client

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_wrenfold_runtime_api::client::BehaviorVersion> {
    static FmtResult fmt(qel_wrenfold_runtime_api::client::BehaviorVersion v, Formatter& f) {
        return f.debug_tuple("BehaviorVersion")
            .field_with(
                [&](Formatter& g) { return g.write_str(qel_wrenfold_runtime_api::client::behavior_version_name(v)); })
            .finish();
    }
};
}  // namespace qel_wrenfold_types::fmt
