/*
 * Builds the token service client's configuration and its runtime plugins. `BuilderState` gathers
 * settings from the shared SDK configuration into a cloneable layer and a runtime components
 * builder. `ConfigState::build` then adds the API metadata, the signing name and the signing
 * region, and freezes a named copy of the layer. `client_plugins` stacks the default plugins, that
 * frozen configuration, the service plugin, no-auth, metrics and the user's own plugins, and
 * validates the merged result, ending the process if it is invalid. `ConfigOverrideRuntimePlugin`
 * freezes a per-call `BuilderState` into a layer of its own, and the feature-tracker interceptors
 * append usage markers to the call's config bag.
 */
#include "qel_sdk_tokenry/client_frame.h"

#include <string>

#include "qel_runtime/auth/sealwright.h"
#include "qel_runtime/fs_util.h"
#include "qel_runtime/invocation_id.h"
#include "qel_runtime/request_info.h"
#include "qel_runtime/user_agent.h"
#include "qel_runtime/user_agent/metrics.h"
#include "qel_wrenfold_telemetry/telemetry.h"
#include "qel_wrenfold_runtime/client/defaults.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/http/connection_poisoning.h"
#include "qel_wrenfold_runtime/client/metrics.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/orchestrator/auth.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_sdk_tokenry::client_frame {

namespace {

namespace endpoint_config = qel_types::endpoint_config;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;
namespace sealwright = qel_runtime::auth::sealwright;

/** A region that is set signs in that region. */
void store_signing_region(CloneableLayer& layer) {
    // Only a layer holding a `Region` gets a `SigningRegion`, and it is that region's text. A
    // layer without a region keeps whatever signing region it already had. Both
    // `ConfigState::build` and the override plugin call this just before freezing, so the frozen
    // layer carries the derived value.
    if (const qel_types::Region* region = layer.load<qel_types::Region>())
        layer.store_put(sealwright::SigningRegion{std::string(region->as_str())});
}

// An unset newer value falls back to the stored one. For example, a newer unset connect timeout
// with a stored 3s gives 3s, while a newer 5s gives 5s whatever is stored.
TimeoutSetting newer_or_stored(TimeoutSetting newer, TimeoutSetting stored) {
    return newer.is_unset() ? stored : newer;
}

// Keeps an absent option absent (nullopt) rather than turning it into a false flag, so only
// options the user actually set reach the layer.
template <class Flag>
std::optional<Flag> flag_of(const std::optional<bool>& value) {
    if (!value) return std::nullopt;
    return Flag{*value};
}

/** The endpoint URL the client uses: one set in code wins; otherwise the service's own setting. */
std::optional<std::string> endpoint_url_of(const qel_types::SdkConfig& sdk, std::string_view config_key) {
    // An endpoint URL whose origin is programmatic skips the service-specific lookup entirely.
    // Otherwise the service config is asked under this service's key, the shared "endpoint_url"
    // profile key and the `QEL_ENDPOINT_URL` variable. A hit wins; a miss falls back to
    // `sdk.endpoint_url()`, which may itself be none.
    const bool programmatic = sdk.get_origin("endpoint_url").is_programmatic();
    // Both the optional and the handle inside it must be set before the service config can be
    // asked.
    if (!programmatic && sdk.service_config() && *sdk.service_config()) {
        std::optional<std::string> own =
            (*sdk.service_config())
                ->load_config(qel_types::ServiceConfigKey{config_key, "endpoint_url", "QEL_ENDPOINT_URL"});
        if (own) return own;
    }
    return sdk.endpoint_url();
}

}  // namespace

BuilderState::BuilderState() : runtime_components("service config"), config("") {}

