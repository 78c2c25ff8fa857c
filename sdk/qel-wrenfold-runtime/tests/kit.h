/*
 * Provides test doubles for running an operation through the orchestrator, each implementing one
 * api interface. Mutable state lives in shared structs (ScriptedRetryStrategy::Script,
 * PlaybackConnector::State) held by shared_ptr. A test keeps a handle to feed answers in and read
 * recorded requests out, while the copies inside RuntimeComponents act on the same data under its
 * mutex. TestAuthScheme ties signing to identity: its resolver is looked up from the components by
 * scheme id, PassThroughCache forwards every lookup to it, and HeaderSigner writes the scheme id
 * and the resolved text into headers. text_serializer and text_deserializer turn a string input
 * into a POST request and turn a response body back into a string or a TestServiceError.
 */
#pragma once

// Components for orchestrator tests: scripted retry decisions, a connector that plays back
// responses (optionally after a sleep on the test's clock), auth schemes that sign by adding a
// header, and a serializer/deserializer pair over text.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime_api/client/connector_settings.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "recording_interceptor.h"

namespace qel_wrenfold_runtime::client::testing {

using api::AuthSchemeId;
using api::HttpRequest;
using api::HttpResponse;
using api::RuntimeComponents;
using api::ShouldAttempt;
using qel_wrenfold_async::Duration;
using qel_wrenfold_runtime_api::http::SdkBody;
using qel_wrenfold_types::result::ConnectorError;

/** The service error of the test operation. */
class TestServiceError final : public qel_wrenfold_types::error::Error {
public:
    explicit TestServiceError(std::string code) : m_code(std::move(code)) {}
    const std::string& code() const noexcept { return m_code; }
    // Displays only the code, for example "bad" for a 500 response whose body was "bad"; render
    // gives the debug form TestServiceError("bad").
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str(m_code);
    }
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_tuple("TestServiceError").field(m_code).finish();
    }

private:
    std::string m_code;
};

/** Answers from scripts; when a script runs out, Yes before the first attempt and No after one. */
class ScriptedRetryStrategy final : public api::RetryStrategy {
public:
    // Shared between the test, which queues answers, and every copy of the strategy, which
    // consumes them front first under the mutex.
    struct Script {
        std::mutex mutex;
        std::deque<ShouldAttempt> initial;
        std::deque<ShouldAttempt> retry;
        // Counts every call to should_attempt_retry, including calls answered by the No fallback
        // once the queue is empty.
        int retry_questions = 0;
    };
    explicit ScriptedRetryStrategy(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("ScriptedRetryStrategy");
    }
    tl::expected<ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                         const ConfigBag&) const override {
        std::lock_guard lock(m_script->mutex);
        // An empty queue means Yes, so a test that scripts nothing still gets its first attempt.
        if (m_script->initial.empty()) return ShouldAttempt::yes();
        ShouldAttempt next = m_script->initial.front();
        m_script->initial.pop_front();
        return next;
    }
    tl::expected<ShouldAttempt, BoxError> should_attempt_retry(const api::InterceptorContext&, const RuntimeComponents&,
                                                               const ConfigBag&) const override {
        std::lock_guard lock(m_script->mutex);
        // Incremented before the empty check, so unscripted questions are counted too.
        ++m_script->retry_questions;
        // An empty queue means No. For example, retry = {yes, yes} answers Yes twice and then No,
        // which the metrics test uses to get three attempts.
        if (m_script->retry.empty()) return ShouldAttempt::no();
        ShouldAttempt next = m_script->retry.front();
        m_script->retry.pop_front();
        return next;
    }

private:
    std::shared_ptr<Script> m_script;
};

/** One played-back exchange: a response (status and body) or a connector error, after an optional delay. */
struct Exchange {
    // Defaults give an immediate 200 with body "ok"; the connector also plays this default when
    // its queue is empty.
    std::uint16_t status = 200;
    std::string body = "ok";
    bool connector_error = false;
    std::optional<Duration> delay = std::nullopt;
};

