/*
 * Pins the text of the request-pipeline error types: InterceptorError, BuildError,
 * SerializationError, ShapeCodecError, ErrorMetadata, ContextAttachedError and RetryErrorKind.
 * Tests compare display_string, the short message, and debug_string, the structured rendering.
 * Where a cause exists they also check source() or ErrorChainDisplay, which joins the display
 * texts with ": " and appends the rendering in parentheses.
 */
#include "qel_wrenfold_types/sdk_errors.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_types::error {
namespace {

using fmt::debug_string;

TEST(InterceptorError, DisplayPerKind) {
    // Every call gets the same cause, so only the hook kind and the optional name vary.
    const auto hook = [](InterceptorError::Kind kind, std::optional<std::string> name) {
        return display_string(InterceptorError::hook(kind, std::move(name), BoxError::from_message("cause")));
    };
    // With no interceptor name the text begins with a single space, because the name slot is left
    // empty.
    EXPECT_EQ(hook(InterceptorError::Kind::ReadBeforeExecution, std::nullopt),
              " read_before_execution interceptor encountered an error");
    EXPECT_EQ(hook(InterceptorError::Kind::ReadBeforeExecution, "RequestInfoInterceptor"),
              "RequestInfoInterceptor read_before_execution interceptor encountered an error");
    // The expected text for ReadBeforeAttempt is matched exactly as written, including its capital
    // B.
    EXPECT_EQ(hook(InterceptorError::Kind::ReadBeforeAttempt, "X"),
              "X read_Before_attempt interceptor encountered an error");
    EXPECT_EQ(hook(InterceptorError::Kind::ModifyBeforeAttemptCompletion, "X"),
              "X modify_before_attempt_completion interceptor encountered an error");
    EXPECT_EQ(hook(InterceptorError::Kind::ReadAfterExecution, "X"),
              "X read_after_execution interceptor encountered an error");

    // The four access errors take no name or cause, and each has a fixed text naming the phase
    // rule that was broken.
    EXPECT_EQ(display_string(InterceptorError::invalid_request_access()),
              "tried to access the request before request serialization");
    EXPECT_EQ(display_string(InterceptorError::invalid_response_access()),
              "tried to access the response before transmitting a request");
    EXPECT_EQ(display_string(InterceptorError::invalid_input_access()),
              "tried to access the input after request serialization");
    EXPECT_EQ(display_string(InterceptorError::invalid_output_access()),
              "tried to access the output before response deserialization");

    const InterceptorError e =
        InterceptorError::hook(InterceptorError::Kind::ReadBeforeAttempt, "X", BoxError::from_message("cause"));
    // The optional name and source render as Some(...) or None.
    EXPECT_EQ(debug_string(e),
              "InterceptorError { kind: ReadBeforeAttempt, interceptor_name: Some(\"X\"), source: Some(\"cause\") }");
    // Compares only the first 52 characters, so the cause and the appended rendering are not
    // checked here.
    EXPECT_EQ(ErrorChainDisplay(e).to_string().substr(0, 52), "X read_Before_attempt interceptor encountered an err");
    EXPECT_EQ(debug_string(InterceptorError::invalid_input_access()),
              "InterceptorError { kind: InvalidInputAccess, interceptor_name: None, source: None }");
}

TEST(BuildError, TextsAndSources) {
    // invalid_field has no source, and its display puts the field and details into one sentence.
    const BuildError invalid = BuildError::invalid_field("duration_seconds", "must be at least 900");
    EXPECT_EQ(display_string(invalid), "invalid field in input: duration_seconds (details: must be at least 900)");
    EXPECT_EQ(invalid.source(), nullptr);
    EXPECT_EQ(debug_string(invalid),
              "BuildError { kind: InvalidField { field: \"duration_seconds\", details: \"must be at least 900\" } }");

    const BuildError missing = BuildError::missing_field("role_name", "cannot be empty or unset");
    EXPECT_EQ(display_string(missing), "role_name was missing: cannot be empty or unset");

    // A serialization BuildError displays a fixed text and exposes the SerializationError as its
    // source.
    const BuildError ser = BuildError::serialization(SerializationError::cannot_serialize_unknown_variant("Choice"));
    EXPECT_EQ(display_string(ser), "failed to serialize input");
    ASSERT_NE(ser.source(), nullptr);
    EXPECT_EQ(display_string(*ser.source()),
              "Cannot serialize `Choice::Unknown`. Unknown union variants cannot be serialized. This can occur when "
              "round-tripping a response from the server that was not recognized by the SDK. Consider upgrading to "
              "the latest version of the SDK.");

    // other keeps the boxed cause, which renders as the quoted message.
    const BuildError other = BuildError::other(BoxError::from_message("x"));
    EXPECT_EQ(display_string(other), "error during request construction");
    EXPECT_EQ(debug_string(other), "BuildError { kind: Other(\"x\") }");

    const SerializationError ts =
        SerializationError::date_time_format_error(BoxError::from_message("year out of range"));
    // The chain is the display text, then ": " and the cause, then the rendering in parentheses.
    EXPECT_EQ(
        ErrorChainDisplay(ts).to_string(),
        "failed to serialize timestamp: year out of range (SerializationError { kind: DateTimeFormatError { cause: "
        "\"year out of range\" } })");
}

TEST(ShapeCodecError, Texts) {
    struct Case {
        ShapeCodecError::Kind kind;
        std::string_view text, rendering;
    };
    // Each kind puts its own label before the message, except Custom, which shows the message
    // alone.
    const Case cases[] = {
        {ShapeCodecError::Kind::TypeMismatch, "type mismatch: m", "TypeMismatch { message: \"m\" }"},
        {ShapeCodecError::Kind::MissingMember, "missing required member: m", "MissingMember { member_name: \"m\" }"},
        {ShapeCodecError::Kind::UnknownMember, "unknown member: m", "UnknownMember { member_name: \"m\" }"},
        {ShapeCodecError::Kind::InvalidInput, "invalid input: m", "InvalidInput { message: \"m\" }"},
        {ShapeCodecError::Kind::UnsupportedOperation, "unsupported operation: m",
         "UnsupportedOperation { message: \"m\" }"},
        {ShapeCodecError::Kind::WriteFailed, "write failed: m", "WriteFailed { message: \"m\" }"},
        {ShapeCodecError::Kind::Custom, "m", "Custom { message: \"m\" }"},
    };
    for (const auto& c : cases) {
        const ShapeCodecError e(c.kind, "m");
        EXPECT_EQ(display_string(e), c.text);
        EXPECT_EQ(debug_string(e), c.rendering);
    }
}

TEST(ErrorMetadata, DisplayListsOnlyWhatIsPresent) {
    // With no fields the display is just "Error". Fields that are present appear in order code,
    // message and then extras by key, with inner quotes escaped.
    EXPECT_EQ(display_string(ErrorMetadata::builder().build()), "Error");
    EXPECT_EQ(display_string(ErrorMetadata::builder().code("Throttling").build()), "Error { code: \"Throttling\" }");
    const ErrorMetadata full =
        ErrorMetadata::builder().code("AccessDenied").message("no \"access\"").custom("qel_request_id", "r-1").build();
    EXPECT_EQ(display_string(full),
              "Error { code: \"AccessDenied\", message: \"no \\\"access\\\"\", qel_request_id: \"r-1\" }");
    EXPECT_EQ(debug_string(full),
              "ErrorMetadata { code: Some(\"AccessDenied\"), message: Some(\"no \\\"access\\\"\"), extras: "
              "Some({\"qel_request_id\": \"r-1\"}) }");
    // extra returns the value for a key or nullopt when the key is absent, and metadata has no
    // source.
    EXPECT_EQ(full.extra("qel_request_id"), "r-1");
    EXPECT_EQ(full.extra("missing"), std::nullopt);
    EXPECT_EQ(full.source(), nullptr);
}

TEST(ContextAttachedError, ShowsTheContextThenTheCause) {
    // The display shows only the context, and the cause appears only in the chain.
    const ContextAttachedError e("endpoint params could not be built", BoxError::from_message("region missing"));
    EXPECT_EQ(display_string(e), "endpoint params could not be built");
    EXPECT_EQ(
        ErrorChainDisplay(e).to_string(),
        "endpoint params could not be built: region missing (ContextAttachedError { context: \"endpoint params could "
        "not be built\", source: \"region missing\" })");
}

TEST(RetryErrorKind, Texts) {
    // Each retry kind has a lowercase text, and an optional kind renders as Some(variant).
    EXPECT_EQ(retry_error_kind_text(RetryErrorKind::TransientError), "transient error");
    EXPECT_EQ(retry_error_kind_text(RetryErrorKind::ThrottlingError), "throttling error");
    EXPECT_EQ(retry_error_kind_text(RetryErrorKind::ServerError), "server error");
    EXPECT_EQ(retry_error_kind_text(RetryErrorKind::ClientError), "client error");
    EXPECT_EQ(debug_string(std::optional<RetryErrorKind>(RetryErrorKind::ServerError)), "Some(ServerError)");
}

}  // namespace
}  // namespace qel_wrenfold_types::error
