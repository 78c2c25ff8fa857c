#pragma once

// The connections of the pooled client, per destination. An HTTP/1.1 connection goes back after its
// exchange unless it was poisoned or the server has closed it, and is dropped once it has been idle
// for the idle time-out, or as soon as the server closes it (or sends anything) while it is idle. An
// HTTP/2 connection is shared: it stays in the pool while requests run on it and takes new streams
// until it is closed, receives GOAWAY or is poisoned; without open streams for the idle time-out it
// is closed and dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url_view.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/connect.h"

namespace qel_wrenfold_http_client::http2 {
class Http2Connection;
}

namespace qel_wrenfold_http_client::pool {

using qel_wrenfold_async::Duration;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

/** The pool's settings. */
struct PoolSettings {
    /** None: idle connections stay until the server closes them. */
    std::optional<Duration> idle_timeout = std::chrono::seconds(90);
    /** None: no limit. */
    std::optional<std::size_t> max_idle_per_host;
};

/** A connection out of the pool, with the flag that keeps it from going back. */
class PooledConnection final {
public:
    explicit PooledConnection(connect::ConnectedStream connection)
        : m_connection(std::move(connection)), m_poisoned(std::make_shared<std::atomic<bool>>(false)) {}

    connect::ConnectedStream& connection() noexcept { return m_connection; }
    /** Stops the pool from handing this connection out again. */
    void poison() const noexcept { m_poisoned->store(true); }
    bool is_poisoned() const noexcept { return m_poisoned->load(); }
    /** A poison operation that may outlive this object (for the connection metadata). */
    std::function<void()> poisoner() const {
        return [flag = m_poisoned] { flag->store(true); };
    }

private:
    connect::ConnectedStream m_connection;
    std::shared_ptr<std::atomic<bool>> m_poisoned;
};

/** The key connections are pooled under: lower-case scheme and host, and the effective port. */
std::string pool_key(boost::urls::url_view destination);

/**
 * Idle HTTP/1.1 and shared HTTP/2 connections per key; safe to use from any thread. A pool owned
 * by a shared pointer watches its idle connections, so that one the server closes is closed here
 * too and leaves the pool at once (a server that serves one connection at a time waits for that).
 */
class ConnectionPool final : public std::enable_shared_from_this<ConnectionPool> {
public:
    explicit ConnectionPool(PoolSettings settings, Clock clock = std::chrono::steady_clock::now)
        : m_settings(settings), m_clock(std::move(clock)) {}
    /** Shared HTTP/2 connections close once their open streams have finished. */
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const Clock& clock() const noexcept { return m_clock; }
    const PoolSettings& settings() const noexcept { return m_settings; }

    /**
     * A shared HTTP/2 connection for `key` that takes a new stream now, or null. Closed, poisoned
     * and GOAWAY'd connections, and those idle for the idle time-out, are dropped first.
     */
    std::shared_ptr<http2::Http2Connection> shared(const std::string& key);
    /** Offers `connection` to every later request for `key`. */
    void share(const std::string& key, std::shared_ptr<http2::Http2Connection> connection);
    /** Shared HTTP/2 connections kept for `key` (dead ones are dropped first). */
    std::size_t shared_count(const std::string& key);

    /**
     * The most recently returned idle connection for `key` that has not expired; idle connections
     * found closed by the server (or with unsolicited bytes) are dropped on the way.
     */
    std::optional<PooledConnection> checkout(const std::string& key);
    /**
     * Keeps `connection` for reuse, unless it was poisoned, the server has closed it already (or sent
     * bytes nobody asked for) or the key has its limit of idle ones.
     */
    void checkin(const std::string& key, PooledConnection connection);
    /** Idle connections kept for `key` (expired ones are dropped first). */
    std::size_t idle_count(const std::string& key);

    /**
     * Closes idle HTTP/1.1 connections as their idle time-out passes, with a timer on `executor`
     * that runs while any connection is idle (one at a time; a call while it runs does nothing).
     * The timer holds the pool only weakly: once the pool is gone it ends at its next expiry.
     */
    static void watch_idle(const std::shared_ptr<ConnectionPool>& pool, qel_wrenfold_async::Executor executor);

private:
    struct Idle {
        PooledConnection connection;
        std::chrono::steady_clock::time_point since;
        std::uint64_t id;  // tells this idle period from the connection's earlier ones
    };
    void drop_expired(std::vector<Idle>& idle, std::chrono::steady_clock::time_point now) const;
    // Closes the idle connection `id` of `key` if it is still in the pool: something arrived on it.
    void drop_idle(const std::string& key, std::uint64_t id);
    // Drops every expired idle connection and says when the next one expires; none ends the watch.
    std::optional<std::chrono::steady_clock::time_point> sweep_idle();
    // Moves the shared connections of `key` that may never take a stream again into `dropped`.
    void drop_dead_shared_locked(const std::string& key, std::vector<std::shared_ptr<http2::Http2Connection>>& dropped);

    PoolSettings m_settings;
    Clock m_clock;
    std::mutex m_mutex;
    std::map<std::string, std::vector<Idle>> m_idle;
    std::uint64_t m_next_id = 0;
    bool m_watching = false;  // an idle watch runs
    std::map<std::string, std::vector<std::shared_ptr<http2::Http2Connection>>> m_shared;
};

}  // namespace qel_wrenfold_http_client::pool
