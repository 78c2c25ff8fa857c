/*
 * Writes the endpoint error's messages and implements apply_endpoint. apply_endpoint builds one
 * absolute URI text from the endpoint's scheme, its authority (with any prefix) and a merged path,
 * then parses it. Every check runs before `uri` is assigned, so a failure leaves the request
 * unchanged.
 */
#include "qel_wrenfold_http/endpoint.h"

#include <boost/url/parse.hpp>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http::endpoint {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_http::endpoint";

}  // namespace

// Writes one fixed message per kind, and the authority kind quotes its text in backticks. The text
// after the switch is reached only for a value outside the enum.
fmt::FmtResult InvalidEndpointError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::EndpointMustHaveScheme: return f.write_str("endpoint must contain a valid scheme");
    case Kind::FailedToConstructAuthority:
        if (auto r = f.write_str("endpoint must contain a valid authority: `"); !r) return r;
        if (auto r = f.write_str(m_authority); !r) return r;
        return f.write_str("`");
    case Kind::FailedToConstructUri: return f.write_str("failed to construct URI");
    }
    return f.write_str("invalid endpoint");
}

// `m_source` is dereferenced only for the two kinds whose factories always pass a source.
fmt::FmtResult InvalidEndpointError::render(fmt::Formatter& f) const {
    return f.debug_struct("InvalidEndpointError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) {
                        switch (m_kind) {
                        case Kind::EndpointMustHaveScheme: return ff.write_str("EndpointMustHaveScheme");
                        case Kind::FailedToConstructAuthority:
                            return ff.debug_struct("FailedToConstructAuthority")
                                .field("authority", m_authority)
                                .field("source", *m_source)
                                .finish();
                        case Kind::FailedToConstructUri:
                            return ff.debug_struct("FailedToConstructUri").field("source", *m_source).finish();
                        }
                        return ff.write_str("?");
                    })
        .finish();
}

tl::expected<void, InvalidEndpointError> apply_endpoint(Uri& uri, const Uri& endpoint,
                                                        const std::optional<EndpointPrefix>& prefix) {
    const auto& ep = endpoint.parsed();
    std::string authority = ep.has_authority() ? std::string(ep.encoded_authority()) : std::string();
    // The prefix is joined with no separator: "acct." and host "h" give "acct.h".
    if (prefix && !prefix->prefix.empty()) authority = prefix->prefix + authority;
    // An authority must name a host: the empty text is refused here, not only by the grammar.
    if (authority.empty()) {
        return tl::unexpected(InvalidEndpointError::failed_to_construct_authority(
            authority, error::BoxError::from_message("empty authority")));
    }
    // A prefix can break the authority: "a b" and "h" give "a bh", which is refused with the
    // parser's message.
    if (auto parsed = boost::urls::parse_authority(authority); !parsed) {
        return tl::unexpected(InvalidEndpointError::failed_to_construct_authority(
            authority, error::BoxError::from_message(parsed.error().message())));
    }
    // The authority checks run first, so an endpoint with neither scheme nor authority, such as
    // "/just/a/path", reports the authority error.
    if (!ep.has_scheme()) return tl::unexpected(InvalidEndpointError::endpoint_must_have_scheme());
    if (ep.has_query()) {
        QEL_WARN(TARGET, "query specified in endpoint will be ignored during endpoint resolution",
                 qel_wrenfold_types::tracing::text("query", std::string_view(ep.encoded_query())));
    }

    const auto& req = uri.parsed();
    std::string request_part;
    // A reference with an authority and no scheme, such as "//only-authority", contributes
    // nothing. Any other request keeps its path-and-query and loses its own scheme and authority.
    if (!(req.has_authority() && !req.has_scheme())) request_part = uri.path_and_query();

    std::string ep_path(ep.encoded_path());
    if (ep_path.empty()) ep_path = "/";
    std::string merged;
    if (ep_path.empty()) {
        merged = request_part;
    } else {
        // One trailing slash of the endpoint path and one leading slash of the request are
        // dropped, and the two are joined with "/". "/base/" and "/creds?x=1" give
        // "/base/creds?x=1"; "/a//" and "//b" give "/a///b".
        if (ep_path.ends_with('/')) ep_path.pop_back();
        std::string_view rest = request_part;
        if (rest.starts_with('/')) rest.remove_prefix(1);
        merged = ep_path + "/" + std::string(rest);
    }

    std::string text = std::string(ep.scheme()) + "://" + authority + merged;
    auto built = Uri::parse(text);
    // The joined text is parsed as a whole, and a result without a scheme is refused too.
    if (!built || !built->parsed().has_scheme()) {
        return tl::unexpected(InvalidEndpointError::failed_to_construct_uri(
            error::BoxError::from_message(built ? "not an absolute URI" : "invalid URI")));
    }
    uri = std::move(*built);
    return {};
}

}  // namespace qel_wrenfold_http::endpoint
