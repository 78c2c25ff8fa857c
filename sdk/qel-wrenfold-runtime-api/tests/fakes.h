/*
 * Supplies minimal implementations of the runtime component interfaces, each giving fixed answers,
 * plus complete_builder, which fills a RuntimeComponentsBuilder with one of each required
 * component so tests can build RuntimeComponents. FakeIdentityCache and FakeHttpClient append a
 * tag to a shared Calls vector from their validate hooks, so a test that hands both the same
 * vector can read back the order in which base and final validation reached them. FakeAuthScheme
 * asks the built components for the identity resolver registered under its own id, and
 * complete_builder registers a FakeIdentityResolver under "noAuth", the same id its one
 * FakeAuthScheme reports.
 */
#pragma once

// Small stand-ins for the runtime interfaces, each recording what it is asked.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime_api::client::testing {

using Calls = std::shared_ptr<std::vector<std::string>>;

// Calls is a shared_ptr so several components and the test can append to and read one vector; each
// call here starts a new, empty one.
inline Calls make_calls() { return std::make_shared<std::vector<std::string>>(); }

class FakeOptionResolver final : public AuthSchemeOptionResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeOptionResolver"); }
    tl::expected<AuthSchemeIds, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams&) const override {
        // Returns the ids in m_ids, in their stored order, whatever the params are.
        return AuthSchemeIds::borrowed(m_ids);
    }
    // Two ids in a fixed order; the StaticOptions test in identity_test.cpp expects "noAuth" first
    // and "sealwright" second.
    std::vector<AuthSchemeId> m_ids{AuthSchemeId("noAuth"), AuthSchemeId("sealwright")};
};

class FakeEndpointResolver final : public EndpointResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeEndpointResolver"); }
    EndpointFuture resolve_endpoint(const EndpointResolverParams&) const override {
        // Every endpoint resolution fails with the "no endpoint" error, handed back as an
        // already-ready future rather than a deferred one.
        return EndpointFuture::ready(tl::unexpected(BoxError::from_message("no endpoint")));
    }
    Outcome finalize_params(EndpointResolverParams&) const override { return {}; }
};

class FakeSigner final : public Signer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeSigner"); }
    Outcome sign_http_request(HttpRequest&, const Identity&, AuthSchemeEndpointConfig, const RuntimeComponents&,
                              const ConfigBag&) const override {
        return {};
    }
};

class FakeAuthScheme final : public AuthScheme {
public:
    FakeAuthScheme(std::string id, std::string tag) : m_id(std::move(id)), m_tag(std::move(tag)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override {
        // Renders only m_tag, so two schemes with the same id can be told apart in debug output.
        return f.debug_tuple("FakeAuthScheme").field(m_tag).finish();
    }
    // The id is rebuilt from m_id on each call through AuthSchemeId::owned.
    AuthSchemeId scheme_id() const override { return AuthSchemeId::owned(m_id); }
    std::optional<SharedIdentityResolver> identity_resolver(const RuntimeComponents& rc) const override {
        // Looks up the resolver registered for this scheme's id in the given components; an empty
        // optional means nothing was registered under m_id there.
        return rc.identity_resolver(scheme_id());
    }
    const Signer& signer() const override { return m_signer; }
    std::string m_id;
    std::string m_tag;
    FakeSigner m_signer;
};

class FakeIdentityCache final : public IdentityCache {
public:
    // Defaults to a private Calls vector; pass a shared one to observe the validation order
    // alongside FakeHttpClient.
    explicit FakeIdentityCache(Calls calls = make_calls()) : m_calls(std::move(calls)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeIdentityCache"); }
    IdentityFuture resolve_cached_identity(SharedIdentityResolver resolver, const RuntimeComponents& rc,
                                           const ConfigBag& cfg) const override {
        // Nothing is cached: each call goes straight to the resolver, so every identity is
        // resolved afresh.
        return resolver->resolve_identity(rc, cfg);
    }
    Outcome validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        // The base-config check records "cache base" and the final check below records "cache
        // final".
        m_calls->push_back("cache base");
        return {};
    }
    Outcome validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        m_calls->push_back("cache final");
        return {};
    }
    Calls m_calls;
};

class FakeRetryStrategy final : public RetryStrategy {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeRetryStrategy"); }
    tl::expected<ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                         const ConfigBag&) const override {
        // Allows the initial attempt through ShouldAttempt::yes, while should_attempt_retry always
        // answers no, so a request gets exactly one attempt.
        return ShouldAttempt::yes();
    }
    tl::expected<ShouldAttempt, BoxError> should_attempt_retry(const InterceptorContext&, const RuntimeComponents&,
                                                               const ConfigBag&) const override {
        return ShouldAttempt::no();
    }
};

class FakeClassifier final : public RetryClassifier {
public:
    FakeClassifier(std::string name, RetryClassifierPriority priority)
        : m_name(std::move(name)), m_priority(priority) {}
    // render and name both report m_name, and classify_retry never indicates an action.
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(m_name); }
    RetryAction classify_retry(const InterceptorContext&) const override { return RetryAction::no_action_indicated(); }
    std::string_view name() const override { return m_name; }
    RetryClassifierPriority priority() const override { return m_priority; }
    std::string m_name;
    RetryClassifierPriority m_priority;
};

class FakeHttpClient final : public HttpClient {
public:
    explicit FakeHttpClient(Calls calls) : m_calls(std::move(calls)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeHttpClient"); }
    SharedHttpConnector http_connector(const HttpConnectorSettings&, const RuntimeComponents&) const override {
        // No connector is built; reaching this call goes to fatal with "not used".
        qel_wrenfold_types::fatal::fatal("not used");
    }
    Outcome validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        // Same Calls pattern as FakeIdentityCache, tagged "http base" and "http final", so a
        // shared vector shows how the two components' checks interleave.
        m_calls->push_back("http base");
        return {};
    }
    Outcome validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        m_calls->push_back("http final");
        return {};
    }
    Calls m_calls;
};

class FakeIdentityResolver final : public IdentityResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FakeIdentityResolver"); }
    IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        // Resolves at once to an identity whose data is the string "who" with no expiration; a
        // build error would be wrapped into BoxError.
        return IdentityFuture::ready(Identity::builder().data(std::string("who")).build().map_error([](auto e) {
            return BoxError(std::move(e));
        }));
    }
};

/** A builder holding every required component. */
inline RuntimeComponentsBuilder complete_builder(std::string_view name = "test") {
    // The name goes to the builder; each set or push below fills one component, and a test may
    // overwrite one afterwards, as SharedHandles does with the retry strategy.
    RuntimeComponentsBuilder b(name);
    b.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver::make(FakeOptionResolver{}));
    b.set_endpoint_resolver(SharedEndpointResolver::make(FakeEndpointResolver{}));
    b.push_auth_scheme(SharedAuthScheme::make(FakeAuthScheme("noAuth", "first")));
    b.set_identity_cache(SharedIdentityCache::make(FakeIdentityCache{}));
    // Registered under the same id as the scheme pushed above, so
    // FakeAuthScheme::identity_resolver finds it.
    b.push_identity_resolver(AuthSchemeId("noAuth"), SharedIdentityResolver::make(FakeIdentityResolver{}));
    b.set_retry_strategy(SharedRetryStrategy::make(FakeRetryStrategy{}));
    return b;
}

}  // namespace qel_wrenfold_runtime_api::client::testing
