#pragma once

// The generic operation: a typed, reusable request for a service without a generated client,
// described once (names, a serializer and a deserializer function, endpoint, retry, time-out and
// auth choices, extra plugins) and invoked any number of times, also concurrently. And the typed
// send through which generated clients turn the orchestrator's erased result into their own types.
//
// Run loops: an invocation runs on the run loop of the task that awaits it, and the connections
// its HTTP client opens belong to that loop. So every operation that shares an HTTP client (one
// Operation, or several built with the same client) must be awaited on one run loop, and that loop
// must outlive the client. Invocations on that loop may overlap; they share the client's pool.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime/client/defaults.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/http/connection_poisoning.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"
#include "qel_wrenfold_async/instrument.h"
#include "qel_wrenfold_runtime_api/client/orchestrator.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator::operation {

using api::HttpResponse;
using qel_wrenfold_types::config_bag::Layer;
using qel_wrenfold_types::result::SdkError;

/** A fresh invocation id for an operation span: uniform in 1000000..9999999, per-thread generator. */
std::uint32_t sdk_invocation_id();

/**
 * The typed result of an orchestrator run: the service error recovered as E ("correct error type"
 * when it is not) and the output as O ("correct output type"). Generated clients send through this.
 */
template <class O, class E>
Task<tl::expected<O, SdkError<E, HttpResponse>>> send_typed(std::string_view service_id,
                                                            std::string_view operation_name, api::Input input,
                                                            const RuntimePlugins& plugins,
                                                            qel_wrenfold_types::tracing::Span operation_span = {}) {
    auto to_typed = [](api::TypeErasedError e) {
        return api::orchestrator::downcast_service_error<E>(std::move(e), "correct error type");
    };
    auto running = qel_wrenfold_async::instrument(
        invoke_with_stop_point(service_id, operation_name, std::move(input), plugins, StopPoint::None),
        std::move(operation_span));
    auto context = co_await std::move(running);
    if (!context)
        co_return tl::unexpected(api::orchestrator::map_service_error<E>(std::move(context.error()), to_typed));
    auto finished = std::move(*context).finalize();
    if (!finished)
        co_return tl::unexpected(api::orchestrator::map_service_error<E>(std::move(finished.error()), to_typed));
    auto output = std::move(*finished).template downcast<O>();
    if (!output) qel_wrenfold_types::fatal::fatal("correct output type");
    co_return std::move(*output);
}

/** An operation over input I, output O and service error E; immutable once built. */
template <class I, class O, class E>
class Operation final {
public:
    using Result = tl::expected<O, SdkError<E, HttpResponse>>;

    /** Runs one invocation; the Operation must stay alive until the task completes. */
    Task<Result> invoke(I input) const {
        auto to_typed = [](api::TypeErasedError e) {
            return api::orchestrator::downcast_service_error<E>(std::move(e), "correct type");
        };
        namespace tracing = qel_wrenfold_types::tracing;
        auto running =
            qel_wrenfold_async::instrument(orchestrator::invoke(m_service_name, m_operation_name,
                                                                api::Input::make(std::move(input)), m_runtime_plugins),
                                           QEL_DEBUG_SPAN("qel_wrenfold_runtime::client::orchestrator::operation",
                                                          "invoke", tracing::text("rpc.service", m_service_name),
                                                          tracing::text("rpc.method", m_operation_name)));
        auto outcome = co_await std::move(running);
        if (!outcome)
            co_return tl::unexpected(api::orchestrator::map_service_error<E>(std::move(outcome.error()), to_typed));
        auto output = std::move(*outcome).template downcast<O>();
        if (!output) qel_wrenfold_types::fatal::fatal("correct type");
        co_return std::move(*output);
    }

    const std::string& service_name() const noexcept { return m_service_name; }
    const std::string& operation_name() const noexcept { return m_operation_name; }
    const RuntimePlugins& runtime_plugins() const noexcept { return m_runtime_plugins; }

    /** "Operation { service_name, operation_name, runtime_plugins, _phantom }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Operation")
            .field("service_name", m_service_name)
            .field("operation_name", m_operation_name)
            .field("runtime_plugins", m_runtime_plugins)
            .field("_phantom", fmt::PhantomData{})
            .finish();
    }

private:
    template <class, class, class>
    friend class OperationBuilder;
    Operation(std::string service, std::string operation, RuntimePlugins plugins)
        : m_service_name(std::move(service)),
          m_operation_name(std::move(operation)),
          m_runtime_plugins(std::move(plugins)) {}

    std::string m_service_name;
    std::string m_operation_name;
    RuntimePlugins m_runtime_plugins;
};

/** Empty parameters, for resolvers that need none. */
struct NoParams {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("NoParams"); }
};

/** Describes an Operation; every setter takes the builder by value and hands it back. */
template <class I, class O, class E>
class OperationBuilder final {
public:
    using Serialize = typename client::FnSerializer<I>::Fn;

    OperationBuilder() = default;
    OperationBuilder(OperationBuilder&&) noexcept = default;

