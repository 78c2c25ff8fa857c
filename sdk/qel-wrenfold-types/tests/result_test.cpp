/*
 * Tests how an OrchestratorError raised at some phase of a request becomes the SdkError a caller
 * sees, along with the ConnectorError, ConnectionStatus and ConnectionMetadata values it can
 * carry. ModeledError and Raw instantiate the templates, and make builds one OrchestratorError per
 * kind. A phase table drives into_sdk_error and checks the resulting variant, the cause chain and
 * whether the raw response survives. Further tests pin fixed display texts, debug renderings,
 * builder preconditions that abort, and that poisoning a connection logs an event and runs the
 * shared poison function.
 */
#include "qel_wrenfold_types/result.h"

#include <gtest/gtest.h>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_types::result {
namespace {

using error::display_string;
using error::ErrorChainDisplay;
using error::ErrorMetadata;
using fmt::debug_string;

// A modeled service error and a raw response stand-in.
class ModeledError final : public Error {
public:
    explicit ModeledError(std::string code) : m_code(std::move(code)) {}
    // Display writes only the code, and render produces ModeledError("code"), the form that
    // appears in the expected renderings below.
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_code); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("ModeledError").field(m_code).finish();
    }

private:
    std::string m_code;
};

struct Raw {
    int status;
    // Raw defines no display, so it appears only in debug output, as Raw(status).
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("Raw").field(status).finish(); }
};

using Orch = OrchestratorError<ModeledError>;
using Sdk = SdkError<ModeledError, Raw>;

// One entry per OrchestratorError constructor, plus an Other whose box holds a ConnectorError, to
// see whether conversion looks inside the box.
enum class Made { Interceptor, Operation, Timeout, Connector, Response, Other, OtherWrappingConnector };

Orch make(Made kind) {
    switch (kind) {
    case Made::Interceptor:
        // The interceptor name Probe and the kind read_before_transmit reappear in the expected
        // chains of the table below.
        return Orch::interceptor(InterceptorError::hook(InterceptorError::Kind::ReadBeforeTransmit, "Probe",
                                                        BoxError::from_message("hook failed")));
    case Made::Operation: return Orch::operation(ModeledError("ExpiredToken"));
    case Made::Timeout: return Orch::timeout(BoxError::from_message("deadline"));
    case Made::Connector: return Orch::connector(ConnectorError::io(BoxError::from_message("reset")));
    case Made::Response: return Orch::response(BoxError::from_message("bad xml"));
    case Made::Other: return Orch::other(BoxError::from_message("other failure"));
    case Made::OtherWrappingConnector:
        return Orch::other(BoxError(ConnectorError::io(BoxError::from_message("reset"))));
    }
    // Reached only if kind holds a value outside the enumerators, so every path returns an error.
    return Orch::other(BoxError::from_message("unreachable"));
}

// variant is the prefix of the SdkError's debug rendering, and keeps_response tells whether
// raw_response() is non-null after conversion.
struct Row {
    Made kind;
    Phase phase;
    bool with_response;
    std::string_view variant;  // rendering's variant name of the SdkError
    std::string_view chain;    // ErrorChainDisplay without the rendering
    bool keeps_response;
};

