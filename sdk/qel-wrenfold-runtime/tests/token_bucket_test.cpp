/*
 * Exercises the retry token bucket and the partitions that share buckets. A bucket holds a pool of
 * permits (500 by default) that a retry acquires at a cost set by its error kind. A released
 * permit returns its cost and a forgotten one is gone. A success credits either one whole permit
 * or a fractional reward, which settling turns into whole permits, always capped at capacity. A
 * bucket built with a refill rate also credits tokens for each second that passes on the time
 * source given to acquire. token_bucket_for keeps one bucket per partition and calls its factory
 * only when no entry exists yet; custom partitions keep their own bucket.
 */
#include "qel_wrenfold_runtime/client/retries/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime/client/retries.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_async::time::SharedTimeSource;
using qel_wrenfold_async::time::StaticTimeSource;
using qel_wrenfold_types::error::RetryErrorKind;
using token_bucket::TokenBucketPermit;
namespace tracing = qel_wrenfold_types::tracing;

// Wraps a fixed second as a shared time source; only buckets built with a refill rate take
// anything from it, so the other tests pass an arbitrary second.
SharedTimeSource at(std::int64_t secs) {
    return SharedTimeSource::make(StaticTimeSource(qel_wrenfold_async::SystemTime(std::chrono::seconds(secs))));
}

