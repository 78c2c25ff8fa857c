/*
 * Assembles the client's default runtime plugins, choosing values by behaviour version and by
 * whether the client is a service client. Each plugin is a static plugin at the Defaults order
 * that carries a named components builder. The retry, timeout and stalled-stream plugins also
 * carry a frozen config layer and push a base-client validator. Each validator loads the newest
 * config of its kind from the bag and fails if none remains, or if an enabled feature lacks a
 * sleep (and, for stalled streams, a time source) on the components builder. default_plugins
 * gathers them in a fixed list, leaving out the HTTP client for versions other than V2026_01_12.
 */
#include "qel_wrenfold_runtime/client/defaults.h"

#include <chrono>
#include <utility>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_http_client/client.h"
#include "qel_wrenfold_runtime/client/http/body/content_length_enforcement.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_runtime/client/retries.h"
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client {

namespace {

using qel_wrenfold_types::config_bag::Layer;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;

// Error texts that the validators below return through fail: each feature has one text for a
// config missing from the bag and one for an enabled feature missing a component.
constexpr std::string_view RETRY_REMOVED =
    "The default retry config was removed, and no other config was put in its place.";
constexpr std::string_view RETRY_NEEDS_SLEEP =
    "An async sleep implementation is required for retry to work. Please provide a `sleep_impl` on the config, or "
    "disable timeouts.";
constexpr std::string_view TIMEOUT_REMOVED =
    "The default timeout config was removed, and no other config was put in its place.";
constexpr std::string_view TIMEOUT_NEEDS_SLEEP =
    "An async sleep implementation is required for timeouts to work. Please provide a `sleep_impl` on the config, "
    "or disable timeouts.";
constexpr std::string_view STALLED_REMOVED =
    "The default stalled stream protection config was removed, and no other config was put in its place.";
constexpr std::string_view STALLED_NEEDS_SLEEP =
    "An async sleep implementation is required for stalled stream protection to work. Please provide a "
    "`sleep_impl` on the config, or disable stalled stream protection.";
constexpr std::string_view STALLED_NEEDS_TIME_SOURCE =
    "A time source is required for stalled stream protection to work.Please provide a `time_source` on the config, "
    "or disable stalled stream protection.";

// Boxes one of the texts above as the failed outcome of a validator.
api::Outcome fail(std::string_view text) { return tl::unexpected(BoxError::from_message(std::string(text))); }

/** A `Defaults` plugin whose components builder carries `name`, with an optional layer. */
api::SharedRuntimePlugin defaults_plugin(api::RuntimeComponentsBuilder components,
                                         std::optional<Layer> layer = std::nullopt) {
    // Every plugin built here is tagged with the Defaults order; when a layer is given it is
    // frozen before it is attached as the plugin's config.
    auto plugin = api::StaticRuntimePlugin().with_order(api::Order::Defaults);
    if (layer) plugin = std::move(plugin).with_config(std::move(*layer).freeze());
    return api::SharedRuntimePlugin::make(std::move(plugin).with_runtime_components(std::move(components)));
}

}  // namespace

// Starts from the disabled config and sets only the attempt count. For example, a service client
// on V2026_01_12 gets 3 attempts, while an older version or a non-service client gets 1, which
// check_retry_defaults treats as needing no sleep.
RetryConfig default_retry_config(const DefaultPluginInputs& inputs) {
    RetryConfig config = RetryConfig::disabled();
    // Only the service clients of the latest behaviour retry by default; the generic operation
    // retries only when its builder asks for it.
    const bool latest = api::behavior_version_or_latest(inputs.behavior_version) == api::BehaviorVersion::V2026_01_12;
    config.max_attempts = inputs.service_client && latest ? 3 : 1;
    return config;
}

// A missing version counts as the latest. Any version other than V2026_01_12 gets every timeout
// disabled; V2026_01_12 sets only the connect timeout, to 3.1 seconds, and leaves read, operation
// and attempt timeouts unset.
TimeoutConfig default_timeout_config(std::optional<api::BehaviorVersion> version) {
    if (api::behavior_version_or_latest(version) != api::BehaviorVersion::V2026_01_12) return TimeoutConfig::disabled();
    TimeoutConfig config;
    config.connect_timeout = TimeoutSetting::set(std::chrono::seconds(3) + std::chrono::milliseconds(100));
    config.read_timeout = TimeoutSetting::unset();
    config.operation_timeout = TimeoutSetting::unset();
    config.operation_attempt_timeout = TimeoutSetting::unset();
    return config;
}

// Download protection is on for every version, and upload protection for every version but
// V2023_11_09; the grace period is 5 seconds either way. Unlike the timeout default, this takes a
// version that has already been resolved.
api::StalledStreamProtectionConfig default_stalled_stream_protection_config(api::BehaviorVersion version) {
    api::StalledStreamProtectionConfig config;
    config.upload_enabled = version != api::BehaviorVersion::V2023_11_09;
    config.download_enabled = true;
    config.grace_period = std::chrono::seconds(5);
    return config;
}

// Validator run after the layers are merged. It passes when retries are off (at most one attempt)
// or a sleep is on the builder; a bag whose RetryConfig was removed fails even when retries would
// be off.
api::Outcome check_retry_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg) {
    const RetryConfig* config = cfg.load_newest<RetryConfig>();
    if (config == nullptr) return fail(RETRY_REMOVED);
    if (config->max_attempts <= 1) return {};
    if (components.sleep_impl()) return {};
    return fail(RETRY_NEEDS_SLEEP);
}

// Passes when no timeout is set or a sleep is present, so the disabled config of older versions
// needs no sleep.
api::Outcome check_timeout_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg) {
    const TimeoutConfig* config = cfg.load_newest<TimeoutConfig>();
    if (config == nullptr) return fail(TIMEOUT_REMOVED);
    if (!config->has_set_timeouts()) return {};
    if (components.sleep_impl()) return {};
    return fail(TIMEOUT_NEEDS_SLEEP);
}

