#include "qel_wrenfold_http_client/connect.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "qel_wrenfold_async/sync/mutex.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"
#include "ascii.h"

namespace qel_wrenfold_http_client::connect {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* TARGET = "qel_wrenfold_http_client::client::connect";
// Length-prefixed ALPN lists (RFC 7301 section 3.1).
constexpr std::string_view ALPN_H2_HTTP11 = "\x02h2\x08http/1.1";
constexpr std::string_view ALPN_HTTP11 = "\x08http/1.1";
constexpr std::size_t TUNNEL_BUFFER = 8192;

// A cancelled wait unwinds the coroutine (the run time's convention), so a time-out racing this
// connect sees no result of it rather than an I/O failure.
void throw_if_cancelled(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

BoxError io_error(std::error_code code, std::string message) {
    return BoxError(ConnectIoError(code, std::move(message)));
}

bool is_ip(const std::string& host) {
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::string strip_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

class TcpStream final : public Stream {
public:
    explicit TcpStream(tcp::socket socket) : m_socket(std::move(socket)) {}

    Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto buf = asio::buffer(buffer.data(), buffer.size());
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await m_socket.async_read_some(buf, token);
        throw_if_cancelled(ec);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return tl::unexpected(ec);
        co_return n;
    }

    Task<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
        auto buf = asio::buffer(bytes.data(), bytes.size());
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await asio::async_write(m_socket, buf, token);
        throw_if_cancelled(ec);
        (void)n;
        if (ec) co_return tl::unexpected(ec);
        co_return IoResult<void>{};
    }

    bool is_idle_usable() override {
        // Nothing may arrive on an idle connection: a read of 0 is the peer's close, any byte is
        // unsolicited, and only "would block" means the connection is still quietly open.
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void watch_readable(std::function<void()> on_readable) override {
        m_socket.async_wait(tcp::socket::wait_read,
                            [callback = std::move(on_readable)](const boost::system::error_code&) { callback(); });
    }

    void cancel_watch() override {
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
    }

private:
    tcp::socket m_socket;
};

// TLS driven through a BIO pair, so that it runs over any Stream: a socket or a proxy tunnel.
class TlsStream final : public Stream {
public:
    TlsStream(std::unique_ptr<Stream> inner, tls::TlsConfig config)
        : m_inner(std::move(inner)), m_config(std::move(config)), m_ssl(SSL_new(m_config.ssl_ctx())) {
        // Only memory exhaustion fails these, and nothing could run without them.
        if (!m_ssl) throw std::bad_alloc();
        BIO* internal = nullptr;
        BIO* net = nullptr;
        if (BIO_new_bio_pair(&internal, OUT_BIO_SIZE, &net, IN_BIO_SIZE) != 1) throw std::bad_alloc();
        m_net.reset(net);
        SSL_set_bio(m_ssl.get(), internal, internal);  // the connection owns its half from here on
        SSL_set_connect_state(m_ssl.get());
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    /** Sets the name the certificate must match (and SNI for DNS names) and the offered ALPN list. */
    void prepare(const std::string& server_name, std::string_view alpn) {
        if (is_ip(server_name)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl.get()), server_name.c_str());
        } else {
            SSL_set_tlsext_host_name(m_ssl.get(), server_name.c_str());
            SSL_set1_host(m_ssl.get(), server_name.c_str());
        }
        if (!alpn.empty()) {
            SSL_set_alpn_protos(m_ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned>(alpn.size()));
        }
    }

    Task<tl::expected<void, BoxError>> handshake() {
        while (true) {
            ERR_clear_error();
            const int rc = SSL_do_handshake(m_ssl.get());
            const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), rc);
            const std::string failure =
                err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string() : error_text();
            auto flushed = co_await flush();
            if (!flushed) co_return tl::unexpected(io_error(flushed.error(), flushed.error().message()));
            if (err == SSL_ERROR_NONE) co_return tl::expected<void, BoxError>{};
            if (err != SSL_ERROR_WANT_READ) {
                co_return tl::unexpected(
                    io_error(asio::ssl::error::make_error_code(asio::ssl::error::stream_truncated), failure));
            }
            auto filled = co_await fill();
            if (!filled) co_return tl::unexpected(io_error(filled.error(), filled.error().message()));
        }
    }

    Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        while (true) {
            ERR_clear_error();
            std::size_t n = 0;
            const int rc = SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &n);
            if (rc == 1) co_return n;
            const int err = SSL_get_error(m_ssl.get(), rc);
            if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
            if (err != SSL_ERROR_WANT_READ) co_return tl::unexpected(ssl_error_code());
            auto flushed = co_await flush(FlushWait::IfFree);
            if (!flushed) co_return tl::unexpected(flushed.error());
            auto filled = co_await fill();
            if (!filled) co_return tl::unexpected(filled.error());
        }
    }

    Task<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            std::size_t n = 0;
            const int rc = SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &n);
            if (rc == 1) {
                bytes = bytes.subspan(n);
            } else if (SSL_get_error(m_ssl.get(), rc) != SSL_ERROR_WANT_WRITE) {
                co_return tl::unexpected(ssl_error_code());
            }
            auto flushed = co_await flush();
            if (!flushed) co_return tl::unexpected(flushed.error());
        }
        co_return IoResult<void>{};
    }

    bool is_idle_usable() override {
        // Nothing may arrive on an idle connection, and what did may already sit inside TLS, where
        // the socket does not show it: a close alert that came in with the last response's final
        // record waits, unread, in the pair's buffer; a record taken in is pending; a close alert
        // already read marks the connection shut.
        if ((SSL_get_shutdown(m_ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
        if (SSL_has_pending(m_ssl.get()) != 0 || BIO_ctrl_pending(SSL_get_rbio(m_ssl.get())) != 0) return false;
        return m_inner->is_idle_usable();
    }

    // Whatever arrives for TLS arrives on the connection underneath first.
    void watch_readable(std::function<void()> on_readable) override { m_inner->watch_readable(std::move(on_readable)); }
    void cancel_watch() override { m_inner->cancel_watch(); }

    std::string alpn() const override {
        const unsigned char* data = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(m_ssl.get(), &data, &len);
        return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
    }

private:
    // Outgoing: one record and then some. Incoming: several records, so that one read of the
    // connection takes in several and the place to read into seldom wraps round to a short piece.
    static constexpr std::size_t OUT_BIO_SIZE = 17 * 1024;
    static constexpr std::size_t IN_BIO_SIZE = 64 * 1024;
    static constexpr std::size_t OUT_CHUNK = 16 * 1024;

    std::string error_text() const {
        const long verify = SSL_get_verify_result(m_ssl.get());
        if (verify != X509_V_OK)
            return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
        const auto code = ERR_peek_last_error();
        if (code == 0) return "TLS handshake failed";
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }

    std::error_code ssl_error_code() const {
        const auto code = ERR_peek_last_error();
        if (code == 0) return asio::ssl::error::make_error_code(asio::ssl::error::stream_truncated);
        return {static_cast<int>(code), asio::error::get_ssl_category()};
    }

    enum class FlushWait { Always, IfFree };

    // Sends what TLS has produced. A reader and a writer may flush at once (an HTTP/2 connection
    // reads and writes at the same time): the lock keeps their writes to the inner stream apart, and
    // bytes leave the BIO only while it is held, so they go out in TLS's order. A writer sends all
    // that is pending, waiting for the lock if need be. A reader never waits, and sends only what was
    // pending when it took the lock: a reader stuck in a long write while its peer waits to be read
    // would stall both directions. What a reader leaves behind is a writer's, and that writer's own
    // flush (queued for the lock, or in its loop) sends it.
    Task<IoResult<void>> flush(FlushWait wait = FlushWait::Always) {
        qel_wrenfold_async::sync::MutexGuard<std::vector<std::uint8_t>> guard;
        if (auto free = m_flush.try_lock()) {
            guard = std::move(*free);
        } else if (wait == FlushWait::IfFree) {
            co_return IoResult<void>{};
        } else {
            auto locked = m_flush.lock();
            guard = co_await std::move(locked);
        }
        std::vector<std::uint8_t>& out = *guard;
        std::size_t budget = wait == FlushWait::IfFree ? BIO_ctrl_pending(m_net.get()) : SIZE_MAX;
        while (const auto pending = std::min(BIO_ctrl_pending(m_net.get()), budget)) {
            out.resize(std::min(pending, OUT_CHUNK));
            const int n = BIO_read(m_net.get(), out.data(), static_cast<int>(out.size()));
            if (n <= 0) break;
            budget -= static_cast<std::size_t>(n);
            std::span<const std::uint8_t> chunk(out.data(), static_cast<std::size_t>(n));
            auto written = co_await m_inner->write_all(chunk);
            if (!written) co_return tl::unexpected(written.error());
        }
        co_return IoResult<void>{};
    }

    // Hands TLS the next bytes from the peer, read straight into the pair's buffer.
    Task<IoResult<void>> fill() {
        char* room = nullptr;
        const int free = BIO_nwrite0(m_net.get(), &room);
        // TLS asks for more only while it lacks a whole record, and the pair holds one.
        if (free <= 0) co_return tl::unexpected(std::make_error_code(std::errc::no_buffer_space));
        std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(room), static_cast<std::size_t>(free));
        auto n = co_await m_inner->read_some(target);
        if (!n) co_return tl::unexpected(n.error());
        if (*n == 0) co_return tl::unexpected(asio::error::make_error_code(asio::error::eof));
        // TLS taking the last bytes out of the pair meanwhile moves the place to write back to its start.
        char* place = nullptr;
        BIO_nwrite0(m_net.get(), &place);
        if (place != room) std::memmove(place, room, *n);
        BIO_nwrite(m_net.get(), &place, static_cast<int>(*n));
        co_return IoResult<void>{};
    }

    std::unique_ptr<Stream> m_inner;
    tls::TlsConfig m_config;              // keeps the context and its verifier's names alive
    std::unique_ptr<BIO, BioFree> m_net;  // the pair's network half, read and written here
    std::unique_ptr<SSL, SslFree> m_ssl;  // owns the pair's other half
    // The buffer for bytes on their way out, owned by whoever holds the flush lock.
    qel_wrenfold_async::sync::Mutex<std::vector<std::uint8_t>> m_flush;
};

qel_wrenfold_types::connection::SocketAddr socket_addr(const tcp::endpoint& endpoint) {
    return {endpoint.address().to_string(), endpoint.port()};
}

// Opens `socket` for `endpoint` with the connector's options, then connects it.
Task<boost::system::error_code> connect_one(tcp::socket& socket, const tcp::endpoint& endpoint,
                                            const TcpSettings& tcp) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return ec;
    if (tcp.interface) {
        const auto& name = *tcp.interface;
        if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                         static_cast<socklen_t>(name.size())) != 0) {
            co_return boost::system::error_code(errno, boost::system::system_category());
        }
    }
    socket.set_option(tcp::no_delay(tcp.nodelay), ec);
    if (ec) co_return ec;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [connect_error] = co_await socket.async_connect(endpoint, token);
    co_return connect_error;
}

