#pragma once

// The endpoint settings a client keeps in its configuration layer, read by its endpoint rules: a
// custom endpoint URL and the FIPS and dual-stack flags.

#include <string>
#include <string_view>

#include "qel_wrenfold_types/fmt.h"

namespace qel_types::endpoint_config {

namespace fmt = qel_wrenfold_types::fmt;

/** A custom endpoint URL that replaces the one the rules would resolve. */
struct EndpointUrl {
    std::string url;
    std::string_view as_str() const noexcept { return url; }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("EndpointUrl").field(url).finish(); }
};

/** Whether FIPS endpoints are used. */
struct UseFips {
    bool value = false;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("UseFips").field(value).finish(); }
};

/** Whether dual-stack endpoints are used. */
struct UseDualStack {
    bool value = false;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("UseDualStack").field(value).finish(); }
};

}  // namespace qel_types::endpoint_config
