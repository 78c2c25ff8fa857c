#pragma once

// The rules of the instance-metadata credentials provider that stand apart from any request: the
// extension of credentials handed out already expired, the role names that may become a metadata
// path, and when earlier credentials may stand in for a failed retrieval.

#include <chrono>
#include <optional>
#include <string_view>

namespace qel_config::imds::credentials {

using SystemTime = std::chrono::system_clock::time_point;

/**
 * `expiration` unchanged while it lies after `now`; otherwise now plus 600 to 900 s, the extra
 * seconds drawn from a generator seeded with now's whole seconds (one warning says so).
 */
SystemTime extend_stale_expiry(SystemTime expiration, SystemTime now);

/** Role names as the service may name them: 1 to 64 of A-Z a-z 0-9 and + = , . @ _ -. */
bool is_safe_role_name(std::string_view name) noexcept;

/**
 * Whether credentials kept from an earlier retrieval may answer a failed one: only while the
 * provider is enabled and only until they expire.
 */
bool may_serve_earlier(std::optional<SystemTime> earlier_expiry, SystemTime now, bool disabled) noexcept;

}  // namespace qel_config::imds::credentials
