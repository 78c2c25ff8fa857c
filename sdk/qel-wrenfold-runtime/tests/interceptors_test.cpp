/*
 * Checks the free functions that run one interceptor hook across the interceptor list of a
 * RuntimeComponents. A table of Runner entries pairs each Hook with its name and its runner, so
 * the main test repeats one scenario for every hook. In that scenario there are five interceptors:
 * two fail, one has the hook masked out and one is switched off by a ConfigBag predicate. Each
 * pass builds fresh components through components_with_interceptors and captures tracing events.
 * It then checks the call log, the returned error and the debug line left by the earlier failure.
 * Two smaller tests cover an empty list and the error's display text.
 */
#include "qel_wrenfold_runtime/client/interceptors.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using namespace interceptors;
using api::InterceptorContext;

// Fills the builder with fixed, inert components (no auth options, a static endpoint, no retries,
// the noAuth scheme and a resolver for it) so that only the interceptors vary; the build result is
// dereferenced, so these components must be enough for it to succeed.
api::RuntimeComponents components_with_interceptors(const std::vector<api::SharedInterceptor>& list) {
    api::RuntimeComponentsBuilder b("test");
    b.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(FixedOptions({})));
    b.set_endpoint_resolver(api::SharedEndpointResolver::make(StaticUriEndpointResolver("https://127.0.0.1")));
    b.set_identity_cache(api::SharedIdentityCache::make(PassThroughCache{}));
    b.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
    b.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
    b.push_identity_resolver(AuthSchemeId("noAuth"), api::SharedIdentityResolver::make(TextIdentityResolver("nobody")));
    // Interceptors are pushed in list order, and the expected log in the main test (A, then B,
    // then C) shows the runners call them in that order.
    for (const auto& i : list) b.push_interceptor(i);
    return *std::move(b).build();
}

struct Runner {
    Hook hook;
    const char* name;
    // One uniform signature for every hook, so the main test can drive all runners the same way.
    std::function<HookResult(InterceptorContext&, const api::RuntimeComponents&, ConfigBag&)> run;
};

const std::vector<Runner>& runners() {
    static const std::vector<Runner> all{
        {Hook::ReadBeforeExecution, "read_before_execution",
         [](InterceptorContext& c, const api::RuntimeComponents& rc, ConfigBag& b) {
             // This runner takes the interceptor list and a flag instead of the components, so it
             // is wrapped to fit the shared signature; the empty-list test shows that passing
             // false changes its trace line to mention "client".
             return run_read_before_execution(rc.interceptors(), true, c, b);
         }},
        {Hook::ModifyBeforeSerialization, "modify_before_serialization", run_modify_before_serialization},
        {Hook::ReadBeforeSerialization, "read_before_serialization", run_read_before_serialization},
        {Hook::ReadAfterSerialization, "read_after_serialization", run_read_after_serialization},
        {Hook::ModifyBeforeRetryLoop, "modify_before_retry_loop", run_modify_before_retry_loop},
        {Hook::ReadBeforeAttempt, "read_before_attempt", run_read_before_attempt},
        {Hook::ModifyBeforeSigning, "modify_before_signing", run_modify_before_signing},
        {Hook::ReadBeforeSigning, "read_before_signing", run_read_before_signing},
        {Hook::ReadAfterSigning, "read_after_signing", run_read_after_signing},
        {Hook::ModifyBeforeTransmit, "modify_before_transmit", run_modify_before_transmit},
        {Hook::ReadBeforeTransmit, "read_before_transmit", run_read_before_transmit},
        {Hook::ReadAfterTransmit, "read_after_transmit", run_read_after_transmit},
        {Hook::ModifyBeforeDeserialization, "modify_before_deserialization", run_modify_before_deserialization},
        {Hook::ReadBeforeDeserialization, "read_before_deserialization", run_read_before_deserialization},
        {Hook::ReadAfterDeserialization, "read_after_deserialization", run_read_after_deserialization},
        {Hook::ModifyBeforeAttemptCompletion, "modify_before_attempt_completion", run_modify_before_attempt_completion},
        {Hook::ReadAfterAttempt, "read_after_attempt", run_read_after_attempt},
        {Hook::ModifyBeforeCompletion, "modify_before_completion", run_modify_before_completion},
        {Hook::ReadAfterExecution, "read_after_execution", run_read_after_execution},
    };
    // A function-local static: the table is built on first use and then shared by every test.
    return all;
}

// Marker type stored in the bag by the main test; the interceptor named "Disabled" is enabled only
// while the bag holds no Disabled value.
struct Disabled {
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.write_str("Disabled");
    }
};