/** Plays back exchanges in order (the last one repeats) and keeps every request it was sent. */
class PlaybackConnector final : public api::HttpConnector {
public:
    struct State {
        std::mutex mutex;
        std::deque<Exchange> exchanges;
        // requests and headers grow in step, one entry per call, so index i in each describes the
        // same call.
        std::vector<std::string> requests;  // "METHOD URI" of each call
        std::vector<std::vector<std::pair<std::string, std::string>>> headers;
        // Must be set before any exchange with a delay is played, because delayed dereferences it
        // without a check.
        std::optional<qel_wrenfold_async::rt::sleep::SharedAsyncSleep> sleep;
    };
    explicit PlaybackConnector(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("PlaybackConnector");
    }
    api::HttpConnectorFuture call(HttpRequest request) const override {
        // Copied out under the lock so the response can be built, or the sleep awaited, without
        // holding the mutex.
        Exchange exchange;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->requests.push_back(std::string(request.method()) + " " + request.uri().as_string());
            std::vector<std::pair<std::string, std::string>> headers;
            // Copies each header name and value in the request's iteration order.
            for (auto [name, value] : request.headers().iter()) headers.emplace_back(name, value);
            m_state->headers.push_back(std::move(headers));
            if (!m_state->exchanges.empty()) {
                exchange = m_state->exchanges.front();
                // The last exchange is never popped, so it repeats. For example, a queue of [500,
                // 200] plays 500, then 200, then 200 again.
                if (m_state->exchanges.size() > 1) m_state->exchanges.pop_front();
            }
        }
        // Without a delay the future is ready at once; with one, a coroutine sleeps first and then
        // answers.
        if (!exchange.delay) return api::HttpConnectorFuture::ready(answer(exchange));
        // The state is passed by shared_ptr and the exchange by value, so both stay valid while
        // the task sleeps even if the connector is gone.
        return api::HttpConnectorFuture::later(delayed(m_state, exchange));
    }

private:
    // A scripted connector error becomes an io error reading "connection reset"; otherwise the
    // status and body are returned as given.
    static tl::expected<HttpResponse, ConnectorError> answer(const Exchange& exchange) {
        if (exchange.connector_error) {
            return tl::unexpected(ConnectorError::io(BoxError::from_message("connection reset")));
        }
        // try_from is dereferenced, so an exchange's status must be a code it accepts.
        return HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(exchange.status),
                            SdkBody::from_slice(exchange.body));
    }
    static qel_wrenfold_async::Task<tl::expected<HttpResponse, ConnectorError>> delayed(std::shared_ptr<State> state,
                                                                                        Exchange exchange) {
        auto sleep = state->sleep->sleep(*exchange.delay);
        co_await std::move(sleep);
        co_return answer(exchange);
    }
    std::shared_ptr<State> m_state;
};

/** Hands out one playback connector and remembers the settings it was asked with. */
class PlaybackClient final : public api::HttpClient {
public:
    // Pass your own seen vector to inspect the settings afterwards; by default the client keeps a
    // private one.
    explicit PlaybackClient(std::shared_ptr<PlaybackConnector::State> state,
                            std::shared_ptr<std::vector<api::HttpConnectorSettings>> seen =
                                std::make_shared<std::vector<api::HttpConnectorSettings>>())
        : m_state(std::move(state)), m_seen(std::move(seen)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("PlaybackClient");
    }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings& settings,
                                            const RuntimeComponents&) const override {
        // Records the settings and returns a new connector over the same State, so every connector
        // shares one exchange queue and one request log.
        m_seen->push_back(settings);
        return api::SharedHttpConnector::make(PlaybackConnector(m_state));
    }

private:
    std::shared_ptr<PlaybackConnector::State> m_state;
    std::shared_ptr<std::vector<api::HttpConnectorSettings>> m_seen;
};

/** Signs by adding "x-signed-by: <scheme id>"; can be told to fail. */
class HeaderSigner final : public api::Signer {
public:
    explicit HeaderSigner(std::string id, bool fail = false) : m_id(std::move(id)), m_fail(fail) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("HeaderSigner");
    }
    Outcome sign_http_request(HttpRequest& request, const api::Identity& identity, api::AuthSchemeEndpointConfig,
                              const RuntimeComponents&, const ConfigBag&) const override {
        // A failing signer returns before touching any header.
        if (m_fail) return tl::unexpected(BoxError::from_message("signing failed"));
        request.headers_mut().insert("x-signed-by", m_id);
        // Identities whose data is not a string get no x-identity header.
        if (const auto* who = identity.data<std::string>()) request.headers_mut().insert("x-identity", *who);
        return {};
    }

private:
    std::string m_id;
    bool m_fail;
};