// The HTTP stack's connector: TCP for http, TLS over TCP for https, offering `alpn`.
Task<tl::expected<ConnectedStream, BoxError>> connect_direct(boost::urls::url_view uri, const tls::TlsConfig& config,
                                                             const TcpSettings& tcp_settings, std::string_view alpn) {
    const auto scheme = ascii::lower(uri.scheme());
    if (scheme != "http" && scheme != "https") {
        co_return tl::unexpected(BoxError::from_message("unsupported scheme " + std::string(uri.scheme())));
    }
    const std::string host = strip_brackets(uri.host());
    if (host.empty()) co_return tl::unexpected(BoxError::from_message("missing host in URI"));
    const std::uint16_t port = uri.port_number() != 0 ? uri.port_number() : (scheme == "https" ? 443 : 80);
    if (scheme == "https" && !is_valid_server_name(host)) {
        co_return tl::unexpected(BoxError::from_message("invalid dns name"));
    }

    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_error;
    if (const auto address = asio::ip::make_address(host, literal_error); !literal_error) {
        // An address needs no look-up, and a look-up would cost a trip to the resolver's thread.
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(executor);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [resolve_error, resolved] = co_await resolver.async_resolve(host, std::to_string(port), token);
        throw_if_cancelled(resolve_error);
        if (resolve_error) co_return tl::unexpected(io_error(resolve_error, resolve_error.message()));
        for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    }
    // Every address the name resolves to is tried in order; the last failure is reported.
    tcp::socket socket(executor);
    boost::system::error_code connect_error = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        connect_error = co_await connect_one(socket, endpoint, tcp_settings);
        throw_if_cancelled(connect_error);
        if (!connect_error) break;
    }
    if (connect_error) co_return tl::unexpected(io_error(connect_error, connect_error.message()));
    ConnectedStream connected;
    boost::system::error_code address_error;
    if (const auto remote = socket.remote_endpoint(address_error); !address_error)
        connected.remote_addr = socket_addr(remote);
    if (const auto local = socket.local_endpoint(address_error); !address_error)
        connected.local_addr = socket_addr(local);

    auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
    if (scheme == "http") {
        connected.stream = std::move(tcp_stream);
        co_return connected;
    }
    auto tls_stream = std::make_unique<TlsStream>(std::move(tcp_stream), config);
    tls_stream->prepare(host, alpn);
    auto shaken = co_await tls_stream->handshake();
    if (!shaken) co_return tl::unexpected(std::move(shaken.error()));
    connected.stream = std::move(tls_stream);
    co_return connected;
}

