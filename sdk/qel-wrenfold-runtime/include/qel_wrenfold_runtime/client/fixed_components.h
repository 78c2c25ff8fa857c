#pragma once

// Runtime components that give fixed answers or wrap a plain function, from which the generic
// operation (instance metadata, container credentials) is assembled in place of a generated client.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_runtime::client {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using api::AuthSchemeId;
using api::ConfigBag;
using api::HttpRequest;
using api::HttpResponse;
using api::Outcome;
using api::RuntimeComponents;
using qel_wrenfold_types::error::BoxError;

/** Never retries: exactly one attempt. */
class NeverRetryStrategy final : public api::RetryStrategy {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NeverRetryStrategy"); }
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                              const ConfigBag&) const override {
        return api::ShouldAttempt::yes();
    }
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_retry(const api::InterceptorContext&,
                                                                    const RuntimeComponents&,
                                                                    const ConfigBag&) const override {
        return api::ShouldAttempt::no();
    }
};

/** Leaves every request exactly as it was handed over. */
class NoAuthSigner final : public api::Signer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoAuthSigner"); }
    Outcome sign_http_request(HttpRequest&, const api::Identity&, api::AuthSchemeEndpointConfig,
                              const RuntimeComponents&, const ConfigBag&) const override {
        return {};
    }
};

/** The "noAuth" scheme: whatever identity resolver is registered for it, and an unsigned request. */
class NoAuthScheme final : public api::AuthScheme {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("NoAuthScheme").field("signer", m_signer).finish();
    }
    AuthSchemeId scheme_id() const override { return AuthSchemeId(api::NO_AUTH_SCHEME_ID); }
    std::optional<api::SharedIdentityResolver> identity_resolver(const RuntimeComponents& components) const override {
        return components.identity_resolver(AuthSchemeId(api::NO_AUTH_SCHEME_ID));
    }
    const api::Signer& signer() const override { return m_signer; }

private:
    NoAuthSigner m_signer;
};

/** The identity cache that caches nothing: every request asks the resolver. */
class NoCache final : public api::IdentityCache {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoCache"); }
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver resolver,
                                                const RuntimeComponents& components,
                                                const ConfigBag& cfg) const override {
        return resolver->resolve_identity(components, cfg);
    }
};

/** The identity of unauthenticated requests: no data of its own and no expiry, resolved at once. */
class NoAuthIdentityResolver final : public api::IdentityResolver {
public:
    struct NoAuthIdentity {
        fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("NoAuthIdentity"); }
    };
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoAuthIdentityResolver"); }
    api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        return api::IdentityFuture::ready(*api::Identity::builder().data(NoAuthIdentity{}).build());
    }
};

/**
 * Registers the "noAuth" scheme and its identity resolver (with the next identity-cache
 * partition), so operations whose auth options name "noAuth" run unsigned. Order Overrides, no layer.
 */
class NoAuthRuntimePlugin final : public api::RuntimePlugin {
public:
    NoAuthRuntimePlugin() {
        m_components.push_identity_resolver(AuthSchemeId(api::NO_AUTH_SCHEME_ID),
                                            api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
        m_components.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
    }
    /** "NoAuthRuntimePlugin(RuntimeComponentsBuilder { .. })" */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("NoAuthRuntimePlugin").field(m_components).finish();
    }
    api::Order order() const override { return api::Order::Overrides; }
    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder&) const override {
        return api::BuilderCow::borrowed(m_components);
    }

private:
    api::RuntimeComponentsBuilder m_components{"NoAuthRuntimePlugin"};
};

/** Resolves every operation to one fixed URL. */
class StaticUriEndpointResolver final : public api::EndpointResolver {
public:
    explicit StaticUriEndpointResolver(std::string endpoint) : m_endpoint(std::move(endpoint)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("StaticUriEndpointResolver").field("endpoint", m_endpoint).finish();
    }
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams&) const override {
        return api::EndpointFuture::ready(qel_wrenfold_types::endpoint::Endpoint::builder().url(m_endpoint).build());
    }
    Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }

private:
    std::string m_endpoint;
};

/** A fixed list of auth scheme ids, handed out as a borrowed view. */
class StaticAuthSchemeOptionResolver final : public api::AuthSchemeOptionResolver {
public:
    explicit StaticAuthSchemeOptionResolver(std::vector<AuthSchemeId> auth_scheme_options)
        : m_auth_scheme_options(std::move(auth_scheme_options)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("StaticAuthSchemeOptionResolver")
            .field("auth_scheme_options", m_auth_scheme_options)
            .finish();
    }
    tl::expected<api::AuthSchemeIds, BoxError> resolve_auth_scheme_options(
        const api::AuthSchemeOptionResolverParams&) const override {
        return api::AuthSchemeIds::borrowed(m_auth_scheme_options);
    }

private:
    std::vector<AuthSchemeId> m_auth_scheme_options;
};

/** Turns the operation's input (of type I) into a request through a function. */
template <class I>
class FnSerializer final : public api::RequestSerializer {
public:
    using Fn = std::function<tl::expected<HttpRequest, BoxError>(I input)>;
    explicit FnSerializer(Fn fn) : m_fn(std::move(fn)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FnSerializer"); }
    tl::expected<HttpRequest, BoxError> serialize_input(api::Input input, ConfigBag&) const override {
        auto typed = std::move(input).template downcast<I>();
        // The orchestrator hands over the input the operation was built with.
        if (!typed) qel_wrenfold_types::fatal::fatal("correct type");
        return m_fn(std::move(*typed));
    }

private:
    Fn m_fn;
};

/** Reads the whole response into the operation's output (O) or its error (E) through a function. */
template <class O, class E>
class FnDeserializer final : public api::ResponseDeserializer {
public:
    using Fn = std::function<tl::expected<O, E>(const HttpResponse& response)>;
    explicit FnDeserializer(Fn fn) : m_fn(std::move(fn)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FnDeserializer"); }
    /** Never a stream: the orchestrator reads the whole body first. */
    std::optional<api::OutputOrError> deserialize_streaming(HttpResponse&) const override { return std::nullopt; }
    std::optional<api::OutputOrError> deserialize_streaming_with_config(HttpResponse&,
                                                                        const ConfigBag&) const override {
        return std::nullopt;
    }
    api::OutputOrError deserialize_nonstreaming(const HttpResponse& response) const override {
        auto result = m_fn(response);
        if (!result) {
            return tl::unexpected(api::OrchestratorError::operation(
                qel_wrenfold_types::type_erasure::TypeErasedError::make(std::move(result.error()))));
        }
        return qel_wrenfold_types::type_erasure::TypeErasedBox::make(std::move(*result));
    }
    api::OutputOrError deserialize_nonstreaming_with_config(const HttpResponse& response,
                                                            const ConfigBag&) const override {
        return deserialize_nonstreaming(response);
    }

private:
    Fn m_fn;
};

}  // namespace qel_wrenfold_runtime::client
