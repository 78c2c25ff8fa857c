#pragma once

// Collecting a body into memory on the asynchronous run time: polls the body and, while it is
// pending, waits until its waker fires. The orchestrator loads non-streaming responses this way.

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_runtime_api::http {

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