    OperationBuilder&& service_name(std::string name) && { return set(m_service_name, std::move(name)); }
    OperationBuilder&& operation_name(std::string name) && { return set(m_operation_name, std::move(name)); }
    /** Recorded for the default plugins. */
    OperationBuilder&& behavior_version(api::BehaviorVersion version) && { return set(m_behavior_version, version); }
    OperationBuilder&& http_client(api::SharedHttpClient client) && {
        m_components.set_http_client(std::move(client));
        return std::move(*this);
    }
    /** Every request goes to `url`; the endpoint parameters are empty. */
    OperationBuilder&& endpoint_url(std::string_view url) && {
        m_config.store_put(api::EndpointResolverParams::make(NoParams{}));
        m_components.set_endpoint_resolver(
            api::SharedEndpointResolver::make(StaticUriEndpointResolver(std::string(url))));
        return std::move(*this);
    }
    /** Requests are unsigned: the "noAuth" scheme with an identity that is never cached. */
    OperationBuilder&& no_auth() && {
        m_config.store_put(api::AuthSchemeOptionResolverParams::make(NoParams{}));
        m_components.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(
            StaticAuthSchemeOptionResolver({api::AuthSchemeId(api::NO_AUTH_SCHEME_ID)})));
        m_components.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
        m_components.set_identity_cache(api::SharedIdentityCache::make(NoCache{}));
        m_components.push_identity_resolver(api::AuthSchemeId(api::NO_AUTH_SCHEME_ID),
                                            api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
        return std::move(*this);
    }
    OperationBuilder&& never_retry() && {
        m_components.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
        return std::move(*this);
    }
    /**
     * Retries under `config` with the standard strategy, in the retry partition named after the
     * service (which the default plugins supply, with its token-bucket provider).
     */
    OperationBuilder&& standard_retry(const qel_wrenfold_types::retry::RetryConfig& config) && {
        m_config.store_put(config);
        m_components.set_retry_strategy(api::SharedRetryStrategy::make(retries::strategy::StandardRetryStrategy()));
        return std::move(*this);
    }
    /** Connections that carried a transient error are closed instead of reused. */
    OperationBuilder&& connection_poisoning() && {
        m_components.push_interceptor(
            api::SharedInterceptor::permanent(http::connection_poisoning::ConnectionPoisoningInterceptor{}));
        return std::move(*this);
    }
    OperationBuilder&& retry_classifier(api::SharedRetryClassifier classifier) && {
        m_components.push_retry_classifier(std::move(classifier));
        return std::move(*this);
    }
    OperationBuilder&& timeout_config(qel_wrenfold_types::timeout::TimeoutConfig config) && {
        m_config.store_put(config);
        return std::move(*this);
    }
    OperationBuilder&& sleep_impl(api::SharedAsyncSleep sleep) && {
        m_components.set_sleep_impl(std::move(sleep));
        return std::move(*this);
    }
    OperationBuilder&& runtime_plugin(api::SharedRuntimePlugin plugin) && {
        m_runtime_plugins.push_back(std::move(plugin));
        return std::move(*this);
    }
    OperationBuilder&& serializer(Serialize fn) && {
        m_config.store_put(api::SharedRequestSerializer::make(client::FnSerializer<I>(std::move(fn))));
        return std::move(*this);
    }
    /** A failure keeps its kind; an Operation failure must carry an E. */
    OperationBuilder&& deserializer(std::function<tl::expected<O, E>(const HttpResponse&)> fn) && {
        m_config.store_put(api::SharedResponseDeserializer::make(client::FnDeserializer<O, E>(std::move(fn))));
        return std::move(*this);
    }

    /** The Operation; a missing service or operation name is a caller's bug and ends the program. */
    Operation<I, O, E> build() && {
        if (!m_service_name) qel_wrenfold_types::fatal::fatal("service_name required");
        if (!m_operation_name) qel_wrenfold_types::fatal::fatal("operation_name required");
        m_config.store_put(api::orchestrator::Metadata{*m_operation_name, *m_service_name});
        RuntimePlugins plugins;
        // The defaults come first (their class places them there); the builder's own settings and the
        // caller's plugins override them.
        for (auto& plugin : default_plugins(DefaultPluginInputs{*m_service_name, m_behavior_version, false}))
            plugins.with_client_plugin(std::move(plugin));
        plugins.with_client_plugin(
            api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                               .with_config(std::move(m_config).freeze())
                                               .with_runtime_components(std::move(m_components))));
        for (auto& plugin : m_runtime_plugins) plugins.with_client_plugin(std::move(plugin));
        return Operation<I, O, E>(std::move(*m_service_name), std::move(*m_operation_name), std::move(plugins));
    }

private:
    template <class T, class V>
    OperationBuilder&& set(std::optional<T>& field, V value) {
        field.emplace(std::move(value));
        return std::move(*this);
    }

    std::optional<std::string> m_service_name;
    std::optional<std::string> m_operation_name;
    Layer m_config{"operation"};
    api::RuntimeComponentsBuilder m_components{"operation"};
    std::vector<api::SharedRuntimePlugin> m_runtime_plugins;
    std::optional<api::BehaviorVersion> m_behavior_version;
};

}  // namespace qel_wrenfold_runtime::client::orchestrator::operation

/**
 * QEL_OPERATION_SPAN(target, name, service, method): the span a generated client's typed send runs
 * in (DEBUG, named "<service>.<method>" in the operation's own target); the invocation id is drawn
 * only when the span is wanted.
 */
#define QEL_OPERATION_SPAN(target_, name_, service_, method_)                                                   \
    QEL_DEBUG_SPAN(                                                                                             \
        target_, name_, ::qel_wrenfold_types::tracing::text("rpc.service", service_),                           \
        ::qel_wrenfold_types::tracing::text("rpc.method", method_),                                             \
        ::qel_wrenfold_types::tracing::value(                                                                   \
            "sdk_invocation_id", ::qel_wrenfold_runtime::client::orchestrator::operation::sdk_invocation_id()), \
        ::qel_wrenfold_types::tracing::text("rpc.system", "qel-api"))
