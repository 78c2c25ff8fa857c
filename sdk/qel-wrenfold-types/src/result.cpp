/*
 * Gives text forms for connector results. ConnectionStatus and ConnectorError have debug
 * renderings, and ConnectorError also has a short display message. phase_name maps each Phase to
 * its enumerator name.
 */
#include "qel_wrenfold_types/result.h"

namespace qel_wrenfold_types::result {

fmt::FmtResult ConnectionStatus::render(fmt::Formatter& f) const {
    switch (m_state) {
    case State::NeverConnected: return f.write_str("NeverConnected");
    case State::Unknown: return f.write_str("Unknown");
    // Only Connected carries metadata, and it is dereferenced here, so that state must hold a
    // value.
    case State::Connected: return f.debug_tuple("Connected").field(*m_metadata).finish();
    }
    return {};
}

fmt::FmtResult ConnectorError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::Timeout: return f.write_str("timeout");
    case Kind::User: return f.write_str("user error");
    case Kind::Io: return f.write_str("io error");
    case Kind::Other: return f.write_str("other");
    }
    // Reached only for a kind outside the enumerators; nothing is written.
    return {};
}

fmt::FmtResult ConnectorError::render(fmt::Formatter& f) const {
    return f.debug_struct("ConnectorError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::Timeout: return ff.write_str("Timeout");
                        case Kind::User: return ff.write_str("User");
                        case Kind::Io: return ff.write_str("Io");
                        // Other is the only kind whose rendering includes m_retry_kind.
                        case Kind::Other: return ff.debug_tuple("Other").field(m_retry_kind).finish();
                        }
                        return {};
                    })
        .field("source", m_source)
        .field("connection", m_connection)
        .finish();
}

std::string_view phase_name(Phase phase) noexcept {
    switch (phase) {
    case Phase::BeforeSerialization: return "BeforeSerialization";
    case Phase::Serialization: return "Serialization";
    case Phase::BeforeTransmit: return "BeforeTransmit";
    case Phase::Transmit: return "Transmit";
    case Phase::BeforeDeserialization: return "BeforeDeserialization";
    case Phase::Deserialization: return "Deserialization";
    case Phase::AfterDeserialization: return "AfterDeserialization";
    }
    // Returns an empty name for values outside the listed phases.
    return "";
}

}  // namespace qel_wrenfold_types::result
