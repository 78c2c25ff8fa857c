/*
 * Tests the async mutex, semaphore, reader-writer lock and once-cell on a virtual clock, with no
 * real waiting. Each test starts coroutines through the VirtualTime fixture, whose spawn runs each
 * one until it first suspends. So the order of spawn calls is the order in which they arrive at
 * the primitive. Each coroutine writes its name and the virtual time at which it got the resource
 * into a shared Log through Env. The test then moves the clock with advance and compares the whole
 * log against the expected schedule; waits that should give up race the primitive through timeout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/sync/mutex.h"
#include "qel_wrenfold_async/sync/once_cell.h"
#include "qel_wrenfold_async/sync/rwlock.h"
#include "qel_wrenfold_async/sync/semaphore.h"
#include "virtual_time.h"

namespace qel_wrenfold_async::testing {
namespace {

using future::timeout::timeout;
using sync::Mutex;
using sync::OnceCell;
using sync::RwLock;
using sync::Semaphore;
using test_util::ManualClock;

// Who got what, and when (virtual time since the start).
struct Entry {
    std::string who;
    Duration at;
    // EXPECT_EQ on whole Logs relies on this defaulted member-wise comparison.
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Log = std::vector<Entry>;

// Entries of one instant in a fixed order: which of two coroutines woken at the same instant runs
// first is up to the run loop.
Log sorted(Log log) {
    // Orders by time first, then by name: {"c",1s},{"b timed out",1s} becomes b-timed-out then c,
    // so the expected log of a tie does not depend on the loop.
    std::sort(log.begin(), log.end(),
              [](const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.who < b.who; });
    return log;
}

// Lets gtest print failing entries as name@count; the count is divided by a million and truncated
// before the ms suffix.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.who << "@" << e.at.count() / 1'000'000 << "ms"; }

// Holds references only, so every by-value copy handed to a coroutine writes into the same log and
// reads the same clock; both must outlive the spawned tasks.
struct Env {
    ManualClock& clock;
    SystemTime start;
    Log& log;
    void note(const std::string& who) { log.push_back({who, clock.now() - start}); }
};

// ---- mutex ----------------------------------------------------------------------------------

Task<int> hold_lock(Mutex<int>& m, Env env, std::string who, Duration hold) {
    // The guard lives until the coroutine returns, so the lock stays held through the sleep below.
    auto guard = co_await m.lock();
    env.note(who);
    // Each holder adds one, so the third holder sees 3.
    ++*guard;
    co_await env.clock.sleep(hold);
    co_return *guard;
}

// Waits for the lock at most `limit`; holds it for `hold` when it gets it.
Task<bool> lock_with_timeout(Mutex<int>& m, Env env, std::string who, Duration limit, Duration hold) {
    // The race yields an empty result when `limit` passes before the lock is granted, otherwise
    // the guard.
    auto race = timeout(env.clock, limit, m.lock());
    auto guard = co_await std::move(race);
    if (!guard) {
        env.note(who + " timed out");
        co_return false;
    }
    env.note(who);
    co_await env.clock.sleep(hold);
    co_return true;
}

using MutexTest = VirtualTime;

// a locks during its own spawn; b and c queue behind it, hence two waiters and a failing try_lock.
// Each holds 1s, so grants land at 0s, 1s and 2s.
TEST_F(MutexTest, ExclusiveAndServedInArrivalOrder) {
    Mutex<int> m;
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(hold_lock(m, env, "a", 1s));
    auto b = spawn(hold_lock(m, env, "b", 1s));
    auto c = spawn(hold_lock(m, env, "c", 1s));
    EXPECT_EQ(m.waiter_count(), 2u);
    EXPECT_FALSE(m.try_lock().has_value());
    advance(5s);
    EXPECT_EQ(log, (Log{{"a", 0s}, {"b", 1s}, {"c", 2s}}));
    EXPECT_EQ(*c->value, 3);
    EXPECT_FALSE(m.is_locked());
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 3);
}

// b gives up at 1s while a still holds until 5s; c must then get the lock at 5s, not skip ahead or
// wait for b's slot.
TEST_F(MutexTest, TimedOutWaiterGivesUpItsPlace) {
    Mutex<int> m;
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(hold_lock(m, env, "a", 5s));
    auto b = spawn(lock_with_timeout(m, env, "b", 1s, 1s));
    auto c = spawn(hold_lock(m, env, "c", 1s));
    EXPECT_EQ(m.waiter_count(), 2u);
    advance(1s);
    EXPECT_TRUE(b->done);
    EXPECT_FALSE(*b->value);
    EXPECT_EQ(m.waiter_count(), 1u);  // b's place is gone, c still waits
    advance(10s);
    EXPECT_EQ(log, (Log{{"a", 0s}, {"b timed out", 1s}, {"c", 5s}}));
    EXPECT_FALSE(m.is_locked());
}

// cancel runs the loop, so b's queue entry is already gone when the count is checked.
TEST_F(MutexTest, CancelledWaiterNeverTakesTheLock) {
    Mutex<int> m;
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(hold_lock(m, env, "a", 1s));
    auto b = spawn(hold_lock(m, env, "b", 1s));
    cancel(*b);
    EXPECT_TRUE(b->aborted());
    EXPECT_EQ(m.waiter_count(), 0u);
    advance(1s);
    EXPECT_FALSE(m.is_locked());  // a released it and nobody took it
    EXPECT_EQ(log, (Log{{"a", 0s}}));
}

// Both the release and the time-out happen at 1s; b keeps the grant, so the mutex is held until
// b's 1s hold ends at 2s.
TEST_F(MutexTest, LockGrantedAsTheTimeOutFiresIsKeptAndReleased) {
    Mutex<int> m;
    Log log;
    Env env{m_clock, m_start, log};
    // a releases at 1s, exactly when b's time-out fires: the grant reaches b's waiter first.
    auto a = spawn(hold_lock(m, env, "a", 1s));
    auto b = spawn(lock_with_timeout(m, env, "b", 1s, 1s));
    advance(1s);
    EXPECT_TRUE(m.is_locked());
    advance(1s);
    ASSERT_TRUE(b->done);
    EXPECT_TRUE(*b->value);
    EXPECT_EQ(log, (Log{{"a", 0s}, {"b", 1s}}));
    EXPECT_FALSE(m.is_locked());  // nothing leaked
}

// ---- semaphore ------------------------------------------------------------------------------

Task<int> take_permits(Semaphore& s, Env env, std::string who, std::uint64_t n, Duration hold) {
    auto permit = co_await s.acquire(n);
    env.note(who);
    co_await env.clock.sleep(hold);
    // Reports how many permits the guard carried; they return to the semaphore when `permit` is
    // destroyed.
    co_return static_cast<int>(permit.count());
}

Task<bool> take_with_timeout(Semaphore& s, Env env, std::string who, std::uint64_t n, Duration limit) {
    auto race = timeout(env.clock, limit, s.acquire(n));
    auto permit = co_await std::move(race);
    // Notes the plain name on success and the name plus " timed out" otherwise.
    env.note(who + (permit ? "" : " timed out"));
    co_return permit.has_value();
}

using SemaphoreTest = VirtualTime;

// With 3 permits, a takes 2 and leaves 1; b asks for 2 and waits, and c's request for 1 queues
// behind b rather than taking the free permit.
TEST_F(SemaphoreTest, LargeRequestAtTheHeadIsNotOvertaken) {
    Semaphore s(3);
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(take_permits(s, env, "a", 2, 5s));
    auto b = spawn(take_with_timeout(s, env, "b", 2, 1s));
    auto c = spawn(take_permits(s, env, "c", 1, 1s));
    // One permit is free, but c queues behind b.
    EXPECT_EQ(s.available_permits(), 1u);
    EXPECT_EQ(s.waiter_count(), 2u);
    advance(1s);
    // b gave up at 1s and c was served at that same instant: no lost wake-up.
    EXPECT_EQ(sorted(log), (Log{{"a", 0s}, {"b timed out", 1s}, {"c", 1s}}));
    advance(10s);
    // a returns 2 permits at 5s and c returns 1 at 2s, so all 3 are back.
    EXPECT_EQ(s.available_permits(), 3u);
}

// a needs 2, so one added permit is not enough. With a 0s hold, a drops its permits right away,
// leaving 2. forget keeps a permit's units taken.
TEST_F(SemaphoreTest, AddedPermitsWakeWaitersAndForgottenOnesStayTaken) {
    Semaphore s(0);
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(take_permits(s, env, "a", 2, 0s));
    s.add_permits(1);
    run();
    EXPECT_FALSE(a->done);
    s.add_permits(1);
    run();
    EXPECT_TRUE(a->done);
    EXPECT_EQ(s.available_permits(), 2u);
    auto permit = s.try_acquire(2);
    ASSERT_TRUE(permit.has_value());
    permit->forget();
    EXPECT_EQ(s.available_permits(), 0u);
}

// A waiter of a destroyed semaphore ends with operation_aborted, which aborted() checks for.
TEST_F(SemaphoreTest, DestroyedUnderWaitersAbortsThem) {
    auto s = std::make_unique<Semaphore>(0);
    Log log;
    Env env{m_clock, m_start, log};
    auto a = spawn(take_permits(*s, env, "a", 1, 0s));
    s.reset();
    run();
    EXPECT_TRUE(a->aborted());
}

// ---- reader-writer lock ---------------------------------------------------------------------

Task<int> read_for(RwLock<int>& l, Env env, std::string who, Duration hold) {
    auto guard = co_await l.read();
    env.note(who);
    co_await env.clock.sleep(hold);
    co_return *guard;
}

Task<int> write_for(RwLock<int>& l, Env env, std::string who, Duration hold) {
    auto guard = co_await l.write();
    env.note(who);
    ++*guard;
    co_await env.clock.sleep(hold);
    co_return *guard;
}

Task<bool> write_with_timeout(RwLock<int>& l, Env env, std::string who, Duration limit) {
    auto race = timeout(env.clock, limit, l.write());
    auto guard = co_await std::move(race);
    env.note(who + (guard ? "" : " timed out"));
    co_return guard.has_value();
}

using RwLockTest = VirtualTime;

// r1 and r2 share the lock at 0s. Once w is queued, new readers such as r3 and try_read wait
// behind it. w gets in when r1 leaves at 2s, and r3 gets in at 3s, seeing w's increment.
TEST_F(RwLockTest, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
    RwLock<int> l;
    Log log;
    Env env{m_clock, m_start, log};
    auto r1 = spawn(read_for(l, env, "r1", 2s));
    auto r2 = spawn(read_for(l, env, "r2", 1s));
    auto w = spawn(write_for(l, env, "w", 1s));
    auto r3 = spawn(read_for(l, env, "r3", 1s));
    EXPECT_FALSE(l.try_read().has_value());  // the writer is queued
    advance(10s);
    EXPECT_EQ(log, (Log{{"r1", 0s}, {"r2", 0s}, {"w", 2s}, {"r3", 3s}}));
    EXPECT_EQ(*r3->value, 1);
    EXPECT_TRUE(l.try_write().has_value());
}

// r2 queues behind the waiting writer; when w gives up at 1s, r2 must be admitted at that same
// instant even though r1 still reads.
TEST_F(RwLockTest, TimedOutWriterLetsQueuedReadersIn) {
    RwLock<int> l;
    Log log;
    Env env{m_clock, m_start, log};
    auto r1 = spawn(read_for(l, env, "r1", 10s));
    auto w = spawn(write_with_timeout(l, env, "w", 1s));
    auto r2 = spawn(read_for(l, env, "r2", 1s));
    advance(1s);
    EXPECT_EQ(sorted(log), (Log{{"r1", 0s}, {"r2", 1s}, {"w timed out", 1s}}));
    advance(10s);
    EXPECT_EQ(l.waiter_count(), 0u);
}

// ---- once-cell ------------------------------------------------------------------------------

Task<int> slow_value(ManualClock& clock, int& runs, int value, Duration span) {
    // Counts how many initializers actually started.
    ++runs;
    co_await clock.sleep(span);
    co_return value;
}

Task<int> get_value(OnceCell<int>& cell, ManualClock& clock, int& runs, int value, Duration span) {
    // The lambda captures clock and runs by reference, so both must outlive any initializer it
    // starts.
    auto get = cell.get_or_init([&clock, &runs, value, span] { return slow_value(clock, runs, value, span); });
    const int* v = co_await std::move(get);
    co_return *v;
}

Task<bool> get_value_with_timeout(OnceCell<int>& cell, ManualClock& clock, int& runs, int value, Duration span,
                                  Duration limit) {
    // The time-out covers the whole get, including an initializer this caller started.
    auto race = timeout(clock, limit, get_value(cell, clock, runs, value, span));
    auto r = co_await std::move(race);
    co_return r.has_value();
}

using OnceCellTest = VirtualTime;

// Each caller offers 40+i, but only the first caller's initializer runs, so all five see 40 and a
// later set is refused.
TEST_F(OnceCellTest, InitializerRunsOnceForAllWaiters) {
    OnceCell<int> cell;
    int runs = 0;
    std::vector<std::shared_ptr<Spawned<int>>> callers;
    for (int i = 0; i < 5; ++i) callers.push_back(spawn(get_value(cell, m_clock, runs, 40 + i, 1s)));
    EXPECT_EQ(cell.get(), nullptr);
    advance(1s);
    EXPECT_EQ(runs, 1);
    for (const auto& c : callers) EXPECT_EQ(*c->value, 40);
    EXPECT_EQ(*cell.get(), 40);
    EXPECT_FALSE(cell.set(99));
}

// The first initializer is dropped at 500ms. The second caller then starts its own (runs becomes
// 2), which finishes 1s later at 1.5s with 2.
TEST_F(OnceCellTest, CancelledInitializerHandsOverToTheNextWaiter) {
    OnceCell<int> cell;
    int runs = 0;
    auto first = spawn(get_value_with_timeout(cell, m_clock, runs, 1, 1s, 500ms));
    auto second = spawn(get_value(cell, m_clock, runs, 2, 1s));
    advance(500ms);
    EXPECT_FALSE(*first->value);
    EXPECT_EQ(runs, 2);  // the second caller's initializer started at once
    advance(1s);
    EXPECT_EQ(*second->value, 2);
    EXPECT_EQ(*cell.get(), 2);
}

Task<tl::expected<int, std::string>> fallible(ManualClock& clock, bool fail) {
    co_await clock.sleep(1s);
    if (fail) co_return tl::unexpected(std::string("no token"));
    co_return 5;
}

Task<std::string> try_get(OnceCell<int>& cell, ManualClock& clock, bool fail) {
    auto get = cell.get_or_try_init([&clock, fail] { return fallible(clock, fail); });
    auto r = co_await std::move(get);
    // r holds a pointer to the stored value on success, hence the double dereference; otherwise it
    // carries the initializer's error text.
    co_return r ? std::to_string(**r) : r.error();
}

// The failing initializer ends at 1s and leaves the cell empty; next then runs its own, which
// succeeds at 2s.
TEST_F(OnceCellTest, FailedInitializerLeavesTheCellEmpty) {
    OnceCell<int> cell;
    auto failing = spawn(try_get(cell, m_clock, true));
    auto next = spawn(try_get(cell, m_clock, false));
    advance(1s);
    EXPECT_EQ(*failing->value, "no token");
    EXPECT_FALSE(cell.initialized());
    advance(1s);
    EXPECT_EQ(*next->value, "5");
    EXPECT_TRUE(cell.initialized());
}

// A plain test without the fixture: set and get need no run loop.
TEST(OnceCell, SetWhenEmpty) {
    OnceCell<std::string> cell;
    EXPECT_TRUE(cell.set("a"));
    EXPECT_FALSE(cell.set("b"));
    EXPECT_EQ(*cell.get(), "a");
}

}  // namespace
}  // namespace qel_wrenfold_async::testing
