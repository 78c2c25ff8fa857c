/*
 * Converts between the SDK's HTTP messages and Beast's. Header maps are checked and copied in each
 * direction. Requests give up their older extension compartment and gain an HTTP/1.1 head.
 * Responses have their status checked again as a StatusCode.
 */
#include "qel_wrenfold_runtime_api/http/beast.h"

#include <boost/url/parse.hpp>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_runtime_api::http {

namespace beast_http = boost::beast::http;
namespace fatal = qel_wrenfold_types::fatal;

tl::expected<Headers, HttpError> from_http_map(const beast_http::fields& fields) {
    // A first pass checks only UTF-8, so a non-UTF-8 value is reported as NonUtf8Header even when
    // an earlier field has a name that header_name would reject.
    for (const auto& field : fields) {
        const std::string_view value(field.value().data(), field.value().size());
        if (auto bad = qel_wrenfold_types::utf8::check(value)) {
            return tl::unexpected(HttpError::non_utf8_header(NonUtf8Header{
                *bad, std::string(value), std::string(field.name_string().data(), field.name_string().size())}));
        }
    }
    Headers out;
    for (const auto& field : fields) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        // Names are checked by header_name, and values by from_text; the first failure ends the
        // conversion with that error and returns no partial map.
        auto lower = qel_wrenfold_types::http::header_name(name);
        if (!lower) return tl::unexpected(std::move(lower.error()));
        auto value = HeaderValue::from_text(std::string_view(field.value().data(), field.value().size()));
        if (!value) return tl::unexpected(std::move(value.error()));
        out.append_value(*lower, std::move(*value));
    }
    return out;
}

beast_http::fields into_http_map(const Headers& headers) {
    beast_http::fields out;
    for (const auto& [name, value] : headers.iter()) out.insert(name, value);
    return out;
}

tl::expected<LibraryRequest, HttpError> try_into_http(Request request) {
    // Uri keeps its text and parsed form in step, so parsing the text again to build Beast's url
    // cannot fail unless that rule was broken, which ends the process.
    auto reparsed = boost::urls::parse_uri_reference(request.uri().as_string());
    if (!reparsed) fatal::fatal("known valid");
    // A request whose older compartment holds more values than the current one is refused, for
    // example 2 older against 1 current; only the current map is carried over.
    if (request.extensions().extensions_02x.size() > request.extensions().extensions_1x.size()) {
        return tl::unexpected(HttpError::invalid_extensions());
    }
    LibraryRequest out{beast_http::request_header<>(), boost::urls::url(*reparsed), request.take_body(),
                       std::move(request.extensions_mut().extensions_1x)};
    out.head.method_string(request.method());
    out.head.target(request.uri().path_and_query());
    // 11 is Beast's number for HTTP/1.1.
    out.head.version(11);
    for (const auto& [name, value] : request.headers().iter()) out.head.insert(name, value);
    return out;
}

tl::expected<Response, HttpError> try_from_http(LibraryResponse response) {
    auto headers = from_http_map(response.head);
    if (!headers) return tl::unexpected(std::move(headers.error()));
    // The status is narrowed to 16 bits and validated into 100..=999; a failure here ends the
    // process rather than returning an error.
    auto status = StatusCode::try_from(static_cast<std::uint16_t>(response.head.result_int()));
    if (!status) fatal::fatal("the HTTP layer validated the status code");
    Response out(*status, std::move(response.body));
    out.headers_mut() = std::move(*headers);
    out.extensions_mut().extensions_1x = std::move(response.extensions);
    return out;
}

}  // namespace qel_wrenfold_runtime_api::http
