#pragma once

// Opening connections: plain TCP or TLS straight to the destination, plain proxying to an HTTP
// proxy, and TLS through a proxy's CONNECT tunnel. Every connection is a `Stream`, so TLS can run
// over TCP or over a tunnel alike.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/url/url_view.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/proxy.h"
#include "qel_wrenfold_http_client/tls.h"
#include "qel_wrenfold_types/connection.h"
#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_http_client::connect {

using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;

template <class T>
using IoResult = tl::expected<T, std::error_code>;

/**
 * An open byte stream. One read and one write may be in progress at the same time (from coroutines
 * on one strand); never two reads or two writes.
 */
class Stream {
public:
    virtual ~Stream() = default;
    /** Bytes read into `buffer`; 0 at the end of the stream. */
    virtual Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
    virtual Task<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
    /** The protocol TLS agreed through ALPN, empty when none (or no TLS). */
    virtual std::string alpn() const { return {}; }
    /**
     * Whether an idle connection can carry another exchange: false once the peer has closed it or
     * has sent bytes nobody asked for. Looks without waiting.
     */
    virtual bool is_idle_usable() { return true; }
    /**
     * Watches an idle connection: `on_readable` runs on the connection's executor, never within this
     * call, once something arrives on the socket underneath (bytes, the peer's close or a failure),
     * or once the watch is cancelled or the connection closes. What TLS has already taken in does
     * not count: is_idle_usable sees that. One watch at a time; a stream that cannot watch never
     * calls `on_readable`.
     */
    virtual void watch_readable(std::function<void()> on_readable) { (void)on_readable; }
    /** Ends the watch before the connection is used again; its callback still runs. */
    virtual void cancel_watch() {}
};

/** How the TCP connections are opened. */
struct TcpSettings {
    /** Sets TCP_NODELAY on every connection. */
    bool nodelay = true;
    /** The network interface every connection is bound to (by name); none: any. */
    std::optional<std::string> interface;
};

/** A socket, TLS or tunnel failure: the error code and the text the layer gave for it. */
class ConnectIoError final : public qel_wrenfold_types::error::Error {
public:
    ConnectIoError(std::error_code code, std::string message) : m_code(code), m_message(std::move(message)) {}
    std::error_code code() const noexcept { return m_code; }
    const std::string& message() const noexcept { return m_message; }
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    std::error_code m_code;
    std::string m_message;
};

/** A new connection, whether it leads to a proxy, and the addresses of its TCP connection. */
struct ConnectedStream {
    std::unique_ptr<Stream> stream;
    bool is_proxied = false;
    std::optional<qel_wrenfold_types::connection::SocketAddr> remote_addr;
    std::optional<qel_wrenfold_types::connection::SocketAddr> local_addr;
    /** Whether the client speaks HTTP/2 on it: TLS agreed exactly "h2". */
    bool is_h2() const { return stream && stream->alpn() == "h2"; }
};

/** The SDK's connector: direct, through a plain proxy or through a CONNECT tunnel. Cheap to copy. */
class HttpsProxyConnector final {
public:
    /** Connects the destination, deciding anew on every call how to reach it. */
    Task<tl::expected<ConnectedStream, BoxError>> connect(boost::urls::url_view destination) const;

private:
    friend tl::expected<HttpsProxyConnector, tls::TlsConfigError> build_connector(
        const tls::TlsSettings& tls_settings, const std::optional<proxy::ProxyConfig>& proxy_config,
        const TcpSettings& tcp_settings);

    Task<tl::expected<ConnectedStream, BoxError>> tunnel(boost::urls::url_view destination,
                                                         const proxy::Intercept& intercept) const;

    std::shared_ptr<const proxy::Matcher> m_matcher;
    tls::TlsConfig m_tls;
    TcpSettings m_tcp;
};

/**
 * Builds the connector: the TLS configuration of `tls_settings`, the TCP options of `tcp_settings`
 * and, unless the proxy configuration is absent or Disabled, its matcher.
 */
tl::expected<HttpsProxyConnector, tls::TlsConfigError> build_connector(
    const tls::TlsSettings& tls_settings, const std::optional<proxy::ProxyConfig>& proxy_config,
    const TcpSettings& tcp_settings = {});

/** Whether `host` (no brackets) is usable as a TLS server name: a DNS name or an IP address. */
bool is_valid_server_name(std::string_view host);

}  // namespace qel_wrenfold_http_client::connect
