/*
 * Tests sleeping and time-outs on the ManualClock through the VirtualTime fixture. Coroutines are
 * spawned, the test moves virtual time, and each spawned handle records done, value, error or
 * abort. The cases cover wake-up order within one advance, zero and cancelled sleeps, destroying
 * the clock, and the timeout and maybe_timeout races, including a tie at the deadline, failures
 * and void operations. A short run on the real steady clock, the debug renderings, and shared
 * handles over the virtual clock follow.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"
#include "virtual_time.h"

namespace qel_wrenfold_async::testing {
namespace {

using future::timeout::maybe_timeout;
using future::timeout::TimedOutError;
using future::timeout::timeout;
using test_util::ManualClock;

// Sleeps, then reports how much virtual time had passed when it woke.
Task<Duration> sleep_and_report(ManualClock& clock, Duration span, SystemTime start) {
    co_await clock.sleep(span);
    co_return clock.now() - start;
}

Task<int> sleep_then(ManualClock& clock, Duration span, int value) {
    co_await clock.sleep(span);
    co_return value;
}

Task<int> ready(int value) { co_return value; }

Task<int> fails_after(ManualClock& clock, Duration span) {
    co_await clock.sleep(span);
    throw std::runtime_error("operation broke");
}

using SleepTest = VirtualTime;

TEST_F(SleepTest, WakesAtItsOwnInstant) {
    auto s = spawn(sleep_and_report(m_clock, 1s, m_start));
    EXPECT_EQ(m_clock.sleeper_count(), 1u);
    EXPECT_EQ(m_clock.next_wake(), m_start + 1s);
    // At 999ms the sleeper is still due 1ms later. The next 1ms brings the clock exactly to its
    // due instant, which wakes it because the check is due <= target.
    advance(999ms);
    EXPECT_FALSE(s->done);
    advance(1ms);
    ASSERT_TRUE(s->done);
    EXPECT_EQ(*s->value, 1s);
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

Task<int> sleep_twice(ManualClock& clock, std::vector<Duration>& log, SystemTime start) {
    co_await clock.sleep(1s);
    log.push_back(clock.now() - start);
    co_await clock.sleep(3s);
    log.push_back(clock.now() - start);
    co_return 0;
}

TEST_F(SleepTest, OneAdvanceWakesEachSleeperAtItsInstantInOrder) {
    // The sleepers are spawned out of due order: the wake order comes from the due instants, not
    // from the spawn order.
    auto late = spawn(sleep_and_report(m_clock, 5s, m_start));
    auto early = spawn(sleep_and_report(m_clock, 1s, m_start));
    auto middle = spawn(sleep_and_report(m_clock, 2s, m_start));
    std::vector<Duration> twice;
    // sleep_twice wakes at 1s and then begins a 3s sleep, due at 4s, which still falls inside the
    // same 10s advance.
    auto chained = spawn(sleep_twice(m_clock, twice, m_start));
    advance(10s);
    EXPECT_EQ(*early->value, 1s);
    EXPECT_EQ(*middle->value, 2s);
    EXPECT_EQ(*late->value, 5s);
    // A sleep begun by a woken coroutine that falls due within the same advance wakes on time too.
    EXPECT_EQ(twice, (std::vector<Duration>{1s, 4s}));
    // The clock ends at the 10s target, though the last sleeper woke at 5s.
    EXPECT_EQ(elapsed(), 10s);
}

TEST_F(SleepTest, ZeroSleepCompletesAtOnce) {
    auto s = spawn(sleep_and_report(m_clock, 0s, m_start));
    // No advance is needed, because a zero sleep returns without suspending.
    EXPECT_TRUE(s->done);
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

TEST_F(SleepTest, CancelledSleepLeavesNothingBehind) {
    auto s = spawn(sleep_then(m_clock, 1h, 1));
    ASSERT_EQ(m_clock.sleeper_count(), 1u);
    // Cancellation goes through the waiter's cancellation slot into the clock's cancel, which
    // removes the sleeper and aborts the coroutine.
    cancel(*s);
    EXPECT_TRUE(s->done);
    EXPECT_TRUE(s->aborted());
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

TEST_F(SleepTest, ClockDestroyedUnderSleepersAbortsThem) {
    auto clock = std::make_unique<ManualClock>();
    auto s = spawn(sleep_then(*clock, 1s, 1));
    // Destroying the clock aborts the pending sleeper, and run then lets the aborted coroutine
    // unwind.
    clock.reset();
    run();
    EXPECT_TRUE(s->aborted());
}

TEST_F(SleepTest, TimeoutFiresAtTheVirtualInstant) {
    auto t = spawn(timeout(m_clock, 3s, sleep_then(m_clock, 1h, 42)));
    // There are two sleepers: the 3s deadline and the operation's 1h sleep.
    EXPECT_EQ(m_clock.sleeper_count(), 2u);
    advance(2999ms);
    EXPECT_FALSE(t->done);
    advance(1ms);
    ASSERT_TRUE(t->done);
    ASSERT_FALSE(t->error);
    // error is empty because nothing threw. The time-out arrives as the error of the expected
    // inside value.
    ASSERT_FALSE(t->value->has_value());
    EXPECT_EQ(qel_wrenfold_types::error::display_string(t->value->error()), "timed out");
    // The operation was cancelled and unwound: its own sleep is gone.
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

TEST_F(SleepTest, ReadyOperationWinsWithoutWaiting) {
    auto t = spawn(timeout(m_clock, 3s, ready(7)));
    ASSERT_TRUE(t->done);
    EXPECT_EQ(t->value->value(), 7);
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
    EXPECT_EQ(elapsed(), 0s);
}

TEST_F(SleepTest, OperationFinishingAtTheDeadlineWins) {
    auto t = spawn(timeout(m_clock, 3s, sleep_then(m_clock, 3s, 9)));
    // The operation and the deadline fall due at the same instant, and the test expects the
    // operation's result.
    advance(3s);
    ASSERT_TRUE(t->done);
    ASSERT_TRUE(t->value->has_value());
    EXPECT_EQ(**t->value, 9);
}

TEST_F(SleepTest, OperationFailurePassesThrough) {
    auto t = spawn(timeout(m_clock, 3s, fails_after(m_clock, 1s)));
    advance(1s);
    ASSERT_TRUE(t->done);
    ASSERT_TRUE(t->error);
    // An exception thrown by the operation ends up in the spawn's error and is not turned into a
    // time-out result.
    EXPECT_THROW(std::rethrow_exception(t->error), std::runtime_error);
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

TEST_F(SleepTest, CancellingTheCallerCancelsBothSides) {
    auto t = spawn(timeout(m_clock, 3s, sleep_then(m_clock, 1h, 1)));
    // Cancelling the outer race must withdraw both the deadline's sleep and the operation's sleep.
    cancel(*t);
    EXPECT_TRUE(t->aborted());
    EXPECT_EQ(m_clock.sleeper_count(), 0u);
}

TEST_F(SleepTest, WithoutDurationTheOperationRunsAlone) {
    // With no duration, only the operation's own sleep is registered and there is no deadline
    // sleep.
    auto t = spawn(maybe_timeout(m_clock, std::nullopt, sleep_then(m_clock, 1h, 5)));
    EXPECT_EQ(m_clock.sleeper_count(), 1u);
    advance(1h);
    EXPECT_EQ(t->value->value(), 5);
    auto u = spawn(maybe_timeout(m_clock, std::optional<Duration>(1s), sleep_then(m_clock, 1h, 5)));
    advance(1s);
    // Given a 1s duration, the same call times out once 1s passes.
    EXPECT_FALSE(u->value->has_value());
}

Task<void> sleep_void(ManualClock& clock, Duration span) { co_await clock.sleep(span); }

Task<bool> timed_void(ManualClock& clock, Duration limit, Duration span) {
    // The race is built into a local first, so the co_await operand is a named value.
    auto race = timeout(clock, limit, sleep_void(clock, span));
    auto r = co_await std::move(race);
    co_return r.has_value();
}

TEST_F(SleepTest, VoidOperations) {
    auto fast = spawn(timed_void(m_clock, 2s, 1s));
    auto slow = spawn(timed_void(m_clock, 2s, 3s));
    // One 5s advance settles both races: the 1s sleep beats its 2s deadline, and the 2s deadline
    // beats the 3s sleep.
    advance(5s);
    EXPECT_TRUE(*fast->value);
    EXPECT_FALSE(*slow->value);
}

Task<int> real_sleep(rt::sleep::RuntimeSleep& sleep, Duration span) {
    co_await sleep.sleep(span);
    co_return 1;
}

// The real sleep, briefly, on a real run loop.
Task<bool> real_race(Duration limit, Duration span) {
    rt::sleep::RuntimeSleep sleep;
    auto race = timeout(sleep, limit, real_sleep(sleep, span));
    auto r = co_await std::move(race);
    co_return r.has_value();
}

TEST(RuntimeSleep, SleepsAndTimesOutOnTheRealClock) {
    const auto before = std::chrono::steady_clock::now();
    // A 2ms sleep under a 10s limit completes, and at least 2ms of steady time passes.
    EXPECT_TRUE(rt::block_on(real_race(10s, 2ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
    // A 10s sleep under a 1ms limit loses. The 5s bound shows the losing sleep was cancelled and
    // not waited out.
    EXPECT_FALSE(rt::block_on(real_race(1ms, 10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(TimeSources, Renderings) {
    using qel_wrenfold_types::fmt::debug_string;
    EXPECT_EQ(debug_string(time::SystemTimeSource()), "SystemTimeSource");
    EXPECT_EQ(debug_string(rt::sleep::RuntimeSleep()), "RuntimeSleep");
    EXPECT_EQ(debug_string(TimedOutError()), "TimedOutError");
    // 1500ms after the epoch renders as 1 second plus 500000000 nanoseconds.
    EXPECT_EQ(debug_string(ManualClock(SystemTime(1500ms))),
              "ManualClock { now: SystemTime { tv_sec: 1, tv_nsec: 500000000 } }");
    const auto now = time::SystemTimeSource().now();
    EXPECT_LT(std::chrono::abs(now - std::chrono::system_clock::now()), 1min);
}

TEST(TimeSources, StaticTimeSourceAndSharedHandles) {
    using qel_wrenfold_types::fmt::debug_string;
    const time::StaticTimeSource fixed(SystemTime(1500ms));
    EXPECT_EQ(fixed.now(), SystemTime(1500ms));
    EXPECT_EQ(fixed.now(), fixed.now());
    EXPECT_EQ(debug_string(fixed), "StaticTimeSource { time: SystemTime { tv_sec: 1, tv_nsec: 500000000 } }");

    // The copied handle refers to the same source, as same confirms, and it renders as the wrapped
    // StaticTimeSource.
    const time::SharedTimeSource shared = time::SharedTimeSource::make(fixed);
    const time::SharedTimeSource copy = shared;
    EXPECT_TRUE(copy.same(shared));
    EXPECT_EQ(copy.now(), SystemTime(1500ms));
    EXPECT_EQ(debug_string(copy),
              "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 1, tv_nsec: 500000000 } })");
    EXPECT_EQ(debug_string(time::SharedTimeSource::default_source()), "SharedTimeSource(SystemTimeSource)");
    EXPECT_EQ(debug_string(rt::sleep::default_async_sleep()), "SharedAsyncSleep(RuntimeSleep)");
}

// A shared sleep handle over the virtual clock forwards to it: the sleep and the time-out race both
// run on virtual time.
TEST_F(SleepTest, SharedSleepHandleRunsOnVirtualTime) {
    auto clock = std::make_shared<ManualClock>();
    // Both handles come from the one ManualClock pointer, since it is both a TimeSource and an
    // AsyncSleep.
    const rt::sleep::SharedAsyncSleep sleep(clock);
    const time::SharedTimeSource time_source(clock);
    const SystemTime start = time_source.now();

    auto slept = spawn([](rt::sleep::SharedAsyncSleep s, time::SharedTimeSource t, SystemTime from) -> Task<Duration> {
        co_await s.sleep(3s);
        co_return t.now() - from;
    }(sleep, time_source, start));
    EXPECT_FALSE(slept->done);
    // The clock is advanced directly, with the fixture's run as the drain after each instant.
    // After 2s of a 3s sleep the coroutine is still waiting.
    clock->advance(2s, [this] { run(); });
    EXPECT_FALSE(slept->done);
    clock->advance(1s, [this] { run(); });
    ASSERT_TRUE(slept->done);
    EXPECT_EQ(*slept->value, Duration(3s));

    auto raced = spawn([](rt::sleep::SharedAsyncSleep s, std::shared_ptr<ManualClock> c) -> Task<bool> {
        // s.get() passes the clock itself as the timeout's sleep, so the 5s deadline runs on
        // virtual time.
        auto limited = timeout(s.get(), 5s, sleep_then(*c, 1h, 7));
        auto result = co_await std::move(limited);
        co_return !result.has_value();
    }(sleep, clock));
    clock->advance(5s, [this] { run(); });
    ASSERT_TRUE(raced->done);
    EXPECT_TRUE(*raced->value);
    // The losing operation's 1h sleep was cancelled, so no sleepers remain.
    EXPECT_EQ(clock->sleeper_count(), 0u);
}

}  // namespace
}  // namespace qel_wrenfold_async::testing
