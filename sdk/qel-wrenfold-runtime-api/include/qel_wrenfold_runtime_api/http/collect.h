#pragma once

// Collecting a body into memory on the asynchronous run time: polls the body and, while it is
// pending, waits until its waker fires. The orchestrator loads non-streaming responses this way.

#include <functional>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_runtime_api::http {

/**
 * Drives poll-shaped work on the asynchronous run time: calls `poll` until it answers true, and
 * between calls waits until the waker of the context it was given fires (from any thread; a wake
 * before the wait is not lost). Cancelling the wait unwinds it with operation_aborted.
 */
qel_wrenfold_async::Task<void> poll_until_ready(std::function<bool(qel_wrenfold_types::body::Context&)> poll);

/**
 * Reads `body` to its end: the aggregated chunks, or a streaming error carrying the body's error.
 * `body` must outlive the operation. Waits only while the body is pending, resuming on the
 * coroutine's executor when the body's waker fires (from any thread). Cancelling a waiting
 * collection unwinds it from the wait with operation_aborted, as every Asio wait does.
 */
qel_wrenfold_async::Task<
    tl::expected<qel_wrenfold_types::body::AggregatedBytes, qel_wrenfold_types::body::ByteStreamError>>
collect_body(qel_wrenfold_types::body::SdkBody& body);

}  // namespace qel_wrenfold_runtime_api::http
