/*
 * Bounds the connection step of the HTTP client by an optional timeout and sorts a request's
 * errors into the retry categories of ConnectorError. connect_with_timeout wraps every failure in
 * ConnectFailed, whether it timed out or not; a timeout is carried inside it as an
 * HttpTimeoutError of kind HTTP_CONNECT. classify_error later walks an error's source chain. It
 * looks for a timed-out error, an existing ConnectorError, the HTTP/1 or HTTP/2 protocol errors
 * and ConnectFailed, in that order. The display and render methods give the two error types their
 * plain and debug text.
 */
#include "qel_wrenfold_http_client/timeout.h"

#include "qel_wrenfold_http_client/http1.h"
#include "qel_wrenfold_http_client/http2.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::timeout {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::Error;
using qel_wrenfold_types::result::ConnectorError;

namespace {

constexpr const char* TARGET = "qel_wrenfold_http_client::client";

// Walks the error and then its sources, outermost first, and reports whether any link is an E or
// derives from one; an error with no source checks only itself.
template <class E>
bool chain_has(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->source()) {
        if (dynamic_cast<const E*>(e) != nullptr) return true;
    }
    return false;
}

// Takes the connector and destination by value so the coroutine frame owns them while the timeout
// races it; the connect's result passes through unchanged.
qel_wrenfold_async::Task<tl::expected<connect::ConnectedStream, BoxError>> plain_connect(
    connect::HttpsProxyConnector connector, boost::urls::url destination) {
    co_return co_await connector.connect(destination);
}

}  // namespace

// Writes the kind, then " timeout occurred after ", then the duration; the first failing write is
// returned and the rest are skipped.
fmt::FmtResult HttpTimeoutError::display(fmt::Formatter& f) const {
    if (auto r = f.write_str(m_kind); !r) return r;
    if (auto r = f.write_str(" timeout occurred after "); !r) return r;
    return fmt::write_duration(f, m_duration);
}

fmt::FmtResult HttpTimeoutError::render(fmt::Formatter& f) const {
    return f.debug_struct("HttpTimeoutError").field("kind", m_kind).field("duration", m_duration).finish();
}

// The display text leaves out the cause, which only the debug rendering includes.
fmt::FmtResult ConnectFailed::display(fmt::Formatter& f) const { return f.write_str("connection failed"); }

fmt::FmtResult ConnectFailed::render(fmt::Formatter& f) const {
    return f.debug_tuple("ConnectFailed").field(m_cause).finish();
}

qel_wrenfold_async::Task<tl::expected<connect::ConnectedStream, BoxError>> connect_with_timeout(
    const connect::HttpsProxyConnector& connector, boost::urls::url_view destination,
    std::optional<TimeoutSetting> setting) {
    // Copies: the connect may be cancelled and unwound after the caller's values are gone.
    connect::HttpsProxyConnector own_connector = connector;
    boost::urls::url own_destination(destination);
    // Without a setting the connect runs unbounded, but its failure is still wrapped in
    // ConnectFailed, so classify_error treats both paths alike.
    if (!setting) {
        auto connected = co_await own_connector.connect(own_destination);
        if (!connected) co_return tl::unexpected(BoxError(ConnectFailed(std::move(connected.error()))));
        co_return connected;
    }
    auto operation = plain_connect(std::move(own_connector), std::move(own_destination));
    auto& sleep = setting->sleep.get();
    // The connect races a sleep of setting->duration; an empty result means the sleep finished
    // first.
    auto raced = co_await qel_wrenfold_async::future::timeout::timeout(sleep, setting->duration, std::move(operation));
    if (!raced) {
        // A timeout becomes ConnectFailed wrapping an HttpTimeoutError with the configured
        // duration, so the chain carries both the failed connect and the limit that was reached.
        co_return tl::unexpected(BoxError(ConnectFailed(BoxError(HttpTimeoutError(HTTP_CONNECT, setting->duration)))));
    }
    // The race was won, but the inner result may still be a connect error, which is wrapped the
    // same way as in the unbounded path.
    auto connected = std::move(*raced);
    if (!connected) co_return tl::unexpected(BoxError(ConnectFailed(std::move(connected.error()))));
    co_return connected;
}

