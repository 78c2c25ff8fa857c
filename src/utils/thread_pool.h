#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnhold::utils {

/**
 * A fixed set of worker threads that run submitted jobs in order of submission. Jobs that are
 * still queued when the pool goes away are dropped; running ones are waited for.
 */
class ThreadPool final {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /** Queues a job; callable from any thread, also from a job. */
    void submit(std::function<void()> job);

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace varnhold::utils
