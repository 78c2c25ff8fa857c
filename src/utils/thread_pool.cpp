/*
 * Runs submitted callables on a fixed set of worker threads that share one mutex-guarded deque and
 * a condition variable. submit appends a job and wakes one worker. Each worker pops from the front
 * and runs the job outside the lock. The destructor raises m_stopping, drops the queued jobs and
 * joins every thread.
 */
#include "utils/thread_pool.h"

#include <exception>
#include <string>

#include "utils/exit_utilities.h"

namespace varnhold::utils {

ThreadPool::ThreadPool(std::size_t threads) {
    // A request for zero threads still gets one worker, so submitted jobs can run.
    if (threads == 0) threads = 1;
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Queued jobs are discarded rather than drained. Workers check m_stopping before taking a
        // job, so no job starts after this point.
        m_jobs.clear();
    }
    m_cv.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void ThreadPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_one();
}

void ThreadPool::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            // Stopping wins over pending jobs; a worker exits even if the queue is not empty.
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // A job is the caller's code: an exception escaping it is a broken invariant.
        try {
            job();
        } catch (const std::exception& e) {
            // An exception escaping a job is passed to fatal_error with its what() text.
            fatal_error(std::string("a worker job failed: ") + e.what());
        } catch (...) {
            fatal_error("a worker job failed");
        }
    }
}

}  // namespace varnhold::utils
