/*
 * Tests the interceptor context that carries input, request, response and output through an
 * operation's phases, and the orchestrator's mapping of failures to SDK errors. The helpers build
 * a context already past serialisation, in BeforeTransmit with its request set, which is where
 * retry attempts start. The context tests cover checkpoint saving and rewinding, error replacement
 * and its logging, finalize, and the fatal exits on broken invariants. The mapping tests check
 * which SDK error variant each orchestrator error becomes for a given phase and response, and how
 * service errors are converted or unwrapped.
 */
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel_wrenfold_runtime_api/client/orchestrator.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime_api::client {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
namespace result = qel_wrenfold_types::result;
using http::SdkBody;
using qel_wrenfold_types::body::Frame;
using qel_wrenfold_types::body::Poll;
using qel_wrenfold_types::body::SizeHint;
using qel_wrenfold_types::error::InterceptorError;
using qel_wrenfold_types::fatal::FATAL_EXIT_CODE;

// A one-shot stream: a request carrying it cannot be copied.
class OneShot final : public qel_wrenfold_types::body::FrameBody {
public:
    // Ends at once with no frames and reports an exact size of zero; a request carrying it fails
    // to clone, as the checkpoint test shows.
    Poll<Frame> poll_frame(qel_wrenfold_types::body::Context&) override { return qel_wrenfold_types::body::End{}; }
    bool is_end_stream() const override { return true; }
    SizeHint size_hint() const override { return SizeHint::exact(0); }
};

HttpRequest request_with(SdkBody body, std::string_view uri = "https://svc.example.com/op") {
    HttpRequest request(std::move(body));
    // A URI that fails to parse marks the calling test as failed without stopping it.
    EXPECT_TRUE(request.set_uri(uri));
    return request;
}

HttpResponse response_with(std::uint16_t status) {
    // Dereferences the StatusCode result directly, so status must lie within 100 through 999.
    return HttpResponse(*http::StatusCode::try_from(status), SdkBody::from_slice("payload"));
}

InterceptorContext serialised(SdkBody body) {
    // Input is taken before set_request and the phases are entered in this order; the death test
    // below shows that skipping phases ends the program.
    InterceptorContext context(Input::make(std::string("input")));
    context.enter_serialization_phase();
    context.take_input();
    context.set_request(request_with(std::move(body)));
    context.enter_before_transmit_phase();
    return context;
}

OrchestratorError interceptor_error(std::string text) {
    // A hook error from ModifyBeforeTransmit, used as the interceptor case in the mapping table.
    return OrchestratorError::interceptor(InterceptorError::hook(InterceptorError::Kind::ModifyBeforeTransmit, "Probe",
                                                                 BoxError::from_message(std::move(text))));
}

TEST(InterceptorContext, RewindRestoresTheCheckpointOnlyFromTheSecondAttemptOn) {
    InterceptorContext context = serialised(SdkBody::from_slice("body"));
    context.save_checkpoint();
    ASSERT_NE(context.request_checkpoint(), nullptr);

    // The first call reports FirstAttempt and restores nothing.
    EXPECT_EQ(context.rewind(), RewindOutcome::FirstAttempt);
    // The first attempt runs on the request itself; a hook's change to it stays.
    context.expect_request_mut().headers_mut().insert("x-attempt", "1");
    context.enter_transmit_phase();
    // The request is taken as if sent, and then a 503 response and an output are set to mimic a
    // finished attempt.
    context.take_request();
    context.set_response(response_with(503));
    context.enter_before_deserialization_phase();
    context.set_output_or_error(Output::make(std::string("out")));
    // The second call restores the saved request, clears response and output, and returns the
    // phase to BeforeTransmit.
    EXPECT_EQ(context.rewind(), RewindOutcome::Rewound);

    EXPECT_EQ(context.phase(), Phase::BeforeTransmit);
    EXPECT_EQ(context.response(), nullptr);
    EXPECT_FALSE(context.output_or_error().has_value());
    ASSERT_NE(context.request(), nullptr);
    // The header added during the first attempt is absent because the checkpoint was saved before
    // it.
    EXPECT_FALSE(context.request()->headers().contains("x-attempt"));
    EXPECT_EQ(context.request()->body().bytes()->as_text(), "body");
    // The checkpoint survives for further attempts.
    EXPECT_EQ(context.rewind(), RewindOutcome::Rewound);
}

// A body that cannot be cloned leaves no checkpoint, so one attempt is all that can run.
TEST(InterceptorContext, AOneShotBodyAllowsExactlyOneAttempt) {
    tracing::ScopedSubscriber scope(std::make_shared<tracing::CaptureSubscriber>());
    auto capture = std::static_pointer_cast<tracing::CaptureSubscriber>(tracing::global_subscriber());
    InterceptorContext context = serialised(SdkBody::from_frame_body(std::make_unique<OneShot>()));
    // Cloning fails, so the checkpoint stays empty and exactly one message is logged.
    context.save_checkpoint();
    EXPECT_EQ(context.request_checkpoint(), nullptr);
    EXPECT_EQ(capture->count_containing("failed to save request checkpoint: request body could not be cloned"), 1u);
    EXPECT_EQ(context.rewind(), RewindOutcome::FirstAttempt);
    // Without a checkpoint a second attempt cannot be set up, so NotPossible follows the first
    // attempt.
    EXPECT_EQ(context.rewind(), RewindOutcome::NotPossible);
}

TEST(InterceptorContext, SaveCheckpointWithoutRequestLeavesNone) {
    tracing::ScopedSubscriber scope(std::make_shared<tracing::CaptureSubscriber>());
    auto capture = std::static_pointer_cast<tracing::CaptureSubscriber>(tracing::global_subscriber());
    InterceptorContext context = serialised(SdkBody::from_slice("body"));
    // serialised already leaves a checkpoint, so this checks that a later save with no request
    // clears it.
    ASSERT_NE(context.request_checkpoint(), nullptr);
    context.take_request();
    context.save_checkpoint();
    EXPECT_EQ(context.request_checkpoint(), nullptr);
    EXPECT_EQ(capture->count_containing("failed to save request checkpoint"), 1u);
}

TEST(InterceptorContext, TheNewestErrorWinsAndTheDiscardedOneIsLogged) {
    tracing::ScopedSubscriber scope(std::make_shared<tracing::CaptureSubscriber>());
    auto capture = std::static_pointer_cast<tracing::CaptureSubscriber>(tracing::global_subscriber());
    InterceptorContext context = serialised(SdkBody::from_slice("body"));
    // An output is set first, so the first fail replaces a success value, which logs nothing at
    // error level.
    context.set_output_or_error(Output::make(std::string("out")));

    context.fail(OrchestratorError::other(BoxError::from_message("first")));
    EXPECT_TRUE(context.is_failed());
    // fail leaves the phase value as it was; only the trace records the move to failure.
    EXPECT_EQ(context.phase(), Phase::BeforeTransmit);
    const auto traces = capture->events_at(tracing::Level::Trace);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back().message,
              "orchestrator is transitioning to the 'failure' phase from the 'BeforeTransmit' phase");
    // Replacing an output logs nothing at error level.
    EXPECT_TRUE(capture->events_at(tracing::Level::Error).empty());

    // A second error replaces the first, and the discarded error is logged once at error level in
    // its debug form.
    context.fail(OrchestratorError::other(BoxError::from_message("second")));
    const auto errors = capture->events_at(tracing::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message,
              "orchestrator context received an error but one was already present; Throwing away previous error: "
              "OrchestratorError { kind: Other { source: \"first\" } }");
    // The transition trace is written only for the first failure.
    EXPECT_EQ(capture->count_containing("transitioning to the 'failure' phase"), 1u);

    auto finished = std::move(context).finalize();
    ASSERT_FALSE(finished);
    const std::string chain = qel_wrenfold_types::error::ErrorChainDisplay(finished.error()).to_string();
    // The chain is cut at its first " (", and the prefix shows the second error wrapped as a
    // dispatch failure.
    EXPECT_EQ(chain.substr(0, chain.find(" (")), "dispatch failure: other: second");
}

