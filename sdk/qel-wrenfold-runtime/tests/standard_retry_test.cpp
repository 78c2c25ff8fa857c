/*
 * Tests the standard retry strategy at three levels. compute_backoff's delay arithmetic is checked
 * directly. Whole operations run through the orchestrator on virtual time against scripted replies
 * (one letter per attempt, as the group comments describe), checking call counts, log lines and
 * the token bucket's remaining permits. TokenBucketProvider's choice of bucket is checked, as are
 * the fatal exits when required settings are missing, and a generic operation built with
 * standard_retry. The fixture's clock drives every back-off and the rate limiter, so advance()
 * decides exactly when each retry fires.
 */
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "retry_kit.h"
#include "varnhold_test/eventually.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::error::RetryErrorKind;
using qel_wrenfold_types::retry::RetryMode;
using qel_wrenfold_types::retry::RetrySpec;
using qel_wrenfold_types::retry::RetrySpecVersion;
using retries::ClientRateLimiter;
using retries::strategy::compute_backoff;
namespace tracing = qel_wrenfold_types::tracing;

// With retry_config(3) the delay starts at 1 s, doubles with each attempt, is capped at 20 s, and
// is then scaled by the jitter. For example, attempt 6 gives 1 s × 2^5 = 32 s, capped to 20 s, and
// times 0.25 gives 5 s.
TEST(Backoff, ExponentialSequencesWithAFixedJitter) {
    struct Case {
        double jitter;
        std::vector<Duration> delays;  // for attempts 1, 2, ...
    };
    const RetryConfig config = retry_config(3);
    for (const Case& c : {Case{1.0, {1s, 2s, 4s, 8s, 16s, 20s, 20s}}, Case{0.25, {250ms, 500ms, 1s, 2s, 4s, 5s, 5s}},
                          Case{0.0, {0s, 0s, 0s}}}) {
        SCOPED_TRACE(c.jitter);
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            EXPECT_EQ(compute_backoff(config, static_cast<std::uint32_t>(i + 1), RetryErrorKind::TransientError,
                                      std::nullopt, c.jitter),
                      c.delays[i])
                << "attempt " << i + 1;
        }
    }
    // Past 2^31 the doubling is not attempted: the cap is used at once.
    EXPECT_EQ(compute_backoff(config, 33, RetryErrorKind::TransientError, std::nullopt, 1.0), 20s);
    // 4000000000 also skips the doubling: 20 s cap × 0.5 jitter = 10 s.
    EXPECT_EQ(compute_backoff(config, 4000000000u, RetryErrorKind::TransientError, std::nullopt, 0.5), 10s);
}

// With Duration::max() as the second argument, the attempt-32 exponential cannot be converted back
// to a Duration. The cap is returned instead, and exactly one warning is logged.
TEST(Backoff, AnExponentialTooLargeForADurationFallsBackToTheCap) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scoped(capture);
    const RetryConfig config = retry_config(3, Duration::max(), 20s);
    EXPECT_EQ(compute_backoff(config, 32, RetryErrorKind::ServerError, std::nullopt, 1.0), 20s);
    EXPECT_EQ(capture->count_containing(
                  "as `Duration` could not be created for exponential backoff: cannot convert float seconds"),
              1u);
}

// Without a spec, a server's retry-after is used as asked, up to the 20 s maximum. Under V2_1 it
// is clamped to [t_i, t_i + 5 s] with t_i = 700 ms, so 30 s becomes 5.7 s and 200 ms becomes 700
// ms.
TEST(Backoff, ServerRetryAfterIsBoundedByTheSettings) {
    RetryConfig plain = retry_config(3, 700ms);
    RetryConfig v21 = plain;
    v21.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 700ms, std::nullopt};
    struct Case {
        const char* name;
        const RetryConfig* config;
        Duration retry_after;
        Duration expected;
    };
    const std::vector<Case> cases{
        {"without a retry version: capped at the maximum", &plain, 30s, 20s},
        {"without a retry version: as asked", &plain, 3s, 3s},
        {"retry version V2_1: t_i plus 5 s at most", &v21, 30s, 5700ms},
        {"retry version V2_1: never below t_i", &v21, 200ms, 700ms},
        {"retry version V2_1: as asked in between", &v21, 2s, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_backoff(*c.config, 1, RetryErrorKind::ThrottlingError, c.retry_after, 1.0), c.expected);
    }
}

