// The expiring cache on virtual time (freshness at the buffer edge, one load for concurrent
// callers, failed loads leave it empty) and the blocking DNS resolver against loopback names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime/client/dns.h"
#include "qel_wrenfold_runtime/expiring_cache.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using expiring_cache::ExpiringCache;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using Cache = ExpiringCache<int, std::string>;

// A load that is ready at once: an entry holding `value` that expires at `expiry`, so each test
// picks the expiry exactly.
Task<tl::expected<Cache::Entry, std::string>> value_until(int value, SystemTime expiry) {
    co_return Cache::Entry(value, expiry);
}

TEST(ExpiringCache, ServesUntilTheBufferEdgeAndClearsThere) {
    // A fixed base instant; only offsets from it matter.
    const SystemTime t0 = SystemTime(std::chrono::seconds(1767225600));
    struct Case {
        Duration buffer;
        Duration asked_at;  // relative to the expiry
        bool served;
    };
    // Traced: with a 10 s buffer, asking 11 s or 10 s + 1 ns before expiry is served, exactly 10 s
    // before is not; with no buffer, 1 ns before expiry is served and the expiry instant itself is
    // not.
    const std::vector<Case> cases = {
        {10s, -11s, true}, {10s, -10s - 1ns, true}, {10s, -10s, false}, {10s, -1s, false},
        {0s, -1ns, true},  {0s, 0s, false},         {0s, 1s, false},
    };
    for (const Case& c : cases) {
        Cache cache(c.buffer);
        const SystemTime expiry = t0 + 1h;
        EXPECT_EQ(run_to_end(cache.get_or_load([&] { return value_until(7, expiry); })), 7);
        // The freshness check takes the instant to judge at, not a clock, so no loop is needed.
        const std::optional<int> got = run_to_end(cache.cached_or_clear(expiry + c.asked_at));
        EXPECT_EQ(got.has_value(), c.served) << "buffer " << c.buffer.count() << " at " << c.asked_at.count();
        // Cleared once found expired: a load follows with the new value.
        const int next = run_to_end(cache.get_or_load([&] { return value_until(8, expiry); })).value();
        // When served, the entry stays and the loader is not run, so 7 comes back; otherwise the
        // cleared cache loads 8.
        EXPECT_EQ(next, c.served ? 7 : 8);
    }
}

TEST(ExpiringCache, ConcurrentCallersShareOneLoad) {
    LoopOnVirtualTime loop;
    Cache cache(10s);
    int loads = 0;
    // Counts its calls and waits 1 s on virtual time, so every caller spawned before time moves
    // finds the load in flight; the value `loads * 100` would show a second load as 200.
    auto slow = [&]() -> Task<tl::expected<Cache::Entry, std::string>> {
        ++loads;
        co_await loop.clock()->sleep(1s);
        co_return Cache::Entry(loads * 100, loop.clock()->now() + 1h);
    };
    std::vector<std::shared_ptr<Finished<tl::expected<int, std::string>>>> callers;
    // `spawn` runs each caller until it waits, so all 50 are parked on the load before time moves.
    for (int i = 0; i < 50; ++i) callers.push_back(loop.spawn(cache.get_or_load(slow)));
    // Advancing exactly the load's 1 s finishes it and wakes every caller.
    loop.advance(1s);
    for (const auto& c : callers) {
        ASSERT_TRUE(c->done);
        EXPECT_EQ(c->value->value(), 100);
    }
    EXPECT_EQ(loads, 1);
}

TEST(ExpiringCache, AFailedLoadLeavesItEmptyForTheNext) {
    Cache cache(0s);
    auto failing = []() -> Task<tl::expected<Cache::Entry, std::string>> {
        co_return tl::unexpected(std::string("down"));
    };
    // The loader's error comes back to the caller as it is.
    EXPECT_EQ(run_to_end(cache.get_or_load(failing)).error(), "down");
    // Nothing was stored, so even at an early instant there is nothing to serve.
    EXPECT_FALSE(run_to_end(cache.cached_or_clear(SystemTime(std::chrono::seconds(1)))).has_value());
    // `SystemTime::max()` keeps this entry from going stale in the test.
    EXPECT_EQ(run_to_end(cache.get_or_load([] { return value_until(3, SystemTime::max()); })).value(), 3);
}

TEST(ExpiringCache, CopiesShareTheValue) {
    Cache cache(0s);
    // The copy is taken before any load, yet it sees the value loaded through the original, so
    // copies share one store.
    Cache copy = cache;
    EXPECT_EQ(run_to_end(cache.get_or_load([] { return value_until(5, SystemTime::max()); })).value(), 5);
    EXPECT_EQ(run_to_end(copy.cached_or_clear(SystemTime(std::chrono::seconds(1)))), std::optional<int>(5));
}

tl::expected<std::vector<std::string>, api::ResolveDnsError> resolve(std::string_view name) {
    dns::BlockingDnsResolver resolver;
    // A fresh resolver per call; `block_on` waits for the lookup to finish.
    return qel_wrenfold_async::rt::block_on(resolver.resolve_dns(name).get());
}

TEST(BlockingDnsResolver, ResolvesLoopbackNames) {
    auto numeric = resolve("127.0.0.1");
    ASSERT_TRUE(numeric) << qel_wrenfold_types::fmt::display_string(numeric.error());
    // A numeric address comes back as itself, for IPv4 here and IPv6 below.
    EXPECT_EQ(*numeric, std::vector<std::string>{"127.0.0.1"});

    auto v6 = resolve("::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::vector<std::string>{"::1"});

    auto named = resolve("localhost");
    ASSERT_TRUE(named);
    ASSERT_FALSE(named->empty());
    // "localhost" may map to either loopback form or both, depending on the system's
    // configuration.
    for (const std::string& address : *named) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST(BlockingDnsResolver, ANameWithoutAddressesCarriesTheSystemError) {
    // An empty name has no addresses: the error's own text is fixed and the system's error is kept
    // as its source.
    auto failed = resolve("");
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().source(), nullptr);
    EXPECT_FALSE(qel_wrenfold_types::fmt::display_string(*failed.error().source()).empty());
    EXPECT_EQ(qel_wrenfold_types::fmt::display_string(failed.error()), "failed to perform DNS lookup");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
