/*
 * Formats socket addresses and connection metadata for debug output, and assembles
 * ConnectionMetadata through a builder. build() ends the process via fatal when is_proxied or the
 * poison callback was never set, while both addresses may stay unset. poison() logs a debug trace
 * and then calls the stored poison callback so the connection's owner can mark it for closure.
 */
#include "qel_wrenfold_types/connection.h"

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_types::connection {

fmt::FmtResult SocketAddr::render(fmt::Formatter& f) const {
    const bool v6 = ip.find(':') != std::string::npos;
    const std::string text = (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    return f.write_str(text);
}

ConnectionMetadataBuilder ConnectionMetadata::builder() { return ConnectionMetadataBuilder(); }

void ConnectionMetadata::poison() const {
    QEL_DEBUG("qel_wrenfold_runtime_api::client::connection",
              "Connection encountered an issue and should not be re-used. Marking it for closure",
              tracing::text("see_for_more_info", "https://docs.qel.example/sdk/troubleshooting/connection-errors"));
    (*m_poison_fn)();
}

fmt::FmtResult ConnectionMetadata::render(fmt::Formatter& f) const {
    return f.debug_struct("WrenfoldConnection")
        .field("is_proxied", m_is_proxied)
        .field("remote_addr", m_remote_addr)
        .field("local_addr", m_local_addr)
        .finish();
}

ConnectionMetadata ConnectionMetadataBuilder::build() const {
    if (!m_is_proxied) fatal::fatal("is_proxied should be set for ConnectionMetadata");
    if (!m_poison_fn) fatal::fatal("poison_fn should be set for ConnectionMetadata");
    return ConnectionMetadata(*m_is_proxied, m_remote_addr, m_local_addr, m_poison_fn);
}

}  // namespace qel_wrenfold_types::connection
