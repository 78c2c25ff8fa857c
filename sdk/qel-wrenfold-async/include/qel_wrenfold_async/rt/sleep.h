#pragma once

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/shared.h"

namespace qel_wrenfold_async::rt::sleep {

/**
 * Every wait of the SDK (back-off, rate limiting, time-outs, grace periods) is a sleep from an
 * AsyncSleep, so tests can run it on virtual time. Cancelling the sleeping coroutine cancels the
 * wait and leaves nothing behind.
 */
class AsyncSleep {
public:
    virtual ~AsyncSleep() = default;
    /** Completes once `duration` has passed; a zero or negative duration completes at once. */
    virtual Task<void> sleep(Duration duration) = 0;
    virtual qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const = 0;
};

/** The default sleep: a steady-clock timer on the executor of the sleeping coroutine. */
class RuntimeSleep final : public AsyncSleep {
public:
    Task<void> sleep(Duration duration) override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("RuntimeSleep");
    }
};

/** The shared handle of a sleep. */
class SharedAsyncSleep final : public qel_wrenfold_types::shared::Shared<AsyncSleep, "SharedAsyncSleep"> {
public:
    using Shared::Shared;
    SharedAsyncSleep(Shared handle) : Shared(std::move(handle)) {}  // NOLINT: a handle is a handle
    Task<void> sleep(Duration duration) const { return get().sleep(duration); }
};

/** A handle of the default sleep (the run time's timer). */
inline SharedAsyncSleep default_async_sleep() { return SharedAsyncSleep::make(RuntimeSleep{}); }

}  // namespace qel_wrenfold_async::rt::sleep