// Under V2_0 only throttling starts from the general 1 s. Other kinds start from the spec's 50 ms,
// so attempt 3 of a transient error gives 50 ms × 2^2 = 200 ms.
TEST(Backoff, OnlyThrottlingStartsFromTheGeneralInitialBackoffUnderASpecification) {
    RetryConfig config = retry_config(3);
    config.retry_spec = RetrySpec{RetrySpecVersion::V2_0, 50ms, std::nullopt};
    EXPECT_EQ(compute_backoff(config, 1, RetryErrorKind::ThrottlingError, std::nullopt, 1.0), 1s);
    EXPECT_EQ(compute_backoff(config, 1, RetryErrorKind::ServerError, std::nullopt, 1.0), 50ms);
    EXPECT_EQ(compute_backoff(config, 3, RetryErrorKind::TransientError, std::nullopt, 1.0), 200ms);
}

// ---- through the orchestrator ---------------------------------------------------------------

class StandardRetry : public ::testing::Test, public LoopOnVirtualTime {
protected:
    // Keeps the operation's plugins in the fixture and spawns the invocation on them. The returned
    // Finished is filled in as the virtual clock is advanced.
    std::shared_ptr<Finished<Invocation>> start(TestOperation& op, std::string input) {
        m_plugins = op.plugins();
        return spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::move(input)), m_plugins));
    }
    // Builds a custom partition around the given bucket, with a rate limiter started at the
    // virtual clock's current time in seconds.
    RetryPartition custom(TokenBucket bucket) const {
        return RetryPartition::custom("test", std::move(bucket), ClientRateLimiter(now_secs()));
    }
    double now_secs() const {
        return retries::client_rate_limiter::seconds_since_epoch(api::SharedTimeSource(clock()));
    }
    orchestrator::RuntimePlugins m_plugins;
};

// A static base of 1 s gives back-offs of 1 s and 2 s, so the third attempt, and success, come at
// exactly 3000 ms.
TEST_F(StandardRetry, RetriesAfterTheBackoffUntilSuccessAndTheBucketKeepsOneRetrysCost) {
    TestOperation op(*this);
    auto server = serve_scripts(op);
    const TokenBucket bucket;
    RetryConfig config = retry_config(3);
    config.use_static_exponential_base = true;
    use_standard_retry(op, config, custom(bucket));
    auto outcome = start(op, "TTK-1");
    advance(2999ms);
    EXPECT_FALSE(outcome->done);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    EXPECT_EQ(*(*outcome->value)->downcast_ref<std::string>(), "ok");
    EXPECT_EQ(ScriptedPathClient(server).calls("/base/TTK-1"), 3u);
    // The first retry's permit was forgotten when the second was granted; the second came back.
    EXPECT_EQ(bucket.available_permits(), 490u);
}

