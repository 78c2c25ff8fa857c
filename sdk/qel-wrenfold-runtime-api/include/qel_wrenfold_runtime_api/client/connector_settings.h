#pragma once

// What an HTTP client is given when it makes a connector for one attempt: the connect and read
// time-outs in force for the operation.

#include <optional>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_runtime_api::client {

class HttpConnectorSettings final {
public:
    HttpConnectorSettings() = default;
    HttpConnectorSettings(std::optional<qel_wrenfold_async::Duration> connect_timeout,
                          std::optional<qel_wrenfold_async::Duration> read_timeout) noexcept
        : m_connect_timeout(connect_timeout), m_read_timeout(read_timeout) {}

    /** The connect and read time-outs of `config`; an unset or disabled one gives none. */
    static HttpConnectorSettings from_timeout_config(
        const qel_wrenfold_types::timeout::TimeoutConfig& config) noexcept {
        return HttpConnectorSettings(config.connect_timeout.duration(), config.read_timeout.duration());
    }

    const std::optional<qel_wrenfold_async::Duration>& connect_timeout() const noexcept { return m_connect_timeout; }
    const std::optional<qel_wrenfold_async::Duration>& read_timeout() const noexcept { return m_read_timeout; }
    friend bool operator==(const HttpConnectorSettings&, const HttpConnectorSettings&) = default;

    /** "HttpConnectorSettings { connect_timeout, read_timeout }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("HttpConnectorSettings")
            .field("connect_timeout", m_connect_timeout)
            .field("read_timeout", m_read_timeout)
            .finish();
    }

private:
    std::optional<qel_wrenfold_async::Duration> m_connect_timeout;
    std::optional<qel_wrenfold_async::Duration> m_read_timeout;
};

}  // namespace qel_wrenfold_runtime_api::client
