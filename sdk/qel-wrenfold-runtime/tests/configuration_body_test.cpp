/*
 * Tests the orchestrator's configuration step and its handling of response bodies.
 * `apply_configuration` merges client and operation plugins into the `ConfigBag` and runtime
 * components, runs the `read_before_execution` hooks, and then checks that the required components
 * are present. `invoke` is tested for the hooks it still runs after `read_before_execution` fails.
 * `load_response_body` buffers a streamed body under a byte limit, and `trace_response_body` hides
 * sensitive bodies unless the `LOG_SENSITIVE_BODIES` variable allows them. `TestOperation`,
 * `RecordingInterceptor` and the virtual-time loop come from the harness; `RecordingInterceptor`
 * writes "Name:hook" entries into a shared log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
namespace tracing = qel_wrenfold_types::tracing;
namespace body = qel_wrenfold_types::body;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;

// Each helper plugin stores one of these in its layer, tagged with the plugin's name, so loading
// it from the bag shows whose layer won.
struct BodyMarker {
    std::string from;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const { return f.write_str(from); }
};

// Wraps a named config layer and a components builder in a static plugin. With no `order`, the
// plugin keeps the default order of `StaticRuntimePlugin`.
api::SharedRuntimePlugin plugin(std::string name, std::optional<api::Order> order,
                                api::RuntimeComponentsBuilder components) {
    Layer layer(name);
    layer.store_put(BodyMarker{name});
    api::StaticRuntimePlugin p = api::StaticRuntimePlugin()
                                     .with_config(std::move(layer).freeze())
                                     .with_runtime_components(std::move(components));
    if (!order) return api::SharedRuntimePlugin::make(std::move(p));
    return api::SharedRuntimePlugin::make(std::move(p).with_order(*order));
}

// Mixes in the virtual-time loop that `spawn` needs to drive `invoke` to completion.
class Configuration : public ::testing::Test, public LoopOnVirtualTime {};

TEST_F(Configuration, OperationPluginsOverrideClientPluginsAndInterceptorsReadInOrder) {
    TestOperation op(*this);
    HookLog log = op.log;
    orchestrator::RuntimePlugins plugins = op.plugins();
    // Client: a default and an override plugin, added out of order; operation: one plugin.
    api::RuntimeComponentsBuilder client_defaults("client defaults");
    client_defaults.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
    client_defaults.push_interceptor(shared(RecordingInterceptor("ClientDefaults", log)));
    api::RuntimeComponentsBuilder client_override("client override");
    client_override.push_interceptor(shared(RecordingInterceptor("ClientOverride", log)));
    api::RuntimeComponentsBuilder operation("operation plugin");
    const auto operation_strategy = api::SharedRetryStrategy::make(NeverRetryStrategy{});
    operation.set_retry_strategy(operation_strategy);
    operation.push_interceptor(shared(RecordingInterceptor("Operation", log)));
    // The override plugin is registered before the defaults plugin, but the expected log and
    // origins below put defaults first, so order comes from `Order` and not from when a plugin was
    // registered.
    plugins.with_client_plugin(plugin("override", api::Order::Overrides, client_override))
        .with_client_plugin(plugin("defaults", api::Order::Defaults, client_defaults))
        .with_operation_plugin(plugin("op", std::nullopt, operation));

    ConfigBag cfg = ConfigBag::base();
    api::InterceptorContext context(api::Input::make(std::string("x")));
    auto rc = orchestrator::apply_configuration(context, cfg, plugins);
    ASSERT_TRUE(rc);
    // The operation plugin's layer sits above both client layers.
    EXPECT_EQ(cfg.load<BodyMarker>()->from, "op");
    // `same` compares identity: the operation's strategy replaces the client defaults' strategy.
    EXPECT_TRUE(rc->retry_strategy().same(operation_strategy));
    std::vector<std::string> origins;
    // `_origin` holds the name of the builder that contributed the interceptor.
    for (const auto& i : rc->interceptors()) origins.emplace_back(i._origin);
    // The test plugin is an override; the defaults plugin goes before it.
    EXPECT_EQ(*log,
              (std::vector<std::string>{"ClientDefaults:read_before_execution", "I:read_before_execution",
                                        "ClientOverride:read_before_execution", "Operation:read_before_execution"}));
    // "test" is the test operation's own components, which sit between the client defaults and the
    // client override.
    EXPECT_EQ(origins, (std::vector<std::string>{"client defaults", "test", "client override", "operation plugin"}));
}

// The client layer sets only the connect time-out and the operation layer sets only the operation
// time-out. The merged result has both, so the time-outs are merged field by field and neither
// layer replaces the other whole.
TEST_F(Configuration, TheEffectiveTimeOutsAreFixedInTheHeadLayerAndLogged) {
    TestOperation op(*this);
    TimeoutConfig client;
    client.connect_timeout = TimeoutSetting::set(2s);
    op.layer.store_put(client);
    orchestrator::RuntimePlugins plugins = op.plugins();
    Layer operation("operation");
    TimeoutConfig mine;
    mine.operation_timeout = TimeoutSetting::set(9s);
    operation.store_put(mine);
    plugins.with_operation_plugin(
        api::SharedRuntimePlugin::make(api::StaticRuntimePlugin().with_config(std::move(operation).freeze())));

    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scope(capture);
    ConfigBag cfg = ConfigBag::base();
    api::InterceptorContext context(api::Input::make(std::string("x")));
    ASSERT_TRUE(orchestrator::apply_configuration(context, cfg, plugins));
    // The merged `TimeoutConfig` is read from the head layer, where configuration fixed it.
    const TimeoutConfig* fixed = cfg.head().load<TimeoutConfig>();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->operation_timeout, TimeoutSetting::set(9s));
    EXPECT_EQ(fixed->connect_timeout, TimeoutSetting::set(2s));
    // Each settings line is logged exactly once per configuration pass.
    EXPECT_EQ(capture->count_containing("timeout settings for this operation: TimeoutConfig"), 1u);
    EXPECT_EQ(capture->count_containing("retry settings for this operation: RetryConfig"), 1u);
}

TEST_F(Configuration, AMissingComponentFailsAfterBothReadBeforeExecutionRuns) {
    TestOperation op(*this);
    // Drops a required component from the test operation, so the component check fails.
    op.components.set_endpoint_resolver(std::nullopt);
    orchestrator::RuntimePlugins plugins = op.plugins();
    api::RuntimeComponentsBuilder operation("operation plugin");
    operation.push_interceptor(
        shared(RecordingInterceptor("Operation", op.log).failing(Hook::ReadBeforeExecution, "late")));
    plugins.with_operation_plugin(plugin("op", std::nullopt, operation));
    ConfigBag cfg = ConfigBag::base();
    api::InterceptorContext context(api::Input::make(std::string("x")));
    auto rc = orchestrator::apply_configuration(context, cfg, plugins);
    ASSERT_FALSE(rc);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(rc.error().get()),
              "the `endpoint_resolver` runtime component is required");
    // Both `read_before_execution` hooks ran, even though "Operation" fails there with "late". The
    // error returned is the missing component, so the component check comes after the hooks and
    // its error is the one reported.
    EXPECT_EQ(*op.log, (std::vector<std::string>{"I:read_before_execution", "Operation:read_before_execution"}));
    EXPECT_TRUE(context.is_failed());
}

// When `read_before_execution` fails, nothing reaches the server, but every interceptor still runs
// `modify_before_completion` and `read_after_execution`, in that order.
TEST_F(Configuration, AFailingReadBeforeExecutionStillRunsTheCompletionHooksOnly) {
    TestOperation op(*this);
    op.components.push_interceptor(
        shared(RecordingInterceptor("Bad", op.log).failing(Hook::ReadBeforeExecution, "no")));
    auto plugins = op.plugins();
    auto outcome = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("op")), plugins));
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    EXPECT_EQ(*op.log, (std::vector<std::string>{"I:read_before_execution", "Bad:read_before_execution",
                                                 "I:modify_before_completion", "Bad:modify_before_completion",
                                                 "I:read_after_execution", "Bad:read_after_execution"}));
    EXPECT_TRUE(op.server->requests.empty());
}

// ---- response body loading --------------------------------------------------------------------

// Yields its chunks one poll at a time, then fails or ends.
class ChunkedBody final : public body::FrameBody {
public:
    // `announced` becomes the lower bound of the size hint; the upper bound stays unknown.
    ChunkedBody(std::vector<std::string> chunks, bool fail_at_end, std::uint64_t announced = 0)
        : m_chunks(std::move(chunks)), m_fail(fail_at_end), m_announced(announced) {}
    // Each poll returns the next chunk. Once the chunks are used up, it returns an error if
    // `m_fail` is set, otherwise the end of the stream.
    body::Poll<body::Frame> poll_frame(body::Context&) override {
        if (m_next < m_chunks.size())
            return body::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(m_chunks[m_next++]));
        if (m_fail) return BoxError::from_message("connection closed mid-body");
        return body::End{};
    }
    // A failing body never reports the end of the stream, even after its last chunk.
    bool is_end_stream() const override { return !m_fail && m_next == m_chunks.size(); }
    body::SizeHint size_hint() const override { return {m_announced, std::nullopt}; }

private:
    std::vector<std::string> m_chunks;
    bool m_fail;
    std::uint64_t m_announced;
    std::size_t m_next = 0;
};

api::HttpResponse response_of(std::unique_ptr<body::FrameBody> b) {
    return api::HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                             SdkBody::from_frame_body(std::move(b)));
}

TEST(ResponseBodyLoading, LoadsIntoAReReadableBodyWithinTheLimit) {
    auto response = response_of(std::make_unique<ChunkedBody>(std::vector<std::string>{"ab", "cd", "ef"}, false));
    // Six bytes against a limit of six passes, so a body exactly at the limit is accepted.
    ASSERT_TRUE(run_to_end(orchestrator::load_response_body(response, 6)));
    // After loading, the body knows its exact length, which shows up as the upper bound of its
    // size hint.
    EXPECT_EQ(response.body().size_hint().upper, std::optional<std::uint64_t>(6));
    EXPECT_EQ(response.body().bytes()->as_text(), "abcdef");
    // The buffered body can be cloned, unlike the streamed one it replaces.
    auto again = response.body().try_clone();
    ASSERT_TRUE(again);

    auto empty = response_of(std::make_unique<ChunkedBody>(std::vector<std::string>{}, false));
    ASSERT_TRUE(run_to_end(orchestrator::load_response_body(empty, 6)));
    EXPECT_EQ(empty.body().size_hint().upper, std::optional<std::uint64_t>(0));
}

TEST(ResponseBodyLoading, StopsAtTheLimitOrTheFirstReadError) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool fail;
        std::uint64_t announced;
        std::string error;
    };
    // "one byte over" streams 3 + 4 = 7 bytes. "announced over" has no chunks at all but announces
    // 7, so the size hint alone is enough to fail. A read error is reported as "streaming error".
    const std::vector<Case> cases{
        {"one byte over", {"abc", "defg"}, false, 0, "response body exceeds the limit of 6 bytes"},
        {"announced over", {}, false, 7, "response body exceeds the limit of 6 bytes"},
        {"broken half-way", {"abc"}, true, 0, "streaming error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = response_of(std::make_unique<ChunkedBody>(c.chunks, c.fail, c.announced));
        auto loaded = run_to_end(orchestrator::load_response_body(response, 6));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(qel_wrenfold_types::error::display_string(loaded.error().get()), c.error);
    }
}

class SensitiveBodies : public ::testing::Test {
protected:
    // Unsetting the variable keeps a case's value from leaking into later tests.
    void TearDown() override { ::unsetenv("LOG_SENSITIVE_BODIES"); }
};

TEST_F(SensitiveBodies, AreRedactedUnlessLoggingIsAskedFor) {
    struct Case {
        const char* env;
        bool sensitive;
        bool redacted;
    };
    // "1" still redacts, while "TRUE" and "tRuE" both allow logging, so only "true" counts and
    // case doesn't matter. Without the `SensitiveOutput` marker the body is logged in full even
    // with the variable unset.
    const std::vector<Case> cases{{nullptr, true, true},
                                  {"1", true, true},
                                  {"TRUE", true, false},
                                  {"tRuE", true, false},
                                  {nullptr, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) {
            ::setenv("LOG_SENSITIVE_BODIES", c.env, 1);
        } else {
            ::unsetenv("LOG_SENSITIVE_BODIES");
        }
        auto capture = std::make_shared<tracing::CaptureSubscriber>();
        tracing::ScopedSubscriber scope(capture);
        ConfigBag cfg = ConfigBag::base();
        // Without this marker in the bag the response is not treated as sensitive.
        if (c.sensitive) cfg.store_put(orchestrator::SensitiveOutput{});
        api::HttpResponse response(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                                   SdkBody::from_slice("secret-token"));
        orchestrator::trace_response_body(response, cfg);
        const auto events = capture->events();
        // Exactly one event is expected, with the response as a field.
        ASSERT_EQ(events.size(), 1u);
        const std::string field(*events[0].field("response"));
        // In full the response's own debug form is logged (whose body the body type guards itself).
        if (c.redacted) {
            EXPECT_EQ(field, "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true");
        } else {
            // The prefix check matches the start of the response's debug form.
            EXPECT_EQ(field.rfind("Response {", 0), 0u) << field;
        }
    }
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