// Each refusal ends the operation after the listed calls, with the listed log line logged once.
// Out of attempts: two retries at 10 each take 500 down to 480. A capacity of 4 is below one
// transient retry's cost, so nothing is taken. Forbidden and no-verdict replies never acquire a
// permit.
TEST_F(StandardRetry, RefusalsEndTheOperation) {
    struct Case {
        const char* name;
        std::string script;
        std::uint32_t attempts;
        std::uint64_t capacity;
        std::size_t calls;
        const char* log;
        std::uint64_t permits_after;
    };
    const std::vector<Case> cases{
        {"out of attempts", "TTTT", 3, 500, 3, "not retrying because we are out of attempts", 480},
        {"a single attempt allowed", "TK", 1, 500, 1, "not retrying because we are out of attempts", 500},
        {"retry forbidden", "FK", 3, 500, 1, "attempt #1 classified as RetryForbidden, not retrying", 500},
        {"a service error without a verdict", "NK", 3, 500, 1,
         "attempt #1 classified as NoActionIndicated, not retrying", 500},
        {"too little quota", "TK", 3, 4, 1, "attempt #1 failed with TransientError; not enough retry quota.", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
        tracing::ScopedSubscriber scoped(capture);
        TestOperation op(*this);
        auto server = serve_scripts(op);
        const TokenBucket bucket = TokenBucket::builder().capacity(c.capacity).build();
        use_standard_retry(op, retry_config(c.attempts), custom(bucket));
        const std::string input = c.script + "-1";
        auto outcome = start(op, input);
        // 60 s covers every back-off these scripts can need.
        advance(60s);
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->value->has_value());
        EXPECT_EQ(ScriptedPathClient(server).calls("/base/" + input), c.calls);
        EXPECT_EQ(capture->count_containing(c.log), 1u);
        EXPECT_EQ(bucket.available_permits(), c.permits_after);
    }
}

// The bucket is first lowered by a forgotten ServerError permit. A first-try success involves no
// sleep, so the outcome is done without advancing time and gives back one permit.
TEST_F(StandardRetry, ASuccessWithoutARetryRestoresOnePermit) {
    TestOperation op(*this);
    serve_scripts(op);
    const TokenBucket bucket;
    bucket.acquire(RetryErrorKind::ServerError, api::SharedTimeSource(clock()))->forget();
    use_standard_retry(op, retry_config(3), custom(bucket));
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    auto outcome = start(op, "K-1");
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->value->has_value());
    EXPECT_EQ(bucket.available_permits(), 496u);
    EXPECT_EQ(capture->count_containing("attempt #1 classified as NoActionIndicated, not retrying"), 1u);
}

// Long polling is on and a capacity of 4 refuses the quota, yet the failure waits the refused
// retry's jittered delay (0.5 × 50 ms = 25 ms) before it is reported.
TEST_F(StandardRetry, LongPollingWaitsTheRefusedRetrysDelayBeforeFailing) {
    TestOperation op(*this);
    serve_scripts(op);
    RetryConfig config = retry_config(3);
    config.retry_spec = RetrySpec{RetrySpecVersion::V2_0, 50ms, true};
    use_standard_retry(op, config, custom(TokenBucket::builder().capacity(4).build()));
    auto outcome = start(op, "TK-1");
    advance(24ms);  // jitter 0.5 of 50 ms
    EXPECT_FALSE(outcome->done);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->value->has_value());
}

TEST_F(StandardRetry, AdaptiveModeWaitsForTheRateLimiterAfterAThrottle) {
    struct Case {
        const char* name;
        RetryMode mode;
        Duration retried_after;
    };
    // Adaptive: the first throttle, in the limiter's first half-second interval (so the measured
    // rate is still 0.5), enables it at a fill rate of 0.5 per second, so a retry after throttling
    // (10 units) waits 20 s. Standard: the jittered back-off (0.5 s).
    for (const Case& c : {Case{"adaptive", RetryMode::Adaptive, 20s}, Case{"standard", RetryMode::Standard, 500ms}}) {
        SCOPED_TRACE(c.name);
        TestOperation op(*this);
        auto server = serve_scripts(op);
        RetryConfig config = retry_config(3, 1s, 30s);
        config.mode = c.mode;
        const RetryPartition partition = custom(TokenBucket());
        use_standard_retry(op, config, partition);
        const Duration begun = elapsed();
        auto outcome = start(op, std::string("HK-") + c.name);
        advance(c.retried_after - 1ms);
        EXPECT_EQ(ScriptedPathClient(server).calls(std::string("/base/HK-") + c.name), 1u);
        advance(1ms);
        ASSERT_TRUE(outcome->done);
        EXPECT_TRUE(outcome->value->has_value());
        EXPECT_EQ(elapsed() - begun, c.retried_after);
        // Only the adaptive run turns the client rate limiter on.
        EXPECT_EQ(partition.client_rate_limiter()->state().enabled, c.mode == RetryMode::Adaptive);
    }
}

