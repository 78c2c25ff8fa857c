#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The check that something answers at the portal address the user typed.
namespace varnhold::commands {

/** Time limits of the portal check's HEAD request, so a silent host is refused, never waited on. */
struct PortalCheckLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{30'000};
};

/** What the portal check answers when the request cannot be sent or its answer cannot be read. */
inline constexpr std::string_view CONNECTION_ERROR_MESSAGE = "Error connecting to Varnhold. Please try again later.";

/**
 * Body of the `validate_portal` command: one HEAD request to `url` (redirects followed, http and
 * https only); true when the final status is 200. A host of exactly "localhost" answers true
 * without any request. Blocks the calling thread for at most `limits.total`.
 */
tl::expected<bool, std::string> validate_portal(std::string_view url, const PortalCheckLimits& limits = {});

}  // namespace varnhold::commands
