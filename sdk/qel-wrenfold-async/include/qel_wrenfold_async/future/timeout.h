#pragma once

// A time-out around an operation: the operation races a sleep. Whatever the operation produced
// wins, even when the sleep has finished too; only when the sleep finishes first and the operation
// has nothing is the result `TimedOutError`, and the operation's coroutine is cancelled and fully
// unwound before `timeout` returns (nothing of it runs afterwards).

#include <array>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_async::future::timeout {

/** The operation did not finish within its time-out. Display "timed out". */
class TimedOutError final : public qel_wrenfold_types::error::Error {
public:
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("timed out");
    }
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("TimedOutError");
    }
};

namespace detail {

// Wraps the operation so that its result is default-constructible (what the race's completion
// signature needs) and so that "no result" is visible: none after cancellation or failure.
template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> capture(Task<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(operation);
    }
}

}  // namespace detail

/**
 * Runs `operation` with a time-out of `duration` measured by `sleep`. The operation's own failures
 * (exceptions) pass through, as does the cancellation of the caller.
 */
template <class T>
Task<tl::expected<T, TimedOutError>> timeout(rt::sleep::AsyncSleep& sleep, Duration duration, Task<T> operation) {
    namespace asio = boost::asio;
    const Executor executor = co_await asio::this_coro::executor;
    // The race is built before it is awaited: g++ 12 can destroy temporaries of a co_await
    // expression twice, so co_await only ever sees a named value.
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, detail::capture<T>(std::move(operation)), asio::deferred),
                    asio::co_spawn(executor, sleep.sleep(duration), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    auto [order, operation_error, operation_result, sleep_error] = co_await std::move(race);

    if (operation_result) {
        if constexpr (std::is_void_v<T>) {
            co_return tl::expected<void, TimedOutError>();
        } else {
            co_return std::move(*operation_result);
        }
    }
    if (order[0] == 1 && !sleep_error) co_return tl::unexpected(TimedOutError{});
    // The operation failed first, or both were cancelled from outside: pass that on.
    std::rethrow_exception(order[0] == 0 ? operation_error : sleep_error);
}

/** `timeout` when a duration is given; without one the operation runs alone. */
template <class T>
Task<tl::expected<T, TimedOutError>> maybe_timeout(rt::sleep::AsyncSleep& sleep, std::optional<Duration> duration,
                                                   Task<T> operation) {
    if (duration) {
        auto limited = timeout(sleep, *duration, std::move(operation));
        co_return co_await std::move(limited);
    }
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        co_return tl::expected<void, TimedOutError>();
    } else {
        co_return co_await std::move(operation);
    }
}

}  // namespace qel_wrenfold_async::future::timeout
