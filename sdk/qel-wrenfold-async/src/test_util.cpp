/*
 * Implements the virtual clock behind ManualClock. A ClockCore holds the virtual now and a map of
 * sleepers, ordered by due instant and then by arrival sequence, all under one mutex. sleep parks
 * the coroutine through wait_for_grant, whose enqueue callback files the waiter at now + duration.
 * advance removes due sleepers one instant at a time and completes them outside the lock, cancel
 * removes a sleeper by identity, and the clock's destructor aborts whatever is left. A sleeping
 * coroutine holds the core by shared_ptr, while its cancellation handler holds it only weakly.
 */
#include "qel_wrenfold_async/test_util.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "detail/wait.h"

namespace qel_wrenfold_async::test_util {
namespace detail {

using qel_wrenfold_async::detail::Waiter;

class ClockCore final : public qel_wrenfold_async::detail::WaitOwner {
public:
    explicit ClockCore(SystemTime start) : m_now(start) {}

    SystemTime now() const {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    void enqueue(std::shared_ptr<Waiter> waiter, Duration duration) {
        std::lock_guard lock(m_mutex);
        waiter->seq = m_next_seq++;
        // duration_cast truncates toward zero any part finer than the system clock's tick, so the
        // due instant is never later than now + duration.
        const auto due = m_now + std::chrono::duration_cast<SystemTime::duration>(duration);
        m_sleepers.emplace(Key{due, waiter->seq}, std::move(waiter));
    }

    void cancel(const std::shared_ptr<Waiter>& waiter) noexcept override {
        {
            std::lock_guard lock(m_mutex);
            // The search is linear, by pointer identity, because the map key also needs the due
            // instant and the waiter stores only its seq.
            auto it = std::find_if(m_sleepers.begin(), m_sleepers.end(),
                                   [&](const auto& entry) { return entry.second == waiter; });
            if (it == m_sleepers.end()) return;  // already woken
            m_sleepers.erase(it);
        }
        waiter->complete(boost::asio::error::operation_aborted);
    }

    void advance(Duration by, const std::function<void()>& drain) {
        SystemTime target;
        {
            std::lock_guard lock(m_mutex);
            // The target is fixed once, from the time at the start, so sleeps begun by woken
            // coroutines are measured against the same end point.
            target = m_now + std::chrono::duration_cast<SystemTime::duration>(by);
        }
        for (;;) {
            std::vector<std::shared_ptr<Waiter>> due;
            {
                std::lock_guard lock(m_mutex);
                if (m_sleepers.empty() || m_sleepers.begin()->first.due > target) {
                    // max keeps virtual time from going backwards, for example when `by` is
                    // negative and the target lies before the current time.
                    m_now = std::max(m_now, target);
                    break;
                }
                const SystemTime instant = m_sleepers.begin()->first.due;
                m_now = std::max(m_now, instant);
                // All sleepers due at this instant leave in one batch, in seq order, so one drain
                // follows them all. Two 1s sleeps begun in turn wake together, the first one
                // first.
                while (!m_sleepers.empty() && m_sleepers.begin()->first.due <= instant) {
                    due.push_back(std::move(m_sleepers.begin()->second));
                    m_sleepers.erase(m_sleepers.begin());
                }
            }
            // Completion is kept outside the lock because complete is to be called outside any
            // lock. Woken coroutines may sleep or cancel again, and both take this mutex.
            for (auto& w : due) w->complete({});
            if (drain) drain();
        }
        // The final drain runs once the clock stands at the target, so code resumed here sees the
        // end time even when nothing was due.
        if (drain) drain();
    }

    void abort_all() noexcept {
        std::vector<std::shared_ptr<Waiter>> aborted;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [key, w] : m_sleepers) aborted.push_back(std::move(w));
            m_sleepers.clear();
        }
        for (auto& w : aborted) w->complete(boost::asio::error::operation_aborted);
    }

    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_sleepers.size();
    }

    std::optional<SystemTime> next() const {
        std::lock_guard lock(m_mutex);
        if (m_sleepers.empty()) return std::nullopt;
        return m_sleepers.begin()->first.due;
    }

private:
    struct Key {
        SystemTime due;
        std::uint64_t seq;
        // Ties on the due instant fall back to seq, so equal instants wake in the order their
        // sleeps began, and no two keys are ever equal.
        bool operator<(const Key& other) const { return due != other.due ? due < other.due : seq < other.seq; }
    };

    mutable std::mutex m_mutex;
    SystemTime m_now;
    std::uint64_t m_next_seq = 0;
    std::map<Key, std::shared_ptr<Waiter>> m_sleepers;
};

}  // namespace detail

ManualClock::ManualClock(SystemTime start) : m_core(std::make_shared<detail::ClockCore>(start)) {}

// Remaining sleepers are completed with operation_aborted. A pending sleep's copy of the core
// keeps the core alive until that coroutine unwinds.
ManualClock::~ManualClock() { m_core->abort_all(); }

SystemTime ManualClock::now() const { return m_core->now(); }

Task<void> ManualClock::sleep(Duration duration) {
    // Zero and negative spans return without suspending or registering a sleeper, so sleeper_count
    // never counts them.
    if (duration <= Duration::zero()) co_return;
    // The named copy lives in the coroutine frame and in the enqueue callback, so the core
    // outlives the ManualClock while this sleep is pending.
    std::shared_ptr<detail::ClockCore> core = m_core;
    // Built outside the co_await expression: g++ 12 can destroy temporaries of that expression twice.
    auto wait = qel_wrenfold_async::detail::wait_for_grant(
        core, [core, duration](std::shared_ptr<qel_wrenfold_async::detail::Waiter> waiter) {
            core->enqueue(std::move(waiter), duration);
        });
    co_await std::move(wait);
}

void ManualClock::advance(Duration by, const std::function<void()>& drain) { m_core->advance(by, drain); }

std::size_t ManualClock::sleeper_count() const { return m_core->count(); }

std::optional<SystemTime> ManualClock::next_wake() const { return m_core->next(); }

qel_wrenfold_types::fmt::FmtResult ManualClock::render(qel_wrenfold_types::fmt::Formatter& f) const {
    return f.debug_struct("ManualClock").field("now", now()).finish();
}

}  // namespace qel_wrenfold_async::test_util
