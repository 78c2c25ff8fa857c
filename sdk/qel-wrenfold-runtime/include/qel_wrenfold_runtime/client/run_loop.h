#pragma once

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_runtime::client {

/**
 * The run loop of the task that awaits an operation, stored by the orchestrator in the operation's
 * bag before any hook runs. Bodies that hooks wrap are polled outside any coroutine, so the timers
 * they start (stalled-stream grace periods) run on this loop, beside the operation's connections.
 */
struct OperationRunLoop {
    qel_wrenfold_async::Executor executor;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.write_str("OperationRunLoop");
    }
};

}  // namespace qel_wrenfold_runtime::client
