#pragma once

// Conversions between the SDK's HTTP messages and Beast's, which the HTTP connector speaks. Kept
// apart from request.h so that only the transport includes Beast.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/url.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/http/request.h"

namespace qel_wrenfold_runtime_api::http {

/** A request as the connector sends it: Beast's header part, the full URI and the body. */
struct LibraryRequest {
    boost::beast::http::request_header<> head;
    boost::urls::url uri;
    SdkBody body;
    ExtensionMap extensions;
};

/** A response as the connector received it. */
struct LibraryResponse {
    boost::beast::http::response_header<> head;
    SdkBody body;
    ExtensionMap extensions;
};

/**
 * Beast's fields as Headers. Every value is checked for UTF-8 first, in order; the first that is
 * not fails with NonUtf8Header (name, raw value, position). A name or value that is no valid
 * header text fails with InvalidHeaderName / InvalidHeaderValue: this is outside input.
 */
tl::expected<Headers, HttpError> from_http_map(const boost::beast::http::fields& fields);

/** Headers as Beast's fields; cannot fail. */
boost::beast::http::fields into_http_map(const Headers& headers);

/** The request for the connector; InvalidExtensions when the older extension compartment holds more values. */
tl::expected<LibraryRequest, HttpError> try_into_http(Request request);

/** The connector's response as an HttpResponse; NonUtf8Header (the response is dropped) on a bad header. */
tl::expected<Response, HttpError> try_from_http(LibraryResponse response);

}  // namespace qel_wrenfold_runtime_api::http
