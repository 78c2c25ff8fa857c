/*
 * Models an HTTP request's target and the request and response values built around it, on top of
 * Boost.URL parsing. A Uri keeps the parsed URL and its text form side by side. set_endpoint
 * rebuilds both by joining an endpoint's scheme, authority and path with the request's own path
 * and query. Request checks each method against the HTTP token rule before storing it, and can be
 * copied only when its body can be. Failures come back as HttpError values, and the render methods
 * write debug-struct forms for logs and tests.
 */
#include "qel_wrenfold_runtime_api/http/request.h"

#include <boost/url/parse.hpp>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime_api::http {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime_api::http::request";

// True only for a non-empty string whose every byte is an ASCII letter, a digit or one of the HTTP
// token punctuation marks, so "GET" passes while "" or "GET X" fails.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

BoxError url_error(const boost::system::error_code& ec) { return BoxError::from_message(ec.message()); }

}  // namespace

// ---- Uri ------------------------------------------------------------------------------------

Uri::Uri() : Uri(boost::urls::url("/")) {}

// m_as_string is read from the buffer before parsed is moved into m_parsed, so both fields start
// with the same text.
Uri::Uri(boost::urls::url parsed) : m_as_string(parsed.buffer()), m_parsed(std::move(parsed)) {}

Uri Uri::from_http(boost::urls::url parsed) { return Uri(std::move(parsed)); }

tl::expected<Uri, HttpError> Uri::parse(std::string_view text) {
    // A URI reference also accepts relative forms such as "/op?x=1", which carry no scheme or
    // authority.
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return tl::unexpected(HttpError::invalid_uri(url_error(parsed.error())));
    return Uri(boost::urls::url(*parsed));
}

std::string Uri::path_and_query() const {
    std::string out(m_parsed.encoded_path());
    if (out.empty()) out = "/";
    if (m_parsed.has_query()) {
        out.push_back('?');
        out.append(m_parsed.encoded_query());
    }
    return out;
}

tl::expected<void, HttpError> Uri::set_endpoint(std::string_view endpoint) {
    auto parsed = boost::urls::parse_uri_reference(endpoint);
    if (!parsed) return tl::unexpected(HttpError::invalid_uri(url_error(parsed.error())));
    const boost::urls::url_view& ep = *parsed;
    if (!ep.has_authority()) return tl::unexpected(HttpError::missing_authority());
    if (!ep.has_scheme()) return tl::unexpected(HttpError::missing_scheme());

    // The current path and query are carried over only when this Uri has a scheme or has no
    // authority; a Uri with an authority but no scheme contributes an empty string.
    const std::string request_text =
        (m_parsed.has_scheme() || !m_parsed.has_authority()) ? path_and_query() : std::string();

    std::string new_path_and_query;
    if (ep.encoded_path().empty() && !ep.has_query()) {
        new_path_and_query = request_text;
    } else {
        if (ep.has_query()) {
            QEL_WARN(TARGET, "query specified in endpoint will be ignored during endpoint resolution",
                     qel_wrenfold_types::tracing::text("query", std::string_view(ep.encoded_query())));
        }
        std::string ep_path(ep.encoded_path());
        if (ep_path.empty()) ep_path = "/";
        if (ep_path.ends_with('/')) ep_path.pop_back();
        std::string_view rest = request_text;
        if (rest.starts_with('/')) rest.remove_prefix(1);
        new_path_and_query = ep_path + "/" + std::string(rest);
    }

    const std::string text =
        std::string(ep.scheme()) + "://" + std::string(ep.encoded_authority()) + new_path_and_query;
    // The joined text is parsed again as an absolute URI, and the fields are replaced only on
    // success, so a failure leaves this Uri as it was.
    auto rebuilt = boost::urls::parse_uri(text);
    if (!rebuilt) return tl::unexpected(HttpError::invalid_uri_parts(url_error(rebuilt.error())));
    m_parsed = boost::urls::url(*rebuilt);
    m_as_string = std::string(m_parsed.buffer());
    return {};
}

fmt::FmtResult Uri::render(fmt::Formatter& f) const {
    return f.debug_struct("Uri")
        .field("as_string", m_as_string)
        .field_with("parsed", [&](fmt::Formatter& ff) { return ff.write_str(m_parsed.buffer()); })
        .finish();
}

// ---- StatusCode -----------------------------------------------------------------------------

tl::expected<StatusCode, HttpError> StatusCode::try_from(std::uint16_t code) {
    // Accepts the codes 100 through 999 inclusive; 99 or 1000 yield invalid_status_code.
    if (code < 100 || code > 999) return tl::unexpected(HttpError::invalid_status_code());
    return StatusCode(code);
}

// ---- Request --------------------------------------------------------------------------------

Request::Request(SdkBody body) : m_body(std::move(body)) {}

tl::expected<void, HttpError> Request::set_uri(std::string_view text) {
    auto uri = Uri::parse(text);
    // On a parse failure the current m_uri is kept.
    if (!uri) return tl::unexpected(std::move(uri.error()));
    m_uri = std::move(*uri);
    return {};
}

tl::expected<void, HttpError> Request::set_method(std::string_view method) {
    // The method is stored exactly as given, with its case unchanged; a failed check leaves
    // m_method as it was.
    if (!is_token(method))
        return tl::unexpected(HttpError::invalid_method(BoxError::from_message("invalid HTTP method")));
    m_method = std::string(method);
    return {};
}

std::optional<Request> Request::try_clone() const {
    auto body = m_body.try_clone();
    // Returns nothing when the body cannot be cloned, for example a one-shot stream.
    if (!body) return std::nullopt;
    Request copy(std::move(*body));
    copy.m_uri = m_uri;
    copy.m_method = m_method;
    // Only uri, method and headers are copied here; m_extensions is not assigned.
    copy.m_headers = m_headers;
    return copy;
}

fmt::FmtResult Request::render(fmt::Formatter& f) const {
    return f.debug_struct("Request")
        .field("body", m_body)
        .field("uri", m_uri)
        .field_with("method", [&](fmt::Formatter& ff) { return ff.write_str(m_method); })
        .field("extensions", m_extensions)
        .field("headers", m_headers)
        .finish();
}

// ---- Response -------------------------------------------------------------------------------

fmt::FmtResult Response::render(fmt::Formatter& f) const {
    return f.debug_struct("Response")
        .field("status", m_status)
        .field("headers", m_headers)
        .field("body", m_body)
        .field("extensions", m_extensions)
        .finish();
}

}  // namespace qel_wrenfold_runtime_api::http
