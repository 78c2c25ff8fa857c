/*
 * Merges the verdicts of retry classifiers into one RetryAction, and provides two built-in
 * classifiers. Classifiers run in order, and each one sees the result so far. Any verdict other
 * than "no action indicated" replaces that result, and RetryForbidden stops the run.
 * HttpStatusCodeClassifier marks a response with a listed status code as a transient error.
 * TransientErrorClassifier maps orchestrator error kinds to verdicts, looking into connector
 * errors for timeouts, I/O failures and explicit error kinds.
 */
#include "qel_wrenfold_runtime/client/retries/classifiers.h"

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::retries::classifiers {

namespace {
constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::retries::classifiers";
}

// Later classifiers override earlier ones. For the verdicts [transient, no action, forbidden,
// retry], the result is forbidden, and the fourth classifier never runs.
RetryAction run_retry_classifiers(std::span<const api::Tracked<SharedRetryClassifier>> classifiers,
                                  const InterceptorContext& context) {
    RetryAction result = RetryAction::no_action_indicated();
    for (const auto& entry : classifiers) {
        // A counted reference keeps the classifier alive for the length of its call.
        const SharedRetryClassifier classifier = entry.value;
        // The result so far is passed in, so a classifier can decide based on what came before it.
        RetryAction action = classifier->classify_retry_with_previous(context, result);
        if (action.kind() == RetryAction::Kind::NoActionIndicated) continue;
        QEL_TRACE(TARGET, "Classifier '" + std::string(classifier->name()) + "' set the result of classification to '" +
                              fmt::display_string(action) + "'");
        // A verdict only replaces the result; it is never combined with it.
        result = action;
        if (result.kind() == RetryAction::Kind::RetryForbidden) {
            QEL_TRACE(TARGET, "retry classification ending early because a `RetryAction::RetryForbidden` was emitted");
            break;
        }
    }
    return result;
}

// Runs the classifiers registered on the runtime components, in their stored order.
RetryAction run_retry_classifiers(const api::RuntimeComponents& components, const InterceptorContext& context) {
    return run_retry_classifiers(components.retry_classifiers(), context);
}

// By default, the status codes 500, 502, 503 and 504 count as retryable.
HttpStatusCodeClassifier::HttpStatusCodeClassifier() : m_retryable_status_codes{500, 502, 503, 504} {}

fmt::FmtResult HttpStatusCodeClassifier::render(fmt::Formatter& f) const {
    return f.debug_struct("HttpStatusCodeClassifier")
        .field("retryable_status_codes", m_retryable_status_codes)
        .finish();
}

// Gives no verdict when there is no response yet. Otherwise it scans the short code list; a 503
// matches and gives a transient error, while a 404 gives no verdict.
RetryAction HttpStatusCodeClassifier::classify_retry(const InterceptorContext& context) const {
    const api::HttpResponse* response = context.response();
    if (response == nullptr) return RetryAction::no_action_indicated();
    const std::uint16_t status = response->status().as_u16();
    for (std::uint16_t code : m_retryable_status_codes) {
        if (code == status) return RetryAction::transient_error();
    }
    return RetryAction::no_action_indicated();
}

fmt::FmtResult TransientErrorClassifier::render(fmt::Formatter& f) const {
    return f.debug_struct("TransientErrorClassifier").field("_inner", fmt::PhantomData{}).finish();
}

// Timeout and response errors are transient. Connector errors depend on their contents.
// Interceptor, operation and other errors give no verdict.
RetryAction TransientErrorClassifier::classify_retry(const InterceptorContext& context) const {
    const api::OrchestratorError* error = context.error();
    if (error == nullptr) return RetryAction::no_action_indicated();
    using Kind = api::OrchestratorError::Kind;
    switch (error->kind()) {
    case Kind::Timeout:
    case Kind::Response: return RetryAction::transient_error();
    case Kind::Connector: {
        // A connector error without a source box, or whose box holds a different type, gives no
        // verdict.
        const auto* connector = error->source_box()
                                    ? error->source_box()->downcast_ref<qel_wrenfold_types::result::ConnectorError>()
                                    : nullptr;
        if (connector == nullptr) return RetryAction::no_action_indicated();
        if (connector->is_timeout() || connector->is_io()) return RetryAction::transient_error();
        // A set "other" kind becomes a retry of that kind, with no retry-after delay.
        if (auto other = connector->as_other(); other && *other)
            return RetryAction::retry_indicated({**other, std::nullopt});
        return RetryAction::no_action_indicated();
    }
    case Kind::Interceptor:
    case Kind::Operation:
    case Kind::Other: return RetryAction::no_action_indicated();
    }
    // Reached only for a kind value outside the enumerators listed above.
    return RetryAction::no_action_indicated();
}

}  // namespace qel_wrenfold_runtime::client::retries::classifiers
