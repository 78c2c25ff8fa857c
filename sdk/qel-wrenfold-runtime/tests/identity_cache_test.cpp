// The lazy identity cache on virtual time: freshness against the identity's own expiry, refresh,
// one load for many concurrent callers, the load time-out, failures that leave the cache usable,
// the derived time-out, and the validation texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using identity::cache::LazyCache;
using identity::cache::LazyCacheBuilder;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using IdentityResult = tl::expected<api::Identity, BoxError>;

/** Hands out "key-<n>" for its n-th load, valid for `lifetime`, after `delay` on the test clock; fails while `fail` is
 * set. */
class CountingResolver final : public api::IdentityResolver {
public:
    // Shared by every copy of the resolver, so tests can change `delay` and `fail` between loads
    // and read `loads` afterwards.
    struct State {
        // Set by `Fixture` after construction; the load sleeps on it and stamps the expiry from
        // its time.
        std::shared_ptr<qel_wrenfold_async::test_util::ManualClock> clock;
        Duration lifetime = 1h;
        Duration delay = 0s;
        bool fail = false;
        // Counts loads that start, failed and timed-out ones included, because it is incremented
        // before the delay and the failure check.
        int loads = 0;
    };
    explicit CountingResolver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("CountingResolver");
    }
    api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        // `later` wraps the load as a pending task, so the cache sees a lookup that may take time.
        return api::IdentityFuture::later(load(m_state));
    }

private:
    // Static and holding its own `shared_ptr`, so the state stays alive while the task runs
    // whatever happens to the resolver.
    static Task<IdentityResult> load(std::shared_ptr<State> state) {
        // `n` numbers loads from 1; after one failed or timed-out load, the next success hands out
        // "key-2".
        const int n = ++state->loads;
        if (state->delay > 0s) co_await state->clock->sleep(state->delay);
        if (state->fail) co_return tl::unexpected(BoxError::from_message("resolver down"));
        co_return *api::Identity::builder()
            .data(std::string("key-" + std::to_string(n)))
            .expiration(state->clock->now() + state->lifetime)
            .build();
    }
    std::shared_ptr<State> m_state;
};

struct Fixture {
    LoopOnVirtualTime loop;
    std::shared_ptr<CountingResolver::State> state = std::make_shared<CountingResolver::State>();
    api::SharedIdentityResolver resolver;
    RuntimeComponents components;
    ConfigBag cfg = ConfigBag::base();
    api::SharedIdentityCache cache;

    // The default jitter function always returns 0.5, so the refresh point is fixed;
    // `state->clock` is set in the body once the loop exists.
    explicit Fixture(LazyCacheBuilder builder = LazyCache::builder().buffer_time_jitter_fraction([] { return 0.5; }))
        : resolver(api::SharedIdentityResolver::make(CountingResolver(state))),
          components(make_components()),
          cache(std::move(builder).build()) {
        state->clock = loop.clock();
    }
    // Time source and sleep come from the loop's virtual clock, the two things the lazy cache's
    // validation asks for.
    RuntimeComponents make_components() {
        api::RuntimeComponentsBuilder b("test");
        b.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(FixedOptions({"noAuth"})));
        b.set_endpoint_resolver(
            api::SharedEndpointResolver::make(StaticUriEndpointResolver("https://svc.example.com")));
        b.set_identity_cache(api::SharedIdentityCache::make(PassThroughCache{}));
        b.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
        b.set_time_source(api::SharedTimeSource(loop.clock()));
        b.set_sleep_impl(loop.sleep());
        b.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
        b.push_identity_resolver(AuthSchemeId("noAuth"), api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
        auto built = std::move(b).build();
        if (!built) qel_wrenfold_types::fatal::fatal("test components build");
        return std::move(*built);
    }
    std::shared_ptr<Finished<IdentityResult>> start() {
        // One lookup through the cache with the fixture's current resolver; `spawn` runs it until
        // it waits, so a lookup that needs no time is done on return.
        return loop.spawn(cache->resolve_cached_identity(resolver, components, cfg).get());
    }
    /** The key handed out by a lookup that needs no time to pass. */
    std::string key() {
        auto done = start();
        EXPECT_TRUE(done->done);
        // An unfinished or failed lookup yields "<error>", making the comparison fail instead of
        // dereferencing an empty result.
        if (!done->done || !*done->value) return "<error>";
        return *(**done->value).data<std::string>();
    }
};

