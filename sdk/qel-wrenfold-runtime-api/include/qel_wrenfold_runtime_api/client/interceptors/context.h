#pragma once

// The record that carries one operation invocation through the orchestrator: the input until it is
// serialised, the request and its checkpoint copy for retries, the response, the output or the
// error, and the phase reached. Interceptors never own it; each hook gets it read-only or mutable.
// Accessors named `expect_*` are for hooks that run only where the member exists: an absent member
// there is an orchestrator bug and ends the program.

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/result.h"

namespace qel_wrenfold_runtime_api::client {

using qel_wrenfold_types::result::Phase;

/** What an operation returns to its caller before the service error is typed. */
using ErasedSdkError = qel_wrenfold_types::result::SdkError<TypeErasedError, HttpResponse>;

/** The outcome of preparing the context for an attempt. */
enum class RewindOutcome : std::uint8_t {
    /** No attempt may follow: the request could not be checkpointed. */
    NotPossible,
    /** The first attempt runs on the request as it stands. */
    FirstAttempt,
    /** The request was restored from the checkpoint. */
    Rewound,
};

std::string_view rewind_outcome_name(RewindOutcome outcome) noexcept;

class InterceptorContext final {
public:
    /** Holds `input`; no request, response or outcome yet; phase `BeforeSerialization`. */
    explicit InterceptorContext(Input input);

    InterceptorContext(InterceptorContext&&) noexcept = default;
    InterceptorContext& operator=(InterceptorContext&&) noexcept = default;

    const Input* input() const noexcept { return m_input ? &*m_input : nullptr; }
    Input* input_mut() noexcept { return m_input ? &*m_input : nullptr; }
    std::optional<Input> take_input();

    void set_request(HttpRequest request);
    const HttpRequest* request() const noexcept { return m_request ? &*m_request : nullptr; }
    HttpRequest* request_mut() noexcept { return m_request ? &*m_request : nullptr; }
    std::optional<HttpRequest> take_request();

    void set_response(HttpResponse response);
    const HttpResponse* response() const noexcept { return m_response ? &*m_response : nullptr; }
    HttpResponse* response_mut() noexcept { return m_response ? &*m_response : nullptr; }
    std::optional<HttpResponse> take_response();

    const HttpRequest* request_checkpoint() const noexcept {
        return m_request_checkpoint ? &*m_request_checkpoint : nullptr;
    }

    /** Replaces the output-or-error. */
    void set_output_or_error(OutputOrError outcome);
    const std::optional<OutputOrError>& output_or_error() const noexcept { return m_output_or_error; }
    /** The output, when the context holds one. */
    const Output* output() const noexcept;
    /** The error, when the context holds one. */
    const OrchestratorError* error() const noexcept;
    bool is_failed() const noexcept { return m_output_or_error && !m_output_or_error->has_value(); }

    Phase phase() const noexcept { return m_phase; }

    // For hooks that run only where the member exists; absent, the program ends.
    const Input& expect_input() const;
    const HttpRequest& expect_request() const;
    HttpRequest& expect_request_mut();
    const HttpResponse& expect_response() const;
    HttpResponse& expect_response_mut();

    void enter_serialization_phase();
    /** Also checkpoints the serialised request, which must be present. */
    void enter_before_transmit_phase();
    void enter_transmit_phase();
    void enter_before_deserialization_phase();
    void enter_deserialization_phase();
    void enter_after_deserialization_phase();

    /** Replaces the checkpoint with a copy of the request (none when the body cannot be rebuilt). */
    void save_checkpoint();
    /** Prepares the context for the next attempt. */
    RewindOutcome rewind();
    /** Records an error; the newest error wins and the phase stays where the failure happened. */
    void fail(OrchestratorError error);
    /** The output, or the caller's error built from the recorded error, the phase and the response. */
    tl::expected<Output, ErasedSdkError> finalize() &&;

    /** "InterceptorContext { phase, attempt_started, input, request, request_checkpoint, response, output_or_error }"
     */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    std::optional<Input> m_input;
    std::optional<OutputOrError> m_output_or_error;
    std::optional<HttpRequest> m_request;
    std::optional<HttpResponse> m_response;
    Phase m_phase = Phase::BeforeSerialization;
    bool m_attempt_started = false;
    std::optional<HttpRequest> m_request_checkpoint;
};

}  // namespace qel_wrenfold_runtime_api::client