// Passes when both directions are off; otherwise both the sleep and the time source must be on the
// builder.
api::Outcome check_stalled_stream_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg) {
    const auto* config = cfg.load_newest<api::StalledStreamProtectionConfig>();
    if (config == nullptr) return fail(STALLED_REMOVED);
    if (!config->upload_enabled && !config->download_enabled) return {};
    // The sleep is checked first: a builder without either reports the missing sleep.
    if (!components.sleep_impl()) return fail(STALLED_NEEDS_SLEEP);
    if (!components.time_source()) return fail(STALLED_NEEDS_TIME_SOURCE);
    return {};
}

// Only V2026_01_12 gets a default HTTPS client; for other versions nothing is returned and
// default_plugins adds no client plugin.
std::optional<api::SharedRuntimePlugin> default_http_client_plugin(api::BehaviorVersion version) {
    if (version != api::BehaviorVersion::V2026_01_12) return std::nullopt;
    QEL_TRACE("qel_wrenfold_runtime::client::http", "creating a new default client");
    api::RuntimeComponentsBuilder components("default_http_client_plugin");
    components.set_http_client(qel_wrenfold_http_client::client::default_https_client());
    return defaults_plugin(std::move(components));
}

// Installs the lazy identity cache with its builder's defaults, whatever the version.
api::SharedRuntimePlugin default_identity_cache_plugin() {
    api::RuntimeComponentsBuilder components("default_identity_cache_plugin");
    components.set_identity_cache(identity::cache::LazyCache::builder().build());
    return defaults_plugin(std::move(components));
}

// Ends the program when no partition name is given. The partition goes both into the permanent
// token-bucket interceptor and into the layer beside the retry config.
api::SharedRuntimePlugin default_retry_config_plugin(const DefaultPluginInputs& inputs) {
    if (!inputs.partition_name) qel_wrenfold_types::fatal::fatal("retry partition name is required");
    const retries::RetryPartition partition(*inputs.partition_name);
    api::RuntimeComponentsBuilder components("default_retry_config_plugin");
    components.set_retry_strategy(api::SharedRetryStrategy::make(retries::strategy::StandardRetryStrategy()));
    components.push_config_validator(api::SharedConfigValidator::base_client_config_fn(&check_retry_defaults));
    components.push_interceptor(api::SharedInterceptor::permanent(retries::TokenBucketProvider(partition)));
    Layer layer("default_retry_config");
    layer.store_put(default_retry_config(inputs));
    layer.store_put(partition);
    return defaults_plugin(std::move(components), std::move(layer));
}

// Supplies the sleep that the retry, timeout and stalled-stream validators look for on the
// components builder.
std::optional<api::SharedRuntimePlugin> default_sleep_impl_plugin() {
    api::RuntimeComponentsBuilder components("default_sleep_impl_plugin");
    components.set_sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep());
    return defaults_plugin(std::move(components));
}

// Supplies the time source that check_stalled_stream_defaults requires whenever a direction is
// enabled.
api::SharedRuntimePlugin default_time_source_plugin() {
    api::RuntimeComponentsBuilder components("default_time_source_plugin");
    components.set_time_source(api::SharedTimeSource::default_source());
    return defaults_plugin(std::move(components));
}

// Passes the optional version unchanged, because default_timeout_config resolves a missing one to
// the latest itself.
api::SharedRuntimePlugin default_timeout_config_plugin(const DefaultPluginInputs& inputs) {
    api::RuntimeComponentsBuilder components("default_timeout_config_plugin");
    components.push_config_validator(api::SharedConfigValidator::base_client_config_fn(&check_timeout_defaults));
    Layer layer("default_timeout_config");
    layer.store_put(default_timeout_config(inputs.behavior_version));
    return defaults_plugin(std::move(components), std::move(layer));
}

// Receives the resolved version, so a missing version gets the latest's upload setting.
api::SharedRuntimePlugin default_stalled_stream_protection_config_plugin(api::BehaviorVersion version) {
    api::RuntimeComponentsBuilder components("default_stalled_stream_protection_config_plugin");
    components.push_config_validator(api::SharedConfigValidator::base_client_config_fn(&check_stalled_stream_defaults));
    Layer layer("default_stalled_stream_protection_config");
    layer.store_put(default_stalled_stream_protection_config(version));
    return defaults_plugin(std::move(components), std::move(layer));
}

// Resolves the version once for the helpers that take a plain version; the retry and timeout
// helpers get the full inputs and read the version themselves. The content-length enforcement
// plugin is added as it is, with no layer or validator of its own.
std::vector<api::SharedRuntimePlugin> default_plugins(DefaultPluginInputs inputs) {
    const api::BehaviorVersion version = api::behavior_version_or_latest(inputs.behavior_version);
    std::vector<api::SharedRuntimePlugin> plugins;
    if (auto client = default_http_client_plugin(version)) plugins.push_back(std::move(*client));
    plugins.push_back(default_identity_cache_plugin());
    plugins.push_back(default_retry_config_plugin(inputs));
    if (auto sleep = default_sleep_impl_plugin()) plugins.push_back(std::move(*sleep));
    plugins.push_back(default_time_source_plugin());
    plugins.push_back(default_timeout_config_plugin(inputs));
    plugins.push_back(
        api::SharedRuntimePlugin::make(http::body::content_length_enforcement::EnforceContentLengthRuntimePlugin{}));
    plugins.push_back(default_stalled_stream_protection_config_plugin(version));
    return plugins;
}

}  // namespace qel_wrenfold_runtime::client
