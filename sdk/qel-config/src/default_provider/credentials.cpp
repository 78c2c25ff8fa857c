/*
 * Builds the default region chain and the default credentials chain, and wraps each credentials
 * request in a debug span. Building the credentials chain is asynchronous: it first awaits a
 * region from the region chain and writes it into the provider configuration. The profile,
 * web-identity, container and instance-metadata builders are then given that configuration. The
 * providers are added to the chain in this order: environment variables, profile file,
 * web-identity token, container, instance metadata.
 */
#include "qel_config/default_provider/credentials.h"

#include <memory>

#include "qel_config/environment/credentials.h"
#include "qel_config/holdra.h"
#include "qel_config/imds/credentials.h"
#include "qel_config/web_identity_token.h"
#include "../instrument_any.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::default_provider {

namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::ProvideCredentials;
using qel_credential_types::SharedCredentialsProvider;
using qel_wrenfold_async::Task;

// Region sources are added in the order environment, profile file, instance metadata; the profile
// and metadata builders are consumed by move, so this builder must not be used after build.
region::DefaultRegionChain region::DefaultRegionChain::Builder::build() && {
    auto chain =
        meta::region::RegionProviderChain::first_try(
            std::make_shared<const meta::region::EnvironmentVariableRegionProvider>(m_env))
            .or_else(std::make_shared<const meta::region::ProfileFileRegionProvider>(std::move(m_profile).build()))
            .or_else(std::make_shared<const imds::credentials::ImdsRegionProvider>(std::move(m_imds).build()));
    return DefaultRegionChain(std::move(chain));
}

namespace credentials {

// The region is resolved before any provider is built, because every provider builder below takes
// a copy of the configuration that carries it. A configuration set on the builder is used when
// present, otherwise the default one.
Task<DefaultCredentialsChain> DefaultCredentialsChain::Builder::build() && {
    const region::DefaultRegionChain region_chain = std::move(m_region).build();
    meta::region::FutureRegion pending = region_chain.region();
    // When no region is found, resolved is empty and the configuration is given an empty region.
    std::optional<qel_types::Region> resolved = co_await pending.get();

    provider_config::ProviderConfig config =
        (m_config ? std::move(*m_config) : provider_config::ProviderConfig::default_config())
            .with_region(std::move(resolved));

    auto profile = profile::credentials::ProfileFileCredentialsProvider::builder();
    profile.configure(config);
    if (m_profile_name) profile.profile_name(*m_profile_name);

    auto web_identity = web_identity_token::WebIdentityTokenCredentialsProvider::builder();
    web_identity.configure(config);
    auto container = holdra::HoldraCredentialsProvider::builder();
    container.configure(config);
    auto instance_metadata = imds::credentials::ImdsCredentialsProvider::builder();
    instance_metadata.configure = config;

    // Each provider is registered under the name given here; the environment provider receives
    // only the configuration's environment.
    auto chain =
        meta::credentials::chain::CredentialsProviderChain::first_provider(
            "Environment", SharedCredentialsProvider::make(
                               environment::credentials::EnvironmentVariableCredentialsProvider(config.env())))
            .next_provider("Profile", SharedCredentialsProvider::make(std::move(profile).build()))
            .next_provider("WebIdentityToken", SharedCredentialsProvider::make(std::move(web_identity).build()))
            .next_provider("HoldraContainer", SharedCredentialsProvider::make(std::move(container).build()))
            .next_provider("NimbraInstanceMetadata",
                           SharedCredentialsProvider::make(std::move(instance_metadata).build()));
    co_return DefaultCredentialsChain(std::move(chain));
}

ProvideCredentials DefaultCredentialsChain::provide_credentials() const {
    auto span = QEL_DEBUG_SPAN("qel_config::default_provider::credentials", "default_credentials_chain");
    ProvideCredentials inner = m_chain.provide_credentials();
    // The chain's pending result is moved together with the span into instrument_any, so the span
    // stays with the asynchronous work instead of ending when this method returns.
    auto asking = inner.get();
    return ProvideCredentials::later(detail::instrument_any(std::move(asking), std::move(span)));
}

}  // namespace credentials
}  // namespace qel_config::default_provider
