/*
 * Tests the generic operation made by OperationBuilder, each on virtual time so spawned
 * invocations can be stepped with advance. The fixture's builder points a playback connector at
 * one base URL with no auth and no retries. Its serializer turns the input string into a request
 * path, and its deserializer maps a non-success status to TestServiceError. The tests check the
 * sent URLs and headers, what the config bag holds at the first hook, the tracing spans, typed
 * service errors, the operation time-out and the fatal exits for missing names. They also check
 * that send_typed recovers the output and error types.
 */
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
namespace result = qel_wrenfold_types::result;
using orchestrator::operation::Operation;
using orchestrator::operation::OperationBuilder;
using qel_wrenfold_types::fatal::FATAL_EXIT_CODE;

// Stored by every marker plugin under one type, so the probe can tell whose layer the bag resolves
// to; render writes only the origin name.
struct Marker {
    std::string from;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const { return f.write_str(from); }
};

// Sees what the operation's bag holds when the operation starts.
class BagProbe final : public api::Interceptor {
public:
    // Shared by the test and the probe; a field stays empty when the bag held no value of that
    // type.
    struct Seen {
        std::optional<std::string> metadata;
        std::optional<std::string> marker;
        std::optional<std::string> endpoint_params;
    };
    explicit BagProbe(std::shared_ptr<Seen> seen) : m_seen(std::move(seen)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("BagProbe");
    }
    std::string_view name() const override { return "BagProbe"; }
    // Asks only for ReadBeforeExecution, the one hook this probe overrides.
    std::uint32_t hook_mask() const override { return api::hook_bit(Hook::ReadBeforeExecution); }
    // Records each value the bag holds; metadata is joined as "service.operation", so the
    // builder's names give "imds.get".
    Outcome read_before_execution(const Ctx&, ConfigBag& cfg) override {
        if (const auto* m = cfg.load<api::orchestrator::Metadata>()) m_seen->metadata = m->service + "." + m->operation;
        if (const auto* m = cfg.load<Marker>()) m_seen->marker = m->from;
        if (const auto* p = cfg.load<api::EndpointResolverParams>()) m_seen->endpoint_params = fmt::debug_string(*p);
        return {};
    }

private:
    std::shared_ptr<Seen> m_seen;
};

// Builds a static plugin whose frozen layer holds a Marker naming `from`; the interceptor, when
// given, goes into its runtime components.
api::SharedRuntimePlugin marker_plugin(std::string from,
                                       std::optional<api::SharedInterceptor> interceptor = std::nullopt) {
    Layer layer("marker");
    layer.store_put(Marker{std::move(from)});
    api::RuntimeComponentsBuilder components("marker");
    if (interceptor) components.push_interceptor(*interceptor);
    return api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                              .with_config(std::move(layer).freeze())
                                              .with_runtime_components(std::move(components)));
}

class GenericOperation : public ::testing::Test, public LoopOnVirtualTime {
protected:
    // Shared with the playback client: the test scripts exchanges into it and reads back the
    // requests and headers it recorded.
    std::shared_ptr<PlaybackConnector::State> m_server = std::make_shared<PlaybackConnector::State>();

    // Hands the loop's sleep to the server first, so a scripted exchange delay waits on virtual
    // time; each call returns a fresh builder.
    OperationBuilder<std::string, std::string, TestServiceError> builder() {
        m_server->sleep = sleep();
        return OperationBuilder<std::string, std::string, TestServiceError>()
            .service_name("imds")
            .operation_name("get")
            .endpoint_url("http://127.0.0.1:1338/latest")
            .no_auth()
            .never_retry()
            .sleep_impl(sleep())
            .http_client(api::SharedHttpClient::make(PlaybackClient(m_server)))
            .serializer([](std::string path) -> tl::expected<api::HttpRequest, BoxError> {
                api::HttpRequest request(SdkBody::empty());
                // The input is appended after a "/", so "meta-data/instance-id" lands at the base
                // URL's path plus "/meta-data/instance-id"; a URI that cannot be set becomes a
                // construction error.
                if (!request.set_uri("/" + path)) return tl::unexpected(BoxError::from_message("bad path"));
                return request;
            })
            .deserializer([](const api::HttpResponse& response) -> tl::expected<std::string, TestServiceError> {
                const std::string text(response.body().bytes()->as_text());
                // Any non-success status yields the body text as a TestServiceError, e.g. a 404
                // with body "NotFound" gives code "NotFound".
                if (!response.status().is_success()) return tl::unexpected(TestServiceError(text));
                return text;
            });
    }
};

TEST_F(GenericOperation, SendsToItsUrlUnsignedAndParsesTheTypedOutput) {
    auto seen = std::make_shared<BagProbe::Seen>();
    m_server->exchanges = {{.status = 200, .body = "i-0abc"}};
    const auto op = builder()
                        .runtime_plugin(marker_plugin("first", api::SharedInterceptor::permanent(BagProbe(seen))))
                        .runtime_plugin(marker_plugin("second"))
                        .build();
    // No exchange has a delay, so both invocations finish without advancing the clock.
    auto first = spawn(op.invoke("meta-data/instance-id"));
    auto second = spawn(op.invoke("meta-data/ami-id"));
    ASSERT_TRUE(first->done && second->done);
    ASSERT_TRUE(first->value->has_value());
    EXPECT_EQ(**first->value, "i-0abc");
    EXPECT_EQ(m_server->requests, (std::vector<std::string>{"GET http://127.0.0.1:1338/latest/meta-data/instance-id",
                                                            "GET http://127.0.0.1:1338/latest/meta-data/ami-id"}));
    for (const auto& headers : m_server->headers) {
        for (const auto& [name, value] : headers) EXPECT_NE(name, "authorization");
    }
    EXPECT_EQ(seen->metadata, std::optional<std::string>("imds.get"));
    // Plugins of one class: the one added later wins.
    EXPECT_EQ(seen->marker, std::optional<std::string>("second"));
    EXPECT_EQ(
        seen->endpoint_params,
        std::optional<std::string>("EndpointResolverParams { inner: TypeErasedBox[!Clone]:NoParams, property: {} }"));
}

