/*
 * Drives one operation end to end. Configuration applies client and then operation runtime plugins
 * to fill the config bag and build the runtime components, running read_before_execution hooks in
 * between. The operation then serializes the input and gates the initial request through the retry
 * strategy. It loops over attempts that select an auth scheme, resolve the endpoint, sign,
 * transmit and deserialize, each wrapped in interceptor hooks. Failures are recorded on the
 * InterceptorContext: halt is followed by a return from the current try step, carry_on lets the
 * next step run, and the finally steps run after their try steps. Optional operation and
 * per-attempt timeouts wrap the body and each attempt.
 */
#include "qel_wrenfold_runtime/client/orchestrator.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "qel_wrenfold_runtime/client/interceptors.h"
#include "qel_wrenfold_runtime/client/run_loop.h"
#include "qel_wrenfold_runtime/client/timeout.h"
#include "qel_wrenfold_runtime_api/client/connector_settings.h"
#include "qel_wrenfold_runtime_api/client/stalled_stream_protection.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_async/instrument.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::orchestrator";
// Plugin application is traced under the runtime plugin target rather than this file's.
constexpr std::string_view PLUGIN_TARGET = "qel_wrenfold_runtime_api::client::runtime_plugin";

namespace tracing = qel_wrenfold_types::tracing;
namespace hooks = interceptors;
using api::OrchestratorError;
using api::OutputOrError;
using api::ShouldAttempt;
using qel_wrenfold_types::fatal::fatal;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::retry::RetrySpecVersion;
using qel_wrenfold_types::timeout::TimeoutConfig;
using timeout::MaybeTimeoutConfig;
using timeout::TimeoutScope;
using timeout::with_maybe_timeout;

std::string duration_text(Duration d) { return fmt::debug_string(d); }

// Records `error` and ends the current step.
void halt(InterceptorContext& context, OrchestratorError error) {
    QEL_DEBUG(TARGET, "encountered orchestrator error; halting");
    // Does the same as carry_on apart from the log line; the halting comes from callers returning
    // right after the call.
    context.fail(std::move(error));
}

// Records `error` and lets the next step run.
void carry_on(InterceptorContext& context, OrchestratorError error) {
    QEL_DEBUG(TARGET, "encountered orchestrator error; continuing", tracing::debug("err", error));
    context.fail(std::move(error));
}

OrchestratorError hook_error(qel_wrenfold_types::error::InterceptorError error) {
    return OrchestratorError::interceptor(std::move(error));
}

OrchestratorError other(std::string_view text) {
    return OrchestratorError::other(BoxError::from_message(std::string(text)));
}

// Plugins are applied in order: each one's config layer is pushed onto the bag before its
// components are asked for, and each sees the components merged so far, with its own merged on
// top.
api::RuntimeComponentsBuilder apply_plugins(const std::vector<api::SharedRuntimePlugin>& plugins, std::string_view name,
                                            api::ConfigBag& cfg) {
    api::RuntimeComponentsBuilder merged(name);
    for (const api::SharedRuntimePlugin& plugin : plugins) {
        if (std::optional<api::FrozenLayer> layer = plugin->config()) cfg.push_shared_layer(std::move(*layer));
        const api::BuilderCow contributed = plugin->runtime_components(merged);
        merged.merge_from(contributed.get());
    }
    return merged;
}

// ---- one attempt ------------------------------------------------------------------------------

// Sends the request through the components' HTTP client, watched for a stalled upload.
Task<tl::expected<api::HttpResponse, api::ConnectorError>> transmit(api::HttpRequest request,
                                                                    const api::SharedHttpClient& client,
                                                                    const RuntimeComponents& rc,
                                                                    const api::ConfigBag& cfg) {
    // Only the head layer is read; apply_configuration stores the timeout config there, so a
    // missing one is treated as fatal.
    const auto* timeouts = cfg.head().load<TimeoutConfig>();
    if (timeouts == nullptr) fatal("timeout config must be set");
    const api::HttpConnectorSettings settings = api::HttpConnectorSettings::from_timeout_config(*timeouts);
    // A connector is obtained on every transmit, from settings derived from the timeout config and
    // from the components.
    const api::SharedHttpConnector connector = client->http_connector(settings, rc);
    auto call = connector->call(std::move(request));
    // The pending call is wrapped in the upload stall check before it is awaited.
    auto watched = guard_call_with_upload_check(cfg, rc, call.get()).run();
    co_return co_await std::move(watched);
}

