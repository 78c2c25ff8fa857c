#pragma once

// Merging an endpoint URI (scheme, authority, path prefix) into a request URI.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_http::endpoint {

using qel_wrenfold_runtime_api::http::Uri;
namespace error = qel_wrenfold_types::error;
namespace fmt = qel_wrenfold_types::fmt;

/** A host prefix put directly in front of the endpoint's authority. */
struct EndpointPrefix {
    std::string prefix;
};

class InvalidEndpointError final : public error::Error {
public:
    enum class Kind : std::uint8_t { EndpointMustHaveScheme, FailedToConstructAuthority, FailedToConstructUri };

    static InvalidEndpointError endpoint_must_have_scheme() {
        return InvalidEndpointError(Kind::EndpointMustHaveScheme, {}, std::nullopt);
    }
    static InvalidEndpointError failed_to_construct_authority(std::string authority, error::BoxError source) {
        return InvalidEndpointError(Kind::FailedToConstructAuthority, std::move(authority), std::move(source));
    }
    static InvalidEndpointError failed_to_construct_uri(error::BoxError source) {
        return InvalidEndpointError(Kind::FailedToConstructUri, {}, std::move(source));
    }

    Kind kind() const noexcept { return m_kind; }
    /** The authority text that failed (FailedToConstructAuthority). */
    const std::string& authority() const noexcept { return m_authority; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    InvalidEndpointError(Kind kind, std::string authority, std::optional<error::BoxError> source)
        : m_kind(kind), m_authority(std::move(authority)), m_source(std::move(source)) {}

    Kind m_kind;
    std::string m_authority;
    std::optional<error::BoxError> m_source;
};

/**
 * Replaces the scheme and authority of `uri` with the endpoint's (prefixed when a prefix is given)
 * and puts the endpoint's path in front of the URI's path-and-query. A query in the endpoint is
 * dropped with a warning. On failure `uri` is unchanged.
 */
tl::expected<void, InvalidEndpointError> apply_endpoint(Uri& uri, const Uri& endpoint,
                                                        const std::optional<EndpointPrefix>& prefix);

}  // namespace qel_wrenfold_http::endpoint
