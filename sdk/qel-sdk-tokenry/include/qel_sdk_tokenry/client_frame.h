#pragma once

// The frame every generated service client is built on: the configuration builder filled from the
// shared SDK configuration, the immutable configuration it builds, the client with its runtime
// plugins in their fixed order, the service runtime plugin with the components every call of the
// service needs, and the per-call override plugin. A client supplies only its own data (`Service`):
// its names and version, its endpoint resolver and its auth-scheme option resolver.
//
// `Service` provides:
//   static constexpr std::string_view SERVICE_ID       the service id of its metadata, signing name and retry partition
//   static constexpr std::string_view VERSION          the client's version
//   static constexpr std::string_view CONFIG_KEY       the service id under which the service-configuration loader is
//   asked static constexpr std::string_view CONFIG_LAYER     the name of the built configuration's layer static
//   constexpr std::string_view OVERRIDE_LAYER   the name of the per-call override layer static constexpr
//   std::string_view SHAPE_NAME       the name of the service runtime plugin's layer static constexpr std::string_view
//   METRICS_SCOPE    the scope of the client's call metrics using Rules        its endpoint rules
//   (endpoint_lib/rules.h), resolved by a new resolver per client using AuthOptions  its auth-scheme option table
//   (endpoint_lib/auth_options.h), likewise
// and may provide (else the service id, and true):
//   static constexpr std::string_view SIGNING_NAME     the name its signatures' scope names
//   static constexpr bool SIGNING_REGION_SET           whether its configuration carries a signing region set

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_sdk_tokenry/endpoint_lib/auth_options.h"
#include "qel_sdk_tokenry/endpoint_lib/rules.h"
#include "qel_types/endpoint_config.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_sdk_tokenry::client_frame {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::config_bag::CloneableLayer;
using qel_wrenfold_types::config_bag::FrozenLayer;

/** The id of the request-signing scheme, under which a client registers its credentials. */
inline constexpr std::string_view SEALWRIGHT_SCHEME_ID = "sealwright";

/** The per-client names the frame's non-template parts need. */
struct ServiceNames {
    std::string_view service_id;
    std::string_view version;
    std::string_view config_key;
    std::string_view config_layer;
    std::string_view override_layer;
    std::string_view shape_name;
    std::string_view metrics_scope;
    std::string_view signing_name;
    bool signing_region_set;
};

template <class Service>
constexpr ServiceNames names_of() noexcept {
    std::string_view signing_name = Service::SERVICE_ID;
    if constexpr (requires { Service::SIGNING_NAME; }) signing_name = Service::SIGNING_NAME;
    bool signing_region_set = true;
    if constexpr (requires { Service::SIGNING_REGION_SET; }) signing_region_set = Service::SIGNING_REGION_SET;
    return ServiceNames{Service::SERVICE_ID,     Service::VERSION,    Service::CONFIG_KEY,    Service::CONFIG_LAYER,
                        Service::OVERRIDE_LAYER, Service::SHAPE_NAME, Service::METRICS_SCOPE, signing_name,
                        signing_region_set};
}

/** What a builder collects; the typed builders below wrap it. */
struct BuilderState {
    BuilderState();
    BuilderState(BuilderState&&) noexcept = default;
    BuilderState& operator=(BuilderState&&) noexcept = default;

    api::RuntimeComponentsBuilder runtime_components;
    std::vector<api::SharedRuntimePlugin> runtime_plugins;
    CloneableLayer config;
    std::optional<api::BehaviorVersion> behavior_version;

    /** Fills the settings from the shared configuration, asking its loader under the service's key. */
    void fill_from(const qel_types::SdkConfig& sdk, const ServiceNames& names);
    /** Given settings over the stored ones, field by field; nothing given changes nothing. */
    void set_timeout_config(std::optional<qel_wrenfold_types::timeout::TimeoutConfig> config);
};

/** A built configuration; the typed configurations below wrap it. */
struct ConfigState {
    FrozenLayer config;
    CloneableLayer cloneable;
    api::RuntimeComponentsBuilder runtime_components;
    std::vector<api::SharedRuntimePlugin> runtime_plugins;
    std::optional<api::BehaviorVersion> behavior_version;