// With no config given, the stored one stays as it is. Otherwise each of the four timeouts keeps
// the given value unless that value is unset, in which case the stored value is used. The merged
// result then replaces the stored config.
void BuilderState::set_timeout_config(std::optional<TimeoutConfig> given) {
    if (!given) return;
    if (const TimeoutConfig* stored = config.load<TimeoutConfig>()) {
        given->connect_timeout = newer_or_stored(given->connect_timeout, stored->connect_timeout);
        given->read_timeout = newer_or_stored(given->read_timeout, stored->read_timeout);
        given->operation_timeout = newer_or_stored(given->operation_timeout, stored->operation_timeout);
        given->operation_attempt_timeout =
            newer_or_stored(given->operation_attempt_timeout, stored->operation_attempt_timeout);
    }
    config.store_put(*given);
}

void BuilderState::fill_from(const qel_types::SdkConfig& sdk, const ServiceNames& names) {
    // A credentials resolver is registered under the sealwright scheme only when the SDK config
    // has a provider; without one, no identity resolver is added here.
    if (sdk.credentials_provider())
        runtime_components.push_identity_resolver(api::AuthSchemeId::from_static(SEALWRIGHT_SCHEME_ID),
                                                  api::SharedIdentityResolver::make(*sdk.credentials_provider()));
    // Region, FIPS, dual-stack, endpoint URL, auth preference and app name go through
    // `store_or_unset`, so an absent SDK value is written as absent rather than skipped.
    config.store_or_unset(sdk.region());
    // A client whose requests are never signed with a region set keeps none.
    if (names.signing_region_set) config.store_or_unset(sdk.sealwrighta_signing_region_set());
    config.store_or_unset(flag_of<endpoint_config::UseFips>(sdk.use_fips()));
    config.store_or_unset(flag_of<endpoint_config::UseDualStack>(sdk.use_dual_stack()));
    std::optional<endpoint_config::EndpointUrl> url;
    if (auto text = endpoint_url_of(sdk, names.config_key)) url.emplace(endpoint_config::EndpointUrl{std::move(*text)});
    config.store_or_unset(std::move(url));
    // Retry config, stalled-stream protection, HTTP client and identity cache are written only
    // when present. An absent one leaves any earlier setting in place.
    if (sdk.retry_config()) config.store_put(*sdk.retry_config());
    set_timeout_config(sdk.timeout_config());
    runtime_components.set_sleep_impl(sdk.sleep_impl());
    if (sdk.http_client()) runtime_components.set_http_client(sdk.http_client());
    runtime_components.set_time_source(sdk.time_source());
    behavior_version = sdk.behavior_version();
    std::optional<qel_wrenfold_runtime::client::orchestrator::AuthSchemePreference> preference;
    if (sdk.auth_scheme_preference())
        preference.emplace(
            qel_wrenfold_runtime::client::orchestrator::AuthSchemePreference{sdk.auth_scheme_preference()->ids});
    config.store_or_unset(std::move(preference));
    if (sdk.stalled_stream_protection_config()) config.store_put(*sdk.stalled_stream_protection_config());
    if (sdk.identity_cache()) runtime_components.set_identity_cache(sdk.identity_cache());
    config.store_or_unset(sdk.app_name());
    // Each framework metadata entry is appended, not stored once, so several entries can sit side
    // by side.
    for (const auto& entry : sdk.framework_metadata()) config.store_append(entry);
}

ConfigState::ConfigState(FrozenLayer frozen, CloneableLayer layer, api::RuntimeComponentsBuilder components,
                         std::vector<api::SharedRuntimePlugin> plugins, std::optional<api::BehaviorVersion> version)
    : config(std::move(frozen)),
      cloneable(std::move(layer)),
      runtime_components(std::move(components)),
      runtime_plugins(std::move(plugins)),
      behavior_version(version) {}

// The cloneable layer is duplicated through its `clone()`, while the frozen layer, the components,
// the plugins and the version are copied as values.
ConfigState::ConfigState(const ConfigState& other)
    : config(other.config),
      cloneable(other.cloneable.clone()),
      runtime_components(other.runtime_components),
      runtime_plugins(other.runtime_plugins),
      behavior_version(other.behavior_version) {}

