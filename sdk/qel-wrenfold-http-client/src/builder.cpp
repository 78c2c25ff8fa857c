/*
 * Assembles the shared HTTP connector. A connector is built from the TLS, proxy and TCP settings.
 * Pool settings come from a base or the defaults, with the builder's overrides applied on top.
 * Both time-outs share one sleep, and the result is an Adapter around a PooledClient.
 * copy_settings resets the TLS settings to their defaults before build runs.
 */
#include "qel_wrenfold_http_client/builder.h"

#include "qel_wrenfold_http_client/adapter.h"
#include "qel_wrenfold_http_client/connect.h"

namespace qel_wrenfold_http_client::builder {

// Nested optional: an absent outer value keeps the 90-second default, while a present outer value
// holding nullopt leaves the pool with no idle time-out.
pool::PoolSettings pooled_client_defaults(const std::optional<std::optional<Duration>>& pool_idle_timeout,
                                          std::optional<std::size_t> pool_max_idle_per_host) {
    pool::PoolSettings settings;
    settings.idle_timeout = std::chrono::seconds(90);
    if (pool_idle_timeout) settings.idle_timeout = *pool_idle_timeout;
    settings.max_idle_per_host = pool_max_idle_per_host;
    return settings;
}

ConnectorBuilder PooledHttpClientBuilder::copy_settings(ConnectorBuilder from) {
    // Any TLS settings the builder carried are replaced with the defaults.
    from.tls_settings = tls::TlsSettings{};
    return from;
}

tl::expected<qel_wrenfold_runtime_api::client::SharedHttpConnector, tls::TlsConfigError> PooledHttpClientBuilder::build(
    ConnectorBuilder builder) {
    const auto proxy_config = builder.proxy_config ? *builder.proxy_config : proxy::ProxyConfig::disabled();
    const connect::TcpSettings tcp_settings{builder.enable_tcp_nodelay, builder.interface};
    auto connector = connect::build_connector(builder.tls_settings, proxy_config, tcp_settings);
    // Only a failing TLS configuration stops the build here.
    if (!connector) return tl::unexpected(std::move(connector.error()));

    pool::PoolSettings pool_settings =
        builder.client_builder ? *builder.client_builder : pooled_client_defaults(std::nullopt, std::nullopt);
    // The builder's overrides apply on top of a supplied base as well as on top of the defaults.
    if (builder.pool_idle_timeout) pool_settings.idle_timeout = *builder.pool_idle_timeout;
    if (builder.pool_max_idle_per_host) pool_settings.max_idle_per_host = builder.pool_max_idle_per_host;

    // The run time always offers a sleep, so a time-out never lacks one.
    const auto sleep = builder.sleep_impl ? *builder.sleep_impl : qel_wrenfold_async::rt::sleep::default_async_sleep();
    std::optional<timeout::TimeoutSetting> connect_timeout;
    std::optional<timeout::TimeoutSetting> read_timeout;
    if (builder.connector_settings) {
        // Each time-out is set only when the connector settings carry it; otherwise that wait is
        // unbounded.
        if (auto d = builder.connector_settings->connect_timeout) connect_timeout = timeout::TimeoutSetting{sleep, *d};
        if (auto d = builder.connector_settings->read_timeout) read_timeout = timeout::TimeoutSetting{sleep, *d};
    }
    auto client = std::make_shared<const adapter::PooledClient>(std::move(*connector), pool_settings, connect_timeout);
    std::shared_ptr<const proxy::Matcher> matcher;
    // This matcher serves the Adapter's proxy authorization. It is built whenever a proxy config
    // is given, separately from the connector's own matcher.
    if (builder.proxy_config) matcher = std::make_shared<const proxy::Matcher>(builder.proxy_config->into_matcher());
    return qel_wrenfold_runtime_api::client::SharedHttpConnector::make(
        adapter::Adapter(std::move(client), std::move(read_timeout), std::move(matcher)));
}

}  // namespace qel_wrenfold_http_client::builder
