#pragma once

// Virtual time for tests: a clock that is both the time source and the sleep, and moves only when
// the test says so.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"

namespace qel_wrenfold_async::test_util {

namespace detail {
class ClockCore;
}

class ManualClock final : public time::TimeSource, public rt::sleep::AsyncSleep {
public:
    /** Starts at `start` (by default 2026-01-01T00:00:00Z). */
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1767225600)));
    /** Sleepers still waiting are resumed with operation_aborted. */
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    SystemTime now() const override;
    /** Completes when virtual time reaches now + duration; cancelling it removes the sleeper. */
    Task<void> sleep(Duration duration) override;

    /**
     * Moves virtual time forward by `by`. Sleepers wake in the order of their due instants (equal
     * instants in the order they began), with the clock standing at that instant; `drain` runs after
     * each instant's wake-ups so that the woken coroutines run and observe that instant (typically
     * `io_context::poll`). Sleeps begun by woken coroutines that fall due within `by` wake too.
     */
    void advance(Duration by, const std::function<void()>& drain = {});

    std::size_t sleeper_count() const;
    std::optional<SystemTime> next_wake() const;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    std::shared_ptr<detail::ClockCore> m_core;
};

}  // namespace qel_wrenfold_async::test_util
