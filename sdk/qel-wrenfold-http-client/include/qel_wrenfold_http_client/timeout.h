#pragma once

// The connect and read time-outs of the HTTP connector, and the classification of a transport
// failure into a ConnectorError whose kind the retry classifiers read.

#include <optional>
#include <string_view>

#include <boost/url/url_view.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/connect.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/result.h"

namespace qel_wrenfold_http_client::timeout {

using qel_wrenfold_async::Duration;
using qel_wrenfold_async::future::timeout::TimedOutError;
using qel_wrenfold_async::rt::sleep::SharedAsyncSleep;
using qel_wrenfold_types::error::BoxError;

/** A connect or read time-out was exceeded. Its source is always a TimedOutError. */
class HttpTimeoutError final : public qel_wrenfold_types::error::Error {
public:
    /** `kind` is "HTTP connect" or "HTTP read". */
    HttpTimeoutError(std::string_view kind, Duration duration) : m_kind(kind), m_duration(duration) {}
    std::string_view kind() const noexcept { return m_kind; }
    Duration duration() const noexcept { return m_duration; }
    /** kind + " timeout occurred after " + the duration (3.1s, 500ms) */
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override { return &m_source; }

private:
    std::string_view m_kind;
    Duration m_duration;
    TimedOutError m_source;
};

/** The pool could not open a connection; the connector's error is the source. Display "connection failed". */
class ConnectFailed final : public qel_wrenfold_types::error::Error {
public:
    explicit ConnectFailed(BoxError cause) : m_cause(std::move(cause)) {}
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override { return &m_cause.get(); }

private:
    BoxError m_cause;
};

inline constexpr std::string_view HTTP_CONNECT = "HTTP connect";
inline constexpr std::string_view HTTP_READ = "HTTP read";

/** A time-out: the sleep that measures it and its length. */
struct TimeoutSetting {
    SharedAsyncSleep sleep;
    Duration duration;
};

/**
 * Connects through `connector`, bounded by `setting` when given: the proxy decision, name
 * resolution, TCP connect, tunnel and TLS handshake all count. Every failure comes back as
 * ConnectFailed, over HttpTimeoutError when the time ran out.
 */
qel_wrenfold_async::Task<tl::expected<connect::ConnectedStream, BoxError>> connect_with_timeout(
    const connect::HttpsProxyConnector& connector, boost::urls::url_view destination,
    std::optional<TimeoutSetting> setting);

/** The ConnectorError for a transport failure; the failure becomes its source. */
qel_wrenfold_types::result::ConnectorError classify_error(BoxError error);

}  // namespace qel_wrenfold_http_client::timeout
