#pragma once

// Putting one connector together: the HTTPS connector with its TLS configuration and proxy
// matcher, the pooled client with its idle settings, and the connect and read time-outs.

#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/pool.h"
#include "qel_wrenfold_http_client/proxy.h"
#include "qel_wrenfold_http_client/tls.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace qel_wrenfold_http_client::builder {

using qel_wrenfold_async::Duration;

/** The time-outs one connector is built for. */
struct ConnectorSettings {
    std::optional<Duration> connect_timeout;
    std::optional<Duration> read_timeout;
};

/** What one connector is built from. */
struct ConnectorBuilder {
    std::optional<ConnectorSettings> connector_settings;
    std::optional<qel_wrenfold_async::rt::sleep::SharedAsyncSleep> sleep_impl;
    /** None: the default pooled-client settings. */
    std::optional<pool::PoolSettings> client_builder;
    /** Unset: 90 seconds; set to none: no idle time-out. */
    std::optional<std::optional<Duration>> pool_idle_timeout;
    std::optional<std::size_t> pool_max_idle_per_host;
    bool enable_tcp_nodelay = true;
    /** The network interface every connection is bound to; none: any. */
    std::optional<std::string> interface;
    /** None: the connector gets Disabled and the adapter no proxy matcher. */
    std::optional<proxy::ProxyConfig> proxy_config;
    tls::TlsSettings tls_settings;
};

/** The idle settings of the pooled client when none are given: 90 s and no per-host limit, unless set. */
pool::PoolSettings pooled_client_defaults(const std::optional<std::optional<Duration>>& pool_idle_timeout,
                                          std::optional<std::size_t> pool_max_idle_per_host);

/** The settings of the HTTP client object, handed on to each connector it builds. */
struct PooledHttpClientBuilder {
    std::optional<pool::PoolSettings> client_builder;
    std::optional<std::optional<Duration>> pool_idle_timeout;
    std::optional<std::size_t> pool_max_idle_per_host;

    /** Every field unset. */
    static PooledHttpClientBuilder create() { return {}; }

    /** `from` with the default TLS settings, whatever it held: SDK connectors always use those. */
    static ConnectorBuilder copy_settings(ConnectorBuilder from);

    /** Builds one connector; fails only when custom TLS settings are unusable. */
    static tl::expected<qel_wrenfold_runtime_api::client::SharedHttpConnector, tls::TlsConfigError> build(
        ConnectorBuilder builder);
};

}  // namespace qel_wrenfold_http_client::builder
