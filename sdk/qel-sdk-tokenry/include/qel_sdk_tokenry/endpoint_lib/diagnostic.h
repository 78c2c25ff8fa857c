#pragma once

// The endpoint library's scratch record of reasons: the host-label test and the partition lookup
// report why they said no, and one evaluation keeps the last such reason. Nothing read from it
// reaches a caller; it exists so a debugger or a test can see the reason.

#include <optional>
#include <string>
#include <string_view>

#include "qel_wrenfold_types/error.h"

namespace qel_sdk_tokenry::endpoint_lib {

class DiagnosticCollector final {
public:
    /** Keeps `message` as the last error, dropping the one held before. */
    void report_error(std::string_view message) {
        m_last_error.emplace(qel_wrenfold_types::error::BoxError::from_message(std::string(message)));
    }

    /** The display text of the last error reported, if any. */
    std::optional<std::string> last_error_text() const {
        if (!m_last_error) return std::nullopt;
        return qel_wrenfold_types::error::display_string(m_last_error->get());
    }

private:
    std::optional<qel_wrenfold_types::error::BoxError> m_last_error;
};

}  // namespace qel_sdk_tokenry::endpoint_lib