TEST(OrchestratorError, ConversionByPhase) {
    // Operation becomes ServiceError, Timeout becomes TimeoutError and drops any response, and
    // Connector becomes DispatchFailure. Interceptor and Other errors depend on phase: during
    // serialization they are construction failures. From BeforeTransmit on, without a response
    // they become dispatch failures wrapped in a connector "other", and with a response they
    // become response errors that keep it.
    const Row rows[] = {
        {Made::Operation, Phase::Deserialization, true, "ServiceError", "service error: ExpiredToken", true},
        {Made::Timeout, Phase::Transmit, false, "TimeoutError", "request has timed out: deadline", false},
        {Made::Timeout, Phase::Deserialization, true, "TimeoutError", "request has timed out: deadline", false},
        {Made::Connector, Phase::Transmit, false, "DispatchFailure", "dispatch failure: io error: reset", false},
        {Made::Response, Phase::Deserialization, true, "ResponseError", "response error: bad xml", true},
        // Interceptor by phase
        {Made::Interceptor, Phase::BeforeSerialization, false, "ConstructionFailure",
         "failed to construct request: Probe read_before_transmit interceptor encountered an error: hook failed",
         false},
        {Made::Interceptor, Phase::Serialization, false, "ConstructionFailure",
         "failed to construct request: Probe read_before_transmit interceptor encountered an error: hook failed",
         false},
        {Made::Interceptor, Phase::BeforeTransmit, true, "ResponseError",
         "response error: Probe read_before_transmit interceptor encountered an error: hook failed", true},
        {Made::Interceptor, Phase::Transmit, false, "DispatchFailure",
         "dispatch failure: other: Probe read_before_transmit interceptor encountered an error: hook failed", false},
        {Made::Interceptor, Phase::BeforeDeserialization, true, "ResponseError",
         "response error: Probe read_before_transmit interceptor encountered an error: hook failed", true},
        {Made::Interceptor, Phase::AfterDeserialization, true, "ResponseError",
         "response error: Probe read_before_transmit interceptor encountered an error: hook failed", true},
        // Other by phase
        {Made::Other, Phase::Serialization, false, "ConstructionFailure", "failed to construct request: other failure",
         false},
        {Made::Other, Phase::BeforeTransmit, false, "DispatchFailure", "dispatch failure: other: other failure", false},
        {Made::Other, Phase::Transmit, true, "ResponseError", "response error: other failure", true},
        {Made::Other, Phase::Deserialization, true, "ResponseError", "response error: other failure", true},
        // An Other that is a connector error stays that connector error, response or not
        {Made::OtherWrappingConnector, Phase::Transmit, true, "DispatchFailure", "dispatch failure: io error: reset",
         false},
        {Made::OtherWrappingConnector, Phase::BeforeTransmit, false, "DispatchFailure",
         "dispatch failure: io error: reset", false},
    };
    for (const auto& row : rows) {
        std::optional<Raw> response;
        // Status 503 is checked below to show that the given response itself is the one kept.
        if (row.with_response) response = Raw{503};
        Sdk sdk = make(row.kind).into_sdk_error<Raw>(row.phase, std::move(response));
        // Names the phase and variant in failure messages, since one loop covers every row.
        const std::string where = std::string(phase_name(row.phase)) + " / " + std::string(row.variant);
        // The variant is read from the debug rendering, which starts with the variant name and an
        // opening parenthesis.
        EXPECT_TRUE(debug_string(sdk).starts_with(std::string(row.variant) + "("))
            << where << ": " << debug_string(sdk);
        const std::string chain = ErrorChainDisplay(sdk).to_string();
        // ErrorChainDisplay appends the rendering after " (", so cutting there leaves only the
        // message chain; none of the expected chains contains " (".
        EXPECT_EQ(chain.substr(0, chain.find(" (")), row.chain) << where;
        EXPECT_EQ(sdk.raw_response() != nullptr, row.keeps_response) << where;
        if (row.keeps_response) {
            EXPECT_EQ(sdk.raw_response()->status, 503);
        }
    }
}

TEST(OrchestratorError, InterceptorFailureBeforeTransmitWithoutResponseIsAnUnknownOtherConnectorError) {
    // With no response at BeforeTransmit, the interceptor error becomes a dispatch failure. Its
    // connector error is Other with no retry kind, displays just "other", and has connection
    // status Unknown.
    Sdk sdk = make(Made::Interceptor).into_sdk_error<Raw>(Phase::BeforeTransmit, std::nullopt);
    const DispatchFailure* dispatch = sdk.as_dispatch_failure();
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ(display_string(dispatch->source), "other");
    ASSERT_TRUE(dispatch->source.as_other());
    EXPECT_EQ(*dispatch->source.as_other(), std::nullopt);
    EXPECT_TRUE(dispatch->source.connection().is_unknown());
}

