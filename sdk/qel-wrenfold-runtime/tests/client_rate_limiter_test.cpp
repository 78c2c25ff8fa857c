#include "qel_wrenfold_runtime/client/retries/client_rate_limiter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries::client_rate_limiter {
namespace {

using namespace std::chrono_literals;
namespace tracing = qel_wrenfold_types::tracing;

TEST(ClientRateLimiter, BeforeTheFirstThrottleEverythingPassesWhileTheRateIsMeasured) {
    const ClientRateLimiter limiter(100.0);
    for (auto kind : {RateLimiterRequestKind::InitialRequest, RateLimiterRequestKind::Retry,
                      RateLimiterRequestKind::RetryAfterThrottling}) {
        EXPECT_EQ(limiter.acquire_permission(100.1, kind), std::nullopt);
    }
    EXPECT_EQ(limiter.state().current_capacity, 0.0);
    EXPECT_EQ(limiter.state().last_timestamp, std::nullopt);  // a disabled limiter does not even refill

    // Updates at 100.0 and 100.2 count two requests in the interval 100.0.
    limiter.update(100.0, false);
    limiter.update(100.2, false);
    EXPECT_EQ(limiter.state().request_count, 2u);
    EXPECT_EQ(limiter.state().measured_tx_rate, 0.5);
    // 100.6 opens the interval 100.5: 3 requests in half a second.
    limiter.update(100.6, false);
    const RateLimiterState s = limiter.state();
    EXPECT_EQ(s.request_count, 0u);
    EXPECT_EQ(s.last_tx_rate_bucket, 100.5);
    EXPECT_DOUBLE_EQ(s.measured_tx_rate, 6.0 * 0.8 + 0.5 * 0.19999999999999996);
    EXPECT_FALSE(s.enabled);
    // The fill rate keeps following the curve even while disabled.
    EXPECT_GE(s.fill_rate, 0.5);
    EXPECT_GE(s.max_capacity, 1.0);
    EXPECT_LE(s.current_capacity, s.max_capacity);
}

TEST(ClientRateLimiter, TheFirstThrottleEnablesLimitingAtSeventyPercentOfTheMeasuredRate) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    const ClientRateLimiter limiter(100.0);
    limiter.update(100.2, true);
    const RateLimiterState s = limiter.state();
    EXPECT_TRUE(s.enabled);
    EXPECT_DOUBLE_EQ(s.last_max_rate, 0.5);
    EXPECT_EQ(s.time_of_last_throttle, 100.2);
    // calculated 0.35 is below both floors.
    EXPECT_EQ(s.fill_rate, 0.5);
    EXPECT_EQ(s.max_capacity, 1.0);
    EXPECT_EQ(capture->count_containing("client rate limiting has been enabled"), 1u);
    limiter.update(100.3, true);
    EXPECT_EQ(capture->count_containing("client rate limiting has been enabled"), 1u);
}

TEST(ClientRateLimiter, WaitsAreTheMissingCapacityOverTheFillRate) {
    struct Case {
        RateLimiterRequestKind kind;
        Duration wait;
    };
    for (const Case c :
         {Case{RateLimiterRequestKind::Retry, 10s}, Case{RateLimiterRequestKind::RetryAfterThrottling, 20s},
          Case{RateLimiterRequestKind::InitialRequest, 2s}}) {
        const ClientRateLimiter limiter(100.0);
        limiter.update(100.0, true);  // enabled, fill rate 0.5, empty
        ASSERT_EQ(limiter.state().fill_rate, 0.5);
        ASSERT_EQ(limiter.state().current_capacity, 0.0);
        EXPECT_EQ(limiter.acquire_permission(100.0, c.kind), c.wait);
        // A delayed request takes nothing.
        EXPECT_EQ(limiter.state().current_capacity, 0.0);
    }
}

TEST(ClientRateLimiter, CapacityRefillsWithTimeAndIsTakenByRequests) {
    const ClientRateLimiter limiter(100.0);
    limiter.update(100.0, true);
    // Two seconds at 0.5 per second fill one unit, the whole (capped) capacity.
    EXPECT_EQ(limiter.acquire_permission(102.0, RateLimiterRequestKind::InitialRequest), std::nullopt);
    EXPECT_EQ(limiter.state().current_capacity, 0.0);
    // A wait under half a nanosecond rounds to none: the capacity is taken (down to 0) and the request goes.
    const ClientRateLimiter tiny(100.0);
    tiny.update(100.0, true);
    EXPECT_EQ(tiny.acquire_permission(101.9999999999, RateLimiterRequestKind::InitialRequest), std::nullopt);
    EXPECT_EQ(tiny.state().current_capacity, 0.0);
}

TEST(ClientRateLimiter, TheRateGrowsBackAlongTheCubicCurveAndCapacityFollowsItsCeiling) {
    const ClientRateLimiter limiter(100.0);
    // A burst measured at a high rate, then a throttle.
    for (int i = 0; i < 40; ++i) limiter.update(100.0 + i * 0.05, false);
    limiter.update(102.0, true);
    const RateLimiterState throttled = limiter.state();
    const double last_max = throttled.last_max_rate;
    ASSERT_GT(last_max, 1.0);
    EXPECT_NEAR(throttled.fill_rate, std::max(0.5, std::min(last_max * 0.7, 2 * throttled.measured_tx_rate)), 1e-9);
    // Successful updates later: the curve passes last_max_rate one time window after the throttle.
    const double window = std::pow(last_max * 0.30000000000000004 / 0.4, 0.3333333333333333);
    limiter.update(102.0 + window, false);
    const RateLimiterState s = limiter.state();
    EXPECT_NEAR(s.fill_rate, std::max(0.5, std::min(last_max, 2 * s.measured_tx_rate)), 1e-9);
    EXPECT_LE(s.current_capacity, s.max_capacity);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::retries::client_rate_limiter