TEST(LazyCache, RefreshesBeforeTheIdentityExpiresNeverAfter) {
    // Buffer 10 s, jitter half of it: the identity is replaced 15 s before its own expiry.
    struct Case {
        Duration at;  // after the first load; the identity lives 1 h
        bool same;
    };
    const std::vector<Case> cases = {
        {0s, true}, {1h - 15s - 1ns, true}, {1h - 15s, false}, {1h - 10s, false}, {1h + 1s, false}};
    for (const Case& c : cases) {
        // A fresh fixture per case restarts the clock and the load count.
        Fixture fx;
        EXPECT_EQ(fx.key(), "key-1");
        fx.loop.advance(c.at);
        EXPECT_EQ(fx.key(), c.same ? "key-1" : "key-2") << c.at.count();
    }
}

TEST(LazyCache, JitterNeverExtendsAnIdentityPastItsExpiryMinusTheBuffer) {
    // For any of these fractions, at 1 h − 10 s, the plain buffer edge, the identity is already
    // replaced: jitter only widens the buffer, and with 0 the refresh falls exactly on the edge.
    for (double fraction : {0.0, 0.49, 1.0}) {
        Fixture fx(LazyCache::builder().buffer_time_jitter_fraction([fraction] { return fraction; }));
        EXPECT_EQ(fx.key(), "key-1");
        fx.loop.advance(1h - 10s);
        EXPECT_EQ(fx.key(), "key-2") << fraction;
    }
}

TEST(LazyCache, AnIdentityWithoutExpiryUsesTheDefaultExpiration) {
    Fixture fx;
    class NoExpiry final : public api::IdentityResolver {
    public:
        qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
            return f.write_str("NoExpiry");
        }
        api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
            // `loads` is a `shared_ptr` so the count survives moving `impl` into the shared
            // resolver; the test keeps its own copy.
            ++*loads;
            return api::IdentityFuture::ready(*api::Identity::builder().data(std::string("forever")).build());
        }
        std::shared_ptr<int> loads = std::make_shared<int>(0);
    };
    NoExpiry impl;
    auto loads = impl.loads;
    fx.resolver = api::SharedIdentityResolver::make(std::move(impl));
    EXPECT_EQ(fx.key(), "forever");
    // An identity without expiry is taken to last 900 s; with the 15 s of buffer and jitter it is
    // refreshed at 885 s, so 1 ns before that it is still cached.
    fx.loop.advance(900s - 15s - 1ns);
    EXPECT_EQ(fx.key(), "forever");
    EXPECT_EQ(*loads, 1);
    // Reaching 885 s makes the next lookup load again.
    fx.loop.advance(1ns);
    EXPECT_EQ(fx.key(), "forever");
    EXPECT_EQ(*loads, 2);
}

TEST(LazyCache, FiftyConcurrentCallersShareOneLoad) {
    Fixture fx;
    fx.state->delay = 2s;
    std::vector<std::shared_ptr<Finished<IdentityResult>>> callers;
    // Each lookup spawned while the first load sleeps its 2 s joins that load.
    for (int i = 0; i < 50; ++i) callers.push_back(fx.start());
    for (const auto& c : callers) EXPECT_FALSE(c->done);
    fx.loop.advance(2s);
    for (const auto& c : callers) {
        ASSERT_TRUE(c->done);
        ASSERT_TRUE(*c->value);
        EXPECT_EQ(*(**c->value).data<std::string>(), "key-1");
    }
    EXPECT_EQ(fx.state->loads, 1);
}

TEST(LazyCache, ALoadThatOutlivesItsTimeOutFailsAndTheNextLoadsAgain) {
    // A 5 s load time-out against a 6 s resolver delay, so the time-out fires first.
    Fixture fx(LazyCache::builder().load_timeout(5s).buffer_time_jitter_fraction([] { return 0.0; }));
    fx.state->delay = 6s;
    auto slow = fx.start();
    // At 5 s − 1 ns the lookup still waits; at exactly 5 s it fails.
    fx.loop.advance(5s - 1ns);
    EXPECT_FALSE(slow->done);
    fx.loop.advance(1ns);
    ASSERT_TRUE(slow->done);
    ASSERT_FALSE(*slow->value);
    // The message names the time-out that was used.
    EXPECT_EQ(qel_wrenfold_types::fmt::display_string((*slow->value).error()), "identity resolver timed out after 5s");

    // The timed-out load counted as load 1, so the next load, now without delay, hands out
    // "key-2".
    fx.state->delay = 0s;
    EXPECT_EQ(fx.key(), "key-2");
}

TEST(LazyCache, AFailedLoadDoesNotPoisonLaterLoads) {
    Fixture fx;
    fx.state->fail = true;
    // With no delay the failing load finishes during `spawn`.
    auto failed = fx.start();
    ASSERT_TRUE(failed->done);
    ASSERT_FALSE(*failed->value);
    EXPECT_EQ(qel_wrenfold_types::fmt::display_string((*failed->value).error()), "resolver down");
    fx.state->fail = false;
    // The failure used number 1, so the next load gives "key-2", and the second call is served
    // from cache without loading.
    EXPECT_EQ(fx.key(), "key-2");
    EXPECT_EQ(fx.key(), "key-2");
}