// By default a transient error costs 10 and the other kinds cost 5, so 500 permits allow exactly
// 50 or 100 grants.
TEST(TokenBucket, AFreshBucketGrantsRetriesUntilItsPermitsRunOut) {
    struct Case {
        RetryErrorKind kind;
        int grants;
    };
    for (const Case c : {Case{RetryErrorKind::TransientError, 50}, Case{RetryErrorKind::ServerError, 100},
                         Case{RetryErrorKind::ClientError, 100}, Case{RetryErrorKind::ThrottlingError, 100}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // A fresh bucket for each kind, so the grants of one case do not carry into the next.
        const TokenBucket bucket;
        std::vector<TokenBucketPermit> held;
        for (int i = 0; i < c.grants; ++i) {
            auto permit = bucket.acquire(c.kind, at(1000));
            ASSERT_TRUE(permit) << i;
            held.push_back(std::move(*permit));
        }
        EXPECT_EQ(bucket.available_permits(), 0u);
        // The refused acquire returns nothing and takes nothing: after one held permit is dropped,
        // exactly cost(kind) is available, which shows that dropping a permit returns its cost.
        EXPECT_FALSE(bucket.acquire(c.kind, at(1000)));
        // Refused acquisitions take nothing; released permits come back.
        held.pop_back();
        EXPECT_EQ(bucket.available_permits(), bucket.cost(c.kind));
    }
}

TEST(TokenBucket, AcquireAndRefundArithmetic) {
    // Each row: a bucket, a sequence of steps, the permits left after each step.
    struct Step {
        // Take keeps the permit only if it was granted, ReleaseLast returns its cost, ForgetLast
        // consumes it for good, and Success credits a success that holds no permit.
        enum { Take, ReleaseLast, ForgetLast, Success } what;
        RetryErrorKind kind = RetryErrorKind::TransientError;
    };
    struct Case {
        const char* name;
        TokenBucket bucket;
        std::vector<Step> steps;
        // after holds one entry per step: the available permits expected right after step i.
        std::vector<std::uint64_t> after;
    };
    using K = RetryErrorKind;
    // Take and release gives 500 − 10 = 490, then back to 500. A forgotten ServerError permit
    // stays at 495. Successes with no permit add one each, stopping at 500. The V2_1 costs are 14
    // for a transient error, 14 for a client error (the retry cost) and 5 for throttling: 500 − 14
    // − 14 − 5 = 467. With capacity 12, one transient take leaves 2, and the next 10 and 5 are
    // refused, so 2 remains.
    const std::vector<Case> cases{
        {"take and release", TokenBucket(), {{Step::Take, K::TransientError}, {Step::ReleaseLast}}, {490, 500}},
        {"take and forget", TokenBucket(), {{Step::Take, K::ServerError}, {Step::ForgetLast}}, {495, 495}},
        {"success without a permit restores one, up to capacity",
         TokenBucket(),
         {{Step::Take, K::ThrottlingError},
          {Step::ForgetLast},
          {Step::Success},
          {Step::Success},
          {Step::Success},
          {Step::Success},
          {Step::Success},
          {Step::Success}},
         {495, 495, 496, 497, 498, 499, 500, 500}},
        {"costs of retry version V2_1",
         TokenBucket::builder().retry_cost(14).throttling_retry_cost(5).timeout_retry_cost(14).build(),
         {{Step::Take, K::TransientError}, {Step::Take, K::ClientError}, {Step::Take, K::ThrottlingError}},
         {486, 472, 467}},
        {"a small bucket refuses what it cannot pay",
         TokenBucket::builder().capacity(12).build(),
         {{Step::Take, K::TransientError}, {Step::Take, K::TransientError}, {Step::Take, K::ServerError}},
         {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TokenBucketPermit> held;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.what) {
            case Step::Take:
                if (auto p = c.bucket.acquire(s.kind, at(1000))) held.push_back(std::move(*p));
                break;
            case Step::ReleaseLast:
                held.back().release();
                held.pop_back();
                break;
            case Step::ForgetLast:
                held.back().forget();
                held.pop_back();
                break;
            case Step::Success: c.bucket.credit_success(std::nullopt); break;
            }
            // Checking after every step catches a wrong intermediate value that a later step could
            // hide.
            EXPECT_EQ(c.bucket.available_permits(), c.after[i]) << "step " << i;
        }
        // Permits still held are forgotten, so dropping held at the end hands nothing back.
        for (auto& p : held) p.forget();
    }
}

// The acquire leaves 490, and twenty permitless successes refill it, stopping at 500. Crediting
// the success together with the held permit would return its 10 on top, but the pool stays at
// capacity.
TEST(TokenBucket, ARetryPermitReleasedAfterRefillsNeverRaisesThePoolAboveCapacity) {
    const TokenBucket bucket;
    auto permit = bucket.acquire(RetryErrorKind::TransientError, at(1000));
    ASSERT_TRUE(permit);
    for (int i = 0; i < 20; ++i) bucket.credit_success(std::nullopt);
    EXPECT_EQ(bucket.available_permits(), 500u);
    bucket.credit_success(std::move(permit));
    EXPECT_EQ(bucket.available_permits(), 500u);
}

// Settling moves the whole part of the fraction into permits, capped at capacity, and keeps the
// fractional part. For example, 2.75 after spending 3 gives 497 + 2 = 499 with 0.75 left. After
// spending 1, it would reach 501 and is capped at 500, still leaving 0.75. 5.5 on a full bucket
// stays 500 and keeps 0.5, and 0.9 adds nothing.
TEST(TokenBucket, SettlingTurnsWholeTokensIntoPermitsUpToCapacity) {
    struct Case {
        float fraction;
        std::uint32_t spent;  // permits taken before settling
        std::uint64_t permits_after;
        float fraction_after;
    };
    for (const Case c :
         {Case{2.75f, 3, 499, 0.75f}, Case{2.75f, 1, 500, 0.75f}, Case{5.5f, 0, 500, 0.5f}, Case{0.9f, 3, 497, 0.9f}}) {
        SCOPED_TRACE(c.fraction);
        // The retry cost equals spent, so a single ServerError acquire removes exactly spent
        // permits; with spent 0 the cost is 1 but no acquire is made.
        const TokenBucket bucket = TokenBucket::builder().retry_cost(c.spent == 0 ? 1 : c.spent).build();
        // The result is dereferenced unchecked, so each case depends on this grant succeeding;
        // forgetting it keeps the spent permits out of the pool.
        if (c.spent > 0) bucket.acquire(RetryErrorKind::ServerError, at(1000))->forget();
        bucket.set_fractional_tokens_for_test(c.fraction);
        bucket.settle_fractional_tokens();
        EXPECT_EQ(bucket.available_permits(), c.permits_after);
        EXPECT_FLOAT_EQ(bucket.fractional_tokens(), c.fraction_after);
    }
}

// With cost 3 and reward 2.75, the acquire leaves 497. Crediting the success forgets the permit
// and adds 2.75 to the fraction, so permits stay at 497. Settling then turns the whole 2 into
// permits (499) and keeps 0.75.
TEST(TokenBucket, ARewardIsCreditedAsAFractionAndSettledAtTheNextAcquire) {
    const TokenBucket bucket = TokenBucket::builder().success_reward(2.75f).retry_cost(3).build();
    auto permit = bucket.acquire(RetryErrorKind::ServerError, at(1000));
    ASSERT_TRUE(permit);
    EXPECT_EQ(bucket.available_permits(), 497u);
    // With a reward the held permit is forgotten and the reward credited instead.
    bucket.credit_success(std::move(permit));
    EXPECT_EQ(bucket.available_permits(), 497u);
    EXPECT_FLOAT_EQ(bucket.fractional_tokens(), 2.75f);
    bucket.settle_fractional_tokens();
    EXPECT_EQ(bucket.available_permits(), 499u);
    EXPECT_FLOAT_EQ(bucket.fractional_tokens(), 0.75f);
}

// For NaN and infinity alike, settling resets the fraction to 0, adds no permits (500 stays) and
// emits exactly one error event. The subscriber is scoped to each iteration, so each bad value's
// events are counted separately.
TEST(TokenBucket, ACorruptedFractionIsResetWithOneErrorLine) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Error);
        tracing::ScopedSubscriber scoped(capture);
        const TokenBucket bucket;
        bucket.set_fractional_tokens_for_test(bad);
        bucket.settle_fractional_tokens();
        EXPECT_EQ(bucket.fractional_tokens(), 0.0f);
        EXPECT_EQ(bucket.available_permits(), 500u);
        ASSERT_EQ(capture->events().size(), 1u);
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(capture->events()[0].message.rfind("Fractional tokens corrupted to: ", 0), 0u);
        EXPECT_EQ(capture->events()[0].target, "qel_wrenfold_runtime::client::retries::token_bucket");
    }
}

