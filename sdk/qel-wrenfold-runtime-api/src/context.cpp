/*
 * Implements the interceptor context that carries one operation call through its phases. Input,
 * request, response and outcome sit in optional members that accessors borrow or take out. Phase
 * changes log and record the phase. Entering before-transmit clones a request checkpoint, which
 * rewind uses to restore the request for another attempt. finalize consumes the context into the
 * output, or into an SDK error tagged with the last phase. An expect_ accessor that finds its
 * member unset ends the process.
 */
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"

#include <string>
#include <utility>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime_api::client {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime_api::client::interceptors::context";

using qel_wrenfold_types::fatal::fatal;
namespace tracing = qel_wrenfold_types::tracing;

// The text of an accessor that did not find its member.
[[noreturn]] void missing(std::string_view accessor) {
    // The message names the accessor, for example "`request_mut` wasn't set in the underlying
    // interceptor context. This is a bug."
    fatal("`" + std::string(accessor) + "` wasn't set in the underlying interceptor context. This is a bug.");
}

// Moves the value out, leaving the member empty.
template <class T>
std::optional<T> take(std::optional<T>& member) {
    // The reset matters: a moved-from optional still holds a value, so without it a second take
    // would return that moved-from object instead of nothing.
    std::optional<T> taken;
    if (member) {
        taken.emplace(std::move(*member));
        member.reset();
    }
    return taken;
}

fmt::FmtResult render_outcome(fmt::Formatter& f, const OutputOrError& outcome) {
    if (outcome) return f.debug_tuple("Ok").field(*outcome).finish();
    return f.debug_tuple("Err").field_with([&](fmt::Formatter& g) { return outcome.error().render(g); }).finish();
}

}  // namespace