// Captures tracing events for this test only; the attempt event must be nested in the invoke span,
// then try_op, with the outermost span carrying the service and method names.
TEST_F(GenericOperation, RunsEachCallInsideItsInvokeSpan) {
    auto capture = std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>();
    qel_wrenfold_types::tracing::ScopedSubscriber scope(capture);
    const auto op = builder().build();
    auto outcome = spawn(op.invoke("meta-data/instance-id"));
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    std::vector<std::string> attempts;
    for (const auto& e : capture->events()) {
        if (!e.message.starts_with("beginning attempt #")) continue;
        attempts.push_back(e.span_names());
        ASSERT_FALSE(e.spans.empty());
        EXPECT_EQ(e.spans.front().field("rpc.service").value_or(""), "imds");
        EXPECT_EQ(e.spans.front().field("rpc.method").value_or(""), "get");
    }
    EXPECT_EQ(attempts, std::vector<std::string>{"invoke:try_op"});
}

TEST_F(GenericOperation, AServiceErrorArrivesTypedWithItsRawResponseAndIsNotRetried) {
    // The second exchange would succeed, but never_retry keeps it from being asked for, so only
    // one request is recorded.
    m_server->exchanges = {{.status = 404, .body = "NotFound"}, {.status = 200, .body = "late"}};
    const auto op = builder().build();
    auto outcome = spawn(op.invoke("meta-data/missing"));
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    const auto* service = outcome->value->error().as_service_error();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->err().code(), "NotFound");
    EXPECT_EQ(service->raw_response().status().as_u16(), 404);
    EXPECT_EQ(m_server->requests.size(), 1u);
}

TEST_F(GenericOperation, TimeOutsComeFromItsConfiguration) {
    // The response takes 5 s against a 2 s operation time-out: at 1999 ms nothing has finished,
    // and at 2000 ms the call ends with TimeoutError.
    m_server->exchanges = {{.status = 200, .body = "slow", .delay = 5s}};
    qel_wrenfold_types::timeout::TimeoutConfig timeouts;
    timeouts.operation_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(2s);
    const auto op = builder().timeout_config(timeouts).build();
    auto outcome = spawn(op.invoke("slow"));
    advance(1999ms);
    EXPECT_FALSE(outcome->done);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    EXPECT_TRUE(std::holds_alternative<result::TimeoutError>(outcome->value->error().variant()));
}

// The service name is checked before the operation name, so a builder with neither reports the
// service name first.
TEST(GenericOperationDeathTest, NamesAreRequiredServiceFirst) {
    EXPECT_EXIT((void)(OperationBuilder<std::string, std::string, TestServiceError>().build()),
                ::testing::ExitedWithCode(FATAL_EXIT_CODE), "service_name required");
    EXPECT_EXIT((void)(OperationBuilder<std::string, std::string, TestServiceError>().service_name("imds").build()),
                ::testing::ExitedWithCode(FATAL_EXIT_CODE), "operation_name required");
}

// ---- typed send --------------------------------------------------------------------------------

class TypedSend : public ::testing::Test, public LoopOnVirtualTime {};

TEST_F(TypedSend, RecoversTheOutputAndTheServiceErrorTypes) {
    TestOperation op(*this);
    // Exchanges are served in order, so the first send gets 200 and the second gets 403.
    op.serve({{.status = 200, .body = "AssumedRole"}, {.status = 403, .body = "AccessDenied"}});
    auto plugins = op.plugins();
    auto ok = spawn(orchestrator::operation::send_typed<std::string, TestServiceError>(
        "TOKENRY", "AssumeRole", api::Input::make(std::string("role")), plugins));
    auto denied = spawn(orchestrator::operation::send_typed<std::string, TestServiceError>(
        "TOKENRY", "AssumeRole", api::Input::make(std::string("role")), plugins));
    ASSERT_TRUE(ok->done && denied->done);
    ASSERT_TRUE(ok->value->has_value());
    EXPECT_EQ(**ok->value, "AssumedRole");
    ASSERT_FALSE(denied->value->has_value());
    ASSERT_NE(denied->value->error().as_service_error(), nullptr);
    EXPECT_EQ(denied->value->error().as_service_error()->err().code(), "AccessDenied");
}

// Asks for an int output while the deserializer produces a string; the process must exit fatally,
// so the loop and operation live inside this helper, which runs in the death test's child.
void send_with_the_wrong_output_type() {
    LoopOnVirtualTime loop;
    TestOperation op(loop);
    auto plugins = op.plugins();
    auto outcome = loop.spawn(orchestrator::operation::send_typed<int, TestServiceError>(
        "TOKENRY", "AssumeRole", api::Input::make(std::string("role")), plugins));
    (void)outcome;
}

TEST(TypedSendDeathTest, AnOutputOfAnotherTypeIsABug) {
    EXPECT_EXIT(send_with_the_wrong_output_type(), ::testing::ExitedWithCode(FATAL_EXIT_CODE), "correct output type");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