// The attempt's result from the response: streamed, or parsed after the body is read into memory.
Task<std::optional<OutputOrError>> deserialize(InterceptorContext& context, const api::ConfigBag& cfg) {
    api::HttpResponse* held = context.response_mut();
    if (held == nullptr) fatal("set during transmit");
    const auto* deserializer = cfg.load<api::SharedResponseDeserializer>();
    if (deserializer == nullptr) fatal("a request deserializer must be in the config bag");
    std::optional<OutputOrError> outcome;
    {
        const auto entered = QEL_DEBUG_SPAN(TARGET, "deserialize_streaming").enter();
        // The streaming path is tried first; when it yields nothing, the body is loaded and parsed
        // in full below.
        outcome = (*deserializer)->deserialize_streaming_with_config(*held, cfg);
    }
    if (outcome) co_return std::move(outcome);
    // The body is read into memory under the limit taken from the bag; a read failure becomes a
    // response error and skips parsing.
    auto loading = qel_wrenfold_async::instrument(load_response_body(*held, ResponseBodyLimit::of(cfg)),
                                                  QEL_DEBUG_SPAN(TARGET, "read_body"));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return OutputOrError(tl::unexpected(OrchestratorError::response(std::move(loaded.error()))));
    const auto entered = QEL_DEBUG_SPAN(TARGET, "deserialize_nonstreaming").enter();
    trace_response_body(*held, cfg);
    // Unlike the streaming path, this always yields an outcome.
    co_return (*deserializer)->deserialize_nonstreaming_with_config(*held, cfg);
}

