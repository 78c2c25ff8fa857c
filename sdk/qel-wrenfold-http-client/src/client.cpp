/*
 * Hands out HTTP connectors, caching one per pair of connect and read time-outs. http_connector
 * looks up the pair under a shared lock and, on a miss, builds the connector under an exclusive
 * lock. The cache's hash is seeded at random per client and folds both time-outs. Connectors are
 * built by make_connector through the pooled builder, using this client's pool settings and
 * default TLS. validate_base_client_config builds one and discards it.
 */
#include "qel_wrenfold_http_client/client.h"

#include <mutex>
#include <random>
#include <string>

#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::client {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_http_client::client";

// Two 32-bit draws from the random device are combined into one 64-bit seed.
std::uint64_t random_seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// A 64-bit mix (the finaliser of SplitMix64), so nearby time-outs land in unrelated buckets.
std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Worked case: an absent value gives mix(state ^ 2), while a present zero gives mix(mix(state ^ 1)
// ^ 0), so the two differ.
std::uint64_t fold(std::uint64_t state, const std::optional<Duration>& value) noexcept {
    // An absent time-out folds differently from every present one, zero included.
    state = mix(state ^ (value ? 1u : 2u));
    return value ? mix(state ^ static_cast<std::uint64_t>(value->count())) : state;
}

}  // namespace

// The connect time-out is folded first and the read time-out second, so which slot holds a value
// affects the hash.
std::size_t HyperClient::KeyHash::operator()(const CacheKey& key) const noexcept {
    return static_cast<std::size_t>(fold(fold(seed, key.connect_timeout), key.read_timeout));
}

// The pool arguments matter only when client_builder is absent. An absent pool_idle_timeout passes
// nullopt and keeps the 90-second default, so through this function the idle time-out can be
// changed but not removed.
api::SharedHttpClient HyperClient::make(std::optional<pool::PoolSettings> client_builder,
                                        std::optional<Duration> pool_idle_timeout,
                                        std::optional<std::size_t> pool_max_idle_per_host, std::uint8_t tls_selection) {
    pool::PoolSettings settings =
        client_builder
            ? *client_builder
            : builder::pooled_client_defaults(
                  pool_idle_timeout ? std::optional<std::optional<Duration>>(pool_idle_timeout) : std::nullopt,
                  pool_max_idle_per_host);
    return api::SharedHttpClient(std::make_shared<HyperClient>(std::move(settings), tls_selection));
}

HyperClient::HyperClient(pool::PoolSettings client_builder, std::uint8_t tls_selection)
    : m_client_builder(std::move(client_builder)), m_tls_selection(tls_selection), m_cache(0, KeyHash{random_seed()}) {}

fmt::FmtResult HyperClient::render(fmt::Formatter& f) const {
    std::shared_lock lock(m_mutex);
    return f.debug_struct("HyperClient")
        .field_with("connector_cache",
                    [&](fmt::Formatter& g) {
                        auto map = g.debug_map();
                        for (const auto& [key, connector] : m_cache) map.entry(key, connector);
                        return map.finish();
                    })
        .field_with("client_builder",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("PoolSettings")
                            .field("idle_timeout", m_client_builder.idle_timeout)
                            .field("max_idle_per_host", m_client_builder.max_idle_per_host)
                            .finish();
                    })
        .finish();
}

Connector HyperClient::make_connector(std::uint8_t tls_selection, const pool::PoolSettings& client_builder,
                                      const std::optional<api::HttpConnectorSettings>& settings,
                                      const api::RuntimeComponents* components) {
    builder::ConnectorBuilder from;
    from.client_builder = client_builder;
    builder::ConnectorBuilder connector = builder::PooledHttpClientBuilder::copy_settings(std::move(from));
    if (settings)
        connector.connector_settings =
            builder::ConnectorSettings{settings->connect_timeout(), settings->read_timeout()};
    // Without components, no sleep is given, and the build falls back to the run time's default
    // sleep.
    if (components != nullptr) connector.sleep_impl = components->sleep_impl();
    // Selections 0 to 2 choose provider kind 4, any other kind 0; neither carries a TLS context of
    // its own, so both build on the default TLS settings that copy_settings installed.
    (void)tls_selection;
    auto built = builder::PooledHttpClientBuilder::build(std::move(connector));
    // Only custom TLS settings can fail to build, and none are ever given here.
    if (!built) qel_wrenfold_types::fatal::fatal("the default TLS settings build a connector");
    return Connector(std::move(*built));
}

api::SharedHttpConnector HyperClient::http_connector(const api::HttpConnectorSettings& settings,
                                                     const api::RuntimeComponents& components) const {
    const CacheKey key{settings.connect_timeout(), settings.read_timeout()};
    {
        std::shared_lock lock(m_mutex);
        if (auto found = m_cache.find(key); found != m_cache.end()) return found->second;
    }
    // Building holds the lock exclusively, so two callers missing on one key build it once; the
    // build is synchronous and runs no continuation.
    std::unique_lock lock(m_mutex);
    // Checked again because another caller may have inserted this key between the shared lock's
    // release and this lock.
    if (auto found = m_cache.find(key); found != m_cache.end()) return found->second;
    // Build time is logged only when a time source exists, and only when the clock did not go
    // backwards during the build.
    const std::optional<api::SharedTimeSource> clock = components.time_source();
    const std::optional<qel_wrenfold_async::SystemTime> start =
        clock ? std::optional<qel_wrenfold_async::SystemTime>(clock->now()) : std::nullopt;
    Connector connector = make_connector(m_tls_selection, m_client_builder, settings, &components);
    if (clock) {
        const qel_wrenfold_async::SystemTime end = clock->now();
        if (start && end >= *start) {
            QEL_DEBUG(TARGET, "new connector created in " +
                                  fmt::debug_string(std::chrono::duration_cast<Duration>(end - *start)));
        }
    }
    // After the re-check the key is absent, so this always inserts.
    auto [inserted, _] = m_cache.insert_or_assign(key, api::SharedHttpConnector::make(std::move(connector)));
    return inserted->second;
}

// Validation builds a connector only to prove that it can be built; a failure there is fatal
// rather than an error outcome.
api::Outcome HyperClient::validate_base_client_config(const api::RuntimeComponentsBuilder&,
                                                      const api::ConfigBag&) const {
    (void)make_connector(m_tls_selection, m_client_builder, std::nullopt, nullptr);
    return {};
}

std::optional<api::ConnectorMetadata> HyperClient::connector_metadata() const {
    return api::ConnectorMetadata(std::string(CONNECTOR_NAME), std::string(CONNECTOR_VERSION));
}

// The default client has no base pool settings and uses selection 4.
api::SharedHttpClient default_https_client() { return HyperClient::make(std::nullopt, std::nullopt, std::nullopt, 4); }

}  // namespace qel_wrenfold_http_client::client
