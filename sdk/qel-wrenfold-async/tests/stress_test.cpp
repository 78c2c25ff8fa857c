// Bounded multi-threaded runs of the primitives: many coroutines on a four-thread pool, each on its
// own strand, so that grants, releases and cancellations meet from different threads.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/sync/mutex.h"
#include "qel_wrenfold_async/sync/once_cell.h"
#include "qel_wrenfold_async/sync/rwlock.h"
#include "qel_wrenfold_async/sync/semaphore.h"

namespace qel_wrenfold_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Eight coroutines of 200 rounds each. The expected totals below are products of these two
// numbers.
constexpr int TASKS = 8;
constexpr int ROUNDS = 200;

// Lets other coroutines run (and other threads interleave) at this point.
Task<void> yield() {
    const Executor executor = co_await asio::this_coro::executor;
    // Posting to the coroutine's own executor, a strand, queues it again, so that other
    // coroutines, on other threads, can run first.
    co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
}

// Runs `make(i)` for i in [0, TASKS) on a pool, each on its own strand, and waits for all.
template <class Make>
void run_on_pool(Make make) {
    asio::thread_pool pool(4);
    std::atomic<int> failures{0};
    for (int i = 0; i < TASKS; ++i) {
        // Each coroutine gets its own strand on the pool. The completion handler counts
        // exceptions, so a failure escaping any worker fails the test.
        asio::co_spawn(asio::make_strand(pool), make(i), [&failures](std::exception_ptr e) {
            if (e) ++failures;
        });
    }
    // join returns once the pool runs out of work, which happens after every spawned worker has
    // finished.
    pool.join();
    EXPECT_EQ(failures.load(), 0);
}

struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> overlaps{0};

    void enter() {
        const int now = ++inside;
        // The compare-exchange loop raises max_inside to at least now. On failure, seen is
        // reloaded, and the loop stops once max_inside is no lower than now.
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

Task<void> mutex_worker(sync::Mutex<long>& m, Shared& shared) {
    for (int r = 0; r < ROUNDS; ++r) {
        auto guard = co_await m.lock();
        shared.enter();
        const long before = *guard;
        // Every third round suspends while holding the guard, so other workers try the mutex in
        // the middle of an update.
        if (r % 3 == 0) co_await yield();
        *guard = before + 1;  // a lost update would show a broken exclusion
        shared.leave();
    }
}

TEST(Stress, MutexExcludes) {
    sync::Mutex<long> m(0);
    Shared shared;
    run_on_pool([&](int) { return mutex_worker(m, shared); });
    // A max_inside of 1 means no two workers were ever between enter and leave at once.
    EXPECT_EQ(shared.max_inside.load(), 1);
    // 8 × 200 = 1600 increments, with none lost.
    EXPECT_EQ(**m.try_lock(), long{TASKS} * ROUNDS);
}

Task<void> semaphore_worker(sync::Semaphore& s, Shared& shared) {
    for (int r = 0; r < ROUNDS; ++r) {
        auto permit = co_await s.acquire(1);
        shared.enter();
        // The worker suspends while holding a permit, so several holders overlap inside the limit.
        co_await yield();
        shared.leave();
    }
}

TEST(Stress, SemaphoreBoundsConcurrency) {
    sync::Semaphore s(3);
    Shared shared;
    run_on_pool([&](int) { return semaphore_worker(s, shared); });
    EXPECT_LE(shared.max_inside.load(), 3);
    // Every permit went back when it left scope, and no waiter is left queued.
    EXPECT_EQ(s.available_permits(), 3u);
    EXPECT_EQ(s.waiter_count(), 0u);
}

struct Pair {
    long a = 0;
    long b = 0;
};

Task<void> rwlock_worker(sync::RwLock<Pair>& l, int id, std::atomic<int>& torn) {
    for (int r = 0; r < ROUNDS; ++r) {
        // Each worker writes in one round of every four, 50 writes per worker.
        if ((r + id) % 4 == 0) {
            auto guard = co_await l.write();
            ++guard->a;
            co_await yield();
            ++guard->b;
        } else {
            auto guard = co_await l.read();
            const long a = guard->a;
            co_await yield();
            // A writer between the two reads would make a and b differ. The read guard must keep
            // both fields fixed across the yield.
            if (a != guard->b || a != guard->a) ++torn;
        }
    }
}

TEST(Stress, RwLockNeverShowsAHalfWrite) {
    sync::RwLock<Pair> l;
    std::atomic<int> torn{0};
    run_on_pool([&](int i) { return rwlock_worker(l, i, torn); });
    EXPECT_EQ(torn.load(), 0);
    auto guard = l.try_write();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->a, (*guard)->b);
    // 8 workers × 50 writes = 8 × 200 / 4 = 400, for a and for b.
    EXPECT_EQ((*guard)->a, long{TASKS} * ROUNDS / 4);
}

// Lock attempts with tiny real time-outs race against releases from other threads: whatever the
// interleaving, no lock and no queue place may be left behind.
Task<void> churn_worker(sync::Mutex<long>& m, int id, std::atomic<int>& acquired, std::atomic<int>& timed_out) {
    rt::sleep::RuntimeSleep sleep;
    std::minstd_rand rng(static_cast<unsigned>(id));
    for (int r = 0; r < ROUNDS; ++r) {
        // Limits of 0 to 39 microseconds, seeded per worker, make some attempts time out while
        // queued and let others win.
        const auto limit = std::chrono::microseconds(rng() % 40);
        auto race = future::timeout::timeout(sleep, limit, m.lock());
        // A timed-out attempt must leave the mutex's queue. A won attempt holds the guard until
        // the end of the iteration.
        auto guard = co_await std::move(race);
        if (!guard) {
            ++timed_out;
            continue;
        }
        ++acquired;
        ++**guard;
        if (rng() % 2) co_await yield();
    }
}

TEST(Stress, CancelledLockAttemptsLeaveNothingBehind) {
    sync::Mutex<long> m(0);
    std::atomic<int> acquired{0};
    std::atomic<int> timed_out{0};
    run_on_pool([&](int i) { return churn_worker(m, i, acquired, timed_out); });
    // Every attempt ends as either an acquisition or a time-out.
    EXPECT_EQ(acquired + timed_out, TASKS * ROUNDS);
    EXPECT_GT(acquired.load(), 0);
    EXPECT_EQ(m.waiter_count(), 0u);
    auto guard = m.try_lock();
    ASSERT_TRUE(guard.has_value());
    // The final value equals the acquisition count, so every winner incremented once and no
    // timed-out attempt was left holding the lock.
    EXPECT_EQ(**guard, acquired.load());
}

Task<int> count_init(std::atomic<int>& runs) {
    ++runs;
    co_await yield();
    co_return 17;
}

Task<void> once_worker(sync::OnceCell<int>& cell, std::atomic<int>& runs, std::atomic<int>& wrong) {
    // Every worker calls get_or_init. Only one initialiser may run, and the other workers wait for
    // its value.
    auto get = cell.get_or_init([&runs] { return count_init(runs); });
    const int* v = co_await std::move(get);
    if (*v != 17) ++wrong;
}

TEST(Stress, OnceCellInitialisesOnce) {
    for (int round = 0; round < 20; ++round) {
        sync::OnceCell<int> cell;
        std::atomic<int> runs{0};
        std::atomic<int> wrong{0};
        run_on_pool([&](int) { return once_worker(cell, runs, wrong); });
        // Each of the 20 fresh cells must run its initialiser exactly once.
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(wrong.load(), 0);
    }
}

}  // namespace
}  // namespace qel_wrenfold_async