// Every runner: all enabled interceptors implementing the hook run; the masked-out one and the
// disabled one are neither called nor (for the masked one) asked; the last failure is reported.
TEST(HookRunners, EveryRunnerRunsAllAndReportsTheLastFailure) {
    for (const Runner& r : runners()) {
        SCOPED_TRACE(r.name);
        auto capture = std::make_shared<tracing::CaptureSubscriber>();
        tracing::ScopedSubscriber scope(capture);
        HookLog log = make_log();
        auto enable_asked = std::make_shared<int>(0);
        // Every hook bit except this runner's. The "Masked" interceptor therefore does not
        // implement the hook, and the runner skips it without calling its enable predicate, as the
        // zero count in enable_asked shows.
        const std::uint32_t without_hook = api::ALL_HOOKS & ~api::hook_bit(r.hook);
        std::vector<api::SharedInterceptor> list{
            shared(RecordingInterceptor("A", log).failing(r.hook, "a failed")),
            api::SharedInterceptor(std::make_shared<RecordingInterceptor>(
                                       RecordingInterceptor("Masked", log, without_hook).failing(r.hook, "x")),
                                   [enable_asked](const ConfigBag&) {
                                       // Counts how many times the predicate was asked; the test
                                       // expects zero.
                                       ++*enable_asked;
                                       return true;
                                   }),
            api::SharedInterceptor(std::make_shared<RecordingInterceptor>("Disabled", log),
                                   [](const ConfigBag& cfg) { return cfg.load<Disabled>() == nullptr; }),
            shared(RecordingInterceptor("B", log).failing(r.hook, "b failed")),
            shared(RecordingInterceptor("C", log)),
        };
        // Fresh components, log and bag for each hook, so no state carries over between passes.
        const auto rc = components_with_interceptors(list);
        ConfigBag bag = ConfigBag::base();
        // With this stored, the "Disabled" interceptor's predicate returns false and the runner
        // skips it.
        bag.store_put(Disabled{});
        InterceptorContext context(api::Input::make(std::string("in")));

        HookResult result = r.run(context, rc, bag);

        const std::string hook = r.name;
        // Both A and B fail, yet C still runs: a failure does not stop the later interceptors of
        // the same hook.
        EXPECT_EQ(*log, (std::vector<std::string>{"A:" + hook, "B:" + hook, "C:" + hook}));
        EXPECT_EQ(*enable_asked, 0);
        ASSERT_FALSE(result);
        // The returned error carries the hook as its kind, the last failing interceptor's name
        // ("B") and that interceptor's error as its source.
        EXPECT_EQ(result.error().kind(), r.hook);
        EXPECT_EQ(result.error().interceptor_name(), std::optional<std::string>("B"));
        EXPECT_EQ(qel_wrenfold_types::error::display_string(*result.error().source()), "b failed");
        // A's earlier failure is not returned; instead it appears once at debug level as
        // "<name>::<hook>: <display> (<debug>)".
        const auto debug = capture->events_at(tracing::Level::Debug);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].message, "A::" + hook + ": a failed (\"a failed\")");
    }
}

// With no interceptors a runner succeeds and still emits one trace line per call.
TEST(HookRunners, AnEmptyListSucceedsAndStillLogsItsLine) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(capture);
    const auto rc = components_with_interceptors({});
    ConfigBag bag = ConfigBag::base();
    InterceptorContext context(api::Input::make(std::string("in")));
    EXPECT_TRUE(run_read_after_attempt(context, rc, bag));
    EXPECT_TRUE(run_read_before_execution(rc.interceptors(), false, context, bag));
    const auto traces = capture->events_at(tracing::Level::Trace);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].message, "running `read_after_attempt` interceptors");
    EXPECT_EQ(traces[1].message, "running client `read_before_execution` interceptors");
}

// The top-level display of a hook error combines the interceptor's name with the hook, in the
// exact wording checked below.
TEST(HookRunners, TheErrorDisplaysTheInterceptorAndTheHook) {
    HookLog log = make_log();
    const auto rc = components_with_interceptors(
        {shared(RecordingInterceptor("Poison", log).failing(Hook::ReadBeforeAttempt, "x"))});
    ConfigBag bag = ConfigBag::base();
    InterceptorContext context(api::Input::make(std::string("in")));
    auto result = run_read_before_attempt(context, rc, bag);
    ASSERT_FALSE(result);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(result.error()),
              "Poison read_Before_attempt interceptor encountered an error");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
