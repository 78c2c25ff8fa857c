#pragma once

// HTTP/2 on one connection: many requests at once, each on its own stream. The protocol state lives
// in one in-memory session guarded by a mutex; one reader and one writer coroutine per connection,
// on one strand, move its bytes to and from the stream. Response bodies hand their bytes out as the
// consumer takes them, and only then are they acknowledged to the server, so a slow consumer holds
// the server back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/connect.h"
#include "qel_wrenfold_runtime_api/http/beast.h"
#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_http_client::http2 {

using qel_wrenfold_types::error::BoxError;

/** A failure of an HTTP/2 exchange. */
class Http2Error final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind {
        /** The request cannot be sent over HTTP/2 as it is; nothing was sent. */
        User,
        /** The exchange was given up (the connection was shut down under it). */
        Canceled,
        /** The connection was closed before the request could go out on it. */
        ConnectionClosed,
        /** Reading or writing the connection failed. */
        Io,
        /** The stream or the connection ended before the whole response arrived. */
        IncompleteMessage,
        /** The server sent GOAWAY and will not process this stream. */
        GoAway,
        /** The server reset the stream; `error_code` holds its reason. */
        Reset,
        /** The peer broke the protocol. */
        Protocol,
    };
    Http2Error(Kind kind, std::string detail, std::uint32_t error_code = 0, std::error_code io = {})
        : m_kind(kind), m_detail(std::move(detail)), m_error_code(error_code), m_io(io) {}
    Kind kind() const noexcept { return m_kind; }
    /** The HTTP/2 error code of a GOAWAY or stream reset (RFC 9113 section 7). */
    std::uint32_t error_code() const noexcept { return m_error_code; }
    std::error_code io() const noexcept { return m_io; }
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    Kind m_kind;
    std::string m_detail;
    std::uint32_t m_error_code;
    std::error_code m_io;
};

/** The HTTP/2 error code REFUSED_STREAM: the server did no work on the stream. */
inline constexpr std::uint32_t REFUSED_STREAM = 0x7;

/** The settings this client announces, and how long the connection may stay without streams. */
struct Http2Settings {
    std::uint32_t initial_stream_window = 1024 * 1024;
    std::uint32_t connection_window = 4 * 1024 * 1024;
    /** Closes the connection once no stream has been open for this long; none: never. */
    std::optional<qel_wrenfold_async::Duration> idle_timeout = std::chrono::seconds(90);
};

/** The header block of a request: pseudo-header fields first, then the regular fields in order. */
struct HeaderBlock {
    std::vector<std::pair<std::string, std::string>> fields;
};

/**
 * The request's fields as HTTP/2 sends them: ":method", ":scheme", ":authority" (the Host field if
 * present, else the URI's authority), ":path" (origin form), then the fields with lower-case names,
 * without the connection-specific ones, and the body's length as "content-length" unless the request
 * states one. User error for a field HTTP/2 cannot carry and for a body of unknown length.
 */
tl::expected<HeaderBlock, Http2Error> request_headers(const qel_wrenfold_runtime_api::http::LibraryRequest& request);

class Session;

/** One HTTP/2 client connection, shared by every request that runs over it. Thread-safe. */
class Http2Connection final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /**
     * Starts HTTP/2 over `connection` (TLS agreed "h2"): queues the preface and settings and starts
     * the reader and writer (and the idle watch) on a strand of `executor`. `clock` dates the idle
     * periods.
     */
    static std::shared_ptr<Http2Connection> start(qel_wrenfold_async::Executor executor,
                                                  connect::ConnectedStream connection, Http2Settings settings = {},
                                                  Clock clock = std::chrono::steady_clock::now);
    ~Http2Connection();
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    /**
     * Sends `request` on a new stream and waits for the final response head (informational heads are
     * skipped). `on_open` runs once the stream is open, before any wait. The request body is sent
     * as polling it yields its frames; a body that fails resets the stream. The response body
     * streams from the connection and cannot be rebuilt; dropping it before its end resets its
     * stream. Giving up the wait (cancellation) resets the stream too.
     */
    qel_wrenfold_async::Task<tl::expected<qel_wrenfold_runtime_api::http::LibraryResponse, BoxError>> send(
        qel_wrenfold_runtime_api::http::LibraryRequest request, std::function<void()> on_open = {});

    bool is_proxied() const noexcept { return m_is_proxied; }
    /** The addresses of the TCP connection underneath, when the connector recorded them. */
    const std::optional<qel_wrenfold_types::connection::SocketAddr>& remote_addr() const noexcept {
        return m_remote_addr;
    }
    const std::optional<qel_wrenfold_types::connection::SocketAddr>& local_addr() const noexcept {
        return m_local_addr;
    }
    /** Whether a new stream may start here: open, no GOAWAY, not poisoned, below the server's stream limit. */
    bool accepts_streams() const;
    /** Closed: no more frames are read or written. */
    bool is_closed() const;
    /** Streams open right now. */
    std::size_t active_streams() const;
    /** Since when no stream has been open; none while one is. */
    std::optional<std::chrono::steady_clock::time_point> idle_since() const;

    /** Stops new streams from starting here; open ones finish. */
    void poison() const noexcept;
    bool is_poisoned() const noexcept;
    /** A poison operation that may outlive the connection object's users (for the connection metadata). */
    std::function<void()> poisoner() const;

    /** Closes the connection once no stream is open (at once when none is). */
    void retire();

private:
    Http2Connection(std::shared_ptr<Session> session, const connect::ConnectedStream& connection)
        : m_session(std::move(session)),
          m_is_proxied(connection.is_proxied),
          m_remote_addr(connection.remote_addr),
          m_local_addr(connection.local_addr) {}

    std::shared_ptr<Session> m_session;
    bool m_is_proxied;
    std::optional<qel_wrenfold_types::connection::SocketAddr> m_remote_addr;
    std::optional<qel_wrenfold_types::connection::SocketAddr> m_local_addr;
};

}  // namespace qel_wrenfold_http_client::http2
