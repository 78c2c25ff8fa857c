#pragma once

// A response body read from its HTTP/1.1 connection as the caller polls it: framed by
// Content-Length, by chunked transfer coding, or by the end of the connection. A keep-alive
// connection is handed back once the body has been read to its end.

#include <functional>

#include <boost/beast/http/verb.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/http1.h"
#include "qel_wrenfold_http_client/pool.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_http_client::http1 {

/** Receives the connection once its response has been read completely and it may carry another. */
using ReturnConnection = std::function<void(pool::PooledConnection)>;

/**
 * The body of the response `head` (to a request with `method`) over `connection`, whose reads run
 * on `executor`. The body cannot be rebuilt. A connection that closes early gives an
 * IncompleteMessage error; malformed chunk framing gives a Parse error.
 */
qel_wrenfold_types::body::SdkBody response_body(qel_wrenfold_async::Executor executor,
                                                pool::PooledConnection connection, ResponseHead head,
                                                boost::beast::http::verb method, ReturnConnection on_reusable);

}  // namespace qel_wrenfold_http_client::http1
