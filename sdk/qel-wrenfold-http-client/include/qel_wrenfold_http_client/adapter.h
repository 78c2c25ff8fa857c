#pragma once

// The pooled HTTP/1.1 and HTTP/2 client and the connector adapter the orchestrator calls: it
// converts the request, adds proxy credentials to plain-HTTP requests, hands the connection's
// metadata to the capture cell, bounds the wait for the response head with the read time-out and
// classifies every failure into a ConnectorError.

#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/connect.h"
#include "qel_wrenfold_http_client/pool.h"
#include "qel_wrenfold_http_client/proxy.h"
#include "qel_wrenfold_http_client/timeout.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_runtime_api/http/beast.h"
#include "qel_wrenfold_types/connection.h"

namespace qel_wrenfold_http_client::adapter {

using qel_wrenfold_types::error::BoxError;

/** Where the client records the connection an exchange uses, for the capture cell's loader. */
class CapturedConnection final {
public:
    void record(qel_wrenfold_types::connection::ConnectionMetadata metadata);
    /** None until a connection was recorded. */
    std::optional<qel_wrenfold_types::connection::ConnectionMetadata> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<qel_wrenfold_types::connection::ConnectionMetadata> m_metadata;
};

/**
 * The pooled client: shared HTTP/2 and idle HTTP/1.1 connections per destination, new ones through
 * the connector chain. HTTP/2 is spoken where TLS agreed "h2". A pooled connection belongs to the run
 * loop it was opened on, so every exchange of one client runs on one run loop that outlives the client.
 */
class PooledClient final {
public:
    PooledClient(connect::HttpsProxyConnector connector, pool::PoolSettings pool_settings,
                 std::optional<timeout::TimeoutSetting> connect_timeout);

    /**
     * Sends `request` on a pooled or new connection and reads the response head; the body streams
     * from the connection. An HTTP/1.1 connection goes back to the pool once the body has been read;
     * an HTTP/2 one is shared from its first open stream on. When the server turns out to have
     * closed a pooled HTTP/1.1 connection before any of the response came, the request goes out
     * again on another connection if its body can be rebuilt.
     */
    qel_wrenfold_async::Task<tl::expected<qel_wrenfold_runtime_api::http::LibraryResponse, BoxError>> send(
        qel_wrenfold_runtime_api::http::LibraryRequest request, std::shared_ptr<CapturedConnection> capture) const;

    /** The idle connections (shared with every response body this client hands out). */
    pool::ConnectionPool& pool() const noexcept { return *m_pool; }

private:
    connect::HttpsProxyConnector m_connector;
    std::shared_ptr<pool::ConnectionPool> m_pool;
    std::optional<timeout::TimeoutSetting> m_connect_timeout;
};

/** The connector the orchestrator calls. Immutable; shared by every attempt with the same settings. */
class Adapter final : public qel_wrenfold_runtime_api::client::HttpConnector {
public:
    Adapter(std::shared_ptr<const PooledClient> client, std::optional<timeout::TimeoutSetting> read_timeout,
            std::shared_ptr<const proxy::Matcher> proxy_matcher)
        : m_client(std::move(client)),
          m_read_timeout(std::move(read_timeout)),
          m_proxy_matcher(std::move(proxy_matcher)) {}

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_runtime_api::client::HttpConnectorFuture call(
        qel_wrenfold_runtime_api::http::HttpRequest request) const override;

private:
    std::shared_ptr<const PooledClient> m_client;
    std::optional<timeout::TimeoutSetting> m_read_timeout;
    std::shared_ptr<const proxy::Matcher> m_proxy_matcher;
};

}  // namespace qel_wrenfold_http_client::adapter