BoxError tunnel_failed(std::string_view tunnel_error) {
    return BoxError::from_message("CONNECT tunnel failed: tunnel error: " + std::string(tunnel_error));
}

}  // namespace

qel_wrenfold_types::fmt::FmtResult ConnectIoError::display(qel_wrenfold_types::fmt::Formatter& f) const {
    return f.write_str(m_message);
}

qel_wrenfold_types::fmt::FmtResult ConnectIoError::render(qel_wrenfold_types::fmt::Formatter& f) const {
    return f.debug_struct("ConnectIoError").field("code", m_code.value()).field("message", m_message).finish();
}

bool is_valid_server_name(std::string_view host) {
    if (is_ip(std::string(host))) return true;
    // A DNS name: labels of letters, digits, '-' and '_' of 1 to 63 bytes, 253 bytes at most, an
    // optional final dot; a label neither starts nor ends with '-'.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    while (true) {
        const auto dot = host.find('.');
        const auto label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

tl::expected<HttpsProxyConnector, tls::TlsConfigError> build_connector(
    const tls::TlsSettings& tls_settings, const std::optional<proxy::ProxyConfig>& proxy_config,
    const TcpSettings& tcp_settings) {
    auto config = tls::build_tls_config(tls_settings);
    if (!config) return tl::unexpected(config.error());
    HttpsProxyConnector connector;
    connector.m_tls = std::move(*config);
    connector.m_tcp = tcp_settings;
    if (proxy_config && proxy_config->kind() != proxy::ProxyConfig::Kind::Disabled) {
        connector.m_matcher = std::make_shared<const proxy::Matcher>(proxy_config->into_matcher());
    }
    return connector;
}

Task<tl::expected<ConnectedStream, BoxError>> HttpsProxyConnector::connect(boost::urls::url_view destination) const {
    if (m_matcher) {
        if (auto intercept = m_matcher->intercept(destination)) {
            if (ascii::lower(destination.scheme()) == "https") co_return co_await tunnel(destination, *intercept);
            // Decided: a proxy is offered only HTTP/1.1, since requests to it are in absolute form.
            auto connected = co_await connect_direct(intercept->uri, m_tls, m_tcp, ALPN_HTTP11);
            if (connected) connected->is_proxied = true;
            co_return connected;
        }
    }
    co_return co_await connect_direct(destination, m_tls, m_tcp, ALPN_H2_HTTP11);
}

Task<tl::expected<ConnectedStream, BoxError>> HttpsProxyConnector::tunnel(boost::urls::url_view destination,
                                                                          const proxy::Intercept& intercept) const {
    QEL_TRACE(TARGET, "tunneling HTTPS over proxy");
    if (!destination.has_authority() || destination.encoded_host().empty()) {
        co_return tl::unexpected(tunnel_failed("missing destination host"));
    }
    auto inner = co_await connect_direct(intercept.uri, m_tls, m_tcp, ALPN_HTTP11);
    if (!inner) co_return tl::unexpected(tunnel_failed("failed to create underlying connection"));
    auto& stream = *inner->stream;

    const std::string host(destination.encoded_host());
    const std::string port =
        destination.has_port() && !destination.port().empty() ? std::string(destination.port()) : "443";
    std::string request = "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n";
    if (auto authorization = intercept.basic_auth()) request += "Proxy-Authorization: " + *authorization + "\r\n";
    request += "\r\n";
    std::span<const std::uint8_t> request_bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    if (auto written = co_await stream.write_all(request_bytes); !written) {
        co_return tl::unexpected(tunnel_failed("io error establishing tunnel"));
    }

    // Decided: the reply is read until its header ends, however it is split into reads; bytes after
    // the blank line are refused, since they would be taken for the destination's TLS.
    std::vector<std::uint8_t> reply(TUNNEL_BUFFER);
    std::size_t filled = 0;
    while (true) {
        if (filled == reply.size()) co_return tl::unexpected(tunnel_failed("proxy response headers too long"));
        std::span<std::uint8_t> room(reply.data() + filled, reply.size() - filled);
        auto n = co_await stream.read_some(room);
        if (!n) co_return tl::unexpected(tunnel_failed("io error establishing tunnel"));
        if (*n == 0) co_return tl::unexpected(tunnel_failed("unexpected end of file"));
        filled += *n;
        const std::string_view text(reinterpret_cast<const char*>(reply.data()), filled);
        if (text.size() < 12) continue;
        if (!text.starts_with("HTTP/1.1 200") && !text.starts_with("HTTP/1.0 200")) {
            co_return tl::unexpected(
                tunnel_failed(text.starts_with("HTTP/1.1 407") ? "proxy authorization required" : "unsuccessful"));
        }
        if (const auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
            if (end + 4 != text.size()) co_return tl::unexpected(tunnel_failed("unsuccessful"));
            break;
        }
    }

    // Decided: an IPv6 literal's brackets are removed for the server name, as on the direct path.
    const std::string server_name = strip_brackets(destination.host());
    if (server_name.empty()) co_return tl::unexpected(BoxError::from_message("missing host in URI for TLS handshake"));
    if (!is_valid_server_name(server_name)) {
        co_return tl::unexpected(BoxError::from_message("invalid server name for TLS handshake: invalid dns name"));
    }
    auto tls_stream = std::make_unique<TlsStream>(std::move(inner->stream), m_tls);
    tls_stream->prepare(server_name, {});
    auto shaken = co_await tls_stream->handshake();
    if (!shaken) co_return tl::unexpected(std::move(shaken.error()));
    // The addresses are those of the TCP connection, which leads to the proxy.
    inner->stream = std::move(tls_stream);
    inner->is_proxied = true;
    co_return std::move(*inner);
}

}  // namespace qel_wrenfold_http_client::connect
