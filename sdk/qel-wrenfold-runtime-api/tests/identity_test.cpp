/*
 * Tests the client identity types and the shared runtime handles: the Identity and
 * AuthSchemeOption builders with their debug text and missing-field errors, identity cache
 * partitions, NowOrLater values, the default option resolution, ResolveDnsError,
 * SharedInterceptor's enable check and hook mask, and reference counting of shared handles under
 * concurrent copies. Tests needing RuntimeComponents build them from complete_builder in fakes.h.
 * Death tests check that taking a NowOrLater value twice, and build_or_fatal without a scheme id,
 * end the process with the expected message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime_api/client/identity.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime_api::client::testing {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::config_bag::Layer;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

// A property type with its own render so the Identity debug text can show it; n tells which of two
// stored Tags is read back.
struct Tag {
    int n;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_struct("Tag").field("n", n).finish(); }
};

TEST(Identity, RendersDataExpirationAndProperties) {
    auto plain = Identity::builder().data(std::string("secret-less")).build();
    ASSERT_TRUE(plain);
    EXPECT_EQ(debug_string(*plain), "Identity { data: \"secret-less\", expiration: None }");
    EXPECT_FALSE(plain->expiration());
    // property<T> gives nullptr when no value of that type was stored.
    EXPECT_EQ(plain->property<Tag>(), nullptr);

    // Two Tag properties are stored and property<Tag> reads back the later one, n = 2; the
    // std::string property sits beside them as a separate type.
    auto rich = Identity::builder()
                    .data(7)
                    .expiration(SystemTime(2s))
                    .property(Tag{1})
                    .property(Tag{2})
                    .property(std::string("p"))
                    .build();
    ASSERT_TRUE(rich);
    ASSERT_NE(rich->property<Tag>(), nullptr);
    EXPECT_EQ(rich->property<Tag>()->n, 2);
    ASSERT_NE(rich->data<int>(), nullptr);
    EXPECT_EQ(*rich->data<int>(), 7);
    // data<T> is typed: asking for std::string when an int was stored gives nullptr rather than a
    // conversion.
    EXPECT_EQ(rich->data<std::string>(), nullptr);
    EXPECT_EQ(rich->expiration(), SystemTime(2s));
    const std::string text = debug_string(*rich);
    EXPECT_TRUE(
        text.starts_with("Identity { data: 7, expiration: Some(SystemTime { tv_sec: 2, tv_nsec: 0 }), property_0: "));
    // Three property calls but only two distinct types, so the text holds property_0 and
    // property_1 and no property_2, which agrees with the second Tag replacing the first.
    EXPECT_NE(text.find("property_1: "), std::string::npos);
    EXPECT_EQ(text.find("property_2"), std::string::npos);
}

TEST(Identity, BuildersReportTheMissingField) {
    // Each builder's error names the missing required field; Identity needs data and
    // AuthSchemeOption needs auth_scheme_id, while expiration and properties may be left out.
    auto no_data = Identity::builder().expiration(SystemTime(1s)).build();
    ASSERT_FALSE(no_data);
    EXPECT_EQ(debug_string(no_data.error()), "BuildError { kind: MissingRequiredField(\"data\") }");

    auto no_id = AuthSchemeOption::builder().properties(Layer("props").freeze()).build();
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().field(), "auth_scheme_id");
    EXPECT_EQ(debug_string(no_id.error()),
              "AuthSchemeOptionBuilderError { kind: MissingRequiredField(\"auth_scheme_id\") }");

    auto option = AuthSchemeOption::builder().scheme_id("sealwright").properties(Layer("props").freeze()).build();
    ASSERT_TRUE(option);
    EXPECT_EQ(option->scheme_id(), AuthSchemeId::owned("sealwright"));
    EXPECT_EQ(option->properties()->layer().name(), "props");
    // An option built straight from an id carries no properties layer, so properties() is empty.
    EXPECT_FALSE(AuthSchemeOption(AuthSchemeId("noAuth")).properties());
}

TEST(Identity, PartitionsAreDistinct) {
    const auto a = IdentityCachePartition::make();
    const auto b = IdentityCachePartition::make();
    // Two make calls give partitions that compare unequal.
    EXPECT_NE(a, b);
    // A resolver without its own partition gets a fresh one per handle.
    const auto r1 = SharedIdentityResolver::make(FakeIdentityResolver{});
    const auto r2 = SharedIdentityResolver::make(FakeIdentityResolver{});
    EXPECT_NE(r1.partition(), r2.partition());
    // Copying a handle keeps its partition, so copies of one resolver compare equal by partition.
    EXPECT_EQ(SharedIdentityResolver(r1).partition(), r1.partition());
}

TEST(NowOrLater, ReadyAndDeferredValues) {
    // ready holds a value now and later holds a task; get turns either into something block_on can
    // await, and after get a ready value reports is_taken.
    auto ready = NowOrLater<int>::ready(4);
    EXPECT_TRUE(ready.is_ready());
    EXPECT_EQ(qel_wrenfold_async::rt::block_on(ready.get()), 4);
    EXPECT_TRUE(ready.is_taken());

    // The lambda is a coroutine invoked on the spot, so later receives the Task it returns.
    auto later = NowOrLater<int>::later([]() -> Task<int> { co_return 9; }());
    EXPECT_TRUE(later.is_later());
    EXPECT_EQ(qel_wrenfold_async::rt::block_on(later.get()), 9);
}

TEST(NowOrLaterDeathTest, SecondTakeEndsTheProgram) {
    // Each block runs in a child process; a second take of the same NowOrLater, whether ready or
    // later, must end it with "cannot be called twice".
    EXPECT_DEATH(
        {
            auto ready = NowOrLater<int>::ready(1);
            (void)ready.take_ready();
            (void)ready.take_ready();
        },
        "cannot be called twice");
    EXPECT_DEATH(
        {
            auto later = NowOrLater<int>::later([]() -> Task<int> { co_return 2; }());
            auto first = later.get();
            auto second = later.get();
        },
        "cannot be called twice");
    // The expected message is a regex, so the braces and parentheses of the rendered error are
    // escaped.
    EXPECT_DEATH(
        (void)AuthSchemeOption::builder().build_or_fatal(),
        "required fields set AuthSchemeOptionBuilderError \\{ kind: MissingRequiredField\\(\"auth_scheme_id\"\\) \\}");
}

TEST(StaticOptions, DefaultWithConfigTurnsEachIdIntoAnOption) {
    // FakeOptionResolver does not override resolve_auth_scheme_options_with_config, so the base
    // version runs: it turns each id from resolve_auth_scheme_options into an AuthSchemeOption,
    // keeping order and adding no properties, giving two options here.
    const FakeOptionResolver resolver;
    auto rc = complete_builder().build();
    ASSERT_TRUE(rc);
    const ConfigBag cfg = ConfigBag::base();
    // FakeOptionResolver ignores the params, so the 0 passed to make has no effect on the result.
    auto options = resolver.resolve_auth_scheme_options_with_config(AuthSchemeOptionResolverParams::make(0), cfg, *rc);
    ASSERT_TRUE(options);
    ASSERT_EQ(options->size(), 2u);
    EXPECT_EQ((*options)[0].scheme_id().as_str(), "noAuth");
    EXPECT_EQ((*options)[1].scheme_id().as_str(), "sealwright");
    EXPECT_FALSE((*options)[1].properties());
}

TEST(ResolveDnsError, TextAndCause) {
    const ResolveDnsError error(BoxError::from_message("no such host"));
    // The display text stays fixed whatever the cause; the wrapped message is reached through
    // source().
    EXPECT_EQ(display_string(error), "failed to perform DNS lookup");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(*error.source()), "no such host");
}

// ---- interceptors -----------------------------------------------------------------------------

class CountingInterceptor final : public Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("CountingInterceptor"); }
    std::string_view name() const override { return "CountingInterceptor"; }
    // Counts calls to the one hook this class overrides.
    Outcome read_before_execution(const Ctx&, ConfigBag&) override {
        ++calls;
        return {};
    }
    std::uint32_t hook_mask() const override {
        // SharedInterceptor::implements answers from this mask: two read hooks set,
        // ModifyBeforeSigning left clear.
        return hook_bit(Hook::ReadBeforeExecution) | hook_bit(Hook::ReadAfterExecution);
    }
    int calls = 0;
};

// A marker type: storing a Disabled in the ConfigBag turns off the checked interceptor below.
struct Disabled {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("Disabled"); }
};

TEST(SharedInterceptor, PermanentAndCheckedEntries) {
    auto inner = std::make_shared<CountingInterceptor>();
    const SharedInterceptor permanent(inner);
    // The check runs against the bag passed to enabled, so it follows later changes to that bag;
    // here it allows the interceptor only while no Disabled is stored.
    const SharedInterceptor checked(inner, [](const ConfigBag& cfg) { return cfg.load<Disabled>() == nullptr; });
    ConfigBag cfg = ConfigBag::base();

    EXPECT_TRUE(permanent.enabled(cfg));
    EXPECT_TRUE(checked.enabled(cfg));
    cfg.store_put(Disabled{});
    // permanent has no check, so storing Disabled leaves it enabled while checked turns off.
    EXPECT_TRUE(permanent.enabled(cfg));
    EXPECT_FALSE(checked.enabled(cfg));

    // The debug text shows permanent: true only for the handle built without a check.
    EXPECT_EQ(debug_string(permanent), "SharedInterceptor { interceptor: CountingInterceptor, permanent: true }");
    EXPECT_EQ(debug_string(checked), "SharedInterceptor { interceptor: CountingInterceptor, permanent: false }");
    EXPECT_EQ(checked.name(), "CountingInterceptor");

    // The stored mask is the inner one; the wrapper's own mask reports every hook.
    EXPECT_TRUE(permanent.implements(Hook::ReadBeforeExecution));
    EXPECT_TRUE(permanent.implements(Hook::ReadAfterExecution));
    EXPECT_FALSE(permanent.implements(Hook::ModifyBeforeSigning));
    EXPECT_EQ(permanent.hook_mask(), ALL_HOOKS);

    // The context is the orchestrator's type; the hook here never looks at it.
    alignas(std::max_align_t) unsigned char context_storage[64] = {};
    const auto& context = *reinterpret_cast<const InterceptorContext*>(context_storage);
    SharedInterceptor forwarding = permanent;
    // Calling through a copy of the handle reaches the same inner object, so its counter goes from
    // 0 to 1.
    ASSERT_TRUE(forwarding.read_before_execution(context, cfg));
    EXPECT_EQ(inner->calls, 1);
}

// ---- handles across threads -------------------------------------------------------------------

class CountedStrategy final : public RetryStrategy {
public:
    // Holds a pointer to an outside counter that its destructor bumps; copying is deleted and a
    // move empties the source, so a moved-from temporary adds nothing when destroyed and only the
    // object finally held counts.
    explicit CountedStrategy(std::atomic<int>& destroyed) : m_destroyed(&destroyed) {}
    CountedStrategy(const CountedStrategy&) = delete;
    CountedStrategy(CountedStrategy&& other) noexcept : m_destroyed(std::exchange(other.m_destroyed, nullptr)) {}
    ~CountedStrategy() override {
        if (m_destroyed) m_destroyed->fetch_add(1);
    }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("CountedStrategy"); }
    tl::expected<ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                         const ConfigBag&) const override {
        // The one-second delay marks answers from this strategy, so each thread can tell its
        // copied handle reached it.
        return ShouldAttempt::yes_after_delay(1s);
    }
    tl::expected<ShouldAttempt, BoxError> should_attempt_retry(const InterceptorContext&, const RuntimeComponents&,
                                                               const ConfigBag&) const override {
        return ShouldAttempt::no();
    }
    std::atomic<int>* m_destroyed;
};

// Eight threads each run 2000 rounds of copying the retry strategy handle into four owners,
// calling it and looking up a scheme and resolver, so reference counts rise and fall concurrently.
TEST(SharedHandles, CloneAndReleaseFromManyThreadsDestroysOnce) {
    std::atomic<int> destroyed{0};
    {
        RuntimeComponentsBuilder b = complete_builder();
        b.set_retry_strategy(SharedRetryStrategy::make(CountedStrategy(destroyed)));
        auto built = std::move(b).build();
        ASSERT_TRUE(built);
        // The components sit behind a shared_ptr so each thread lambda can capture rc by value.
        const auto rc = std::make_shared<const RuntimeComponents>(std::move(*built));
        const ConfigBag cfg = ConfigBag::base();

        std::vector<std::thread> threads;
        std::atomic<int> answers{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, rc] {
                for (int i = 0; i < 2000; ++i) {
                    SharedRetryStrategy copy = rc->retry_strategy();
                    // Three more copies per round, all released when the iteration ends.
                    std::vector<SharedRetryStrategy> more(3, copy);
                    if (auto d = copy->should_attempt_initial_request(*rc, cfg); d && d->delay() == 1s)
                        answers.fetch_add(1);
                    auto scheme = rc->auth_scheme("noAuth");
                    auto resolver = rc->identity_resolver("noAuth");
                    // A failed lookup ends the whole process at once instead of just leaving this
                    // thread's loop.
                    if (!scheme || !resolver) std::abort();
                }
            });
        }
        for (auto& t : threads) t.join();
        // 8 threads × 2000 rounds = 16000 answers, so every call on every copy reached the same
        // strategy.
        EXPECT_EQ(answers.load(), 8 * 2000);
        EXPECT_EQ(destroyed.load(), 0);
        // After the joins all per-thread copies are gone, so only rc holds the strategy and
        // nothing has been destroyed yet.
        EXPECT_EQ(rc->retry_strategy().use_count(), 1);
    }
    // Leaving the block releases rc, the last owner, and the strategy is destroyed exactly once.
    EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace qel_wrenfold_runtime_api::client::testing
