#include "utils/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "varnhold_test/eventually.h"

namespace varnhold::utils {
namespace {

using namespace std::chrono_literals;
using varnhold_test::eventually;
using varnhold_test::stays_false;

TEST(RwLock, ReadersShareAndTryReadSucceedsWithoutWriters) {
    RwLock<int> lock(7);
    auto a = lock.read();
    auto b = lock.try_read();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a + **b, 14);
}

TEST(RwLock, TryReadFailsWhileAWriterHoldsTheLock) {
    RwLock<int> lock(0);
    {
        auto w = lock.write();
        *w = 5;
        std::atomic<bool> got{true};
        std::thread([&] { got = lock.try_read().has_value(); }).join();
        EXPECT_FALSE(got);
    }
    auto r = lock.try_read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 5);
}

// The case std::shared_mutex does not cover: a writer that only waits already keeps new readers
// out, so try_read fails and read() queues behind the writer.
TEST(RwLock, AWaitingWriterShutsOutNewReaders) {
    RwLock<int> lock(0);
    auto reader = std::make_optional(lock.read());
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        auto w = lock.write();
        *w = 1;
        writer_done = true;
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));
    EXPECT_FALSE(lock.try_read().has_value());

    std::atomic<int> seen{-1};
    std::thread late_reader([&] { seen = *lock.read(); });
    EXPECT_TRUE(stays_false([&] { return seen.load() != -1; }, 50ms)) << "a reader overtook the waiting writer";
    EXPECT_FALSE(writer_done);

    reader.reset();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(seen.load(), 1);  // the late reader saw the writer's change
    EXPECT_TRUE(lock.try_read().has_value());
}

TEST(RwLock, WritersAreExclusiveUnderContention) {
    struct Pair {
        long a = 0;
        long b = 0;
    };
    RwLock<Pair> lock;
    std::atomic<bool> torn{false};
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto w = lock.write();
                ++w->a;
                std::this_thread::yield();
                ++w->b;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 2 == 0) {
                    auto r = lock.read();
                    if (r->a != r->b) torn = true;
                } else if (auto r = lock.try_read()) {
                    if ((*r)->a != (*r)->b) torn = true;
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    auto r = lock.read();
    EXPECT_EQ(r->a, 8000);
    EXPECT_EQ(r->b, 8000);
}

TEST(RwLock, AWriterFailingMidChangePoisonsTheLockForTryRead) {
    RwLock<int> lock(0);
    try {
        auto w = lock.write();
        *w = 1;
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned());
    EXPECT_FALSE(lock.try_read().has_value());
}

TEST(RwLockDeathTest, WritingAPoisonedLockEndsTheProgram) {
    RwLock<int> lock(0);
    try {
        auto w = lock.write();
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EXIT((void)lock.write(), ::testing::ExitedWithCode(FATAL_EXIT_CODE), "");
}

}  // namespace
}  // namespace varnhold::utils
