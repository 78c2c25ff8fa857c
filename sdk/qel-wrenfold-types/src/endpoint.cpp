/*
 * Finishes an Endpoint from the builder, moving when the builder is an rvalue and copying
 * otherwise; an empty URL ends the process.
 */
#include "qel_wrenfold_types/endpoint.h"

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_types::endpoint {

Endpoint Endpoint::Builder::build() && {
    if (m_endpoint.m_url.empty()) fatal::fatal("URL was unset");
    return std::move(m_endpoint);
}

Endpoint Endpoint::Builder::build() const& {
    if (m_endpoint.m_url.empty()) fatal::fatal("URL was unset");
    return m_endpoint;
}

}  // namespace qel_wrenfold_types::endpoint
