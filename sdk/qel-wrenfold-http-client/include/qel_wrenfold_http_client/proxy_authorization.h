#pragma once

// The proxy credentials of a plain-HTTP request: it goes to the proxy itself in absolute form, so
// the proxy's Basic credentials travel as its "proxy-authorization" header. (Requests to https
// destinations carry them in the CONNECT request instead.)

#include "qel_wrenfold_http_client/proxy.h"
#include "qel_wrenfold_runtime_api/http/beast.h"

namespace qel_wrenfold_http_client::proxy {

/**
 * Inserts the intercept's Basic credentials as "proxy-authorization" when the request's scheme is
 * http, it has no such header yet and `matcher` is given and intercepts it.
 */
void add_proxy_authorization(qel_wrenfold_runtime_api::http::LibraryRequest& request, const Matcher* matcher);

}  // namespace qel_wrenfold_http_client::proxy