TEST(OrchestratorError, OtherWrappingAnIoConnectorErrorKeepsItsKind) {
    // The boxed ConnectorError is taken as it is, so its io kind survives and Raw{200} is not
    // kept.
    Sdk sdk = make(Made::OtherWrappingConnector).into_sdk_error<Raw>(Phase::Transmit, Raw{200});
    ASSERT_NE(sdk.as_dispatch_failure(), nullptr);
    EXPECT_TRUE(sdk.as_dispatch_failure()->source.is_io());
}

TEST(OrchestratorErrorDeathTest, APhaseAfterTransmissionNeedsItsResponse) {
    // Phases after transmission need a response, and passing none aborts with a message containing
    // "phase has a response".
    EXPECT_DEATH((void)make(Made::Response).into_sdk_error<Raw>(Phase::Deserialization, std::nullopt),
                 "phase has a response");
    EXPECT_DEATH((void)make(Made::Other).into_sdk_error<Raw>(Phase::AfterDeserialization, std::nullopt),
                 "phase has a response");
}

TEST(OrchestratorError, Rendering) {
    // The debug rendering nests the kind with named fields, and a boxed message renders as a
    // quoted string.
    EXPECT_EQ(debug_string(make(Made::Timeout)), "OrchestratorError { kind: Timeout { source: \"deadline\" } }");
    EXPECT_EQ(debug_string(make(Made::Operation)),
              "OrchestratorError { kind: Operation { err: ModeledError(\"ExpiredToken\") } }");
}

TEST(SdkError, DisplaysOnlyItsFixedText) {
    // Each SdkError variant displays a fixed phrase without its cause; the cause is reached only
    // through source() or ErrorChainDisplay.
    EXPECT_EQ(display_string(Sdk::construction_failure(BoxError::from_message("x"))), "failed to construct request");
    EXPECT_EQ(display_string(Sdk::timeout_error(BoxError::from_message("x"))), "request has timed out");
    EXPECT_EQ(display_string(Sdk::dispatch_failure(ConnectorError::user(BoxError::from_message("x")))),
              "dispatch failure");
    EXPECT_EQ(display_string(Sdk::response_error(BoxError::from_message("x"), Raw{500})), "response error");
    Sdk service = Sdk::service_error(ModeledError("Throttling"), Raw{400});
    EXPECT_EQ(display_string(service), "service error");
    EXPECT_EQ(debug_string(service),
              "ServiceError(ServiceError { source: ModeledError(\"Throttling\"), raw: Raw(400) })");
    // into_variant moves out the variant of contexts, and into_err then yields the modeled error,
    // whose display is its code.
    auto ctx = std::get<ServiceError<ModeledError, Raw>>(std::move(service).into_variant());
    EXPECT_EQ(display_string(std::move(ctx).into_err()), "Throttling");
}

TEST(SdkError, ChainOfAConnectorTimeout) {
    // A ConnectorError renders its kind, its quoted cause and its connection status, which is
    // Unknown when none was set.
    Sdk sdk = Sdk::dispatch_failure(ConnectorError::timeout(BoxError::from_message("no answer within 3.1s")));
    EXPECT_EQ(
        ErrorChainDisplay(sdk).to_string(),
        "dispatch failure: timeout: no answer within 3.1s (DispatchFailure(DispatchFailure { source: ConnectorError "
        "{ kind: Timeout, source: \"no answer within 3.1s\", connection: Unknown } }))");
}