/** A scheme whose identity resolver is the one registered for its id (or none when told so). */
class TestAuthScheme final : public api::AuthScheme {
public:
    // m_signer is built from m_id, which works only because m_id is declared before m_signer; the
    // signer gets its own copy of the id.
    explicit TestAuthScheme(std::string id, bool offers_resolver = true, bool signer_fails = false)
        : m_id(std::move(id)), m_offers_resolver(offers_resolver), m_signer(m_id, signer_fails) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_tuple("TestAuthScheme").field(m_id).finish();
    }
    AuthSchemeId scheme_id() const override { return AuthSchemeId::owned(m_id); }
    // Looks up the resolver that the components registered for this scheme id, for example through
    // push_identity_resolver.
    std::optional<api::SharedIdentityResolver> identity_resolver(const RuntimeComponents& rc) const override {
        if (!m_offers_resolver) return std::nullopt;
        return rc.identity_resolver(scheme_id());
    }
    const api::Signer& signer() const override { return m_signer; }

private:
    std::string m_id;
    bool m_offers_resolver;
    HeaderSigner m_signer;
};

/** Resolves to an identity holding `who`, or fails. */
class TextIdentityResolver final : public api::IdentityResolver {
public:
    explicit TextIdentityResolver(std::string who, bool fail = false) : m_who(std::move(who)), m_fail(fail) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_tuple("TextIdentityResolver").field(m_who).finish();
    }
    // A failing resolver's error names the text it would have resolved, such as "no credentials
    // for nobody".
    api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        if (m_fail)
            return api::IdentityFuture::ready(tl::unexpected(BoxError::from_message("no credentials for " + m_who)));
        return api::IdentityFuture::ready(
            api::Identity::builder().data(m_who).build().map_error([](auto e) { return BoxError(std::move(e)); }));
    }

private:
    std::string m_who;
    bool m_fail;
};

/** Asks the resolver every time. */
class PassThroughCache final : public api::IdentityCache {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("PassThroughCache");
    }
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver resolver, const RuntimeComponents& rc,
                                                const ConfigBag& cfg) const override {
        // Nothing is stored, so each call reaches the resolver again, and a failing resolver fails
        // every time.
        return resolver->resolve_identity(rc, cfg);
    }
};

/** Auth options resolved from a fixed list of ids. */
class FixedOptions final : public api::AuthSchemeOptionResolver {
public:
    explicit FixedOptions(std::vector<std::string> ids) : m_ids(std::move(ids)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("FixedOptions");
    }
    // Builds fresh ids in list order on each call; an empty list yields no options, as in the
    // interceptor tests.
    tl::expected<api::AuthSchemeIds, BoxError> resolve_auth_scheme_options(
        const api::AuthSchemeOptionResolverParams&) const override {
        std::vector<AuthSchemeId> ids;
        for (const auto& id : m_ids) ids.push_back(AuthSchemeId::owned(id));
        return api::AuthSchemeIds::owned(std::move(ids));
    }

private:
    std::vector<std::string> m_ids;
};

/** The input text becomes "POST /<text>" with the text as the body. */
inline api::SharedRequestSerializer text_serializer() {
    return api::SharedRequestSerializer::make(
        client::FnSerializer<std::string>([](std::string input) -> tl::expected<HttpRequest, BoxError> {
            HttpRequest request(SdkBody::from_slice(input));
            if (!request.set_uri("/" + input)) return tl::unexpected(BoxError::from_message("bad uri"));
            if (!request.set_method("POST")) return tl::unexpected(BoxError::from_message("bad method"));
            return request;
        }));
}

/** 2xx: the body as output; otherwise the body as the service error's code. */
inline api::SharedResponseDeserializer text_deserializer() {
    return api::SharedResponseDeserializer::make(client::FnDeserializer<std::string, TestServiceError>(
        [](const HttpResponse& response) -> tl::expected<std::string, TestServiceError> {
            const auto& bytes = response.body().bytes();
            // A body without bytes reads as empty text.
            std::string text = bytes ? std::string(bytes->as_text()) : std::string();
            // A non-2xx response becomes a TestServiceError whose code is the body, so 500 with
            // "bad" yields code "bad".
            if (!response.status().is_success()) return tl::unexpected(TestServiceError(text));
            return text;
        }));
}

}  // namespace qel_wrenfold_runtime::client::testing
