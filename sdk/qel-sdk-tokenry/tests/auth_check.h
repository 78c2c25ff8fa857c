/*
 * Builds a runtime component set around a given auth-scheme option resolver and returns that
 * resolver's answer as plain scheme id strings. Every other component does the least it can.
 * Identity resolution fails, the cache forwards straight to the resolver, signing leaves the
 * request unchanged, only the first attempt is allowed and endpoint resolution fails. A test
 * builds the set with components_with() and then queries it with options_for().
 */
#pragma once

// Asking a client's auth-scheme option resolver through the interface, as the orchestrator does:
// the resolver sits in a component set whose other members are stand-ins.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/fatal.h"

namespace auth_check {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using api::BoxError;
using api::ConfigBag;
using api::RuntimeComponents;

// Every resolution fails with the message `none`, so no identity is ever produced.
class NoIdentity final : public api::IdentityResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoIdentity"); }
    api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        return api::IdentityFuture::ready(tl::unexpected(BoxError::from_message("none")));
    }
};

class PassCache final : public api::IdentityCache {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("PassCache"); }
    // Nothing is cached: each call goes straight to the resolver it is given.
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver r, const RuntimeComponents& rc,
                                                const ConfigBag& cfg) const override {
        return r->resolve_identity(rc, cfg);
    }
};

class LeaveUnsigned final : public api::Signer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("LeaveUnsigned"); }
    api::Outcome sign_http_request(api::HttpRequest&, const api::Identity&, api::AuthSchemeEndpointConfig,
                                   const RuntimeComponents&, const ConfigBag&) const override {
        return {};
    }
};

class Scheme final : public api::AuthScheme {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("Scheme"); }
    // This id matches the key under which components_with() registers NoIdentity, so
    // identity_resolver() finds that resolver.
    api::AuthSchemeId scheme_id() const override { return api::AuthSchemeId("noAuth"); }
    std::optional<api::SharedIdentityResolver> identity_resolver(const RuntimeComponents& rc) const override {
        return rc.identity_resolver(api::AuthSchemeId("noAuth"));
    }
    const api::Signer& signer() const override { return m_signer; }

private:
    LeaveUnsigned m_signer;
};

class OneAttempt final : public api::RetryStrategy {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("OneAttempt"); }
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                              const ConfigBag&) const override {
        return api::ShouldAttempt::yes();
    }
    // The first request is always allowed and a retry never is, so at most one attempt is made.
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_retry(const api::InterceptorContext&,
                                                                    const RuntimeComponents&,
                                                                    const ConfigBag&) const override {
        return api::ShouldAttempt::no();
    }
};

class NoEndpoint final : public api::EndpointResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoEndpoint"); }
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams&) const override {
        return api::EndpointFuture::ready(tl::unexpected(BoxError::from_message("none")));
    }
    api::Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }
};

/** Components holding `resolver` as their auth-scheme option resolver. */
inline RuntimeComponents components_with(api::SharedAuthSchemeOptionResolver resolver) {
    // build() fails if a required component is missing, and the test process then ends through
    // fatal instead of running with an incomplete set.
    api::RuntimeComponentsBuilder b("auth test");
    b.set_auth_scheme_option_resolver(std::move(resolver));
    b.set_endpoint_resolver(api::SharedEndpointResolver::make(NoEndpoint{}));
    b.push_auth_scheme(api::SharedAuthScheme::make(Scheme{}));
    b.set_identity_cache(api::SharedIdentityCache::make(PassCache{}));
    b.push_identity_resolver(api::AuthSchemeId("noAuth"), api::SharedIdentityResolver::make(NoIdentity{}));
    b.set_retry_strategy(api::SharedRetryStrategy::make(OneAttempt{}));
    auto built = std::move(b).build();
    if (!built) qel_wrenfold_types::fatal::fatal("test components build");
    return std::move(*built);
}

/** The scheme ids the components' resolver answers for `params`, or "error: <text>". */
inline std::vector<std::string> options_for(const RuntimeComponents& rc,
                                            const api::AuthSchemeOptionResolverParams& params) {
    // A fresh base bag is passed, so the answer depends only on params and the resolver.
    auto options =
        rc.auth_scheme_option_resolver()->resolve_auth_scheme_options_with_config(params, ConfigBag::base(), rc);
    // A failure becomes a one-element list `error: <display text>`, so a test compares errors and
    // successes with the same EXPECT_EQ.
    if (!options) return {"error: " + qel_wrenfold_types::error::display_string(options.error().get())};
    std::vector<std::string> ids;
    for (const auto& option : *options) {
        // Every option must carry no properties; one that does fails the test without stopping the
        // loop.
        EXPECT_FALSE(option.properties().has_value());
        ids.emplace_back(option.scheme_id().as_str());
    }
    return ids;
}

}  // namespace auth_check
