/*
 * Sends runtime HTTP requests over pooled connections. Adapter::call converts the request, adds
 * proxy authorization and sets up a capture cell when the request asks for one, then hands off to
 * exchange, which bounds the wait with the read time-out and converts the result.
 * PooledClient::send picks a connection: a shared HTTP/2 one first, then an idle HTTP/1.1 one from
 * the pool, then a freshly connected one. It sends the request again when a reused HTTP/1.1
 * connection was closed before any response came. HTTP/1.1 connections return to the pool once
 * their response body is done with them, and HTTP/2 connections are shared once their first stream
 * opens.
 */
#include "qel_wrenfold_http_client/adapter.h"

#include <boost/asio/this_coro.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_http_client/http1.h"
#include "qel_wrenfold_http_client/http2.h"
#include "qel_wrenfold_http_client/proxy_authorization.h"
#include "qel_wrenfold_http_client/response_body.h"
#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::adapter {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_runtime_api::client::HttpConnectorFuture;
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_runtime_api::http::HttpResponse;
using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_runtime_api::http::LibraryResponse;
using qel_wrenfold_types::connection::ConnectionMetadata;
using qel_wrenfold_types::result::ConnectorError;

using SendResult = tl::expected<LibraryResponse, BoxError>;
using CallResult = tl::expected<HttpResponse, ConnectorError>;

constexpr const char* TARGET = "qel_wrenfold_http_client::client";

// Overwrites any earlier record, so after a retry on another connection the retriever sees the
// connection of the latest attempt. The mutex orders this write against reads through the
// retriever installed in Adapter::call.
void CapturedConnection::record(ConnectionMetadata metadata) {
    std::lock_guard lock(m_mutex);
    m_metadata = std::move(metadata);
}

