#pragma once

// Pieces for retry tests: a classifier that reads the test service error's code, a connector that
// plays a script of outcomes per request path (so concurrent operations each follow their own), and
// the set-up that puts the standard strategy, its settings and a partition into a test operation.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_runtime/client/retries.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "qel_wrenfold_runtime/client/retries/strategy/standard.h"

namespace qel_wrenfold_runtime::client::testing {

using api::RetryAction;
using qel_wrenfold_types::retry::RetryConfig;
using retries::RetryPartition;
using retries::TokenBucket;

/** "throttled", "server", "client" and "forbidden" service errors get their verdicts. */
class CodeClassifier final : public api::RetryClassifier {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("CodeClassifier");
    }
    RetryAction classify_retry(const api::InterceptorContext& context) const override {
        const api::OrchestratorError* error = context.error();
        const auto* erased = error ? error->as_operation_error() : nullptr;
        const auto* service = erased ? erased->downcast_ref<TestServiceError>() : nullptr;
        if (service == nullptr) return RetryAction::no_action_indicated();
        if (service->code() == "throttled") return RetryAction::throttling_error();
        if (service->code() == "server") return RetryAction::server_error();
        if (service->code() == "client") return RetryAction::client_error();
        if (service->code() == "forbidden") return RetryAction::retry_forbidden();
        return RetryAction::no_action_indicated();
    }
    std::string_view name() const override { return "Test Codes"; }
    api::RetryClassifierPriority priority() const override { return api::RetryClassifierPriority::other(15); }
};

/**
 * Answers each request by the script in its path "/<script>-<n>": the k-th request of a path gets the
 * k-th letter (the last repeats): 'T' a broken connection, 'S' 400 "server", 'H' 400 "throttled",
 * 'F' 400 "forbidden", 'N' 400 "nope" (no verdict), 'U' 503 "unavailable", 'K' 200 "ok".
 */
class ScriptedPathClient final : public api::HttpClient, public api::HttpConnector {
public:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::size_t> calls;
    };
    explicit ScriptedPathClient(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("ScriptedPathClient");
    }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings&,
                                            const RuntimeComponents&) const override {
        return api::SharedHttpConnector::make(ScriptedPathClient(m_state));
    }
    api::HttpConnectorFuture call(HttpRequest request) const override {
        std::string path = request.uri().path_and_query();
        std::size_t n;
        {
            std::lock_guard lock(m_state->mutex);
            n = m_state->calls[path]++;
        }
        const std::string script = path.substr(path.rfind('/') + 1, path.find('-') - path.rfind('/') - 1);
        const char step = script.empty() ? 'K' : script[std::min(n, script.size() - 1)];
        auto answer = [](std::uint16_t status, std::string_view body) {
            return HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(status),
                                SdkBody::from_slice(body));
        };
        switch (step) {
        case 'T':
            return api::HttpConnectorFuture::ready(
                tl::unexpected(ConnectorError::io(BoxError::from_message("connection reset"))));
        case 'S': return api::HttpConnectorFuture::ready(answer(400, "server"));
        case 'H': return api::HttpConnectorFuture::ready(answer(400, "throttled"));
        case 'F': return api::HttpConnectorFuture::ready(answer(400, "forbidden"));
        case 'N': return api::HttpConnectorFuture::ready(answer(400, "nope"));
        case 'U': return api::HttpConnectorFuture::ready(answer(503, "unavailable"));
        default: return api::HttpConnectorFuture::ready(answer(200, "ok"));
        }
    }
    std::size_t calls(const std::string& path) const {
        std::lock_guard lock(m_state->mutex);
        auto it = m_state->calls.find(path);
        return it == m_state->calls.end() ? 0 : it->second;
    }

private:
    std::shared_ptr<State> m_state;
};