    ConfigState(FrozenLayer frozen, CloneableLayer layer, api::RuntimeComponentsBuilder components,
                std::vector<api::SharedRuntimePlugin> plugins, std::optional<api::BehaviorVersion> version);
    /** Shares the frozen layer, the components and the plugins; copies the cloneable layer. */
    ConfigState(const ConfigState& other);
    ConfigState(ConfigState&&) noexcept = default;
    ConfigState& operator=(ConfigState&&) noexcept = default;

    /** Consumes a builder: the system clock when no time source was given, the service's metadata. */
    static ConfigState build(BuilderState state, const ServiceNames& names);

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/**
 * The endpoint resolver of a client whose partition table cannot be had (an unreadable or invalid
 * custom partitions file): every call fails with the table's error, the same one each time, so a
 * bad file is reported to the caller instead of ending the program.
 */
api::SharedEndpointResolver failing_endpoint_resolver(
    qel_sdk_tokenry::endpoint_lib::partition::PartitionTableError error);

/** A new endpoint resolver over the rules `Rules`. */
template <class Rules>
api::SharedEndpointResolver endpoint_resolver_of() {
    namespace rules = qel_sdk_tokenry::endpoint_lib::rules;
    auto resolver = rules::DefaultResolver<Rules>::make();
    if (!resolver) return failing_endpoint_resolver(std::move(resolver.error()));
    return api::SharedEndpointResolver::make(rules::DowncastParams<Rules>(std::move(*resolver)));
}

/** A new auth-scheme option resolver over the table `Options`. */
template <class Options>
api::SharedAuthSchemeOptionResolver auth_scheme_option_resolver_of() {
    namespace auth = qel_sdk_tokenry::endpoint_lib::auth;
    return api::SharedAuthSchemeOptionResolver::make(
        auth::DowncastParams<Options>(auth::DefaultAuthSchemeResolver<Options>::make_default()));
}

/** The client plugin list of a configuration; an invalid configuration ends the program. */
api::RuntimePlugins client_plugins(const ConfigState& conf, const ServiceNames& names,
                                   api::SharedEndpointResolver endpoint_resolver,
                                   api::SharedAuthSchemeOptionResolver auth_scheme_option_resolver);

/** Records the retry mode of a call that has retry settings, for the user agent's feature metrics. */
class RetryModeFeatureTrackerInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(name()); }
    std::string_view name() const override { return "RetryModeFeatureTrackerInterceptor"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ReadBeforeSerialization); }
    api::Outcome read_before_serialization(const api::InterceptorContext& context, const api::RuntimeComponents& rc,
                                           api::ConfigBag& cfg) override;
};

/** Records that a call goes to a custom endpoint URL. */
class EndpointOverrideFeatureTrackerInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(name()); }
    std::string_view name() const override { return "EndpointOverrideFeatureTrackerInterceptor"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ReadBeforeExecution); }
    api::Outcome read_before_execution(const api::InterceptorContext& context, api::ConfigBag& cfg) override;
};

/** Records that the process's telemetry provider exports metrics through the observability provider. */
class ObservabilityFeatureTrackerInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(name()); }
    std::string_view name() const override { return "ObservabilityFeatureTrackerInterceptor"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ReadBeforeExecution); }
    api::Outcome read_before_execution(const api::InterceptorContext& context, api::ConfigBag& cfg) override;
};

/**
 * The components every call of a service needs: its resolvers, the service interceptors, the HTTP
 * status classifier and the signing scheme. Its layer marks the newer auth and endpoint orchestration.
 */
class ServiceRuntimePlugin final : public api::RuntimePlugin {
public:
    ServiceRuntimePlugin(std::string_view shape_name, api::SharedEndpointResolver endpoint_resolver,
                         api::SharedAuthSchemeOptionResolver auth_scheme_option_resolver);

    fmt::FmtResult render(fmt::Formatter& f) const override;
    api::Order order() const override { return api::Order::Defaults; }
    std::optional<FrozenLayer> config() const override { return m_config; }
    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder&) const override {
        return api::BuilderCow::borrowed(m_runtime_components);
    }

