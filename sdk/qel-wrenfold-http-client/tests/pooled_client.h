/*
 * Hands out pooled HTTP connectors for tests and caches one per distinct pair of connect and read
 * time-outs, so requests with the same time-outs share one connector and its connection pool. The
 * cache, the sleep implementation and the mutex live in a State reached through a shared_ptr. That
 * lets copies of the client share the cache and lets the const http_connector fill it. A lookup
 * returns the stored connector for the key, or builds one from the settings and the shared sleep,
 * stores it and returns it.
 */
#pragma once

// An HTTP client over the pooled transport for tests: one connector (and so one pool) per distinct
// time-out settings.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qel_wrenfold_http_client/builder.h"
#include "qel_wrenfold_runtime_api/client/connector_settings.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_http_client::test {

namespace api = qel_wrenfold_runtime_api::client;

class PooledHttpClient final : public api::HttpClient {
public:
    explicit PooledHttpClient(api::SharedAsyncSleep sleep) : m_state(std::make_shared<State>(std::move(sleep))) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("PooledHttpClient");
    }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings& settings,
                                            const api::RuntimeComponents&) const override {
        // The lock is held across the build as well as the lookup, so two callers with the same
        // key cannot both build and store a connector.
        std::lock_guard lock(m_state->mutex);
        // An unset time-out is keyed as Duration(-1), so settings without a connect time-out and
        // settings with one map to different connectors.
        const auto key = std::make_pair(settings.connect_timeout().value_or(qel_wrenfold_async::Duration(-1)),
                                        settings.read_timeout().value_or(qel_wrenfold_async::Duration(-1)));
        if (auto it = m_state->connectors.find(key); it != m_state->connectors.end()) return it->second;
        qel_wrenfold_http_client::builder::ConnectorBuilder b;
        b.connector_settings =
            qel_wrenfold_http_client::builder::ConnectorSettings{settings.connect_timeout(), settings.read_timeout()};
        b.sleep_impl = m_state->sleep;
        auto built = qel_wrenfold_http_client::builder::PooledHttpClientBuilder::build(std::move(b));
        // A failed build ends the process instead of returning an empty connector.
        if (!built) qel_wrenfold_types::fatal::fatal("default TLS settings build");
        m_state->connectors.emplace(key, *built);
        return *built;
    }

private:
    struct State {
        explicit State(api::SharedAsyncSleep s) : sleep(std::move(s)) {}
        std::mutex mutex;
        api::SharedAsyncSleep sleep;
        std::map<std::pair<qel_wrenfold_async::Duration, qel_wrenfold_async::Duration>, api::SharedHttpConnector>
            connectors;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace qel_wrenfold_http_client::test
