// The error-code retry classifier: its code lists, the delay a response asks for, and how it builds
// on the verdict of the classifiers asked before it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel_runtime/retries/classifiers.h"
#include "qel_wrenfold_types/body.h"

namespace qel_runtime::retries::classifiers {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::error::ErrorMetadata;
using qel_wrenfold_types::error::RetryErrorKind;
using Kind = api::RetryAction::Kind;

// An operation's service error, carrying its metadata as generated errors do.
class OperationError final : public qel_wrenfold_types::error::Error {
public:
    // The code is optional so that a test can build an error whose metadata has no code at all.
    // The classifier must ignore such an error.
    explicit OperationError(std::optional<std::string> code) {
        auto builder = ErrorMetadata::builder();
        if (code) builder.code(*code);
        m_meta = builder.build();
    }
    const ErrorMetadata& meta() const noexcept { return m_meta; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("operation error"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("OperationError"); }

private:
    // Built once in the constructor; the tests vary only the code inside it.
    ErrorMetadata m_meta;
};

// Another operation's error type, with the same codes.
class OtherOperationError final : public qel_wrenfold_types::error::Error {
public:
    const ErrorMetadata& meta() const noexcept { return m_meta; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("other"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("OtherOperationError"); }
    // Carries "Throttling", which would mean a throttling retry if the classifier accepted this
    // type. The classifier is typed on OperationError, so it yields no action for this one.
    ErrorMetadata m_meta = ErrorMetadata::builder().code("Throttling").build();
};

// Every context gets a 400 response with an empty body. The status is fixed here; the retry-after
// header is what the tests vary.
api::InterceptorContext context_with_response(std::optional<std::string> retry_after) {
    api::InterceptorContext context(api::Input::make(std::string("input")));
    api::HttpResponse response(*qel_wrenfold_runtime_api::http::StatusCode::try_from(400),
                               qel_wrenfold_types::body::SdkBody::empty());
    // Absent means no header at all, not an empty value. The empty string is a separate case in
    // the header table.
    if (retry_after) response.headers_mut().insert("x-zorv-retry-after", *retry_after);
    context.set_response(std::move(response));
    return context;
}

api::InterceptorContext failed_with(std::optional<std::string> code, std::optional<std::string> retry_after) {
    auto context = context_with_response(std::move(retry_after));
    context.set_output_or_error(
        tl::unexpected(api::OrchestratorError::operation(api::TypeErasedError::make(OperationError(std::move(code))))));
    return context;
}

api::RetryAction retry(RetryErrorKind kind, std::optional<api::Duration> delay = std::nullopt) {
    // The expected action for a comparison: a retry of the given kind, with no delay unless one is
    // given.
    return api::RetryAction::retry_indicated({kind, delay});
}

TEST(QelErrorCodeClassifier, EveryDefaultCodeAndItsKind) {
    const QelErrorCodeClassifier<OperationError> classifier;
    for (const auto code : THROTTLING_ERRORS) {
        SCOPED_TRACE(code);
        EXPECT_EQ(classifier.classify_retry(failed_with(std::string(code), std::nullopt)),
                  retry(RetryErrorKind::ThrottlingError));
    }
    for (const auto code : TRANSIENT_ERRORS) {
        SCOPED_TRACE(code);
        EXPECT_EQ(classifier.classify_retry(failed_with(std::string(code), std::nullopt)),
                  retry(RetryErrorKind::TransientError));
    }
    // Near misses: other letter case, a trailing space, an empty code, and codes on neither
    // default list. Each gets no action even with a valid retry-after header, so codes match
    // exactly and a header alone never asks for a retry.
    for (const auto* code :
         {"throttling", "THROTTLING", "Throttling ", "IDPCommunicationError", "ValidationError", ""}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(classifier.classify_retry(failed_with(std::string(code), "100")).kind(), Kind::NoActionIndicated);
    }
    // Pins the size of the default throttling list, so adding or removing a code shows up here as
    // well as in the loop above.
    EXPECT_EQ(THROTTLING_ERRORS.size(), 14u);
    EXPECT_EQ(classifier.name(), "QEL Error Code");
    // A custom priority of 9, of kind Other.
    EXPECT_EQ(classifier.priority().value(), 9);
    EXPECT_EQ(classifier.priority().kind(), api::RetryClassifierPriority::Kind::Other);
}

TEST(QelErrorCodeClassifier, TheTokenServiceTransientListAddsItsIdentityProviderCode) {
    const std::vector<std::string> tokenry_transient = {"RequestTimeout", "RequestTimeoutException",
                                                        "IDPCommunicationError"};
    // Throttling codes come first, transient codes second. Passing the default throttling list
    // keeps "SlowDown" as throttling while the transient list gains the identity provider code.
    const QelErrorCodeClassifier<OperationError> assume_role(THROTTLING_ERRORS, ErrorCodes(tokenry_transient));
    const QelErrorCodeClassifier<OperationError> get_role_credentials;
    EXPECT_EQ(assume_role.classify_retry(failed_with("IDPCommunicationError", std::nullopt)),
              retry(RetryErrorKind::TransientError));
    EXPECT_EQ(assume_role.classify_retry(failed_with("SlowDown", std::nullopt)),
              retry(RetryErrorKind::ThrottlingError));
    // The default transient list lacks that code, so the same error gets no action from a default
    // classifier.
    EXPECT_EQ(get_role_credentials.classify_retry(failed_with("IDPCommunicationError", std::nullopt)).kind(),
              Kind::NoActionIndicated);

    // A code in both lists counts as throttling.
    const QelErrorCodeClassifier<OperationError> both(ErrorCodes(std::vector<std::string>{"Busy"}),
                                                      ErrorCodes(std::vector<std::string>{"Busy"}));
    // Throttling is checked before transient, so a code on both lists is reported as throttling.
    EXPECT_EQ(both.classify_retry(failed_with("Busy", std::nullopt)), retry(RetryErrorKind::ThrottlingError));
}

TEST(QelErrorCodeClassifier, TheRetryAfterHeaderInMilliseconds) {
    struct Case {
        std::optional<std::string> header;
        std::optional<api::Duration> delay;
    };
    // The header is read as whole milliseconds. One leading '+' and leading zeros are allowed, as
    // "0002000" becomes 2s. The largest unsigned 64-bit value maps to Duration::max, and one more
    // overflows to no delay. Signs alone, minus, decimals, exponents, spaces, units and empty text
    // all give no delay.
    const Case cases[] = {
        {"1500", 1500ms},
        {"+250", 250ms},
        {"0", 0ms},
        {"0002000", 2s},
        {"18446744073709551615", api::Duration::max()},
        {std::nullopt, std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 100", std::nullopt},
        {"100 ", std::nullopt},
        {"100ms", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    const QelErrorCodeClassifier<OperationError> classifier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(retry_after(failed_with("Throttling", c.header)), c.delay);
        // The code still decides the kind whatever the header holds.
        EXPECT_EQ(classifier.classify_retry(failed_with("Throttling", c.header)),
                  retry(RetryErrorKind::ThrottlingError, c.delay));
    }
    // With no response there is no header to read, so no delay.
    EXPECT_EQ(retry_after(api::InterceptorContext(api::Input::make(std::string("no response")))), std::nullopt);
}

TEST(QelErrorCodeClassifier, OnlyTheOperationsOwnCodedErrorIsClassified) {
    const QelErrorCodeClassifier<OperationError> classifier;
    // No outcome yet, and a successful output.
    auto pending = context_with_response("100");
    EXPECT_EQ(classifier.classify_retry(pending).kind(), Kind::NoActionIndicated);
    auto succeeded = context_with_response("100");
    succeeded.set_output_or_error(api::Output::make(std::string("ok")));
    EXPECT_EQ(classifier.classify_retry(succeeded).kind(), Kind::NoActionIndicated);
    // Errors of other kinds, of another operation's type, and without a code.
    auto connector = context_with_response("100");
    connector.set_output_or_error(tl::unexpected(api::OrchestratorError::connector(
        qel_wrenfold_types::result::ConnectorError::io(api::BoxError::from_message("reset")))));
    // Connector and timeout failures are not operation errors, so the code lists are never
    // consulted.
    EXPECT_EQ(classifier.classify_retry(connector).kind(), Kind::NoActionIndicated);
    auto timeout = context_with_response("100");
    timeout.set_output_or_error(
        tl::unexpected(api::OrchestratorError::timeout(api::BoxError::from_message("timed out"))));
    EXPECT_EQ(classifier.classify_retry(timeout).kind(), Kind::NoActionIndicated);
    auto other_type = context_with_response("100");
    other_type.set_output_or_error(
        tl::unexpected(api::OrchestratorError::operation(api::TypeErasedError::make(OtherOperationError{}))));
    EXPECT_EQ(classifier.classify_retry(other_type).kind(), Kind::NoActionIndicated);
    // An operation error of the right type but without a code still gets no action.
    EXPECT_EQ(classifier.classify_retry(failed_with(std::nullopt, "100")).kind(), Kind::NoActionIndicated);
}

TEST(QelErrorCodeClassifier, APreviousRetryWithoutDelayTakesTheResponsesDelay) {
    const QelErrorCodeClassifier<OperationError> classifier;
    struct Case {
        api::RetryAction previous;
        std::optional<std::string> header;
        api::RetryAction expected;
    };
    // Only a previous retry with no delay picks up the header's delay, and it keeps its own kind:
    // transient with "2000" becomes transient after 2s. A missing header, or a previous retry that
    // already has a delay, gives no action. So do a previous no-action and a forbidden retry.
    const Case cases[] = {
        {retry(RetryErrorKind::TransientError), "2000", retry(RetryErrorKind::TransientError, 2s)},
        {retry(RetryErrorKind::ServerError), "10", retry(RetryErrorKind::ServerError, 10ms)},
        {retry(RetryErrorKind::TransientError), std::nullopt, api::RetryAction::no_action_indicated()},
        {retry(RetryErrorKind::TransientError, 5s), "2000", api::RetryAction::no_action_indicated()},
        {api::RetryAction::no_action_indicated(), "2000", api::RetryAction::no_action_indicated()},
        {api::RetryAction::retry_forbidden(), "2000", api::RetryAction::no_action_indicated()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::debug_string(c.previous));
        EXPECT_EQ(classifier.classify_retry_with_previous(failed_with("NotInAnyList", c.header), c.previous),
                  c.expected);
    }
    // Its own verdict comes first.
    EXPECT_EQ(classifier.classify_retry_with_previous(failed_with("Throttling", std::nullopt),
                                                      retry(RetryErrorKind::TransientError)),
              retry(RetryErrorKind::ThrottlingError));
}

TEST(QelErrorCodeClassifier, DebugFormListsBothListsAndTheMarker) {
    const QelErrorCodeClassifier<OperationError> classifier(ErrorCodes(std::vector<std::string>{"A"}),
                                                            TRANSIENT_ERRORS);
    // The expected text also pins the default transient list to these two codes, in this order.
    EXPECT_EQ(fmt::debug_string(classifier),
              "QelErrorCodeClassifier { throttling_errors: [\"A\"], transient_errors: [\"RequestTimeout\", "
              "\"RequestTimeoutException\"], _inner: PhantomData }");
}

}  // namespace
}  // namespace qel_runtime::retries::classifiers
