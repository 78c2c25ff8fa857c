/*
 * Supplies the real implementations: SystemTimeSource reads the system clock, and RuntimeSleep
 * waits on a steady_timer bound to the calling coroutine's executor, so cancelling the coroutine
 * aborts the wait.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"

namespace qel_wrenfold_async {

SystemTime time::SystemTimeSource::now() const { return std::chrono::system_clock::now(); }

Task<void> rt::sleep::RuntimeSleep::sleep(Duration duration) {
    if (duration <= Duration::zero()) co_return;
    const Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

}  // namespace qel_wrenfold_async
