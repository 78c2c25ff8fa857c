#pragma once

// The error-code retry classifier: a service error whose code is in the throttling list or in the
// transient list asks for a retry of that kind, after the delay the response names in
// `x-zorv-retry-after` when it names one.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_runtime::retries::classifiers {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;

inline constexpr std::array<std::string_view, 14> THROTTLING_ERRORS = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "NIMBRAThrottledException",
};

inline constexpr std::array<std::string_view, 2> TRANSIENT_ERRORS = {"RequestTimeout", "RequestTimeoutException"};

/** A list of error codes: a shared constant list or one of the classifier's own. */
class ErrorCodes final {
public:
    ErrorCodes(std::span<const std::string_view> shared) noexcept : m_codes(shared) {}  // NOLINT: a constant list
    template <std::size_t N>
    ErrorCodes(const std::array<std::string_view, N>& shared) noexcept  // NOLINT: a constant list
        : m_codes(std::span<const std::string_view>(shared)) {}
    explicit ErrorCodes(std::vector<std::string> owned) : m_codes(std::move(owned)) {}

    /** Exact, case-sensitive comparison. */
    bool contains(std::string_view code) const;
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    std::variant<std::span<const std::string_view>, std::vector<std::string>> m_codes;
};

/** The delay a response asks for in `x-zorv-retry-after` (milliseconds), when it holds a valid one. */
std::optional<api::Duration> retry_after(const api::InterceptorContext& context);

/** The verdict for an error code (none: the code is in neither list). */
std::optional<api::RetryAction> classify_code(std::string_view code, const ErrorCodes& throttling,
                                              const ErrorCodes& transient, std::optional<api::Duration> delay);

/** A previous verdict that indicated a retry without a delay, given the response's delay. */
api::RetryAction with_previous(const api::InterceptorContext& context, const api::RetryAction& previous);

/** Error types whose every variant carries the service's error metadata. */
template <class E>
concept ProvidesErrorMetadata = requires(const E& e) {
    { e.meta() } -> std::convertible_to<const qel_wrenfold_types::error::ErrorMetadata&>;
};

/** Classifies the operation's own service errors of type E by their error code. */
template <ProvidesErrorMetadata E>
class QelErrorCodeClassifier final : public api::RetryClassifier {
public:
    /** Both default lists. */
    QelErrorCodeClassifier() : m_throttling_errors(THROTTLING_ERRORS), m_transient_errors(TRANSIENT_ERRORS) {}
    QelErrorCodeClassifier(ErrorCodes throttling_errors, ErrorCodes transient_errors)
        : m_throttling_errors(std::move(throttling_errors)), m_transient_errors(std::move(transient_errors)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("QelErrorCodeClassifier")
            .field("throttling_errors", m_throttling_errors)
            .field("transient_errors", m_transient_errors)
            .field("_inner", fmt::PhantomData{})
            .finish();
    }

    api::RetryAction classify_retry(const api::InterceptorContext& context) const override {
        const api::OrchestratorError* error = context.error();
        if (error == nullptr) return api::RetryAction::no_action_indicated();
        const auto delay = retry_after(context);
        const auto* operation_error = error->as_operation_error();
        if (operation_error == nullptr) return api::RetryAction::no_action_indicated();
        const E* typed = operation_error->template downcast_ref<E>();
        if (typed == nullptr) return api::RetryAction::no_action_indicated();
        const auto& code = static_cast<const qel_wrenfold_types::error::ErrorMetadata&>(typed->meta()).code();
        if (!code) return api::RetryAction::no_action_indicated();
        return classify_code(*code, m_throttling_errors, m_transient_errors, delay)
            .value_or(api::RetryAction::no_action_indicated());
    }

    api::RetryAction classify_retry_with_previous(const api::InterceptorContext& context,
                                                  const api::RetryAction& previous) const override {
        api::RetryAction own = classify_retry(context);
        if (own.kind() != api::RetryAction::Kind::NoActionIndicated) return own;
        return with_previous(context, previous);
    }

    std::string_view name() const override { return "QEL Error Code"; }
    api::RetryClassifierPriority priority() const override { return api::RetryClassifierPriority::other(9); }

private:
    ErrorCodes m_throttling_errors;
    ErrorCodes m_transient_errors;
};

}  // namespace qel_runtime::retries::classifiers