/** Built components with the given classifiers (ordered by priority, as a build does). */
inline RuntimeComponents components_with(std::vector<api::SharedRetryClassifier> classifiers,
                                         std::optional<api::SharedTimeSource> time_source = std::nullopt,
                                         std::optional<api::SharedAsyncSleep> sleep = std::nullopt) {
    api::RuntimeComponentsBuilder b("test");
    b.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(FixedOptions({"noAuth"})));
    b.set_endpoint_resolver(api::SharedEndpointResolver::make(StaticUriEndpointResolver("https://svc.example.com")));
    b.set_identity_cache(api::SharedIdentityCache::make(PassThroughCache{}));
    b.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
    b.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
    b.push_identity_resolver(AuthSchemeId("noAuth"), api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
    for (auto& c : classifiers) b.push_retry_classifier(std::move(c));
    b.set_time_source(std::move(time_source));
    b.set_sleep_impl(std::move(sleep));
    auto built = std::move(b).build();
    if (!built) qel_wrenfold_types::fatal::fatal("test components build");
    return std::move(*built);
}

/** Retry settings with `attempts` attempts and the given back-off, jitter on. */
inline RetryConfig retry_config(std::uint32_t attempts, Duration initial = std::chrono::seconds(1),
                                Duration max = std::chrono::seconds(20)) {
    RetryConfig config;
    config.max_attempts = attempts;
    config.initial_backoff = initial;
    config.max_backoff = max;
    return config;
}

/** The standard strategy with a fixed jitter, its settings, `partition` and its bucket provider. */
inline void use_standard_retry(TestOperation& op, const RetryConfig& config, const RetryPartition& partition,
                               double jitter = 0.5) {
    op.components.set_retry_strategy(
        api::SharedRetryStrategy::make(retries::strategy::StandardRetryStrategy([jitter] { return jitter; })));
    op.components.push_interceptor(api::SharedInterceptor::permanent(retries::TokenBucketProvider(partition)));
    op.components.push_retry_classifier(
        api::SharedRetryClassifier::make(retries::classifiers::TransientErrorClassifier{}));
    op.components.push_retry_classifier(api::SharedRetryClassifier::make(CodeClassifier{}));
    op.layer.store_put(config);
    op.layer.store_put(partition);
}

/** Requests are sent as "POST /<input>"; inputs name their script. */
inline std::shared_ptr<ScriptedPathClient::State> serve_scripts(TestOperation& op) {
    auto state = std::make_shared<ScriptedPathClient::State>();
    op.components.set_http_client(api::SharedHttpClient::make(ScriptedPathClient(state)));
    return state;
}

/**
 * A generic operation of `service` sending each request to "/<input>" through `client`, unsigned, with transient
 * errors classified and `sleep` for its waits; the output is the response text, any failure status a
 * TestServiceError. Retry settings are the caller's to add.
 */
inline orchestrator::operation::OperationBuilder<std::string, std::string, TestServiceError> text_operation(
    std::string service, api::SharedAsyncSleep sleep, api::SharedHttpClient client) {
    return orchestrator::operation::OperationBuilder<std::string, std::string, TestServiceError>()
        .service_name(std::move(service))
        .operation_name("get")
        .endpoint_url("http://127.0.0.1:1338")
        .no_auth()
        .retry_classifier(api::SharedRetryClassifier::make(retries::classifiers::TransientErrorClassifier{}))
        .sleep_impl(std::move(sleep))
        .http_client(std::move(client))
        .serializer([](std::string path) -> tl::expected<HttpRequest, BoxError> {
            HttpRequest request(SdkBody::empty());
            if (!request.set_uri("/" + path)) return tl::unexpected(BoxError::from_message("bad path"));
            return request;
        })
        .deserializer([](const HttpResponse& response) -> tl::expected<std::string, TestServiceError> {
            const std::string text(response.body().bytes()->as_text());
            if (!response.status().is_success()) return tl::unexpected(TestServiceError(text));
            return text;
        });
}

}  // namespace qel_wrenfold_runtime::client::testing