// Returns a copy, which is empty until send records a connection, for example when connecting
// fails first.
std::optional<ConnectionMetadata> CapturedConnection::get() const {
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

// The pool sits behind a shared_ptr so that send coroutines and the check-in and on_open callbacks
// can hold it on their own.
PooledClient::PooledClient(connect::HttpsProxyConnector connector, pool::PoolSettings pool_settings,
                           std::optional<timeout::TimeoutSetting> connect_timeout)
    : m_connector(std::move(connector)),
      m_pool(std::make_shared<pool::ConnectionPool>(pool_settings)),
      m_connect_timeout(std::move(connect_timeout)) {}

namespace {

// What the capture cell's loader hands out for the connection an exchange runs on.
ConnectionMetadata metadata_of(bool is_proxied, std::function<void()> poisoner,
                               const std::optional<qel_wrenfold_types::connection::SocketAddr>& remote,
                               const std::optional<qel_wrenfold_types::connection::SocketAddr>& local) {
    auto metadata = ConnectionMetadata::builder();
    metadata.is_proxied(is_proxied).poison_fn(std::move(poisoner));
    // Addresses the connection could not report are left unset rather than filled with a
    // placeholder.
    if (remote) metadata.remote_addr(*remote);
    if (local) metadata.local_addr(*local);
    return metadata.build();
}

// One exchange on an HTTP/2 connection; `on_open` runs once its stream is open.
qel_wrenfold_async::Task<SendResult> send_h2(std::shared_ptr<http2::Http2Connection> connection, LibraryRequest request,
                                             std::shared_ptr<CapturedConnection> capture,
                                             std::function<void()> on_open) {
    // Recorded before the exchange starts, so the retriever can name the connection even when the
    // exchange fails.
    if (capture) {
        capture->record(metadata_of(connection->is_proxied(), connection->poisoner(), connection->remote_addr(),
                                    connection->local_addr()));
    }
    // The shared-connection path passes an empty on_open, since that connection is already in the
    // pool.
    auto sending = connection->send(std::move(request), std::move(on_open));
    co_return co_await std::move(sending);
}

}  // namespace

qel_wrenfold_async::Task<SendResult> PooledClient::send(LibraryRequest request,
                                                        std::shared_ptr<CapturedConnection> capture) const {
    // Copies: the exchange may be abandoned and unwound after the client is gone.
    auto pool = m_pool;
    const connect::HttpsProxyConnector connector = m_connector;
    const auto connect_timeout = m_connect_timeout;
    // pool_key(request.uri) yields the one key that shared, checkout, share and checkin all use
    // for this request.
    const std::string key = pool::pool_key(request.uri);
    // A shared HTTP/2 connection first, then an idle HTTP/1.1 one, then a new connection.
    if (auto shared = pool->shared(key)) {
        auto sending = send_h2(std::move(shared), std::move(request), std::move(capture), {});
        co_return co_await std::move(sending);
    }
    // Only the crossed-close retry below loops back. Each pass checks out another idle connection,
    // or connects anew once none is left.
    while (true) {
        std::optional<pool::PooledConnection> connection = pool->checkout(key);
        // Only a reused connection is retried. A fresh connection that fails ends the loop, so the
        // retries end once the pool has no idle connections left.
        const bool reused = connection.has_value();
        if (!connection) {
            // A failed or timed-out connect is returned at once, with no retry.
            auto connected = co_await timeout::connect_with_timeout(connector, request.uri, connect_timeout);
            if (!connected) co_return tl::unexpected(std::move(connected.error()));
            connection.emplace(std::move(*connected));
        }
        // An HTTP/2 connection is wrapped in an Http2Connection and never goes back into the
        // HTTP/1.1 idle pool.
        if (connection->connection().is_h2()) {
            auto executor = co_await boost::asio::this_coro::executor;
            http2::Http2Settings settings;
            // The HTTP/2 connection takes its idle limit from the pool's settings.
            settings.idle_timeout = pool->settings().idle_timeout;
            auto h2 = http2::Http2Connection::start(std::move(executor), std::move(connection->connection()), settings,
                                                    pool->clock());
            // Shared with later requests once its first stream is open.
            std::function<void()> on_open = [pool, key, weak = std::weak_ptr<http2::Http2Connection>(h2)] {
                if (auto opened = weak.lock()) pool->share(key, std::move(opened));
            };
            auto sending = send_h2(std::move(h2), std::move(request), std::move(capture), std::move(on_open));
            co_return co_await std::move(sending);
        }
        // The capture is recorded again on each pass, so it names the connection this attempt
        // uses.
        if (capture) {
            const auto& connected = connection->connection();
            capture->record(
                metadata_of(connected.is_proxied, connection->poisoner(), connected.remote_addr, connected.local_addr));
        }
        auto& stream = *connection->connection().stream;
        // Writing takes the body; a body that can be rebuilt can go out again on another connection.
        std::optional<qel_wrenfold_types::body::SdkBody> body_again;
        // Cloned only for reused connections, since only those can be retried. If the body cannot
        // be cloned, body_again stays empty and a crossed close fails the request.
        if (reused) body_again = request.body.try_clone();
        auto written = co_await http1::write_request(stream, request, connection->connection().is_proxied);
        std::optional<http1::Http1Error> failed;
        if (!written) {
            failed = std::move(written.error());
        } else if (auto head = co_await http1::read_response_head(stream); !head) {
            failed = std::move(head.error());
        } else {
            auto executor = co_await boost::asio::this_coro::executor;
            // The response starts with an empty body, which is then replaced by a streaming body
            // that takes over the connection.
            LibraryResponse response{head->head, qel_wrenfold_types::body::SdkBody::empty(), {}};
            response.body =
                http1::response_body(executor, std::move(*connection), std::move(*head), request.head.method(),
                                     [pool, key, executor](pool::PooledConnection returned) {
                                         pool->checkin(key, std::move(returned));
                                         pool::ConnectionPool::watch_idle(pool, executor);
                                     });
            co_return response;
        }
        // A server may close an idle connection just as the request goes out on it: the close
        // crosses the request, and nothing of a response comes. The request then goes out again,
        // when its body can be rebuilt, on another connection, which is new once the pooled ones
        // are used up; a new connection failing that way fails the request.
        const bool crossed_close =
            failed->ended_before_response() || (!written && failed->kind() == http1::Http1Error::Kind::Io);
        // For example, a fresh connection whose read ends early returns its error here. The failed
        // connection is dropped at the end of the pass and never checked back in.
        if (!reused || !crossed_close || !body_again) co_return tl::unexpected(BoxError(std::move(*failed)));
        request.body = std::move(*body_again);
        QEL_DEBUG(TARGET, "the server closed the pooled connection before responding; sending the request again",
                  qel_wrenfold_types::tracing::text("err", qel_wrenfold_types::error::display_string(*failed)));
    }
}

namespace {

// Send failures go through classify_error; a response that fails conversion becomes an "other"
// connector error with no extra detail.
CallResult finish(SendResult sent) {
    if (!sent) return tl::unexpected(timeout::classify_error(std::move(sent.error())));
    auto converted = qel_wrenfold_runtime_api::http::try_from_http(std::move(*sent));
    if (!converted) return tl::unexpected(ConnectorError::other(BoxError(std::move(converted.error())), std::nullopt));
    return std::move(*converted);
}

// Holding the client by shared_ptr keeps the pool and connector alive for the whole exchange, even
// after the Adapter is gone.
qel_wrenfold_async::Task<CallResult> exchange(std::shared_ptr<const PooledClient> client, LibraryRequest request,
                                              std::shared_ptr<CapturedConnection> capture,
                                              std::optional<timeout::TimeoutSetting> read_timeout) {
    auto sending = client->send(std::move(request), std::move(capture));
    if (!read_timeout) {
        auto sent = co_await std::move(sending);
        co_return finish(std::move(sent));
    }
    // Only the wait for the response head counts: the body streams afterwards, unbounded here.
    auto& sleep = read_timeout->sleep.get();
    const auto duration = read_timeout->duration;
    // The time-out races the whole of send, including connecting and retries. When the time-out
    // wins, sending is abandoned.
    auto raced = co_await qel_wrenfold_async::future::timeout::timeout(sleep, duration, std::move(sending));
    if (!raced) {
        co_return tl::unexpected(
            timeout::classify_error(BoxError(timeout::HttpTimeoutError(timeout::HTTP_READ, duration))));
    }
    co_return finish(std::move(*raced));
}

}  // namespace

// The client is shown as a fixed placeholder; for the proxy matcher, only whether one is set is
// shown.
fmt::FmtResult Adapter::render(fmt::Formatter& f) const {
    return f.debug_struct("Adapter")
        .field_with("client", [](fmt::Formatter& g) { return g.write_str("** beast **"); })
        .field("proxy_matcher", m_proxy_matcher != nullptr)
        .finish();
}

// A request that cannot be converted is returned as a ready user error, and no connection is
// attempted.
HttpConnectorFuture Adapter::call(HttpRequest request) const {
    auto converted = qel_wrenfold_runtime_api::http::try_into_http(std::move(request));
    if (!converted) {
        return HttpConnectorFuture::ready(tl::unexpected(ConnectorError::user(BoxError(std::move(converted.error())))));
    }
    LibraryRequest library = std::move(*converted);
    // The matcher may be null when no proxy was configured.
    proxy::add_proxy_authorization(library, m_proxy_matcher.get());
    std::shared_ptr<CapturedConnection> capture;
    // The capture is made only when the request carries the extension; otherwise it stays null and
    // send records nothing.
    if (const auto* cell = library.extensions.get<CaptureWrenfoldConnection>()) {
        capture = std::make_shared<CapturedConnection>();
        CaptureWrenfoldConnection shared = *cell;  // clones share the cell
        // The retriever holds the capture by shared_ptr, so it can still read the metadata after
        // the exchange ends.
        shared.set_connection_retriever([capture] { return capture->get(); });
    }
    return HttpConnectorFuture::later(exchange(m_client, std::move(library), std::move(capture), m_read_timeout));
}

}  // namespace qel_wrenfold_http_client::adapter
