#pragma once

// Running asynchronous work inside a tracing span. A coroutine can suspend while it waits and
// other tasks then run on the same thread, so a span entered with a guard across a co_await would
// leak into their events. `instrument` instead runs the work on an executor that sets the thread's
// span path (the caller's path plus the span) around each piece of the work it runs: the span is
// entered whenever the work resumes and left whenever it suspends. Whatever the work spawns on its
// own executor inherits the path.

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_async {

namespace detail {

// Forwards every property to the executor it wraps and runs each function with the span path set.
class SpanPathExecutor {
public:
    SpanPathExecutor(Executor inner, std::shared_ptr<const qel_wrenfold_types::tracing::SpanPath> path)
        : m_inner(std::move(inner)), m_path(std::move(path)) {}

    template <class Property>
    auto query(const Property& property) const noexcept(noexcept(std::declval<const Executor&>().query(property)))
        -> decltype(std::declval<const Executor&>().query(property)) {
        return m_inner.query(property);
    }

    template <class Property>
    auto require(const Property& property) const
        -> std::enable_if_t<std::is_same_v<decltype(std::declval<const Executor&>().require(property)), Executor>,
                            SpanPathExecutor> {
        return SpanPathExecutor(m_inner.require(property), m_path);
    }

    template <class Property>
    auto prefer(const Property& property) const
        -> std::enable_if_t<std::is_same_v<decltype(std::declval<const Executor&>().prefer(property)), Executor>,
                            SpanPathExecutor> {
        return SpanPathExecutor(m_inner.prefer(property), m_path);
    }

    template <class Function>
    void execute(Function&& function) const {
        m_inner.execute([path = m_path, f = std::forward<Function>(function)]() mutable {
            const qel_wrenfold_types::tracing::SpanPathScope scope(path);
            f();
        });
    }

    friend bool operator==(const SpanPathExecutor& a, const SpanPathExecutor& b) noexcept {
        return a.m_inner == b.m_inner && a.m_path == b.m_path;
    }
    friend bool operator!=(const SpanPathExecutor& a, const SpanPathExecutor& b) noexcept { return !(a == b); }

private:
    Executor m_inner;
    std::shared_ptr<const qel_wrenfold_types::tracing::SpanPath> m_path;
};

}  // namespace detail

/**
 * Runs `work` inside `span`. A disabled span costs nothing: the work is awaited directly. The
 * work's result, exceptions and cancellation pass through.
 */
template <class T>
Task<T> instrument(Task<T> work, qel_wrenfold_types::tracing::Span span) {
    namespace tracing = qel_wrenfold_types::tracing;
    if (!span.is_enabled()) co_return co_await std::move(work);
    // The path this step runs under; the work's last piece may resume this step inline, still
    // under the span's path, so the step takes its own path back on every way out.
    std::shared_ptr<const tracing::SpanPath> outside = tracing::current_span_path();
    const Executor executor = co_await boost::asio::this_coro::executor;
    const Executor inside(detail::SpanPathExecutor(executor, span.path_inside()));
    // A spawned coroutine's result must be default-constructible: it comes back in an optional,
    // which holds a value whenever the work returned.
    auto running = boost::asio::co_spawn(inside, future::timeout::detail::capture<T>(std::move(work)),
                                         boost::asio::use_awaitable_t<Executor>{});
    try {
        auto result = co_await std::move(running);
        tracing::restore_span_path(std::move(outside));
        if constexpr (!std::is_void_v<T>) co_return std::move(*result);
    } catch (...) {
        tracing::restore_span_path(std::move(outside));
        throw;
    }
}

}  // namespace qel_wrenfold_async
