#pragma once

// `ConnectionMetadata`: the connection that carried a request (proxied or not, its addresses) and
// the function that marks it so the pool closes it instead of reusing it. Kept in the ground kit
// because a `ConnectorError` carries it; the capture cell that hands it to interceptors is in
// qel-wrenfold-runtime-api.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::connection {

/** An IP address (text form) and port. Renders as "127.0.0.1:443" or "[::1]:443". */
struct SocketAddr {
    std::string ip;
    std::uint16_t port = 0;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

class ConnectionMetadataBuilder;

class ConnectionMetadata final {
public:
    using PoisonFn = std::function<void()>;

    static ConnectionMetadataBuilder builder();

    bool is_proxied() const noexcept { return m_is_proxied; }
    const std::optional<SocketAddr>& remote_addr() const noexcept { return m_remote_addr; }
    const std::optional<SocketAddr>& local_addr() const noexcept { return m_local_addr; }

    /** Logs (debug) that the connection must not be reused, then calls the poison function; repeatable. */
    void poison() const;

    /** "WrenfoldConnection { is_proxied, remote_addr, local_addr }"; the function is not shown. */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    friend class ConnectionMetadataBuilder;
    ConnectionMetadata(bool is_proxied, std::optional<SocketAddr> remote, std::optional<SocketAddr> local,
                       std::shared_ptr<const PoisonFn> poison_fn)
        : m_is_proxied(is_proxied),
          m_remote_addr(std::move(remote)),
          m_local_addr(std::move(local)),
          m_poison_fn(std::move(poison_fn)) {}

    bool m_is_proxied;
    std::optional<SocketAddr> m_remote_addr;
    std::optional<SocketAddr> m_local_addr;
    std::shared_ptr<const PoisonFn> m_poison_fn;  // shared by clones
};

class ConnectionMetadataBuilder final {
public:
    ConnectionMetadataBuilder& is_proxied(bool value) {
        m_is_proxied = value;
        return *this;
    }
    ConnectionMetadataBuilder& remote_addr(SocketAddr addr) {
        m_remote_addr = std::move(addr);
        return *this;
    }
    ConnectionMetadataBuilder& local_addr(SocketAddr addr) {
        m_local_addr = std::move(addr);
        return *this;
    }
    ConnectionMetadataBuilder& poison_fn(ConnectionMetadata::PoisonFn fn) {
        m_poison_fn = std::make_shared<const ConnectionMetadata::PoisonFn>(std::move(fn));
        return *this;
    }
    /** Without is_proxied or poison_fn the program stops: the HTTP layer always sets both. */
    ConnectionMetadata build() const;

private:
    std::optional<bool> m_is_proxied;
    std::optional<SocketAddr> m_remote_addr;
    std::optional<SocketAddr> m_local_addr;
    std::shared_ptr<const ConnectionMetadata::PoisonFn> m_poison_fn;
};

}  // namespace qel_wrenfold_types::connection
