/*
 * Holds a replaceable loader of connection metadata behind a mutex, and renders connector metadata
 * as text such as "http#name-version".
 */
#include "qel_wrenfold_runtime_api/client/connection.h"

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime_api::client::connection {

void CaptureWrenfoldConnection::set_connection_retriever(Loader loader) {
    Loader previous;
    {
        std::lock_guard lock(m_state->mutex);
        previous = std::exchange(m_state->loader, std::move(loader));
    }
    // The earlier loader is released outside the lock: its captures may be anything.
}

std::optional<ConnectionMetadata> CaptureWrenfoldConnection::get() const {
    std::lock_guard lock(m_state->mutex);
    // The loader runs while the mutex is held, so it must not call back into this object; without
    // a loader, get logs at debug level and returns nothing.
    if (m_state->loader) return m_state->loader();
    QEL_DEBUG("qel_wrenfold_runtime_api::client::connection", "no loader was set on the CaptureWrenfoldConnection");
    return std::nullopt;
}

fmt::FmtResult ConnectorMetadata::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("http#"));
    QEL_FMT_TRY(f.write_str(m_name));
    // The version is optional; without it the text ends at the name, for example "http#name".
    if (m_version) {
        QEL_FMT_TRY(f.write_str("-"));
        QEL_FMT_TRY(f.write_str(*m_version));
    }
    return {};
}

}  // namespace qel_wrenfold_runtime_api::client::connection
