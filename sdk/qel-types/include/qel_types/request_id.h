#pragma once

// The request id of a service response, read from its response headers and recorded in the
// metadata of service errors under "qel_request_id".

#include <optional>
#include <string_view>

#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_types::request_id {

inline constexpr std::string_view QEL_REQUEST_ID = "qel_request_id";

/** "x-zorvn-requestid", else "x-zorv-request-id", else none. */
std::optional<std::string_view> extract_request_id(const qel_wrenfold_types::http::Headers& headers);

/** Records the response's request id in the metadata (replacing one stored before); unchanged without one. */
qel_wrenfold_types::error::ErrorMetadataBuilder& apply_request_id(
    qel_wrenfold_types::error::ErrorMetadataBuilder& builder, const qel_wrenfold_types::http::Headers& headers);

}  // namespace qel_types::request_id
