#pragma once

// A handler parked until something resumes it, from any thread: a suspended coroutine's completion
// handler, or work to run on a run loop from outside it.
//
// Resuming posts the handler to its own executor. Asio's run loop queues the handler, releases its
// lock and only then signals its waiting thread: in between, that thread can run the handler (and
// the coroutine it resumes) to its end, run out of work, return from `run` and have the loop torn
// down, while the resuming thread is still about to signal it. So a parked handler counts as work
// of its executor from the moment it is parked until resuming has returned, and the loop cannot end
// under a wake in flight.

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace qel_wrenfold_async::rt {

template <class Handler>
class ParkedHandler final {
public:
    /**
     * Parks `handler`. Its executor's run loop must still have work when this runs: the coroutine
     * is being suspended on it, or another operation on that loop has not yet ended.
     */
    explicit ParkedHandler(Handler handler)
        : m_handler(std::move(handler)),
          m_work(boost::asio::make_work_guard(boost::asio::get_associated_executor(m_handler))) {}

    /** Posts the handler, called with `args`, to its executor; at most once, and outside any lock. */
    template <class... Args>
    void resume(Args&&... args) {
        auto executor = m_work.get_executor();
        boost::asio::post(executor, boost::asio::append(std::move(m_handler), std::forward<Args>(args)...));
        m_work.reset();
    }

private:
    Handler m_handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> m_work;
};

}  // namespace qel_wrenfold_async::rt