// A builder without a time source gets the default one, so every built config has a clock.
ConfigState ConfigState::build(BuilderState state, const ServiceNames& names) {
    if (!state.runtime_components.time_source())
        state.runtime_components.set_time_source(api::SharedTimeSource::default_source());
    // What the user agent reports and what the signature's credential scope names.
    state.config.store_put(
        qel_runtime::user_agent::ApiMetadata{std::string(names.service_id), std::string(names.version)});
    state.config.store_put(sealwright::SigningName{std::string(names.signing_name)});
    // This must run before the freeze below so that the frozen copy contains the signing region.
    // The unfrozen layer is kept as `cloneable` with the same contents.
    store_signing_region(state.config);
    FrozenLayer frozen = state.config.clone().with_name(std::string(names.config_layer)).freeze();
    return ConfigState(std::move(frozen), std::move(state.config), std::move(state.runtime_components),
                       std::move(state.runtime_plugins), state.behavior_version);
}

fmt::FmtResult ConfigState::render(fmt::Formatter& f) const {
    return f.debug_struct("Config")
        .field("config", config)
        .field("cloneable", cloneable)
        .field("runtime_components", runtime_components)
        .field("runtime_plugins", runtime_plugins)
        .field("behavior_version", behavior_version)
        .finish();
}

namespace {

// The client's call metrics under its scope, timed by the configuration's clock (the wall clock
// when it has none).
qel_wrenfold_runtime::client::metrics::MetricsRuntimePlugin metrics_plugin(const ConfigState& conf,
                                                                           const ServiceNames& names) {
    // Metrics are timed by the configured clock when there is one, otherwise by the default
    // source.
    const auto& configured = conf.runtime_components.time_source();
    auto built = qel_wrenfold_runtime::client::metrics::MetricsRuntimePluginBuilder()
                     .with_scope(names.metrics_scope)
                     .with_time_source(configured ? configured->value : api::SharedTimeSource::default_source())
                     .build();
    // The builder can only fail on a missing required field; since scope and time source are both
    // set, a failure here ends the process with this message.
    if (!built) qel_wrenfold_types::fatal::fatal("All required fields have been set");
    return std::move(*built);
}

}  // namespace

// The partition name is the service id, followed by "-" and the region when one is stored. For
// example, an id "Tokenry" with region "eu-west-1" gives "Tokenry-eu-west-1", and no region gives
// "Tokenry".
api::RuntimePlugins client_plugins(const ConfigState& conf, const ServiceNames& names,
                                   api::SharedEndpointResolver endpoint_resolver,
                                   api::SharedAuthSchemeOptionResolver auth_scheme_option_resolver) {
    namespace runtime = qel_wrenfold_runtime::client;
    std::string partition(names.service_id);
    if (const qel_types::Region* region = conf.config->load<qel_types::Region>()) {
        partition += '-';
        partition += region->as_str();
    }
    // A missing behavior version ends the process here, before any plugin is built.
    if (!conf.behavior_version)
        qel_wrenfold_types::fatal::fatal(
            "Invalid client configuration: A behavior major version must be set when sending a request or "
            "constructing a client. Set one when the client is built, or build with the option that selects "
            "the latest behavior version.");

    // Plugins are added in a fixed order: the defaults, the frozen client config with its
    // components, the service plugin, no-auth, metrics, and last the user's own plugins.
    api::RuntimePlugins plugins;
    for (auto& plugin :
         runtime::default_plugins(runtime::DefaultPluginInputs{std::move(partition), conf.behavior_version, true}))
        plugins.with_client_plugin(std::move(plugin));
    plugins.with_client_plugin(api::SharedRuntimePlugin::make(
        api::StaticRuntimePlugin().with_config(conf.config).with_runtime_components(conf.runtime_components)));
    plugins.with_client_plugin(api::SharedRuntimePlugin::make(
        ServiceRuntimePlugin(names.shape_name, std::move(endpoint_resolver), std::move(auth_scheme_option_resolver))));
    plugins.with_client_plugin(api::SharedRuntimePlugin::make(runtime::NoAuthRuntimePlugin()));
    plugins.with_client_plugin(api::SharedRuntimePlugin::make(metrics_plugin(conf, names)));
    for (const auto& plugin : conf.runtime_plugins) plugins.with_client_plugin(plugin);

    // A configuration that cannot run an operation is a programming error of the client's builder:
    // found here, at construction, rather than at the first call.
    api::ConfigBag bag = api::ConfigBag::base();
    // The plugins are applied to a fresh base bag only to check the merged components. The bag and
    // the merged builder are discarded and the plugins themselves are returned.
    api::RuntimeComponentsBuilder merged = runtime::orchestrator::apply_client_configuration(plugins, bag);
    if (auto valid = merged.validate_base_client_config(bag); !valid)
        qel_wrenfold_types::fatal::fatal("Invalid client configuration: " + fmt::display_string(valid.error()));
    return plugins;
}

