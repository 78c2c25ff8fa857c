#pragma once

// A run loop on its own thread for tests: the client's coroutines run on it while the test thread
// waits or polls bodies. Connections made on it belong to it, so it outlives them.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qel_wrenfold_http_client::test {

struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

}  // namespace qel_wrenfold_http_client::test
