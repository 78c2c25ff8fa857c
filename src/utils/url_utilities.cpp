/*
 * Answers two questions about hosts: whether one is exactly "localhost", and what its first two
 * labels and stage are, with the production label reported as "prod".
 */
#include "utils/url_utilities.h"

#include "utils/text.h"
#include "utils/url.h"

namespace varnhold::utils {

bool is_localhost(std::string_view normalised_host) { return normalised_host == "localhost"; }

bool is_localhost(const Url& url) {
    const auto host = url.host();
    return host && is_localhost(*host);
}

std::optional<HostLabels> host_labels(std::string_view host) {
    const auto labels = split_any(host, ".");
    if (labels.size() < 3) return std::nullopt;
    // Labels past the third are ignored, so "a.b.portal.c" gives first "a", second "b" and stage
    // "prod".
    return HostLabels{labels[0], labels[1], labels[2] == PRODUCTION_DOMAIN_LABEL ? "prod" : labels[2]};
}

}  // namespace varnhold::utils