namespace metrics = qel_runtime::user_agent::metrics;

// Uses the newest stored retry config. Adaptive mode appends the adaptive marker and any other
// mode appends the standard one; with no retry config, nothing is appended.
api::Outcome RetryModeFeatureTrackerInterceptor::read_before_serialization(const api::InterceptorContext&,
                                                                           const api::RuntimeComponents&,
                                                                           api::ConfigBag& cfg) {
    const auto* retry = cfg.load_newest<qel_wrenfold_types::retry::RetryConfig>();
    if (retry == nullptr) return {};
    cfg.store_append(retry->mode == qel_wrenfold_types::retry::RetryMode::Adaptive
                         ? metrics::ToolkitFeature::RetryModeAdaptive
                         : metrics::ToolkitFeature::RetryModeStandard);
    return {};
}

api::Outcome EndpointOverrideFeatureTrackerInterceptor::read_before_execution(const api::InterceptorContext&,
                                                                              api::ConfigBag& cfg) {
    // Any stored endpoint URL marks the call as using an endpoint override, whatever its value.
    if (cfg.load<qel_types::endpoint_config::EndpointUrl>() != nullptr)
        cfg.store_append(metrics::SdkFeature::EndpointOverride);
    return {};
}

api::Outcome ObservabilityFeatureTrackerInterceptor::read_before_execution(const api::InterceptorContext&,
                                                                           api::ConfigBag& cfg) {
    // The marker is appended only when a telemetry provider is installed and its meter provider's
    // name is exactly this text.
    auto provider = qel_wrenfold_telemetry::get_telemetry_provider();
    if (provider && (*provider)->meter_provider().name() == "QelWrenfoldObservabilityOtelProvider")
        cfg.store_append(metrics::ToolkitFeature::ObservabilityOtelMetrics);
    return {};
}

