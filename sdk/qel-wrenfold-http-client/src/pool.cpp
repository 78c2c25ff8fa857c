/*
 * Keeps reusable connections under a key built from scheme, lowercased host and port, in two
 * separate maps. One holds idle HTTP/1 connections that one caller at a time checks out and later
 * checks back in; the other holds shared HTTP/2 connections that many callers use at once. An idle
 * entry leaves when it is poisoned, idle past the timeout, or readable while parked. Checkin
 * starts the readable-watch, and a timer coroutine started by watch_idle sweeps expired entries
 * until none are left. Both maps are guarded by m_mutex, and connections taken out are mostly
 * closed or retired after the lock is released.
 */
#include "qel_wrenfold_http_client/pool.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_http_client/http2.h"
#include "ascii.h"

namespace qel_wrenfold_http_client::pool {

std::string pool_key(boost::urls::url_view destination) {
    const auto scheme = ascii::lower(destination.scheme());
    std::uint16_t port = destination.port_number();
    if (port == 0) port = scheme == "https" ? 443 : 80;
    return scheme + "://" + ascii::lower(destination.encoded_host()) + ":" + std::to_string(port);
}

// Caller holds m_mutex. With `>=`, an entry idle for exactly the timeout is already dropped;
// without a timeout only poisoned entries go.
void ConnectionPool::drop_expired(std::vector<Idle>& idle, std::chrono::steady_clock::time_point now) const {
    std::erase_if(idle, [&](const Idle& entry) {
        return entry.connection.is_poisoned() ||
               (m_settings.idle_timeout && now - entry.since >= *m_settings.idle_timeout);
    });
}

// Returns the most recently checked-in usable connection for the key, or none; expired and
// server-closed entries met on the way are discarded.
std::optional<PooledConnection> ConnectionPool::checkout(const std::string& key) {
    std::lock_guard lock(m_mutex);
    const auto it = m_idle.find(key);
    if (it == m_idle.end()) return std::nullopt;
    auto& idle = it->second;
    drop_expired(idle, m_clock());
    std::optional<PooledConnection> out;
    while (!out && !idle.empty()) {
        PooledConnection candidate = std::move(idle.back().connection);
        idle.pop_back();
        // One the server closed while it sat here would fail the request sent on it: drop it.
        if (candidate.connection().stream->is_idle_usable()) out.emplace(std::move(candidate));
    }
    // Only erased here, with no insertion in between, so `it` is still valid; no empty vector
    // stays behind for the key.
    if (idle.empty()) m_idle.erase(it);
    // Stops the readable-watch so its callback does not remove a connection now in use; a late
    // callback also finds no entry with this id.
    if (out) out->connection().stream->cancel_watch();
    return out;
}

void ConnectionPool::checkin(const std::string& key, PooledConnection connection) {
    // Poisoned connections and those without a stream are not kept.
    if (connection.is_poisoned() || !connection.connection().stream) return;
    // A close (or anything else) that came with the end of the response: it carries nothing more.
    if (!connection.connection().stream->is_idle_usable()) return;
    std::lock_guard lock(m_mutex);
    auto& idle = m_idle[key];
    const auto now = m_clock();
    drop_expired(idle, now);
    // At the per-host limit the arriving connection is dropped and the older idle ones stay; a
    // limit of zero keeps none.
    if (m_settings.max_idle_per_host && idle.size() >= *m_settings.max_idle_per_host) return;
    // Ids start at 1 and only grow, so a stale callback for an earlier stay of the same connection
    // cannot remove its new entry.
    const std::uint64_t id = ++m_next_id;
    auto& kept = idle.emplace_back(Idle{std::move(connection), now, id});
    // Started under the lock, so no other thread closes the connection meanwhile; the callback
    // never runs within the call.
    if (auto weak = weak_from_this(); !weak.expired()) {
        kept.connection.connection().stream->watch_readable([weak, key, id] {
            if (const auto pool = weak.lock()) pool->drop_idle(key, id);
        });
    }
}

// The readable-watch callback: the connection got data or a close while parked, so the entry with
// this id is taken out and closed.
void ConnectionPool::drop_idle(const std::string& key, std::uint64_t id) {
    std::optional<PooledConnection> dropped;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_idle.find(key);
        if (it == m_idle.end()) return;
        auto& idle = it->second;
        const auto found = std::find_if(idle.begin(), idle.end(), [&](const Idle& entry) { return entry.id == id; });
        // Gone already: checked out (the watch was cancelled), expired, or closed with the pool.
        if (found == idle.end()) return;
        // Moved out so its destruction happens after the lock is released.
        dropped.emplace(std::move(found->connection));
        idle.erase(found);
        if (idle.empty()) m_idle.erase(it);
    }
    // `dropped` closes here, outside the lock: a server waiting for this side's close gets it now.
}

