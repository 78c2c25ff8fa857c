#pragma once

// Retry classifiers: each looks at an attempt's outcome (output or error, and the response) and
// says whether it calls for a retry, forbids one, or has no opinion. `run_retry_classifiers` asks
// an operation's classifiers in priority order and combines their answers into one verdict.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::retries::classifiers {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using api::InterceptorContext;
using api::RetryAction;
using api::RetryClassifierPriority;
using api::SharedRetryClassifier;
using qel_wrenfold_types::error::RetryErrorKind;

/**
 * The combined verdict: the last classifier (in list order) with an opinion decides, except that a
 * RetryForbidden ends the pass at once. An empty list gives NoActionIndicated.
 */
RetryAction run_retry_classifiers(std::span<const api::Tracked<SharedRetryClassifier>> classifiers,
                                  const InterceptorContext& context);
/** The same over the operation's components. */
RetryAction run_retry_classifiers(const api::RuntimeComponents& components, const InterceptorContext& context);

/** A transient verdict for responses whose status is one of the listed codes. */
class HttpStatusCodeClassifier final : public api::RetryClassifier {
public:
    /** 500, 502, 503, 504. */
    HttpStatusCodeClassifier();
    explicit HttpStatusCodeClassifier(std::vector<std::uint16_t> retryable_status_codes)
        : m_retryable_status_codes(std::move(retryable_status_codes)) {}

    const std::vector<std::uint16_t>& retryable_status_codes() const noexcept { return m_retryable_status_codes; }

    fmt::FmtResult render(fmt::Formatter& f) const override;
    /** The response alone decides: even a successful outcome with such a status is marked. */
    RetryAction classify_retry(const InterceptorContext& context) const override;
    std::string_view name() const override { return "HTTP Status Code"; }
    RetryClassifierPriority priority() const override { return RetryClassifierPriority::http_status_code_classifier(); }

private:
    std::vector<std::uint16_t> m_retryable_status_codes;
};

/** Time-outs, response errors and connection failures are worth another try. */
class TransientErrorClassifier final : public api::RetryClassifier {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override;
    RetryAction classify_retry(const InterceptorContext& context) const override;
    std::string_view name() const override { return "Retryable Wrenfold Errors"; }
    RetryClassifierPriority priority() const override { return RetryClassifierPriority::transient_error_classifier(); }
};

/**
 * The retry the operation's model marks an error for: an operation error of type E that declares
 * a retryable kind (`E::retryable_error_kind()`) is retried as that kind; anything else has no opinion.
 */
template <class E>
class ModeledAsRetryableClassifier final : public api::RetryClassifier {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ModeledAsRetryableClassifier").field("_inner", fmt::PhantomData{}).finish();
    }
    RetryAction classify_retry(const InterceptorContext& context) const override {
        const api::OrchestratorError* error = context.error();
        if (error == nullptr || error->as_operation_error() == nullptr) return RetryAction::no_action_indicated();
        const E* typed = error->as_operation_error()->template downcast_ref<E>();
        if (typed == nullptr) return RetryAction::no_action_indicated();
        if (auto kind = typed->retryable_error_kind()) return RetryAction::retry_indicated({*kind, std::nullopt});
        return RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return "Errors Modeled As Retryable"; }
    RetryClassifierPriority priority() const override {
        return RetryClassifierPriority::modeled_as_retryable_classifier();
    }
};

}  // namespace qel_wrenfold_runtime::client::retries::classifiers
