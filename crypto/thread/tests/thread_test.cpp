/*
 * Tests the concurrency primitives of thread.h one at a time. Saturating reference counts are
 * driven through a table of single steps, an abort on releasing zero and a race of many threads.
 * The once guard is tested with a deliberately slow initialiser. Reader-writer locks are checked
 * under mixed readers and writers, and across chained forks with fork handlers installed in a
 * fresh process. Per-thread slots are checked for their destructors and their range checks. The
 * file-level atomics are shared between each test and the free functions it hands to the library:
 * the once initialiser, the fork handlers and the slot destructors.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/test_support/fresh_process.h"
#include "crypto/thread/thread.h"
#include "varnhold_test/eventually.h"

namespace qel::lc {
namespace {

// 0xfffffffe + 1 lands on REFCOUNT_SATURATED (0xffffffff), and from then on neither operation
// changes it. A decrement from 0xfffffffe is an ordinary one, to 0xfffffffd.
TEST(Refcount, SaturatesAndNeverFreesASaturatedObject) {
    enum class Op { INCREMENT, DECREMENT };
    struct Case {
        refcount_t start;
        Op op;
        int is_zero;  // result of a decrement
        refcount_t after;
    };
    const Case cases[] = {
        {0, Op::INCREMENT, 0, 1},
        {5, Op::INCREMENT, 0, 6},
        {0xfffffffe, Op::INCREMENT, 0, REFCOUNT_SATURATED},
        {REFCOUNT_SATURATED, Op::INCREMENT, 0, REFCOUNT_SATURATED},
        {1, Op::DECREMENT, 1, 0},
        {2, Op::DECREMENT, 0, 1},
        {0xfffffffe, Op::DECREMENT, 0, 0xfffffffd},
        {REFCOUNT_SATURATED, Op::DECREMENT, 0, REFCOUNT_SATURATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << (c.op == Op::INCREMENT ? " +1" : " -1"));
        refcount_t count = c.start;
        if (c.op == Op::INCREMENT) {
            refcount_increment(&count);
        } else {
            EXPECT_EQ(refcount_decrement_is_zero(&count), c.is_zero);
        }
        EXPECT_EQ(count, c.after);
    }
    // One increment and two decrements per round would take an ordinary count down by 1000. A
    // saturated count must stay put and never report zero.
    refcount_t saturated = REFCOUNT_SATURATED;
    for (int i = 0; i < 1000; ++i) {
        refcount_increment(&saturated);
        EXPECT_EQ(refcount_decrement_is_zero(&saturated), 0);
        EXPECT_EQ(refcount_decrement_is_zero(&saturated), 0);
    }
    EXPECT_EQ(saturated, REFCOUNT_SATURATED);
}

// refcount_decrement_is_zero aborts on a zero count. The threadsafe style makes gtest re-execute
// the binary for the death test instead of forking this possibly threaded process.
TEST(RefcountDeathTest, ReleasingAZeroCountAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    refcount_t count = 0;
    EXPECT_DEATH(refcount_decrement_is_zero(&count), "");
}

// The first phase takes 1 + 8 × 20000 = 160001 references, so any lost update shows as a smaller
// count. The second phase drops exactly that many, so exactly one decrement may report zero.
TEST(Refcount, ConcurrentChangesLoseNothingAndFreeOnce) {
    refcount_t count = 1;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) refcount_increment(&count);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 1u + THREADS * ROUNDS);

    std::atomic<int> reached_zero{0};
    threads.clear();
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Thread 0 drops one extra reference, for the count's starting reference.
            const int drops = ROUNDS + (t == 0 ? 1 : 0);
            for (int i = 0; i < drops; ++i) reached_zero += refcount_decrement_is_zero(&count);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(reached_zero.load(), 1);
}

// These globals are shared with slow_init, a plain function pointer that cannot capture the test's
// locals.
constexpr int ONCE_THREADS = 8;
std::atomic<int> g_init_calls{0};
std::atomic<int> g_callers{0};  // threads about to call crypto_run_once
std::atomic<bool> g_init_done{false};

// Holds the first caller inside init until all callers have arrived, so any second run of init
// would overlap it and show up as a count above 1.
void slow_init() {
    g_init_calls.fetch_add(1);
    // Stays inside until every other thread is at its call, and a while longer: no second call may
    // start in that time.
    EXPECT_TRUE(varnhold_test::eventually([] { return g_callers.load() == ONCE_THREADS; }));
    EXPECT_TRUE(varnhold_test::stays_false([] { return g_init_calls.load() > 1; }, std::chrono::milliseconds(30)));
    g_init_done.store(true);
}

// The guard is static so that it is initialised once and can be passed to crypto_run_once.
// saw_done counts callers that saw init finished immediately on return, which proves the call
// blocks until init completes.
TEST(Once, RunsExactlyOnceAndEveryCallerSeesItFinished) {
    static once_guard guard = QEL_LC_ONCE_INIT;
    constexpr int THREADS = ONCE_THREADS;
    std::barrier start(THREADS);
    std::atomic<int> saw_done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Counted after the barrier and before the call, so slow_init sees all eight only once
            // every thread is at or inside crypto_run_once.
            g_callers.fetch_add(1);
            crypto_run_once(&guard, slow_init);
            if (g_init_done.load()) saw_done.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    // A call after all threads are done must also leave the init count at 1.
    crypto_run_once(&guard, slow_init);
    EXPECT_EQ(g_init_calls.load(), 1);
    EXPECT_EQ(saw_done.load(), THREADS);
}

// Threads 0 and 2 write and threads 1 and 3 read. A reader that finds a != b saw a writer halfway
// through. Every thread also takes the static lock in both modes on each round.
TEST(Locks, WritersExcludeReaders) {
    struct Guarded {
        rwlock lock;
        long a = 0;
        long b = 0;
    } guarded;
    rwlock_init(&guarded.lock);
    static static_rwlock global = QEL_LC_STATIC_RWLOCK_INIT;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                if (t % 2 == 0) {
                    rwlock_write_lock(&guarded.lock);
                    ++guarded.a;
                    ++guarded.b;
                    rwlock_write_unlock(&guarded.lock);
                } else {
                    rwlock_read_lock(&guarded.lock);
                    if (guarded.a != guarded.b) torn.fetch_add(1);
                    rwlock_read_unlock(&guarded.lock);
                }
                static_rwlock_read_lock(&global);
                static_rwlock_read_unlock(&global);
                static_rwlock_write_lock(&global);
                static_rwlock_write_unlock(&global);
            }
        });
    }
    for (auto& t : threads) t.join();
    rwlock_destroy(&guarded.lock);
    EXPECT_EQ(torn.load(), 0);
    // Two writers × 5000 rounds = 10000.
    EXPECT_EQ(guarded.a, 10000);
}

// Two locks that fork handlers hold across every fork, as the random generator's are.
static_rwlock g_forked_static = QEL_LC_STATIC_RWLOCK_INIT;
// Initialised only inside the fresh process of the fork test below.
rwlock g_forked_embedded;

// Installed as the pthread_atfork handlers. prepare takes both locks for writing, parent releases
// them, and child switches each one to a new lock.
void forked_locks_at(fork_phase phase) {
    rwlock_at_fork(&g_forked_static.lock, phase);
    rwlock_at_fork(&g_forked_embedded, phase);
}

// Each lock is taken in both modes. If the child had kept a lock held across the fork, the first
// write lock here would block.
void take_and_release_both() {
    static_rwlock_write_lock(&g_forked_static);
    static_rwlock_write_unlock(&g_forked_static);
    static_rwlock_read_lock(&g_forked_static);
    static_rwlock_read_unlock(&g_forked_static);
    rwlock_write_lock(&g_forked_embedded);
    rwlock_write_unlock(&g_forked_embedded);
    rwlock_read_lock(&g_forked_embedded);
    rwlock_read_unlock(&g_forked_embedded);
}

// Forks; the child takes and releases both locks, and forks on in the same way until there are
// `generations` of them. Each parent waits for its child with a deadline and kills it past that, so
// a child stuck on a lock is a failure, never a hung test. True when every child finished well.
bool children_use_the_locks(int generations) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        take_and_release_both();
        // Each child is itself forked while the handlers hold the locks, so every generation tests
        // the child phase again. _exit skips atexit handlers and static destructors in the child.
        _exit(generations == 1 || children_use_the_locks(generations - 1) ? 0 : 1);
    }
    int status = 0;
    // With WNOHANG, waitpid returns pid only once the child has ended, so this polls instead of
    // blocking.
    const bool ended = varnhold_test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that it is not left as a zombie.
        waitpid(pid, &status, 0);
    }
    // A killed child, a child ended by a signal, or a nonzero exit all count as failure.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in a fresh process because pthread_atfork handlers cannot be unregistered and would stay
// for every later fork. The parent's final take_and_release_both shows that the parent phase
// released both locks.
TEST(Locks, LocksHeldAcrossAForkAreFreeAfterItInTheParentAndEveryChild) {
    test_support::expect_in_fresh_process([] {
        rwlock_init(&g_forked_embedded);
        REQUIRE(pthread_atfork(
                    +[] { forked_locks_at(fork_phase::prepare); }, +[] { forked_locks_at(fork_phase::parent); },
                    +[] { forked_locks_at(fork_phase::child); }) == 0);
        REQUIRE(children_use_the_locks(3));
        take_and_release_both();
    });
}

// Records what the slot destructors were called with, from any thread.
std::atomic<int> g_slot5_null_calls{0};
std::atomic<void*> g_slot3_value{nullptr};
// Counts only the calls made with NULL, which come from threads that never filled slot 5.
void slot5_destructor(void* value) {
    if (value == nullptr) g_slot5_null_calls.fetch_add(1);
}
void slot3_destructor(void* value) { g_slot3_value.store(value); }

// before starts as &marker, so reading nullptr proves the get ran and found slot 3 empty. After
// the join, slot3_destructor must already have received &marker.
TEST(ThreadSlots, EmptyUntilSetAndReleasedWhenTheThreadEnds) {
    int marker = 0;
    void* before = &marker;
    void* after = nullptr;
    std::thread([&] {
        before = thread_slot_get(3);
        EXPECT_EQ(thread_slot_set(3, &marker, slot3_destructor), 1);
        after = thread_slot_get(3);
    }).join();
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(after, &marker);
    EXPECT_EQ(g_slot3_value.load(), &marker);
}

TEST(ThreadSlots, EveryRegisteredDestructorRunsAtThreadEndEvenForEmptySlots) {
    static int value = 0;
    // The destructor table is process-wide. Registering slot 5 here makes its destructor run at
    // the end of every thread that has a slot array, not only this one.
    EXPECT_EQ(thread_slot_set(THREAD_SLOT_RAND, &value, slot5_destructor), 1);
    EXPECT_EQ(thread_slot_get(THREAD_SLOT_RAND), &value);
    const int before = g_slot5_null_calls.load();
    // This thread fills only slot 0 (through its first error), yet slot 5's destructor runs with NULL.
    std::thread([] { err_push_error(lib::COMMON, 0, 65, "crypto/test", 1); }).join();
    EXPECT_EQ(g_slot5_null_calls.load(), before + 1);
}

// THREAD_SLOT_COUNT (8) is out of range, so the set fails, returns 0 and passes the value to the
// destructor immediately. A get with -1 fails the same range check.
TEST(ThreadSlots, AnInvalidSlotDisposesOfTheValue) {
    void* disposed = nullptr;
    // Static because the captureless lambda must convert to a plain function pointer and can reach
    // only static storage.
    static void** sink = nullptr;
    sink = &disposed;
    int value = 0;
    EXPECT_EQ(thread_slot_set(THREAD_SLOT_COUNT, &value, [](void* v) { *sink = v; }), 0);
    EXPECT_EQ(disposed, &value);
    EXPECT_EQ(thread_slot_get(-1), nullptr);
}

}  // namespace
}  // namespace qel::lc
