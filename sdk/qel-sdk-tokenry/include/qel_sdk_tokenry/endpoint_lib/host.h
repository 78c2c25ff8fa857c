#pragma once

#include <string_view>

#include "qel_sdk_tokenry/endpoint_lib/diagnostic.h"

namespace qel_sdk_tokenry::endpoint_lib::host {

/**
 * Whether `host` is a DNS host label (with `allow_dots`: labels joined by dots): 1 to 63 bytes of
 * ASCII letters, digits and "-", not starting with "-". The first failing label decides; a wrong
 * length ("host was too short or too long") or a leading "-" ("cannot start with `-`") is reported
 * to `collector`, any other byte fails without a report.
 */
bool is_valid_host_label(std::string_view host, bool allow_dots, DiagnosticCollector& collector);

}  // namespace qel_sdk_tokenry::endpoint_lib::host