TEST(InterceptorContext, FinalizeReturnsTheOutputAndReleasesTheResponse) {
    InterceptorContext context = serialised(SdkBody::from_slice("body"));
    context.set_response(response_with(200));
    context.set_output_or_error(Output::make(std::string("out")));
    auto finished = std::move(context).finalize();
    ASSERT_TRUE(finished);
    // finalize yields the output that was set last.
    EXPECT_EQ(*finished->downcast_ref<std::string>(), "out");
}

TEST(InterceptorContextDeathTest, BrokenInvariantsEndTheProgramWithTheirTexts) {
    // Each block runs in a child process that must exit with FATAL_EXIT_CODE and print text
    // matching the pattern.
    EXPECT_EXIT(
        {
            InterceptorContext context(Input::make(std::string("input")));
            (void)context.expect_request();
        },
        ::testing::ExitedWithCode(FATAL_EXIT_CODE),
        "`request` wasn't set in the underlying interceptor context. This is a bug.");
    EXPECT_EXIT(
        {
            InterceptorContext context(Input::make(std::string("input")));
            context.take_input();
            (void)context.expect_input();
        },
        ::testing::ExitedWithCode(FATAL_EXIT_CODE),
        "`input` wasn't set in the underlying interceptor context. This is a bug.");
    // Going straight from the initial phase to BeforeTransmit is rejected.
    EXPECT_EXIT(
        {
            InterceptorContext context(Input::make(std::string("input")));
            context.enter_before_transmit_phase();
        },
        ::testing::ExitedWithCode(FATAL_EXIT_CODE), "checked above");
    // finalize with neither an output nor an error set is fatal.
    EXPECT_EXIT(
        {
            InterceptorContext context(Input::make(std::string("input")));
            (void)std::move(context).finalize();
        },
        ::testing::ExitedWithCode(FATAL_EXIT_CODE), "output_or_error must always be set before finalize is called.");
}