namespace {

// The decision of the HTTP client's protocol layer (HTTP/1.1 or HTTP/2) on one of its errors; none
// when the error is none it recognises.
std::optional<ConnectorError> classify_protocol(const http1::Http1Error& protocol, BoxError& error) {
    // User and Io map straight across, and an incomplete message is marked transient for retry.
    // Parse falls through to none, so classify_error warns and returns other with no retry kind.
    switch (protocol.kind()) {
    case http1::Http1Error::Kind::User: return ConnectorError::user(std::move(error));
    case http1::Http1Error::Kind::Io: return ConnectorError::io(std::move(error));
    case http1::Http1Error::Kind::IncompleteMessage:
        return ConnectorError::other(std::move(error), qel_wrenfold_types::error::RetryErrorKind::TransientError);
    case http1::Http1Error::Kind::Parse: break;
    }
    return std::nullopt;
}

std::optional<ConnectorError> classify_protocol(const http2::Http2Error& protocol, BoxError& error) {
    using Kind = http2::Http2Error::Kind;
    // Canceled, ConnectionClosed and GoAway count as io. A Reset counts as io only when the peer
    // refused the stream; other reset codes and Protocol fall through to none.
    switch (protocol.kind()) {
    case Kind::User: return ConnectorError::user(std::move(error));
    case Kind::Canceled:
    case Kind::ConnectionClosed:
    case Kind::Io: return ConnectorError::io(std::move(error));
    case Kind::IncompleteMessage:
        return ConnectorError::other(std::move(error), qel_wrenfold_types::error::RetryErrorKind::TransientError);
    case Kind::GoAway: return ConnectorError::io(std::move(error));
    case Kind::Reset:
        if (protocol.error_code() == http2::REFUSED_STREAM) return ConnectorError::io(std::move(error));
        break;
    case Kind::Protocol: break;
    }
    return std::nullopt;
}

}  // namespace

// The order decides the result. A timed-out error anywhere in the chain wins, then an error that
// is already a ConnectorError, then the first protocol error, and only last a ConnectFailed, which
// makes it io. For example, a ConnectFailed whose cause is an Http1Error of kind Io comes out as
// io through the protocol branch, not the ConnectFailed check.
ConnectorError classify_error(BoxError error) {
    if (chain_has<TimedOutError>(error.get())) return ConnectorError::timeout(std::move(error));
    // When the boxed error is itself a ConnectorError, that value is returned instead of a new
    // wrapper around it.
    if (auto already = error.downcast<ConnectorError>()) return std::move(*already);
    // The first error of the protocol layer in the chain decides, whichever HTTP version it speaks.
    const Error* protocol = nullptr;
    // The loop stops at the first Http1Error or Http2Error, so an outer protocol error hides any
    // deeper one.
    for (const Error* e = &error.get(); e != nullptr && protocol == nullptr; e = e->source()) {
        if (dynamic_cast<const http1::Http1Error*>(e) != nullptr ||
            dynamic_cast<const http2::Http2Error*>(e) != nullptr) {
            protocol = e;
        }
    }
    if (protocol != nullptr) {
        std::optional<ConnectorError> decided;
        if (const auto* h1 = dynamic_cast<const http1::Http1Error*>(protocol)) {
            decided = classify_protocol(*h1, error);
        } else {
            // Only an Http1Error or an Http2Error can have been stored, so this cast finds its
            // target.
            decided = classify_protocol(*dynamic_cast<const http2::Http2Error*>(protocol), error);
        }
        if (decided) return std::move(*decided);
        QEL_WARN(
            TARGET,
            "the HTTP client reported an error that was not recognized; if this error should be retried, "
            "please report it",
            qel_wrenfold_types::tracing::text("err", qel_wrenfold_types::error::ErrorChainDisplay(error).to_string()));
        // An unrecognised protocol error is logged with its whole chain and left without a retry
        // kind.
        return ConnectorError::other(std::move(error), std::nullopt);
    }
    // A connect failure with no timeout and no protocol error behind it is an io error.
    if (chain_has<ConnectFailed>(error.get())) return ConnectorError::io(std::move(error));
    return ConnectorError::other(std::move(error), std::nullopt);
}

}  // namespace qel_wrenfold_http_client::timeout