TEST(SdkError, MissingRoleNameIsAConstructionFailure) {
    // A missing required field becomes a construction failure: the display stays fixed, while
    // source() returns the BuildError that names the field and its detail.
    Sdk sdk = Sdk::construction_failure(error::BuildError::missing_field("role_name", "cannot be empty or unset"));
    EXPECT_EQ(display_string(sdk), "failed to construct request");
    ASSERT_NE(sdk.source(), nullptr);
    EXPECT_EQ(display_string(*sdk.source()), "role_name was missing: cannot be empty or unset");
}

TEST(ConnectorError, KindsStatusesAndRendering) {
    // Other connector errors carry an optional retry kind, rendered as Some(ThrottlingError),
    // while the display is just "other".
    ConnectorError throttled =
        ConnectorError::other(BoxError::from_message("slow down"), error::RetryErrorKind::ThrottlingError);
    EXPECT_EQ(display_string(throttled), "other");
    EXPECT_EQ(debug_string(throttled),
              "ConnectorError { kind: Other(Some(ThrottlingError)), source: \"slow down\", connection: Unknown }");
    EXPECT_EQ(display_string(ConnectorError::user(BoxError::from_message("x"))), "user error");
    EXPECT_EQ(display_string(ConnectorError::io(BoxError::from_message("x"))), "io error");

    int poisoned = 0;
    // The local address is never set, so it renders as None.
    auto meta = connection::ConnectionMetadata::builder()
                    .is_proxied(false)
                    .remote_addr({"127.0.0.1", 443})
                    .poison_fn([&] { ++poisoned; })
                    .build();
    ConnectorError connected =
        ConnectorError::io(BoxError::from_message("reset")).with_connection(ConnectionStatus::connected(meta));
    EXPECT_EQ(
        debug_string(connected.connection()),
        "Connected(WrenfoldConnection { is_proxied: false, remote_addr: Some(127.0.0.1:443), local_addr: None })");
    // Poisoning through the status metadata runs the captured lambda, so the status holds the same
    // callable that was given to the builder.
    connected.connection().metadata()->poison();
    EXPECT_EQ(poisoned, 1);
    // set_connection replaces the status in place.
    connected.set_connection(ConnectionStatus::never_connected());
    EXPECT_TRUE(connected.connection().is_never_connected());
    EXPECT_EQ(debug_string(ConnectionStatus::never_connected()), "NeverConnected");
}

TEST(ConnectionMetadata, PoisonLogsAndCallsTheSharedFunctionEachTime) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    // The capture subscriber collects events while scope is alive, which covers both poison calls.
    tracing::ScopedSubscriber scope(capture);
    int calls = 0;
    auto meta = connection::ConnectionMetadata::builder().is_proxied(true).poison_fn([&] { ++calls; }).build();
    // Both calls raise the same counter because the copy shares the function, and each call logs
    // its own event.
    const auto copy = meta;  // clones share the function
    meta.poison();
    copy.poison();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(
        capture->count_containing("Connection encountered an issue and should not be re-used. Marking it for closure"),
        2u);
    // The first event carries a see_for_more_info field.
    EXPECT_TRUE(capture->events().front().field("see_for_more_info").has_value());
    EXPECT_EQ(debug_string(meta), "WrenfoldConnection { is_proxied: true, remote_addr: None, local_addr: None }");
    // An IPv6 host is put in brackets before the port.
    EXPECT_EQ(debug_string(connection::SocketAddr{"::1", 8443}), "[::1]:8443");
}

TEST(ConnectionMetadataDeathTest, BuilderNeedsProxiedThenPoison) {
    // build checks is_proxied first and then poison_fn, and each missing one aborts with its own
    // message; the remote address may stay unset.
    EXPECT_DEATH((void)connection::ConnectionMetadata::builder().build(),
                 "is_proxied should be set for ConnectionMetadata");
    EXPECT_DEATH((void)connection::ConnectionMetadata::builder().is_proxied(false).build(),
                 "poison_fn should be set for ConnectionMetadata");
}

}  // namespace
}  // namespace qel_wrenfold_types::result
