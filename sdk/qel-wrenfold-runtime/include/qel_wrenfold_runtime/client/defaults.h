#pragma once

// The default runtime plugins every client starts from: an HTTPS client, an identity cache, retry settings with the
// standard retry strategy (and the token-bucket provider of the client's retry partition), the
// asynchronous sleep, the wall clock, time-out settings, content-length enforcement and
// stalled-stream protection settings. All of them are of the `Defaults` class (content-length
// enforcement keeps its own), so any plugin the caller adds overrides them. Three register checks
// that refuse a base client configuration whose defaults were removed without a replacement, or
// that enables retries, time-outs or stalled-stream protection without the sleep or clock they need.

#include <optional>
#include <string>
#include <vector>

#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_runtime_api/client/stalled_stream_protection.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_runtime::client {

namespace api = qel_wrenfold_runtime_api::client;

/** What the default plugins are built from. */
struct DefaultPluginInputs {
    /** The name of the client's retry partition; required. */
    std::optional<std::string> partition_name;
    /** Absent selects the latest version. */
    std::optional<api::BehaviorVersion> behavior_version;
    /** True for the generated service clients, false for the generic operation. */
    bool service_client = false;
};

/**
 * The default plugins in the order they are applied: the HTTPS client (latest behaviour only),
 * identity cache, retry settings, sleep, time source, time-out settings, content-length
 * enforcement, stalled-stream protection settings.
 */
std::vector<api::SharedRuntimePlugin> default_plugins(DefaultPluginInputs inputs);

/** The default HTTPS client with its connector cache; none before the latest behaviour version. */
std::optional<api::SharedRuntimePlugin> default_http_client_plugin(api::BehaviorVersion version);

/** The lazy identity cache with its own defaults. */
api::SharedRuntimePlugin default_identity_cache_plugin();
/**
 * The standard retry strategy, the provider of the partition's token bucket and the retry settings
 * with the `Default` partition. A missing partition name is a caller's bug and ends the program.
 */
api::SharedRuntimePlugin default_retry_config_plugin(const DefaultPluginInputs& inputs);
/** The run time's sleep; none when the run time offers no sleep. */
std::optional<api::SharedRuntimePlugin> default_sleep_impl_plugin();
/** The wall clock. */
api::SharedRuntimePlugin default_time_source_plugin();
api::SharedRuntimePlugin default_timeout_config_plugin(const DefaultPluginInputs& inputs);
api::SharedRuntimePlugin default_stalled_stream_protection_config_plugin(api::BehaviorVersion version);

/** The settings the plugins store. */
qel_wrenfold_types::retry::RetryConfig default_retry_config(const DefaultPluginInputs& inputs);
qel_wrenfold_types::timeout::TimeoutConfig default_timeout_config(std::optional<api::BehaviorVersion> version);
api::StalledStreamProtectionConfig default_stalled_stream_protection_config(api::BehaviorVersion version);

/** Retry settings must be present; more than one attempt needs a sleep. */
api::Outcome check_retry_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg);
/** Time-out settings must be present; a set time-out needs a sleep. */
api::Outcome check_timeout_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg);
/** Protection settings must be present; protection in either direction needs a sleep, then a clock. */
api::Outcome check_stalled_stream_defaults(const api::RuntimeComponentsBuilder& components, const api::ConfigBag& cfg);

}  // namespace qel_wrenfold_runtime::client
