#pragma once

// The SDK's HTTP client object: it hands each attempt a connector for the attempt's connect and
// read time-outs, building one connector per distinct pair the first time that pair is asked for
// and sharing it from then on, so that connection pools and TLS set-up are shared by every
// operation with the same time-outs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "qel_wrenfold_http_client/builder.h"
#include "qel_wrenfold_runtime_api/client/connector_settings.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace qel_wrenfold_http_client::client {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Duration;

/** The name and major version of the HTTP library every connector of this client uses. */
inline constexpr std::string_view CONNECTOR_NAME = "boost-beast";
inline constexpr std::string_view CONNECTOR_VERSION = "1.x";

/** What a connector is cached under: the two time-outs, an absent one unlike any present one (zero too). */
struct CacheKey {
    std::optional<Duration> connect_timeout;
    std::optional<Duration> read_timeout;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("CacheKey")
            .field("connect_timeout", connect_timeout)
            .field("read_timeout", read_timeout)
            .finish();
    }
};

/** One cached connector: forwards each call to the connector the builder made. */
class Connector final : public api::HttpConnector {
public:
    explicit Connector(api::SharedHttpConnector adapter) : m_adapter(std::move(adapter)) {}
    api::HttpConnectorFuture call(api::HttpRequest request) const override {
        return m_adapter->call(std::move(request));
    }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("Connector").field("adapter", m_adapter).finish();
    }

private:
    api::SharedHttpConnector m_adapter;
};

class HyperClient final : public api::HttpClient {
public:
    /**
     * A client over `client_builder`, or, without one, over the default pool settings with the
     * given idle time-out (90 s when absent) and per-host idle limit (none when absent).
     * `tls_selection` picks the TLS provider kind of every connector; the default client passes 4.
     */
    static api::SharedHttpClient make(std::optional<pool::PoolSettings> client_builder,
                                      std::optional<Duration> pool_idle_timeout,
                                      std::optional<std::size_t> pool_max_idle_per_host, std::uint8_t tls_selection);

    HyperClient(pool::PoolSettings client_builder, std::uint8_t tls_selection);

    fmt::FmtResult render(fmt::Formatter& f) const override;
    /** The cached connector for the settings' time-outs, built on first demand. */
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings& settings,
                                            const api::RuntimeComponents& components) const override;
    /** Builds one connector without settings or components and drops it: the TLS set-up is usable. */
    api::Outcome validate_base_client_config(const api::RuntimeComponentsBuilder& components,
                                             const api::ConfigBag& cfg) const override;
    std::optional<api::ConnectorMetadata> connector_metadata() const override;

    /** The connector factory of both the cache and the validation. */
    static Connector make_connector(std::uint8_t tls_selection, const pool::PoolSettings& client_builder,
                                    const std::optional<api::HttpConnectorSettings>& settings,
                                    const api::RuntimeComponents* components);

private:
    // Keys hash with a random key chosen per client, so no caller can steer entries into one bucket.
    struct KeyHash {
        std::uint64_t seed;
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    pool::PoolSettings m_client_builder;
    std::uint8_t m_tls_selection;
    mutable std::shared_mutex m_mutex;
    mutable std::unordered_map<CacheKey, api::SharedHttpConnector, KeyHash> m_cache;
};

/** The default HTTPS client: default pool settings, TLS selection 4. */
api::SharedHttpClient default_https_client();

}  // namespace qel_wrenfold_http_client::client
