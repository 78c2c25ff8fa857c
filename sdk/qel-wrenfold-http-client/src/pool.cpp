#include "qel_wrenfold_http_client/pool.h"

#include <algorithm>

namespace qel_wrenfold_http_client::pool {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

std::string pool_key(boost::urls::url_view destination) {
    const auto scheme = lower(destination.scheme());
    std::uint16_t port = destination.port_number();
    if (port == 0) port = scheme == "https" ? 443 : 80;
    return scheme + "://" + lower(destination.encoded_host()) + ":" + std::to_string(port);
}

void ConnectionPool::drop_expired(std::vector<Idle>& idle, std::chrono::steady_clock::time_point now) const {
    std::erase_if(idle, [&](const Idle& entry) {
        return entry.connection.is_poisoned() || (m_settings.idle_timeout && now - entry.since >= *m_settings.idle_timeout);
    });
}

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
    if (idle.empty()) m_idle.erase(it);
    return out;
}

void ConnectionPool::checkin(const std::string& key, PooledConnection connection) {
    if (connection.is_poisoned() || !connection.connection().stream) return;
    std::lock_guard lock(m_mutex);
    auto& idle = m_idle[key];
    const auto now = m_clock();
    drop_expired(idle, now);
    if (m_settings.max_idle_per_host && idle.size() >= *m_settings.max_idle_per_host) return;
    idle.push_back(Idle{std::move(connection), now});
}

std::size_t ConnectionPool::idle_count(const std::string& key) {
    std::lock_guard lock(m_mutex);
    const auto it = m_idle.find(key);
    if (it == m_idle.end()) return 0;
    drop_expired(it->second, m_clock());
    return it->second.size();
}

}  // namespace qel_wrenfold_http_client::pool