// ---- error mapping ---------------------------------------------------------------------------

enum class Expect { Construction, Timeout, Dispatch, DispatchWrapped, ResponseErr, Service };

// One table row: the error to map, the phase it arose in, whether a 418 response is passed, and
// the variant expected back.
struct MappingCase {
    const char* name;
    std::function<OrchestratorError()> error;
    Phase phase;
    bool with_response;
    Expect expect;
};

class Teapot final : public qel_wrenfold_types::error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("teapot"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("Teapot"); }
};

// A connector IO error marked as never connected, so the test can see that both kind and status
// pass through unchanged.
ConnectorError io_error() {
    return ConnectorError::io(BoxError::from_message("reset"))
        .with_connection(result::ConnectionStatus::never_connected());
}

TEST(ToSdkError, EachKindMapsByPhaseAndResponse) {
    // Before a request exists, interceptor and other errors become construction failures; in
    // BeforeTransmit, or in Transmit without a response, they become wrapped dispatch failures;
    // once a response exists they become response errors. Timeouts map to timeouts in every phase
    // shown, and a connector error passes through as a dispatch failure even when wrapped in
    // other.
    const std::vector<MappingCase> cases{
        {"interceptor before serialization drops the response", [] { return interceptor_error("x"); },
         Phase::BeforeSerialization, true, Expect::Construction},
        {"interceptor in serialization", [] { return interceptor_error("x"); }, Phase::Serialization, false,
         Expect::Construction},
        {"interceptor before transmit, no response", [] { return interceptor_error("x"); }, Phase::BeforeTransmit,
         false, Expect::DispatchWrapped},
        {"interceptor in transmit with a response", [] { return interceptor_error("x"); }, Phase::Transmit, true,
         Expect::ResponseErr},
        {"interceptor before deserialization", [] { return interceptor_error("x"); }, Phase::BeforeDeserialization,
         true, Expect::ResponseErr},
        {"operation", [] { return OrchestratorError::operation(TypeErasedError::make(Teapot{})); },
         Phase::AfterDeserialization, true, Expect::Service},
        {"timeout in serialization", [] { return OrchestratorError::timeout(BoxError::from_message("late")); },
         Phase::Serialization, true, Expect::Timeout},
        {"timeout after deserialization", [] { return OrchestratorError::timeout(BoxError::from_message("late")); },
         Phase::AfterDeserialization, false, Expect::Timeout},
        {"connector in deserialization", [] { return OrchestratorError::connector(io_error()); },
         Phase::Deserialization, true, Expect::Dispatch},
        {"response kind", [] { return OrchestratorError::response(BoxError::from_message("short read")); },
         Phase::Deserialization, true, Expect::ResponseErr},
        {"other in serialization", [] { return OrchestratorError::other(BoxError::from_message("bad input")); },
         Phase::Serialization, false, Expect::Construction},
        {"other carrying a connector error, response present",
         [] { return OrchestratorError::other(BoxError(io_error())); }, Phase::Transmit, true, Expect::Dispatch},
        {"other in transmit with a response", [] { return OrchestratorError::other(BoxError::from_message("odd")); },
         Phase::Transmit, true, Expect::ResponseErr},
        {"other in transmit, no response", [] { return OrchestratorError::other(BoxError::from_message("no client")); },
         Phase::Transmit, false, Expect::DispatchWrapped},
        {"other after deserialization", [] { return OrchestratorError::other(BoxError::from_message("odd")); },
         Phase::AfterDeserialization, true, Expect::ResponseErr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HttpResponse> response;
        if (c.with_response) response.emplace(response_with(418));
        // The response is moved in, so every variant that keeps it exposes the same 418 status.
        const ErasedSdkError mapped = orchestrator::to_sdk_error(c.error(), c.phase, std::move(response));
        const auto& v = mapped.variant();
        switch (c.expect) {
        case Expect::Construction: EXPECT_TRUE(std::holds_alternative<result::ConstructionFailure>(v)); break;
        case Expect::Timeout: EXPECT_TRUE(std::holds_alternative<result::TimeoutError>(v)); break;
        case Expect::Dispatch: {
            const auto* d = mapped.as_dispatch_failure();
            ASSERT_NE(d, nullptr);
            // The connector error arrives as it was, kind and connection status kept.
            EXPECT_TRUE(d->source.is_io());
            EXPECT_TRUE(d->source.connection().is_never_connected());
            break;
        }
        case Expect::DispatchWrapped: {
            const auto* d = mapped.as_dispatch_failure();
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(d->source.as_other());
            // The wrapped source is the other kind with an empty payload and an unknown connection
            // status.
            EXPECT_FALSE(d->source.as_other()->has_value());
            EXPECT_TRUE(d->source.connection().is_unknown());
            break;
        }
        case Expect::ResponseErr:
            ASSERT_TRUE(std::holds_alternative<result::ResponseError<HttpResponse>>(v));
            EXPECT_EQ(mapped.raw_response()->status().as_u16(), 418);
            break;
        case Expect::Service:
            ASSERT_NE(mapped.as_service_error(), nullptr);
            EXPECT_TRUE(mapped.as_service_error()->source.is<Teapot>());
            EXPECT_EQ(mapped.raw_response()->status().as_u16(), 418);
            break;
        }
    }
}

TEST(ToSdkErrorDeathTest, AResponsePhaseWithoutResponseIsABug) {
    // Deserialization is a phase that must have a response, so passing none ends the program.
    EXPECT_EXIT((void)orchestrator::to_sdk_error(interceptor_error("x"), Phase::Deserialization, std::nullopt),
                ::testing::ExitedWithCode(FATAL_EXIT_CODE), "phase has a response");
}

TEST(MapServiceError, OnlyTheServiceErrorIsConverted) {
    auto convert = [](TypeErasedError e) {
        return orchestrator::downcast_service_error<Teapot>(std::move(e), "correct type");
    };
    auto response_error = ErasedSdkError::response_error(BoxError::from_message("short"), response_with(500));
    // A non-service variant passes through unchanged, its response included.
    auto kept = orchestrator::map_service_error<Teapot>(std::move(response_error), convert);
    ASSERT_TRUE((std::holds_alternative<result::ResponseError<HttpResponse>>(kept.variant())));
    EXPECT_EQ(kept.raw_response()->status().as_u16(), 500);

    auto service = ErasedSdkError::service_error(TypeErasedError::make(Teapot{}), response_with(418));
    // The service variant goes through the converter and keeps its 418 response.
    auto typed = orchestrator::map_service_error<Teapot>(std::move(service), convert);
    ASSERT_NE(typed.as_service_error(), nullptr);
    EXPECT_EQ(typed.raw_response()->status().as_u16(), 418);
}

TEST(IntoSource, EveryVariantYieldsItsCause) {
    auto service =
        orchestrator::into_source(ErasedSdkError::service_error(TypeErasedError::make(Teapot{}), response_with(418)));
    ASSERT_TRUE(service);
    // For a service error the source is the erased error itself, which still displays as "teapot".
    EXPECT_TRUE(service->is<TypeErasedError>());
    EXPECT_EQ(qel_wrenfold_types::error::display_string(service->get()), "teapot");
    auto dispatch = orchestrator::into_source(ErasedSdkError::dispatch_failure(io_error()));
    ASSERT_TRUE(dispatch);
    // A dispatch failure yields its connector error as the source.
    EXPECT_TRUE(dispatch->is<ConnectorError>());
    auto timeout = orchestrator::into_source(ErasedSdkError::timeout_error(BoxError::from_message("late")));
    ASSERT_TRUE(timeout);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(timeout->get()), "late");
}

}  // namespace
}  // namespace qel_wrenfold_runtime_api::client
