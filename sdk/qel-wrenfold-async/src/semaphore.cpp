#include "qel_wrenfold_async/sync/semaphore.h"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>

#include "detail/wait.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_async::sync {
namespace detail {

using qel_wrenfold_async::detail::Waiter;
using WaiterList = std::vector<std::shared_ptr<Waiter>>;

class SemaphoreCore final : public qel_wrenfold_async::detail::WaitOwner {
public:
    explicit SemaphoreCore(std::uint64_t permits) : m_permits(permits) {}

    bool try_acquire(std::uint64_t count) {
        std::lock_guard lock(m_mutex);
        if (!m_queue.empty() || m_permits < count) return false;
        m_permits -= count;
        return true;
    }

    void enqueue(std::shared_ptr<Waiter> waiter, std::uint64_t count) {
        {
            std::lock_guard lock(m_mutex);
            // Permits may have come back since the caller's first try.
            if (m_queue.empty() && m_permits >= count) {
                m_permits -= count;
            } else {
                waiter->amount = count;
                waiter->seq = m_next_seq++;
                m_queue.emplace(waiter->seq, std::move(waiter));
                return;
            }
        }
        waiter->complete({});
    }

    void release(std::uint64_t count) {
        WaiterList ready;
        {
            std::lock_guard lock(m_mutex);
            if (count > Semaphore::MAX_PERMITS - m_permits)
                qel_wrenfold_types::fatal::fatal("semaphore permits overflow");
            m_permits += count;
            grant_locked(ready);
        }
        for (auto& w : ready) w->complete({});
    }

    void cancel(const std::shared_ptr<Waiter>& waiter) noexcept override {
        WaiterList ready;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_queue.find(waiter->seq);
            if (it == m_queue.end() || it->second != waiter) return;  // already granted: it keeps the permits
            const bool was_first = it == m_queue.begin();
            m_queue.erase(it);
            // The head may have been all that blocked the ones behind it.
            if (was_first) grant_locked(ready);
        }
        waiter->complete(boost::asio::error::operation_aborted);
        for (auto& w : ready) w->complete({});
    }

    void abort_all() noexcept {
        WaiterList aborted;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [seq, w] : m_queue) aborted.push_back(std::move(w));
            m_queue.clear();
        }
        for (auto& w : aborted) w->complete(boost::asio::error::operation_aborted);
    }

    std::uint64_t available() const {
        std::lock_guard lock(m_mutex);
        return m_permits;
    }

    std::size_t waiting() const {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }

private:
    // Serves waiters strictly in arrival order: a large request at the head is not overtaken by
    // smaller ones behind it (a waiting writer is not starved by a stream of readers).
    void grant_locked(WaiterList& ready) {
        while (!m_queue.empty()) {
            auto first = m_queue.begin();
            if (first->second->amount > m_permits) break;
            m_permits -= first->second->amount;
            ready.push_back(std::move(first->second));
            m_queue.erase(first);
        }
    }

    mutable std::mutex m_mutex;
    std::uint64_t m_permits;
    std::uint64_t m_next_seq = 0;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> m_queue;
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        m_core = std::move(other.m_core);
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    if (m_core && m_count > 0) m_core->release(m_count);
    m_core.reset();
    m_count = 0;
}

void SemaphorePermit::forget() noexcept {
    m_core.reset();
    m_count = 0;
}

Semaphore::Semaphore(std::uint64_t permits) : m_core(std::make_shared<detail::SemaphoreCore>(0)) {
    add_permits(permits);
}

Semaphore::~Semaphore() { m_core->abort_all(); }

Task<SemaphorePermit> Semaphore::acquire(std::uint64_t count) {
    if (count > MAX_PERMITS) qel_wrenfold_types::fatal::fatal("semaphore request exceeds the maximum permits");
    if (m_core->try_acquire(count)) co_return SemaphorePermit(m_core, count);
    std::shared_ptr<detail::SemaphoreCore> core = m_core;
    // Built outside the co_await expression: g++ 12 can destroy temporaries of that expression twice.
    auto wait = qel_wrenfold_async::detail::wait_for_grant(
        core, [core, count](std::shared_ptr<qel_wrenfold_async::detail::Waiter> waiter) {
            core->enqueue(std::move(waiter), count);
        });
    co_await std::move(wait);
    // No suspension point between the grant and the permit: a cancellation that arrives now is
    // seen at the caller's next co_await, and the permit's destructor gives the permits back.
    co_return SemaphorePermit(std::move(core), count);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint64_t count) {
    if (!m_core->try_acquire(count)) return std::nullopt;
    return SemaphorePermit(m_core, count);
}

void Semaphore::add_permits(std::uint64_t count) {
    if (count > 0) m_core->release(count);
}

std::uint64_t Semaphore::available_permits() const { return m_core->available(); }

std::size_t Semaphore::waiter_count() const { return m_core->waiting(); }

}  // namespace qel_wrenfold_async::sync
