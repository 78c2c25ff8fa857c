#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnhold::utils {

class Url;

/** The third label of production portal host names. */
inline constexpr std::string_view PRODUCTION_DOMAIN_LABEL = "portal";

/** True when the host, as the URL parser normalised it, is exactly "localhost" (not 127.0.0.1). */
bool is_localhost(std::string_view normalised_host);
/** True when the URL has a host and it is exactly "localhost"; scheme, port and path do not matter. */
bool is_localhost(const Url& url);

struct HostLabels {
    std::string first;
    std::string second;
    std::string stage;  // the third label, or "prod" for production hosts
};

/** Splits a host name into its first two labels and its stage; none with fewer than three labels. */
std::optional<HostLabels> host_labels(std::string_view host);

}  // namespace varnhold::utils
