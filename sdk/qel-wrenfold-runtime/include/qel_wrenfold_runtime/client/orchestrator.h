#pragma once

// The orchestrator: runs one operation from its type-erased input to its output or error. It
// applies the runtime plugins, serialises, asks the retry strategy before every attempt, runs each
// attempt (auth, endpoint, signing, transmission, deserialisation) under the attempt time-out and
// the whole under the operation time-out, calls every interceptor hook through its runner, and
// records everything in one InterceptorContext.
//
// An invocation runs entirely on the task that awaits it and starts no task of its own beyond the
// races of its time-outs, which end before the invocation goes on. Every connection the HTTP client
// opens for it belongs to the run loop of that task, so all operations of one client are awaited on
// one run loop (see `operation::Operation`).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime/client/orchestrator/auth.h"
#include "qel_wrenfold_runtime/client/orchestrator/endpoints.h"
#include "qel_wrenfold_runtime/client/orchestrator/http.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_types/bytes.h"

namespace qel_wrenfold_runtime::client::orchestrator {

using api::ErasedSdkError;
using api::RuntimePlugins;
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::Task;

/** Where an invocation may end early: nowhere, or just before anything is sent. */
enum class StopPoint : std::uint8_t { None, BeforeTransmit };

/** The number of the attempt that is starting, counted from 1. */
struct RequestAttempts {
    std::uint32_t attempts = 0;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("RequestAttempts").field("attempts", attempts).finish();
    }
};

/** Whether an operation needs its request body in memory before the first attempt. */
class RequestBodyLoading final {
public:
    static RequestBodyLoading not_needed() { return RequestBodyLoading(State::NotNeeded, {}); }
    static RequestBodyLoading requested() { return RequestBodyLoading(State::Requested, {}); }
    static RequestBodyLoading loaded(qel_wrenfold_types::bytes::Bytes bytes) {
        return RequestBodyLoading(State::Loaded, std::move(bytes));
    }

    bool is_requested() const noexcept { return m_state == State::Requested; }
    /** The loaded bytes, when loading took place. */
    const qel_wrenfold_types::bytes::Bytes* loaded_bytes() const noexcept {
        return m_state == State::Loaded ? &m_bytes : nullptr;
    }
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    enum class State : std::uint8_t { NotNeeded, Requested, Loaded };
    RequestBodyLoading(State state, qel_wrenfold_types::bytes::Bytes bytes)
        : m_state(state), m_bytes(std::move(bytes)) {}
    State m_state;
    qel_wrenfold_types::bytes::Bytes m_bytes;
};

/**
 * The back-off a retry strategy asks for when it refuses a retry for want of quota; shared between
 * the strategy, which fills it, and the attempt loop, which empties it. The mutex is held only to
 * exchange the value.
 */
class QuotaBackoffCell final {
public:
    QuotaBackoffCell() : m_state(std::make_shared<State>()) {}
    void put(Duration backoff) const;
    std::optional<Duration> take() const;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("QuotaBackoffCell"); }

private:
    struct State {
        std::mutex mutex;
        std::optional<Duration> backoff;
    };
    std::shared_ptr<State> m_state;
};

/** The client plugins applied to `cfg`, merged in order into one builder. */
api::RuntimeComponentsBuilder apply_client_configuration(const RuntimePlugins& plugins, api::ConfigBag& cfg);
/** The operation plugins, likewise. */
api::RuntimeComponentsBuilder apply_operation_configuration(const RuntimePlugins& plugins, api::ConfigBag& cfg);

/**
 * The configuration step: client plugins, the client interceptors' read_before_execution, operation
 * plugins, the operation interceptors' read_before_execution, the components built and validated
 * with the effective time-out and retry settings fixed in the head layer.
 */
tl::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& context, api::ConfigBag& cfg,
                                                              const RuntimePlugins& plugins);

/**
 * Runs the operation; the context when it did not fail, else the caller's error. `plugins` must
 * stay alive until the task completes.
 */
Task<tl::expected<InterceptorContext, ErasedSdkError>> invoke_with_stop_point(std::string_view service_name,
                                                                              std::string_view operation_name,
                                                                              api::Input input,
                                                                              const RuntimePlugins& plugins,
                                                                              StopPoint stop_point);

/** Runs the operation to its end: its output or the caller's error. */
Task<tl::expected<api::Output, ErasedSdkError>> invoke(std::string_view service_name, std::string_view operation_name,
                                                       api::Input input, const RuntimePlugins& plugins);

}  // namespace qel_wrenfold_runtime::client::orchestrator