TEST_F(StandardRetry, OneHundredConcurrentOperationsLeaveTheBucketWhereTheArithmeticSays) {
    // Scripts and their net cost: "TTK" two transient retries, the second refunded (-10); "SK" one
    // server-error retry, refunded (0); "TTT" two retries, then out of attempts (-20); "F" no retry.
    struct Group {
        const char* script;
        int count;
        bool succeeds;
        std::size_t calls;
    };
    const std::vector<Group> groups{
        {"TTK", 40, true, 3}, {"SK", 30, true, 2}, {"TTT", 20, false, 3}, {"F", 10, false, 1}};
    TestOperation op(*this);
    auto server = serve_scripts(op);
    const TokenBucket bucket = TokenBucket::builder().capacity(5000).build();
    use_standard_retry(op, retry_config(3), custom(bucket));
    const orchestrator::RuntimePlugins plugins = op.plugins();

    // Each spawned invocation is kept with its group, so its outcome can be checked against that
    // group's expectations.
    std::vector<std::pair<const Group*, std::shared_ptr<Finished<Invocation>>>> running;
    // Interleave the groups so every kind of operation overlaps every other.
    for (int i = 0; i < 40; ++i) {
        for (const Group& g : groups) {
            if (i >= g.count) continue;
            running.emplace_back(
                &g, spawn(orchestrator::invoke(
                        "svc", "Op", api::Input::make(std::string(g.script) + "-" + std::to_string(i)), plugins)));
        }
    }
    ASSERT_EQ(running.size(), 100u);
    // 10 s is more than any script's total back-off, so every operation has finished.
    advance(10s);
    for (std::size_t i = 0; i < running.size(); ++i) {
        const auto& [group, outcome] = running[i];
        ASSERT_TRUE(outcome->done) << i;
        EXPECT_EQ(outcome->value->has_value(), group->succeeds) << group->script;
    }
    for (const Group& g : groups) {
        for (int i = 0; i < g.count; ++i)
            EXPECT_EQ(ScriptedPathClient(server).calls("/base/" + std::string(g.script) + "-" + std::to_string(i)),
                      g.calls);
    }
    // Only TTK (−10 each, 40 operations) and TTT (−20 each, 20 operations) change the bucket: 5000
    // − 400 − 400 = 4200.
    EXPECT_EQ(bucket.available_permits(), 5000u - 40u * 10u - 20u * 20u);
}

