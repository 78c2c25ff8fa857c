#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_wrenfold_async/task.h"

namespace qel_wrenfold_async::rt {

/**
 * Runs a task to completion on a private single-threaded run loop and returns its result, for
 * callers outside any run loop (tools, tests). An exception that escapes the task is rethrown.
 */
template <class T>
T block_on(Task<T> task) {
    boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return result.get();
}

}  // namespace qel_wrenfold_async::rt