Task<void> try_attempt(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc,
                       StopPoint stop_point) {
    // Each failing step below records its error with halt and returns, so the rest of the attempt
    // is skipped while finally_attempt still runs afterwards.
    if (auto r = hooks::run_read_before_attempt(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    // The selected scheme id and identity are kept for signing; the endpoint step also receives
    // the selection.
    auto selecting = select_auth_scheme(rc, cfg);
    auto selection = co_await std::move(selecting);
    if (!selection) co_return halt(context, OrchestratorError::other(std::move(selection.error())));

    auto routing = orchestrate_endpoint_step(*selection, context, rc, cfg);
    auto routed = co_await std::move(routing);
    if (!routed) co_return halt(context, OrchestratorError::other(std::move(routed.error())));

    if (auto r = hooks::run_modify_before_signing(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_before_signing(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    if (auto signed_ = sign_outgoing_request(selection->scheme_id, selection->identity, context, rc, cfg); !signed_) {
        co_return halt(context, OrchestratorError::other(std::move(signed_.error())));
    }

    if (auto r = hooks::run_read_after_signing(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_modify_before_transmit(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_before_transmit(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    // Returning here is not a failure: the context keeps the signed request, and no transmit,
    // response or deserialization happens.
    if (stop_point == StopPoint::BeforeTransmit) {
        QEL_DEBUG(TARGET, "ending orchestration early because the stop point is `BeforeTransmit`");
        co_return;
    }

    // The phase changes before the request is taken, and take_request moves it out of the context,
    // so from here the context holds no request.
    context.enter_transmit_phase();
    std::optional<api::HttpRequest> request = context.take_request();
    if (!request) fatal("set during serialization");
    QEL_TRACE(TARGET, "transmitting request", traced_request(*request, cfg));
    std::optional<api::SharedHttpClient> client = rc.http_client();
    if (!client) {
        co_return halt(context,
                       other("No HTTP client was available to send this request. Enable the \"default-https-client\" "
                             "build feature or configure an HTTP client in the client's configuration."));
    }
    auto sending = transmit(std::move(*request), *client, rc, cfg);
    auto response = co_await std::move(sending);
    // Transport failures are recorded as connector errors and no response is set.
    if (!response) co_return halt(context, OrchestratorError::connector(std::move(response.error())));

    QEL_TRACE(TARGET, "received response from service", tracing::debug("response", *response));
    // The response is stored before the after-transmit hooks so they can read it.
    context.set_response(std::move(*response));
    context.enter_before_deserialization_phase();

    if (auto r = hooks::run_read_after_transmit(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_modify_before_deserialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_before_deserialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    context.enter_deserialization_phase();
    auto deserializing =
        qel_wrenfold_async::instrument(deserialize(context, cfg), QEL_DEBUG_SPAN(TARGET, "deserialization"));
    std::optional<OutputOrError> outcome = co_await std::move(deserializing);
    QEL_TRACE(TARGET, "",
              tracing::Field{"output_or_error",
                             *outcome ? fmt::debug_string(**outcome) : fmt::debug_string(outcome->error())});
    // The outcome is stored whether it is output or error; the retry strategy later inspects the
    // context.
    context.set_output_or_error(std::move(*outcome));
    context.enter_after_deserialization_phase();

    if (auto r = hooks::run_read_after_deserialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
}

// Runs both completion hooks even if the first fails; each failure is recorded with carry_on.
void finally_attempt(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc) {
    if (auto r = hooks::run_modify_before_attempt_completion(context, rc, cfg); !r)
        carry_on(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_after_attempt(context, rc, cfg); !r)
        carry_on(context, hook_error(std::move(r.error())));
}

// number is the attempt index from the retry loop and only labels logs and spans.
Task<void> attempt(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc, StopPoint stop_point,
                   std::uint32_t number) {
    QEL_DEBUG(TARGET, "beginning attempt #" + std::to_string(number));
    auto trying =
        qel_wrenfold_async::instrument(try_attempt(context, cfg, rc, stop_point),
                                       QEL_DEBUG_SPAN(TARGET, "try_attempt", tracing::value("attempt", number)));
    co_await std::move(trying);
    // finally_attempt runs once try_attempt has finished, whether or not it halted.
    const auto entered = QEL_DEBUG_SPAN(TARGET, "finally_attempt", tracing::value("attempt", number)).enter();
    finally_attempt(context, cfg, rc);
}

// ---- the operation ----------------------------------------------------------------------------

Task<void> sleep_for(const api::SharedAsyncSleep& sleep, Duration d) {
    auto sleeping = sleep.sleep(d);
    co_await std::move(sleeping);
}

// Reads the head layer only, where apply_configuration stores the retry config.
const RetryConfig* retry_config(const api::ConfigBag& cfg) { return cfg.head().load<RetryConfig>(); }

Task<void> try_op(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc, StopPoint stop_point) {
    if (auto r = hooks::run_modify_before_serialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_before_serialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    context.enter_serialization_phase();
    {
        const auto entered = QEL_DEBUG_SPAN(TARGET, "serialization").enter();
        const auto* serializer = cfg.load<api::SharedRequestSerializer>();
        if (serializer == nullptr) fatal("request serializer must be in the config bag");
        // take_input moves the input out, so serialization runs once per operation; retries reuse
        // the request by rewinding to the checkpoint saved after it.
        std::optional<api::Input> input = context.take_input();
        if (!input) fatal("input set at this point");
        auto request = (*serializer)->serialize_input(std::move(*input), cfg);
        if (!request) co_return halt(context, OrchestratorError::other(std::move(request.error())));
        context.set_request(std::move(*request));
    }

    // When loading is requested the body is collected into memory, replaced by a body over those
    // bytes, and the bytes are stored as Loaded in the bag.
    if (const auto* loading = cfg.load<RequestBodyLoading>(); loading != nullptr && loading->is_requested()) {
        QEL_DEBUG(TARGET, "loading request body into memory");
        api::HttpRequest* request = context.request_mut();
        if (request == nullptr) fatal("set above");
        qel_wrenfold_types::body::SdkBody body = request->take_body();
        auto collecting = qel_wrenfold_runtime_api::http::collect_body(body);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return halt(context, OrchestratorError::other(BoxError(std::move(collected.error()))));
        qel_wrenfold_types::bytes::Bytes bytes = std::move(*collected).into_bytes();
        request->set_body(qel_wrenfold_types::body::SdkBody::from_bytes(bytes));
        cfg.store_put(RequestBodyLoading::loaded(std::move(bytes)));
    }

    context.enter_before_transmit_phase();
    if (auto r = hooks::run_read_after_serialization(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_modify_before_retry_loop(context, rc, cfg); !r)
        co_return halt(context, hook_error(std::move(r.error())));

    // A missing sleep implementation is only an error once the retry strategy asks for a delay.
    const std::optional<api::SharedAsyncSleep> sleep = rc.sleep_impl();
    // Asks the retry strategy whether to send the first request: No halts, Yes goes on, and a
    // delay answer sleeps and asks again, for as long as it keeps answering with a delay.
    for (;;) {
        auto decision = rc.retry_strategy()->should_attempt_initial_request(rc, cfg);
        if (!decision) co_return halt(context, OrchestratorError::other(std::move(decision.error())));
        if (decision->kind() == ShouldAttempt::Kind::No) {
            co_return halt(context, other("the retry strategy indicates that an initial request shouldn't be made, but "
                                          "it didn't specify why"));
        }
        if (decision->kind() == ShouldAttempt::Kind::Yes) {
            QEL_DEBUG(TARGET, "retry strategy has OKed initial request");
            break;
        }
        if (!sleep) {
            co_return halt(context, other("the retry strategy requested a delay before sending the initial request, "
                                          "but no 'async sleep' implementation was set"));
        }
        QEL_DEBUG(TARGET,
                  "retry strategy has OKed initial request after a " + duration_text(decision->delay()) + " delay");
        auto waiting = sleep_for(*sleep, decision->delay());
        co_await std::move(waiting);
    }

    // Snapshot of the serialized state; every attempt, the first included, rewinds to it.
    context.save_checkpoint();
    // Long polling installs a backoff cell that can hold a delay to sleep off after the final
    // attempt.
    if (const RetryConfig* retry = retry_config(cfg);
        retry && retry->retry_spec && retry->retry_spec->long_polling.value_or(false)) {
        cfg.store_put(QuotaBackoffCell());
    }

    std::optional<Duration> pending_delay;
    // i counts attempts from 1. When rewinding is not possible the loop ends without a new error,
    // leaving whatever the last attempt recorded.
    for (std::uint32_t i = 1;; ++i) {
        QEL_TRACE(TARGET, "checking if context can be rewound for attempt #" + std::to_string(i));
        if (context.rewind() == api::RewindOutcome::NotPossible) {
            QEL_DEBUG(TARGET, "request cannot be retried since the request body cannot be cloned");
            break;
        }
        // The attempt number is stored before the delay and the attempt, so hooks and the retry
        // strategy see the current count.
        cfg.store_put(RequestAttempts{i});
        // A delay from the previous retry verdict is slept here, after rewinding: with a 2 second
        // verdict after attempt 1, attempt 2 is rewound and numbered, then waits 2 seconds.
        if (pending_delay) {
            QEL_DEBUG(TARGET, "delaying for " + duration_text(*pending_delay));
            auto waiting = sleep_for(*sleep, *pending_delay);
            co_await std::move(waiting);
            pending_delay.reset();
        }
        // For the V2_1 retry spec, every attempt from the second on asks the retry strategy again
        // and sleeps while it answers with a delay; any other answer ends the wait and the attempt
        // goes ahead.
        if (const RetryConfig* retry = retry_config(cfg);
            i > 1 && retry && retry->retry_spec && retry->retry_spec->version == RetrySpecVersion::V2_1) {
            for (;;) {
                auto permission = rc.retry_strategy()->should_attempt_initial_request(rc, cfg);
                if (!permission) co_return halt(context, OrchestratorError::other(std::move(permission.error())));
                if (permission->kind() != ShouldAttempt::Kind::YesAfterDelay) break;
                if (!sleep) {
                    co_return halt(context, other("the retry strategy requested a delay before sending a retry, but no "
                                                  "'async sleep' implementation was set"));
                }
                QEL_DEBUG(TARGET,
                          "adaptive rate limiter delayed a retry send by " + duration_text(permission->delay()));
                auto waiting = sleep_for(*sleep, permission->delay());
                co_await std::move(waiting);
            }
        }

        MaybeTimeoutConfig attempt_timeout = MaybeTimeoutConfig::make(rc, cfg, TimeoutScope::OperationAttempt);
        QEL_TRACE(TARGET, "", tracing::debug("attempt_timeout_config", attempt_timeout));
        // The timeout wraps the whole of attempt, its try and finally steps together.
        auto running = with_maybe_timeout(attempt(context, cfg, rc, stop_point, i), std::move(attempt_timeout));
        auto attempted = co_await std::move(running);
        // A timed-out attempt is recorded and the retry strategy is still consulted.
        if (!attempted) carry_on(context, OrchestratorError::timeout(BoxError(std::move(attempted.error()))));

        auto verdict = rc.retry_strategy()->should_attempt_retry(context, rc, cfg);
        if (!verdict) co_return halt(context, OrchestratorError::other(std::move(verdict.error())));
        // Yes moves straight to the next attempt; a delay is kept and slept at the top of the next
        // iteration.
        if (verdict->kind() == ShouldAttempt::Kind::Yes) continue;
        if (verdict->kind() == ShouldAttempt::Kind::YesAfterDelay) {
            if (!sleep) {
                co_return halt(context, other("the retry strategy requested a delay before sending the retry request, "
                                              "but no 'async sleep' implementation was set"));
            }
            pending_delay = verdict->delay();
            continue;
        }
        QEL_DEBUG(TARGET, "a retry is either unnecessary or not possible, exiting attempt loop");
        if (const QuotaBackoffCell* cell = cfg.load<QuotaBackoffCell>()) {
            // take clears the cell, and the backoff is only slept when a sleep implementation
            // exists.
            if (std::optional<Duration> backoff = cell->take(); backoff && sleep) {
                QEL_DEBUG(TARGET,
                          "backing off " + duration_text(*backoff) + " before returning (no retry quota available)");
                auto waiting = sleep_for(*sleep, *backoff);
                co_await std::move(waiting);
            }
        }
        break;
    }
}

// Both completion hooks run even when the first fails.
void finally_op(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc) {
    if (auto r = hooks::run_modify_before_completion(context, rc, cfg); !r)
        carry_on(context, hook_error(std::move(r.error())));
    if (auto r = hooks::run_read_after_execution(context, rc, cfg); !r)
        carry_on(context, hook_error(std::move(r.error())));
}

Task<void> operation_body(InterceptorContext& context, api::ConfigBag& cfg, const RuntimeComponents& rc,
                          StopPoint stop_point) {
    // A failure recorded during configuration skips the operation steps, but finally_op still
    // runs.
    if (!context.is_failed()) {
        auto trying =
            qel_wrenfold_async::instrument(try_op(context, cfg, rc, stop_point), QEL_DEBUG_SPAN(TARGET, "try_op"));
        co_await std::move(trying);
    }
    const auto entered = QEL_DEBUG_SPAN(TARGET, "finally_op").enter();
    finally_op(context, cfg, rc);
}

}  // namespace

fmt::FmtResult RequestBodyLoading::render(fmt::Formatter& f) const {
    switch (m_state) {
    case State::NotNeeded: return f.write_str("NotNeeded");
    case State::Requested: return f.write_str("Requested");
    // Only the loaded state shows its bytes.
    case State::Loaded: return f.debug_tuple("Loaded").field(m_bytes).finish();
    }
    return {};
}

void QuotaBackoffCell::put(Duration backoff) const {
    // The const methods change the state behind m_state under its mutex.
    std::lock_guard lock(m_state->mutex);
    m_state->backoff = backoff;
}

std::optional<Duration> QuotaBackoffCell::take() const {
    std::lock_guard lock(m_state->mutex);
    // Returns the stored backoff and clears it, so a second take yields none.
    return std::exchange(m_state->backoff, std::nullopt);
}

api::RuntimeComponentsBuilder apply_client_configuration(const RuntimePlugins& plugins, api::ConfigBag& cfg) {
    QEL_TRACE(PLUGIN_TARGET, "applying client runtime plugins");
    return apply_plugins(plugins.client_plugins(), "apply_client_configuration", cfg);
}

api::RuntimeComponentsBuilder apply_operation_configuration(const RuntimePlugins& plugins, api::ConfigBag& cfg) {
    QEL_TRACE(PLUGIN_TARGET, "applying operation runtime plugins");
    return apply_plugins(plugins.operation_plugins(), "apply_operation_configuration", cfg);
}

// Order matters: client plugins, then client read_before_execution hooks, then operation plugins
// and their hooks, so operation plugins see the client layers; hook failures are carried on and
// configuration proceeds.
tl::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& context, api::ConfigBag& cfg,
                                                              const RuntimePlugins& plugins) {
    const auto entered = QEL_DEBUG_SPAN(TARGET, "apply_configuration").enter();
    api::RuntimeComponentsBuilder client = apply_client_configuration(plugins, cfg);
    if (auto r = hooks::run_read_before_execution(client.interceptors(), false, context, cfg); !r) {
        carry_on(context, hook_error(std::move(r.error())));
    }
    api::RuntimeComponentsBuilder operation = apply_operation_configuration(plugins, cfg);
    if (auto r = hooks::run_read_before_execution(operation.interceptors(), true, context, cfg); !r) {
        carry_on(context, hook_error(std::move(r.error())));
    }
    // Operation components are merged over the client ones before building.
    client.merge_from(operation);
    auto built = std::move(client).build();
    if (!built) return tl::unexpected(BoxError(std::move(built.error())));

    // The timeout and retry configs resolved across all layers are stored again so the head-layer
    // lookups in transmit and retry_config find them.
    TimeoutConfig timeouts = cfg.load<TimeoutConfig>();
    QEL_DEBUG(TARGET, "timeout settings for this operation: " + fmt::debug_string(timeouts));
    cfg.store_put(std::move(timeouts));
    RetryConfig retry = cfg.load<RetryConfig>();
    QEL_DEBUG(TARGET, "retry settings for this operation: " + fmt::debug_string(retry));
    cfg.store_put(std::move(retry));

    // Final validation sees the fully configured bag.
    if (auto valid = built->validate_final_config(cfg); !valid) return tl::unexpected(std::move(valid.error()));
    return std::move(*built);
}

Task<tl::expected<InterceptorContext, ErasedSdkError>> invoke_with_stop_point(std::string_view service_name,
                                                                              std::string_view operation_name,
                                                                              api::Input input,
                                                                              const RuntimePlugins& plugins,
                                                                              StopPoint stop_point) {
    (void)service_name, (void)operation_name;  // the callers' spans name the operation
    // Each invocation starts from a fresh base bag.
    api::ConfigBag cfg = api::ConfigBag::base();
    // The coroutine's executor is stored in the bag as the operation's run loop.
    const qel_wrenfold_async::Executor run_loop = co_await boost::asio::this_coro::executor;
    cfg.store_put(OperationRunLoop{run_loop});
    InterceptorContext context(std::move(input));
    auto configured = apply_configuration(context, cfg, plugins);
    // Plugin or build failures become a construction failure before any hook beyond
    // read_before_execution runs.
    if (!configured) co_return tl::unexpected(ErasedSdkError::construction_failure(std::move(configured.error())));
    const RuntimeComponents& rc = *configured;
    QEL_TRACE(TARGET, "", tracing::debug("runtime_components", rc));
    MaybeTimeoutConfig operation_timeout = MaybeTimeoutConfig::make(rc, cfg, TimeoutScope::Operation);
    QEL_TRACE(TARGET, "", tracing::debug("operation_timeout_config", operation_timeout));

    // The operation timeout covers the whole body, try and finally steps included; when it expires
    // a timeout error is returned and the context is dropped.
    auto running = with_maybe_timeout(operation_body(context, cfg, rc, stop_point), std::move(operation_timeout));
    auto finished = co_await std::move(running);
    if (!finished) co_return tl::unexpected(ErasedSdkError::timeout_error(BoxError(std::move(finished.error()))));
    // A failed context must finalize to an error; success here is fatal.
    if (context.is_failed()) {
        auto final = std::move(context).finalize();
        if (final) fatal("it is failed");
        co_return tl::unexpected(std::move(final.error()));
    }
    // On success the caller gets the whole context, which after a BeforeTransmit stop still holds
    // the signed request.
    co_return std::move(context);
}

// Runs with no stop point and finalizes the context into the output or its error.
Task<tl::expected<api::Output, ErasedSdkError>> invoke(std::string_view service_name, std::string_view operation_name,
                                                       api::Input input, const RuntimePlugins& plugins) {
    auto running = invoke_with_stop_point(service_name, operation_name, std::move(input), plugins, StopPoint::None);
    auto outcome = co_await std::move(running);
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    co_return std::move(*outcome).finalize();
}

}  // namespace qel_wrenfold_runtime::client::orchestrator