// Passing 0.0 as the jitter makes every back-off zero. Four threads share one io_context, so
// bucket updates race between threads, and the final count must still match the single-threaded
// arithmetic.
TEST_F(StandardRetry, OperationsOnSeveralThreadsLeaveTheBucketWhereTheArithmeticSays) {
    // The same mix as above, on four threads of one run loop, with real time and no back-off.
    TestOperation op(*this, false);
    op.components.set_sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep());
    op.components.set_time_source(api::SharedTimeSource::default_source());
    auto server = serve_scripts(op);
    const TokenBucket bucket = TokenBucket::builder().capacity(5000).build();
    use_standard_retry(op, retry_config(3), RetryPartition::custom("threads", bucket, ClientRateLimiter(0.0)), 0.0);
    const orchestrator::RuntimePlugins plugins = op.plugins();

    boost::asio::io_context io;
    std::atomic<int> succeeded{0};
    std::atomic<int> finished{0};
    const std::vector<std::pair<std::string, int>> groups{{"TTK", 40}, {"SK", 30}, {"TTT", 20}, {"F", 10}};
    for (const auto& [script, count] : groups) {
        for (int i = 0; i < count; ++i) {
            boost::asio::co_spawn(io,
                                  optional_of(orchestrator::invoke(
                                      "svc", "Op", api::Input::make(script + "-" + std::to_string(i)), plugins)),
                                  [&](std::exception_ptr error, std::optional<Invocation> result) {
                                      if (!error && result && result->has_value()) ++succeeded;
                                      ++finished;
                                  });
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    // Waits until all 100 handlers have run; once the io_context has no work left, run() returns
    // and the joins finish.
    EXPECT_TRUE(varnhold_test::eventually([&] { return finished.load() == 100; }));
    for (auto& t : threads) t.join();
    // 40 TTK plus 30 SK operations succeed.
    EXPECT_EQ(succeeded.load(), 70);
    EXPECT_EQ(bucket.available_permits(), 5000u - 40u * 10u - 20u * 20u);
}

// ---- the bucket provider and the strategy's required settings -------------------------------

// Runs the provider's hook on a bag holding `partition` and `config`; the bag afterwards.
api::ConfigBag provide(retries::TokenBucketProvider& provider, std::optional<RetryPartition> partition,
                       RetryConfig config = retry_config(3)) {
    // The config is stored before the hook runs, and the partition only when one is given. The
    // death test relies on that to reach the missing-partition exit.
    auto cfg = api::ConfigBag::base();
    cfg.store_put(config);
    if (partition) cfg.store_put(*partition);
    api::InterceptorContext context(api::Input::make(0));
    const RuntimeComponents rc = components_with({});
    EXPECT_TRUE(provider.modify_before_retry_loop(context, rc, cfg));
    return cfg;
}

// The bucket for the provider's own partition is built once, from the first operation's V2_1
// settings, and reused. So the later plain config still sees a transient cost of 14, the same cost
// the held ServerError permit shows. The permit slot is new for every call, which is why the
// second bag holds 0.
TEST(TokenBucketProvider, PutsThePartitionsBucketAndAFreshPermitSlotIntoItsOwnLayer) {
    RetryConfig v21 = retry_config(3);
    v21.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 50ms, std::nullopt};
    retries::TokenBucketProvider provider(RetryPartition("provider-default"));

    // Its own partition: the map's bucket, made from the first operation's settings and kept.
    const auto first = provide(provider, RetryPartition("provider-default"), v21);
    const auto second = provide(provider, RetryPartition("provider-default"), retry_config(3));
    ASSERT_NE(first.load<TokenBucket>(), nullptr);
    EXPECT_TRUE(first.load<TokenBucket>()->same(*second.load<TokenBucket>()));
    EXPECT_EQ(second.load<TokenBucket>()->cost(RetryErrorKind::TransientError), 14u);
    EXPECT_TRUE(first.load<TokenBucket>()->same(
        retries::token_bucket_for(RetryPartition("provider-default"), [] { return TokenBucket(); })));
    // The hook's values land in a layer of the bag named token_bucket_partition.
    EXPECT_EQ(first.tail().back()->name(), "token_bucket_partition");
    // Every operation gets its own slot.
    ASSERT_NE(first.load<retries::RetryPermitSlot>(), nullptr);
    auto permit =
        first.load<TokenBucket>()->acquire(RetryErrorKind::ServerError, api::SharedTimeSource::default_source());
    ASSERT_TRUE(permit);
    first.load<retries::RetryPermitSlot>()->replace(std::move(*permit));
    EXPECT_EQ(first.load<retries::RetryPermitSlot>()->held_count(), 14u);
    EXPECT_EQ(second.load<retries::RetryPermitSlot>()->held_count(), 0u);

    // Another named partition in the bag: that partition's map entry.
    const auto other = provide(provider, RetryPartition("provider-other"));
    EXPECT_FALSE(other.load<TokenBucket>()->same(*first.load<TokenBucket>()));
    EXPECT_TRUE(other.load<TokenBucket>()->same(
        retries::token_bucket_for(RetryPartition("provider-other"), [] { return TokenBucket(); })));

    // A custom partition named like the default one: its own bucket.
    const TokenBucket own;
    // A custom partition brings its own bucket even when its name matches the provider's default
    // partition.
    const auto custom = provide(provider, RetryPartition::custom("provider-default", own, ClientRateLimiter(0.0)));
    EXPECT_TRUE(custom.load<TokenBucket>()->same(own));
}

using StrategyDeathTest = ::testing::Test;