private:
    FrozenLayer m_config;
    api::RuntimeComponentsBuilder m_runtime_components{"ServiceRuntimePlugin"};
};

/** A call's configuration override, laid over the client's plugins and the operation's. */
class ConfigOverrideRuntimePlugin final : public api::RuntimePlugin {
public:
    ConfigOverrideRuntimePlugin(BuilderState overrides, std::string_view layer_name);

    fmt::FmtResult render(fmt::Formatter& f) const override;
    api::Order order() const override { return api::Order::Overrides; }
    std::optional<FrozenLayer> config() const override { return m_config; }
    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder&) const override {
        return api::BuilderCow::borrowed(m_components);
    }

private:
    FrozenLayer m_config;
    api::RuntimeComponentsBuilder m_components;
};

template <class Service>
class Config;

/** The builder of a client's configuration; setters store a value, or for none its explicit unset. */
template <class Service>
class Builder final {
public:
    Builder() = default;
    /** Filled from the shared configuration. */
    static Builder from(const qel_types::SdkConfig& sdk) {
        static constexpr ServiceNames NAMES = names_of<Service>();
        Builder b;
        b.m_state.fill_from(sdk, NAMES);
        return b;
    }

    Builder& set_region(std::optional<qel_types::Region> v) { return store(std::move(v)); }
    Builder& set_sealwrighta_signing_region_set(std::optional<qel_types::SigningRegionSet> v) requires(
        names_of<Service>().signing_region_set) {
        return store(std::move(v));
    }
    Builder& set_use_fips(std::optional<bool> v) { return flag<qel_types::endpoint_config::UseFips>(v); }
    Builder& set_use_dual_stack(std::optional<bool> v) { return flag<qel_types::endpoint_config::UseDualStack>(v); }
    Builder& set_endpoint_url(std::optional<std::string> v) {
        std::optional<qel_types::endpoint_config::EndpointUrl> url;
        if (v) url.emplace(qel_types::endpoint_config::EndpointUrl{std::move(*v)});
        return store(std::move(url));
    }
    Builder& set_app_name(std::optional<qel_types::AppName> v) { return store(std::move(v)); }
    Builder& set_retry_config(std::optional<qel_wrenfold_types::retry::RetryConfig> v) {
        if (v) m_state.config.store_put(std::move(*v));
        return *this;
    }
    Builder& set_timeout_config(std::optional<qel_wrenfold_types::timeout::TimeoutConfig> v) {
        m_state.set_timeout_config(std::move(v));
        return *this;
    }
    Builder& set_credentials_provider(std::optional<qel_credential_types::SharedCredentialsProvider> provider);
    Builder& set_http_client(std::optional<api::SharedHttpClient> v) {
        m_state.runtime_components.set_http_client(std::move(v));
        return *this;
    }
    Builder& set_sleep_impl(std::optional<api::SharedAsyncSleep> v) {
        m_state.runtime_components.set_sleep_impl(std::move(v));
        return *this;
    }
    Builder& set_time_source(std::optional<api::SharedTimeSource> v) {
        m_state.runtime_components.set_time_source(std::move(v));
        return *this;
    }
    Builder& set_identity_cache(std::optional<api::SharedIdentityCache> v) {
        m_state.runtime_components.set_identity_cache(std::move(v));
        return *this;
    }
    Builder& set_behavior_version(std::optional<api::BehaviorVersion> v) {
        m_state.behavior_version = v;
        return *this;
    }
    Builder& push_runtime_plugin(api::SharedRuntimePlugin plugin) {
        m_state.runtime_plugins.push_back(std::move(plugin));
        return *this;
    }

    const BuilderState& state() const noexcept { return m_state; }
    BuilderState into_state() && { return std::move(m_state); }

    Config<Service> build() &&;

private:
    template <class T>
    Builder& store(std::optional<T> v) {
        m_state.config.store_or_unset<T>(std::move(v));
        return *this;
    }
    template <class Flag>
    Builder& flag(std::optional<bool> v) {
        std::optional<Flag> value;
        if (v) value.emplace(Flag{*v});
        return store(std::move(value));
    }