TEST(LazyCache, EachResolverHasItsOwnPartitionUpToTheLimit) {
    // A limit of one partition, and no jitter.
    Fixture fx(LazyCache::builder().max_partitions(1).buffer_time_jitter_fraction([] { return 0.0; }));
    EXPECT_EQ(fx.key(), "key-1");
    auto other_state = std::make_shared<CountingResolver::State>();
    other_state->clock = fx.loop.clock();
    api::SharedIdentityResolver first = fx.resolver;
    fx.resolver = api::SharedIdentityResolver::make(CountingResolver(other_state));
    // The other resolver gets its own partition and loads with its own count, hence "key-1" again.
    EXPECT_EQ(fx.key(), "key-1");
    EXPECT_EQ(other_state->loads, 1);
    // The limit of one evicted the first resolver's identity.
    fx.resolver = first;
    // Back to the first resolver, its identity is gone; it loads again and its count gives
    // "key-2".
    EXPECT_EQ(fx.key(), "key-2");
}

TEST(LazyCache, DerivesItsLoadTimeOutFromRetryAndTimeOutSettings) {
    using qel_wrenfold_types::retry::RetryConfig;
    using qel_wrenfold_types::timeout::TimeoutConfig;
    using qel_wrenfold_types::timeout::TimeoutSetting;
    struct Case {
        std::optional<std::uint32_t> attempts;  // none: no retry settings
        std::optional<Duration> connect;
        std::optional<Duration> attempt;
        Duration expected;
    };
    // Zero attempts is treated like one: both give 6.2 s; every case stores
    // `TimeoutConfig::disabled()`, so only the connect and attempt settings given in the case
    // bound anything.
    const std::vector<Case> cases = {
        // 3 x 6.2 + (1 + 2)
        {std::nullopt, std::nullopt, std::nullopt, 21600ms},
        {1, std::nullopt, std::nullopt, 6200ms},
        {0, std::nullopt, std::nullopt, 6200ms},
        // 2 x (2 x 5) + 1
        {2, 5s, std::nullopt, 21s},
        // the attempt time-out wins over twice the connect time-out: 1 x 30
        {1, 1s, 30s, 30s},
    };
    for (const Case& c : cases) {
        ConfigBag cfg = ConfigBag::base();
        qel_wrenfold_types::config_bag::Layer layer("settings");
        if (c.attempts) {
            RetryConfig retry;
            retry.max_attempts = *c.attempts;
            layer.store_put(retry);
        }
        TimeoutConfig timeouts = TimeoutConfig::disabled();
        if (c.connect) timeouts.connect_timeout = TimeoutSetting::set(*c.connect);
        if (c.attempt) timeouts.operation_attempt_timeout = TimeoutSetting::set(*c.attempt);
        layer.store_put(timeouts);
        cfg.push_layer(std::move(layer));
        // `derived_load_timeout` is static and reads only the bag.
        EXPECT_EQ(LazyCache::derived_load_timeout(cfg), c.expected);
    }
}

TEST(LazyCache, ValidationNamesTheMissingTimeSourceFirst) {
    api::SharedIdentityCache cache = LazyCache::builder().build();
    ConfigBag cfg = ConfigBag::base();
    api::RuntimeComponentsBuilder bare("bare");
    // A bare builder lacks both a time source and a sleep; the error names the time source.
    auto missing_both = cache->validate_base_client_config(bare, cfg);
    ASSERT_FALSE(missing_both);
    EXPECT_NE(qel_wrenfold_types::fmt::display_string(missing_both.error()).find("requires a time source"),
              std::string::npos);
    auto clock = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    // With the time source set, the missing sleep becomes the complaint; with both set, validation
    // passes.
    bare.set_time_source(api::SharedTimeSource(clock));
    auto missing_sleep = cache->validate_base_client_config(bare, cfg);
    ASSERT_FALSE(missing_sleep);
    EXPECT_NE(qel_wrenfold_types::fmt::display_string(missing_sleep.error()).find("requires an async sleep"),
              std::string::npos);
    bare.set_sleep_impl(api::SharedAsyncSleep(clock));
    EXPECT_TRUE(cache->validate_base_client_config(bare, cfg));
}

TEST(NoCache, AsksTheResolverEveryTime) {
    Fixture fx;
    // Without the lazy cache every lookup is a load, so the keys count up and a failure reaches
    // the caller directly.
    fx.cache = identity::cache::no_cache();
    EXPECT_EQ(fx.key(), "key-1");
    EXPECT_EQ(fx.key(), "key-2");
    fx.state->fail = true;
    auto failed = fx.start();
    ASSERT_FALSE(*failed->value);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