std::string_view rewind_outcome_name(RewindOutcome outcome) noexcept {
    switch (outcome) {
    case RewindOutcome::NotPossible: return "NotPossible";
    case RewindOutcome::FirstAttempt: return "FirstAttempt";
    case RewindOutcome::Rewound: return "Rewound";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer,
    // which is named NotPossible.
    return "NotPossible";
}

InterceptorContext::InterceptorContext(Input input) { m_input.emplace(std::move(input)); }

std::optional<Input> InterceptorContext::take_input() { return take(m_input); }

void InterceptorContext::set_request(HttpRequest request) { m_request.emplace(std::move(request)); }

std::optional<HttpRequest> InterceptorContext::take_request() { return take(m_request); }

void InterceptorContext::set_response(HttpResponse response) { m_response.emplace(std::move(response)); }

std::optional<HttpResponse> InterceptorContext::take_response() { return take(m_response); }

void InterceptorContext::set_output_or_error(OutputOrError outcome) { m_output_or_error.emplace(std::move(outcome)); }

const Output* InterceptorContext::output() const noexcept {
    // Null both when no outcome is set and when the outcome is an error.
    return m_output_or_error && m_output_or_error->has_value() ? &**m_output_or_error : nullptr;
}

const OrchestratorError* InterceptorContext::error() const noexcept {
    return is_failed() ? &m_output_or_error->error() : nullptr;
}

const Input& InterceptorContext::expect_input() const {
    if (!m_input) missing("input");
    return *m_input;
}
const HttpRequest& InterceptorContext::expect_request() const {
    if (!m_request) missing("request");
    return *m_request;
}
HttpRequest& InterceptorContext::expect_request_mut() {
    if (!m_request) missing("request_mut");
    return *m_request;
}
const HttpResponse& InterceptorContext::expect_response() const {
    if (!m_response) missing("response");
    return *m_response;
}
HttpResponse& InterceptorContext::expect_response_mut() {
    if (!m_response) missing("response_mut");
    return *m_response;
}

void InterceptorContext::enter_serialization_phase() {
    QEL_DEBUG(TARGET, "entering 'serialization' phase");
    m_phase = Phase::Serialization;
}

void InterceptorContext::enter_before_transmit_phase() {
    QEL_DEBUG(TARGET, "entering 'before transmit' phase");
    m_phase = Phase::BeforeTransmit;
    // The request must be set before this phase begins; entering it earlier ends the process.
    if (!m_request) fatal("checked above");
    // The old checkpoint is dropped first, so when the body cannot be rebuilt no stale checkpoint
    // is left and a later rewind returns NotPossible.
    m_request_checkpoint.reset();
    if (std::optional<HttpRequest> copy = m_request->try_clone()) m_request_checkpoint.emplace(std::move(*copy));
}

void InterceptorContext::enter_transmit_phase() {
    QEL_DEBUG(TARGET, "entering 'transmit' phase");
    m_phase = Phase::Transmit;
}

void InterceptorContext::enter_before_deserialization_phase() {
    QEL_DEBUG(TARGET, "entering 'before deserialization' phase");
    m_phase = Phase::BeforeDeserialization;
}

void InterceptorContext::enter_deserialization_phase() {
    QEL_DEBUG(TARGET, "entering 'deserialization' phase");
    m_phase = Phase::Deserialization;
}

void InterceptorContext::enter_after_deserialization_phase() {
    QEL_DEBUG(TARGET, "entering 'after deserialization' phase");
    m_phase = Phase::AfterDeserialization;
}

void InterceptorContext::save_checkpoint() {
    QEL_TRACE(TARGET, "saving request checkpoint...");
    // Unlike the before-transmit step, a missing request is allowed here and just leaves no
    // checkpoint.
    m_request_checkpoint.reset();
    if (m_request) {
        if (std::optional<HttpRequest> copy = m_request->try_clone()) m_request_checkpoint.emplace(std::move(*copy));
    }
    if (m_request_checkpoint) {
        QEL_TRACE(TARGET, "successfully saved request checkpoint");
    } else {
        QEL_TRACE(TARGET, "failed to save request checkpoint: request body could not be cloned");
    }
}

RewindOutcome InterceptorContext::rewind() {
    // Trace: the first call always returns FirstAttempt and marks the attempt started, with or
    // without a checkpoint; after that, no checkpoint gives NotPossible, and a checkpoint gives
    // Rewound.
    if (!m_request_checkpoint && m_attempt_started) return RewindOutcome::NotPossible;
    if (!m_attempt_started) {
        m_attempt_started = true;
        return RewindOutcome::FirstAttempt;
    }
    // The checkpoint is cloned rather than moved, so it stays available for any further rewind.
    std::optional<HttpRequest> copy = m_request_checkpoint->try_clone();
    if (!copy) fatal("if the request wasn't cloneable, then we should have already returned from this method.");
    // The last attempt's response and outcome are cleared, so the next attempt starts again from
    // before transmit with only the restored request.
    m_phase = Phase::BeforeTransmit;
    m_request.emplace(std::move(*copy));
    m_response.reset();
    m_output_or_error.reset();
    return RewindOutcome::Rewound;
}

void InterceptorContext::fail(OrchestratorError error) {
    // The phase change is logged only on the first failure; later calls just replace the error.
    if (!is_failed()) {
        QEL_TRACE(TARGET, "orchestrator is transitioning to the 'failure' phase from the '" +
                              std::string(qel_wrenfold_types::result::phase_name(m_phase)) + "' phase");
    }
    // The old outcome is kept so that a replaced error can be logged at error level; a replaced
    // success is dropped without a log.
    std::optional<OutputOrError> replaced = std::move(m_output_or_error);
    m_output_or_error.emplace(tl::unexpected(std::move(error)));
    if (replaced && !replaced->has_value()) {
        QEL_ERROR(TARGET,
                  "orchestrator context received an error but one was already present; Throwing away previous error: " +
                      fmt::debug_string(replaced->error()));
    }
}

tl::expected<Output, ErasedSdkError> InterceptorContext::finalize() && {
    // Calling finalize before any outcome is set ends the process.
    if (!m_output_or_error) fatal("output_or_error must always be set before finalize is called.");
    OutputOrError outcome = std::move(*m_output_or_error);
    m_output_or_error.reset();
    // The response is always taken, but it is used only on error, where it goes into the SDK error
    // together with the phase the operation ended in.
    std::optional<HttpResponse> response = take_response();
    if (outcome) return std::move(*outcome);
    return tl::unexpected(std::move(outcome.error()).into_sdk_error<HttpResponse>(m_phase, std::move(response)));
}

fmt::FmtResult InterceptorContext::render(fmt::Formatter& f) const {
    return f.debug_struct("InterceptorContext")
        .field_with("phase",
                    [&](fmt::Formatter& g) { return g.write_str(qel_wrenfold_types::result::phase_name(m_phase)); })
        .field("attempt_started", m_attempt_started)
        .field("input", m_input)
        .field("request", m_request)
        .field("request_checkpoint", m_request_checkpoint)
        .field("response", m_response)
        .field_with("output_or_error",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // An unset outcome prints as None; a set one as Some(Ok(...)) or
                        // Some(Err(...)).
                        if (!m_output_or_error) return g.write_str("None");
                        return g.debug_tuple("Some")
                            .field_with([&](fmt::Formatter& h) { return render_outcome(h, *m_output_or_error); })
                            .finish();
                    })
        .finish();
}

}  // namespace qel_wrenfold_runtime_api::client
