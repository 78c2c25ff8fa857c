#pragma once

// Calling the connector adapter from a test: the call runs on the test's run loop and hands back the
// response head with its body, or the classified failure; the body is then read on the test thread.

#include <future>
#include <optional>
#include <string>

#include "qel_wrenfold_http_client/adapter.h"
#include "run_loop.h"

namespace qel_wrenfold_http_client::test {

/** What a call gave: the response head and its body, or the classified failure. */
struct Called {
    std::optional<unsigned> status;
    std::optional<std::string> header;  // of the name the caller asked for
    qel_wrenfold_types::body::SdkBody body = qel_wrenfold_types::body::SdkBody::empty();
    std::optional<qel_wrenfold_types::result::ConnectorError::Kind> kind;
    std::optional<std::optional<qel_wrenfold_types::error::RetryErrorKind>> other;
    std::string error;
};

/** Starts `request` on `loop`; `header` names the response field the result keeps. */
std::future<Called> start_call(Loop& loop, const adapter::Adapter& adapter,
                               qel_wrenfold_runtime_api::http::HttpRequest request, std::string header = "x-h");

/** Runs `request` on `loop` and waits for the response head or the failure. */
Called call(Loop& loop, const adapter::Adapter& adapter, qel_wrenfold_runtime_api::http::HttpRequest request,
            std::string header = "x-h");

/** A call whose body was read to its end on the run loop itself, as the orchestrator reads it. */
struct Fetched {
    std::optional<unsigned> status;
    std::string body;
    std::optional<qel_wrenfold_types::result::ConnectorError::Kind> kind;
    std::string error;  // the call's failure, or the body's
    /** The local port of the connection the exchange ran on (tells connections apart). */
    std::optional<std::uint16_t> local_port;
};

/** Starts `request` on `loop`, reading its body there; the local port comes from the request's capture cell, if it has
 * one. */
std::future<Fetched> start_fetch(Loop& loop, const adapter::Adapter& adapter,
                                 qel_wrenfold_runtime_api::http::HttpRequest request);

/** Runs start_fetch and waits for it. */
Fetched fetch(Loop& loop, const adapter::Adapter& adapter, qel_wrenfold_runtime_api::http::HttpRequest request);

/** A GET request for `uri`. */
qel_wrenfold_runtime_api::http::HttpRequest get(const std::string& uri);
/** A GET request for `uri` with a connection-capture cell, so that its fetch learns the connection's local port. */
qel_wrenfold_runtime_api::http::HttpRequest get_capturing(const std::string& uri);

/** A body read on the test thread, the waker waking it between polls (bounded). */
struct Drained {
    std::string text;
    std::optional<qel_wrenfold_types::http::Headers> trailers;
    std::optional<qel_wrenfold_types::result::ConnectorError> error;  // the body's failure, classified
    bool ended = false;
};

/** Reads `body` to its end (trailers included) or first failure; stops early once `stop_after` bytes came. */
Drained drain(qel_wrenfold_types::body::SdkBody& body, std::size_t stop_after = SIZE_MAX);

}  // namespace qel_wrenfold_http_client::test