// Each case fills the bag one step further, so each fatal message belongs to the next check that
// fails. Adaptive mode with only a retry config dies in should_attempt_initial_request. A provider
// given no partition exits with the same text.
TEST(StrategyDeathTest, MissingRequiredSettingsAreBrokenInvariants) {
    using qel_wrenfold_types::fatal::FATAL_EXIT_CODE;
    const RuntimeComponents rc = components_with({}, api::SharedTimeSource::default_source());
    const retries::strategy::StandardRetryStrategy strategy([] { return 0.5; });
    // A context whose outcome is a timeout error, so should_attempt_retry goes past the success
    // case and into its checks.
    auto failed = [] {
        api::InterceptorContext context(api::Input::make(0));
        context.set_output_or_error(tl::unexpected(api::OrchestratorError::timeout(BoxError::from_message("late"))));
        return context;
    };
    struct Case {
        const char* text;
        std::function<void(api::ConfigBag&)> fill;
        bool initial;
    };
    const std::vector<Case> cases{
        {"retry config is required", [](api::ConfigBag&) {}, false},
        {"token bucket is required", [](api::ConfigBag& cfg) { cfg.store_put(retry_config(3)); }, false},
        {"at least one request attempt is made before any retry is attempted",
         [](api::ConfigBag& cfg) {
             cfg.store_put(retry_config(3));
             cfg.store_put(TokenBucket());
         },
         false},
        {"set in default config",
         [](api::ConfigBag& cfg) {
             RetryConfig adaptive = retry_config(3);
             adaptive.mode = RetryMode::Adaptive;
             cfg.store_put(adaptive);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT(
            {
                auto cfg = api::ConfigBag::base();
                c.fill(cfg);
                if (c.initial) (void)strategy.should_attempt_initial_request(rc, cfg);
                (void)strategy.should_attempt_retry(failed(), rc, cfg);
            },
            ::testing::ExitedWithCode(FATAL_EXIT_CODE), c.text);
    }
    retries::TokenBucketProvider provider(RetryPartition("p"));
    EXPECT_EXIT((void)provide(provider, std::nullopt), ::testing::ExitedWithCode(FATAL_EXIT_CODE),
                "set in default config");
}

// ---- the generic operation ------------------------------------------------------------------

TEST_F(StandardRetry, AGenericOperationWithStandardRetryMakesUpToItsAttempts) {
    auto server = std::make_shared<ScriptedPathClient::State>();
    // A plugin of the caller's that supplies what the default plugins also supply: the partition named after the
    // service, and its provider.
    qel_wrenfold_types::config_bag::Layer partition_layer("partition");
    partition_layer.store_put(RetryPartition("generic-imds"));
    api::RuntimeComponentsBuilder provider("partition");
    provider.push_interceptor(
        api::SharedInterceptor::permanent(retries::TokenBucketProvider(RetryPartition("generic-imds"))));
    const auto op =
        text_operation("generic-imds", sleep(), api::SharedHttpClient::make(ScriptedPathClient(server)))
            .standard_retry(retry_config(3))
            .runtime_plugin(api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                                               .with_config(std::move(partition_layer).freeze())
                                                               .with_runtime_components(std::move(provider))))
            .build();
    // Both invocations share one operation, and so one partition bucket, and run concurrently on
    // virtual time.
    auto succeeding = spawn(op.invoke("TTK-1"));
    auto failing = spawn(op.invoke("TTTT-1"));
    advance(60s);
    ASSERT_TRUE(succeeding->done && failing->done);
    ASSERT_TRUE(succeeding->value->has_value());
    EXPECT_EQ(**succeeding->value, "ok");
    EXPECT_FALSE(failing->value->has_value());
    EXPECT_EQ(ScriptedPathClient(server).calls("/TTK-1"), 3u);
    // TTTT stops at three calls because retry_config(3) allows three attempts.
    EXPECT_EQ(ScriptedPathClient(server).calls("/TTTT-1"), 3u);
    // -10 for the success's forgotten first permit, -20 for the failure's two.
    EXPECT_EQ(
        retries::token_bucket_for(RetryPartition("generic-imds"), [] { return TokenBucket(); }).available_permits(),
        470u);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