// Expired entries are pruned before counting; a connection the server has closed is still counted
// until checkout or its watch removes it.
std::size_t ConnectionPool::idle_count(const std::string& key) {
    std::lock_guard lock(m_mutex);
    const auto it = m_idle.find(key);
    if (it == m_idle.end()) return 0;
    drop_expired(it->second, m_clock());
    return it->second.size();
}

// Dereferences idle_timeout unconditionally; it runs only from the coroutine of watch_idle, which
// starts only with a timeout. Example: entries idle since 10 s and 12 s with a 30 s timeout return
// 40 s, the earliest expiry.
std::optional<std::chrono::steady_clock::time_point> ConnectionPool::sweep_idle() {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        drop_expired(it->second, now);
        for (const auto& entry : it->second) {
            const auto expiry = entry.since + *m_settings.idle_timeout;
            if (!next || expiry < *next) next = expiry;
        }
        it = it->second.empty() ? m_idle.erase(it) : std::next(it);
    }
    // Decided under the lock, so a check-in after this starts a new watch.
    if (!next) m_watching = false;
    return next;
}

// Static and given a shared_ptr, so the coroutine can keep only a weak_ptr to the pool.
void ConnectionPool::watch_idle(const std::shared_ptr<ConnectionPool>& pool, qel_wrenfold_async::Executor executor) {
    if (!pool->m_settings.idle_timeout) return;
    {
        std::lock_guard lock(pool->m_mutex);
        if (pool->m_watching) return;
        pool->m_watching = true;
    }
    // The pool is locked only for one sweep and released before the wait, so it can be destroyed
    // mid-wait and the next pass then ends.
    auto watch = [](std::weak_ptr<ConnectionPool> weak) -> qel_wrenfold_async::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (true) {
            std::chrono::steady_clock::duration wait{};
            {
                const auto pool = weak.lock();
                if (!pool) co_return;
                const auto next = pool->sweep_idle();
                if (!next) co_return;
                // Clamped at zero in case that expiry passed between the sweep and this clock
                // reading.
                wait = std::max(*next - pool->m_clock(), std::chrono::steady_clock::duration::zero());
            }
            timer.expires_after(wait);
            auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            // A timer error, such as cancellation, ends the watch.
            if (ec) co_return;
        }
    };
    boost::asio::co_spawn(executor, watch(pool), boost::asio::detached);
}

// Shared HTTP/2 connections are retired; idle HTTP/1 connections are destroyed with their map.
ConnectionPool::~ConnectionPool() {
    for (auto& [key, connections] : m_shared) {
        for (auto& connection : connections) connection->retire();
    }
}

// Caller holds m_mutex; removed connections go to `dropped` so the caller can retire them after
// unlocking.
void ConnectionPool::drop_dead_shared_locked(const std::string& key,
                                             std::vector<std::shared_ptr<http2::Http2Connection>>& dropped) {
    const auto it = m_shared.find(key);
    if (it == m_shared.end()) return;
    const auto now = m_clock();
    std::erase_if(it->second, [&](std::shared_ptr<http2::Http2Connection>& connection) {
        bool dead = connection->is_closed() || connection->is_poisoned();
        if (!dead && m_settings.idle_timeout) {
            const auto idle = connection->idle_since();
            dead = idle && now - *idle >= *m_settings.idle_timeout;
        }
        // A connection at its stream limit stays; one that refuses streams for good (GOAWAY) goes.
        if (!dead && !connection->accepts_streams() && connection->active_streams() == 0) dead = true;
        if (dead) dropped.push_back(std::move(connection));
        return dead;
    });
    if (it->second.empty()) m_shared.erase(it);
}

// Returns the first listed connection that still takes a new stream, or null when none does.
std::shared_ptr<http2::Http2Connection> ConnectionPool::shared(const std::string& key) {
    std::vector<std::shared_ptr<http2::Http2Connection>> dropped;
    std::shared_ptr<http2::Http2Connection> found;
    {
        std::lock_guard lock(m_mutex);
        drop_dead_shared_locked(key, dropped);
        if (const auto it = m_shared.find(key); it != m_shared.end()) {
            for (const auto& connection : it->second) {
                if (connection->accepts_streams()) {
                    found = connection;
                    break;
                }
            }
        }
    }
    // Outside the pool's lock: a dropped connection's open streams finish, then it closes.
    for (auto& connection : dropped) connection->retire();
    return found;
}

// Appends without checking for duplicates; sharing the same connection twice lists it twice.
void ConnectionPool::share(const std::string& key, std::shared_ptr<http2::Http2Connection> connection) {
    std::lock_guard lock(m_mutex);
    m_shared[key].push_back(std::move(connection));
}

// Connections at their stream limit are counted too, since only dead ones are removed.
std::size_t ConnectionPool::shared_count(const std::string& key) {
    std::vector<std::shared_ptr<http2::Http2Connection>> dropped;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        drop_dead_shared_locked(key, dropped);
        if (const auto it = m_shared.find(key); it != m_shared.end()) count = it->second.size();
    }
    for (auto& connection : dropped) connection->retire();
    return count;
}

}  // namespace qel_wrenfold_http_client::pool
