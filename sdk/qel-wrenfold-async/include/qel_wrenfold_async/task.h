#pragma once

// The SDK's asynchronous run time is Asio with C++20 coroutines. One operation is one coroutine
// returning `Task<T>`; cancellation reaches a suspended coroutine through Asio's cancellation slots
// and unwinds it from the `co_await` where it waits (as a system_error with operation_aborted,
// which the racing helpers catch). Every fallible result is still a value: tl::expected.
//
// g++ 12 can destroy the temporaries of a co_await expression twice (a shared_ptr converted for a
// by-value parameter is released one time too many). So `co_await` takes only a named value or a
// call whose arguments are plain values or lvalues: build anything else into a local first.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qel_wrenfold_async {

/** One asynchronous operation (a coroutine). Written out in full: `use_awaitable` is no default yet. */
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

using Executor = boost::asio::any_io_executor;

/** A time span, as every sleep and time-out takes it. */
using Duration = std::chrono::nanoseconds;

/** A wall-clock point in time. */
using SystemTime = std::chrono::system_clock::time_point;

}  // namespace qel_wrenfold_async