    BuilderState m_state;
};

template <class Service>
Builder<Service>& Builder<Service>::set_credentials_provider(
    std::optional<qel_credential_types::SharedCredentialsProvider> provider) {
    if (provider)
        m_state.runtime_components.push_identity_resolver(api::AuthSchemeId::from_static(SEALWRIGHT_SCHEME_ID),
                                                          api::SharedIdentityResolver::make(std::move(*provider)));
    return *this;
}

/** A built, immutable client configuration. */
template <class Service>
class Config final {
public:
    static Builder<Service> builder() { return Builder<Service>(); }

    const FrozenLayer& layer() const noexcept { return m_state.config; }
    const CloneableLayer& cloneable() const noexcept { return m_state.cloneable; }
    const api::RuntimeComponentsBuilder& runtime_components() const noexcept { return m_state.runtime_components; }
    const std::vector<api::SharedRuntimePlugin>& runtime_plugins() const noexcept { return m_state.runtime_plugins; }
    std::optional<api::BehaviorVersion> behavior_version() const noexcept { return m_state.behavior_version; }
    const ConfigState& state() const noexcept { return m_state; }

    /** "Config { config, cloneable, runtime_components, runtime_plugins, behavior_version }" */
    fmt::FmtResult render(fmt::Formatter& f) const { return m_state.render(f); }

private:
    friend class Builder<Service>;
    explicit Config(ConfigState state) : m_state(std::move(state)) {}
    ConfigState m_state;
};

template <class Service>
Config<Service> Builder<Service>::build() && {
    static constexpr ServiceNames NAMES = names_of<Service>();
    return Config<Service>(ConfigState::build(std::move(m_state), NAMES));
}

/** What a client and its clones share. */
template <class Service>
struct Handle {
    Config<Service> conf;
    api::RuntimePlugins runtime_plugins;
};

/** A service client: a shared handle to its configuration and client plugins. */
template <class Service>
class Client final {
public:
    /** From the shared configuration; an invalid configuration ends the program. */
    static Client make(const qel_types::SdkConfig& sdk) { return from_conf(Builder<Service>::from(sdk).build()); }

    /** From a built configuration; an invalid configuration ends the program. */
    static Client from_conf(Config<Service> conf) {
        static constexpr ServiceNames NAMES = names_of<Service>();
        api::RuntimePlugins plugins =
            client_plugins(conf.state(), NAMES, endpoint_resolver_of<typename Service::Rules>(),
                           auth_scheme_option_resolver_of<typename Service::AuthOptions>());
        return Client(std::make_shared<const Handle<Service>>(Handle<Service>{std::move(conf), std::move(plugins)}));
    }

    const Config<Service>& config() const noexcept { return m_handle->conf; }
    const api::RuntimePlugins& runtime_plugins() const noexcept { return m_handle->runtime_plugins; }
    const std::shared_ptr<const Handle<Service>>& handle() const noexcept { return m_handle; }

private:
    explicit Client(std::shared_ptr<const Handle<Service>> handle) : m_handle(std::move(handle)) {}
    std::shared_ptr<const Handle<Service>> m_handle;
};

/**
 * One call's plugin list: the client's plugins, the operation's own plugin and, for a call that
 * overrides configuration, the override's own plugins in their order and last the override plugin.
 */
template <class Service>
api::RuntimePlugins operation_runtime_plugins(api::RuntimePlugins client_plugins, api::SharedRuntimePlugin operation,
                                              std::optional<Builder<Service>> overrides) {
    client_plugins.with_operation_plugin(std::move(operation));
    if (overrides) {
        BuilderState state = std::move(*overrides).into_state();
        for (auto& plugin : state.runtime_plugins) client_plugins.with_operation_plugin(plugin);
        state.runtime_plugins.clear();
        client_plugins.with_operation_plugin(
            api::SharedRuntimePlugin::make(ConfigOverrideRuntimePlugin(std::move(state), Service::OVERRIDE_LAYER)));
    }
    return client_plugins;
}

}  // namespace qel_sdk_tokenry::client_frame