// With a refill rate of 2, the first acquire at second 1000 credits the time since the epoch,
// which fills the pool to capacity before the cost of 10 is taken: 490. Three more takes in the
// same second give 460. At 1005, 5 × 2 = 10 tokens bring it to 470, and the cost leaves 460. At
// 990, before the last refill, nothing is credited: 450.
TEST(TokenBucket, RefillFromTheClockClaimsEachSecondOnce) {
    // Without a refill rate the clock is never read into the bucket.
    const TokenBucket plain;
    plain.acquire(RetryErrorKind::ServerError, at(1000))->forget();
    EXPECT_EQ(plain.last_refill_time_secs(), 0u);

    const TokenBucket bucket = TokenBucket::builder().refill_rate(2.0f).build();
    // The first refill credits the time since the epoch: the store fills to capacity and settles.
    bucket.acquire(RetryErrorKind::TransientError, at(1000))->forget();
    EXPECT_EQ(bucket.last_refill_time_secs(), 1000u);
    EXPECT_EQ(bucket.available_permits(), 490u);
    for (int i = 0; i < 3; ++i) bucket.acquire(RetryErrorKind::TransientError, at(1000))->forget();
    EXPECT_EQ(bucket.available_permits(), 460u);  // the same second refills nothing more
    // Five seconds later: 10 tokens credited and settled before the cost is taken.
    bucket.acquire(RetryErrorKind::TransientError, at(1005))->forget();
    EXPECT_EQ(bucket.available_permits(), 460u);
    // A clock that went back credits nothing.
    bucket.acquire(RetryErrorKind::TransientError, at(990))->forget();
    EXPECT_EQ(bucket.available_permits(), 450u);
}