// The plugin's frozen layer is named after the shape and holds only the orchestration V2 marker.
// The resolvers, the interceptors, the status-code retry classifier and the sealwright auth scheme
// are registered on its components in the order written.
ServiceRuntimePlugin::ServiceRuntimePlugin(std::string_view shape_name, api::SharedEndpointResolver endpoint_resolver,
                                           api::SharedAuthSchemeOptionResolver auth_scheme_option_resolver)
    : m_config([&] {
          qel_wrenfold_types::config_bag::Layer layer{std::string(shape_name)};
          layer.store_put(qel_wrenfold_runtime::client::orchestrator::AuthSchemeAndEndpointOrchestrationV2{});
          return std::move(layer).freeze();
      }()) {
    namespace runtime = qel_wrenfold_runtime::client;
    m_runtime_components.set_auth_scheme_option_resolver(std::move(auth_scheme_option_resolver));
    m_runtime_components.set_endpoint_resolver(std::move(endpoint_resolver));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(runtime::http::connection_poisoning::ConnectionPoisoningInterceptor{}));
    m_runtime_components.push_retry_classifier(
        api::SharedRetryClassifier::make(runtime::retries::classifiers::HttpStatusCodeClassifier()));
    m_runtime_components.push_interceptor(api::SharedInterceptor::permanent(RetryModeFeatureTrackerInterceptor{}));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(qel_runtime::service_clock_skew::ServiceClockSkewInterceptor{}));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(qel_runtime::request_info::RequestInfoInterceptor{}));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(qel_runtime::user_agent::UserAgentInterceptor{}));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(qel_runtime::invocation_id::InvocationIdInterceptor{}));
    m_runtime_components.push_interceptor(api::SharedInterceptor::permanent(
        qel_runtime::recursion_detection::RecursionDetectionInterceptor(qel_runtime::env::Env::real())));
    m_runtime_components.push_auth_scheme(api::SharedAuthScheme::make(sealwright::SealwrightAuthScheme()));
    m_runtime_components.push_interceptor(
        api::SharedInterceptor::permanent(EndpointOverrideFeatureTrackerInterceptor{}));
    m_runtime_components.push_interceptor(api::SharedInterceptor::permanent(ObservabilityFeatureTrackerInterceptor{}));
}

fmt::FmtResult ServiceRuntimePlugin::render(fmt::Formatter& f) const {
    return f.debug_struct("ServiceRuntimePlugin")
        .field("config", m_config)
        .field("runtime_components", m_runtime_components)
        .finish();
}

// The override's region sets its signing region before the layer is frozen under `layer_name`. The
// override's runtime components are moved in whole.
ConfigOverrideRuntimePlugin::ConfigOverrideRuntimePlugin(BuilderState overrides, std::string_view layer_name)
    : m_config([&] {
          store_signing_region(overrides.config);
          return std::move(overrides.config).with_name(std::string(layer_name)).freeze();
      }()),
      m_components(std::move(overrides.runtime_components)) {
    // A call that brings its own credentials caches them apart from the client's.
    if (m_components.identity_resolvers() && !m_components.identity_resolvers()->empty() &&
        !m_components.identity_cache())
        m_components.set_identity_cache(qel_wrenfold_runtime::client::identity::cache::LazyCache::builder().build());
}

fmt::FmtResult ConfigOverrideRuntimePlugin::render(fmt::Formatter& f) const {
    return f.debug_struct("ConfigOverrideRuntimePlugin")
        .field("config", m_config)
        .field("components", m_components)
        .finish();
}

}  // namespace qel_sdk_tokenry::client_frame

namespace qel_sdk_tokenry::client_frame {

namespace {

class FailingEndpointResolver final : public api::EndpointResolver {
public:
    // The error sits behind a shared pointer, so copies of the resolver share one stored error.
    explicit FailingEndpointResolver(endpoint_lib::partition::PartitionTableError error)
        : m_error(std::make_shared<const endpoint_lib::partition::PartitionTableError>(std::move(error))) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("FailingEndpointResolver").field("error", *m_error).finish();
    }
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams&) const override {
        // Each resolution fails at once with a fresh copy of the stored partition table error,
        // leaving the shared one untouched for the next call.
        return api::EndpointFuture::ready(tl::unexpected(
            qel_wrenfold_types::error::BoxError(endpoint_lib::partition::PartitionTableError(*m_error))));
    }
    // Succeeds without touching the parameters.
    api::Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }

private:
    std::shared_ptr<const endpoint_lib::partition::PartitionTableError> m_error;
};

}  // namespace

// Gives a resolver that fails every endpoint resolution with `error`.
api::SharedEndpointResolver failing_endpoint_resolver(endpoint_lib::partition::PartitionTableError error) {
    return api::SharedEndpointResolver::make(FailingEndpointResolver(std::move(error)));
}

}  // namespace qel_sdk_tokenry::client_frame
