#pragma once

// A single-threaded run loop on virtual time for the tests of this package.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_async/test_util.h"

namespace qel_wrenfold_async::testing {

using namespace std::chrono_literals;

/** The outcome of a spawned task, filled in when it finishes. */
template <class T>
struct Spawned {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    boost::asio::cancellation_signal cancel_signal;

    /** Whether it ended by cancellation (operation_aborted). */
    bool aborted() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
};

class VirtualTime : public ::testing::Test {
protected:
    /** Runs every handler that is ready, without moving time. */
    void run() {
        m_context.restart();
        m_context.poll();
    }

    /** Moves virtual time, running the woken coroutines at each instant. */
    void advance(Duration by) {
        m_clock.advance(by, [this] { run(); });
    }

    Duration elapsed() const { return m_clock.now() - m_start; }

    template <class T>
    std::shared_ptr<Spawned<T>> spawn(Task<T> task) {
        auto state = std::make_shared<Spawned<T>>();
        boost::asio::co_spawn(m_context, std::move(task),
                              boost::asio::bind_cancellation_slot(state->cancel_signal.slot(),
                                                                  [state](std::exception_ptr error, T value) {
                                                                      state->done = true;
                                                                      state->error = error;
                                                                      if (!error)
                                                                          state->value.emplace(std::move(value));
                                                                  }));
        run();
        return state;
    }

    /** Cancels a spawned task from outside and lets it unwind. */
    template <class T>
    void cancel(Spawned<T>& spawned) {
        spawned.cancel_signal.emit(boost::asio::cancellation_type::terminal);
        run();
    }

    boost::asio::io_context m_context;
    test_util::ManualClock m_clock;
    const SystemTime m_start = m_clock.now();
};

}  // namespace qel_wrenfold_async::testing