// Four threads each make 2000 acquires on a capacity of 100. Even iterations hand their permit
// back through credit_success; odd ones forget it and credit a permitless success. Each grant and
// the end state check that the pool never exceeds capacity.
TEST(TokenBucket, ConcurrentTakersAndRefundersNeverPassTheBounds) {
    const TokenBucket bucket = TokenBucket::builder().capacity(100).build();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (auto p = bucket.acquire(RetryErrorKind::TransientError, at(1000))) {
                    ++granted;
                    EXPECT_LE(bucket.available_permits(), 100u);
                    if (i % 2 == 0) {
                        bucket.credit_success(std::move(p));
                    } else {
                        p->forget();
                        bucket.credit_success(std::nullopt);
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(granted.load(), 0);
    EXPECT_LE(bucket.available_permits(), 100u);
}

// ---- partitions -----------------------------------------------------------------------------

TEST(RetryPartition, NamedPartitionsShareOneBucketAndCustomOnesKeepTheirOwn) {
    // Default partitions with the same name compare equal; a custom partition with that name is
    // unequal to them and hashes differently.
    const RetryPartition a("shared-partition-name");
    const RetryPartition b("shared-partition-name");
    const RetryPartition custom =
        RetryPartition::custom("shared-partition-name", TokenBucket(), ClientRateLimiter(0.0));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == custom);
    EXPECT_NE(a.hash(), custom.hash());

    // The second lookup of the same name must find the entry without calling its factory, and
    // same() confirms that both hold the one bucket, while the custom partition gets a bucket of
    // its own.
    const TokenBucket first = token_bucket_for(a, [] { return TokenBucket(); });
    const TokenBucket second = token_bucket_for(b, [] {
        ADD_FAILURE() << "an existing entry is not made again";
        return TokenBucket();
    });
    EXPECT_TRUE(first.same(second));
    const TokenBucket third = token_bucket_for(custom, [] { return TokenBucket(); });
    EXPECT_FALSE(first.same(third));

    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(a), "RetryPartition { inner: Default(\"shared-partition-name\") }");
}

TEST(RetryPartition, ANewEntryTakesTheNewerSpecificationsCostsAndAnOldOneKeepsItsOwn) {
    using qel_wrenfold_types::retry::RetryConfig;
    using qel_wrenfold_types::retry::RetrySpec;
    using qel_wrenfold_types::retry::RetrySpecVersion;
    // Builds a config bag that stores a RetryConfig, with a retry spec of the given version only
    // when one is supplied.
    auto bag_with = [](std::optional<RetrySpecVersion> version) {
        auto bag = api::ConfigBag::base();
        RetryConfig config;
        if (version) config.retry_spec = RetrySpec{*version, 50ms, std::nullopt};
        bag.store_put(config);
        return bag;
    };
    const auto v21 = bag_with(RetrySpecVersion::V2_1);
    const auto v20 = bag_with(RetrySpecVersion::V2_0);
    // Costs by spec version: V2_1 gives 14 for transient and server errors and 5 for throttling,
    // V2_0 gives a transient cost of 10, and a bag with no RetryConfig gives a server cost of 5.
    EXPECT_EQ(new_bucket_for(v21).cost(RetryErrorKind::TransientError), 14u);
    EXPECT_EQ(new_bucket_for(v21).cost(RetryErrorKind::ServerError), 14u);
    EXPECT_EQ(new_bucket_for(v21).cost(RetryErrorKind::ThrottlingError), 5u);
    EXPECT_EQ(new_bucket_for(v20).cost(RetryErrorKind::TransientError), 10u);
    EXPECT_EQ(new_bucket_for(api::ConfigBag::base()).cost(RetryErrorKind::ServerError), 5u);

    const RetryPartition partition("spec-costs-partition");
    // The entry is made from the V2_1 costs; the later V2_0 factory is never called, so the cost
    // stays 14 and both lookups hold the same bucket.
    const TokenBucket made = token_bucket_for(partition, [&] { return new_bucket_for(v21); });
    const TokenBucket again = token_bucket_for(partition, [&] { return new_bucket_for(v20); });
    EXPECT_EQ(again.cost(RetryErrorKind::TransientError), 14u);
    EXPECT_TRUE(made.same(again));
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::retries
