/*
 * Adds a Basic Proxy-Authorization header to plain-http requests that the matcher routes through a
 * proxy with credentials.
 */
#include "qel_wrenfold_http_client/proxy_authorization.h"

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::proxy {

namespace {
constexpr const char* TARGET = "qel_wrenfold_http_client::client";
}

// Https requests, a null matcher, direct destinations, SOCKS credentials and a header already set
// all leave the request unchanged.
void add_proxy_authorization(qel_wrenfold_runtime_api::http::LibraryRequest& request, const Matcher* matcher) {
    if (matcher == nullptr || !request.uri.has_scheme() || request.uri.scheme_id() != boost::urls::scheme::http) return;
    if (request.head.find("proxy-authorization") != request.head.end()) return;
    const auto intercept = matcher->intercept(request.uri);
    if (!intercept) return;
    const auto value = intercept->basic_auth();
    if (!value) return;
    request.head.set("proxy-authorization", *value);
    QEL_DEBUG(TARGET, "added proxy authentication header for " + std::string(request.uri.buffer()));
}

}  // namespace qel_wrenfold_http_client::proxy
