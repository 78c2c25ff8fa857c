/*
 * Provides credentials described by the profile file: a base provider followed by a chain of
 * assume-role hops. The builder fixes the provider configuration and a name-to-provider factory.
 * The first request resolves the profile chain once into a shared Setup, which holds either the
 * built chain or the set-up error that every later request answers. Each request then loads base
 * credentials and feeds them through each hop in order, with each hop's credentials becoming the
 * next one's input.
 */
#include "qel_config/profile/credentials.h"

#include <utility>
#include <variant>

#include "qel_config/default_provider/use_fips.h"
#include "qel_config/environment/credentials.h"
#include "qel_config/holdra.h"
#include "qel_config/imds/credentials.h"
#include "../instrument_any.h"
#include "qel_wrenfold_async/sync/once_cell.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::profile::credentials {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::ProvideCredentials;
using qel_credential_types::SharedCredentialsProvider;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::ErrorChainDisplay;

namespace {
constexpr std::string_view TARGET = "qel_config::profile::credentials";
using Result = tl::expected<Credentials, CredentialsError>;
}  // namespace

// Built once by the builder and shared read-only between the provider and its pending requests.
struct ProfileFileCredentialsProvider::Config {
    named_provider_factory::NamedProviderFactory factory;
    provider_config::ProviderConfig provider_config;
};

namespace {

// A failed set-up, kept as what every request answers: its kind and its text.
struct SetupError {
    CredentialsError::Kind kind;
    std::string text;

    CredentialsError to_error() const {
        if (kind == CredentialsError::Kind::NotLoaded)
            return CredentialsError::not_loaded(BoxError::from_message(text));
        return CredentialsError::invalid_configuration(BoxError::from_message(text));
    }
};

// The chain a set-up produced; absent when the profiles hold no credential information.
struct ChainProvider {
    std::optional<exec::ProviderChain> chain;
};

using Setup = std::variant<std::shared_ptr<const ChainProvider>, SetupError>;

}  // namespace

// Shared by copies of the provider and by running requests. inner is filled by the first request
// and never rebuilt, so a set-up error is kept as well.
struct ProfileFileCredentialsProvider::State {
    std::shared_ptr<const Config> config;
    qel_wrenfold_async::sync::OnceCell<Setup> inner;
};

ProfileFileCredentialsProvider ProfileFileCredentialsProvider::Builder::build() && {
    auto span = QEL_DEBUG_SPAN(TARGET, "build_profile_file_credentials_provider");
    const auto entered = span.enter();
    provider_config::ProviderConfig config =
        (m_provider_config ? std::move(*m_provider_config) : provider_config::ProviderConfig::default_config())
            .with_profile_config(std::move(m_profile_files), std::move(m_profile_name));

    std::map<std::string, SharedCredentialsProvider> providers = std::move(m_custom_providers);
    // Built-in providers are added only when no custom entry has exactly that name. This match is
    // case-sensitive while the factory lowers names, so a custom environment entry and the
    // built-in Environment collide later; the lowercase one sorts after and replaces it.
    providers.try_emplace("Environment",
                          SharedCredentialsProvider::make(
                              environment::credentials::EnvironmentVariableCredentialsProvider(config.env())));
    // The argument is built before try_emplace runs, so each built-in provider is constructed even
    // when a custom one takes its name.
    providers.try_emplace("NimbraInstanceMetadata", [&] {
        auto builder = imds::credentials::ImdsCredentialsProvider::builder();
        builder.configure = config;
        return SharedCredentialsProvider::make(std::move(builder).build());
    }());
    providers.try_emplace("HoldraContainer", [&] {
        auto builder = holdra::HoldraCredentialsProvider::builder();
        builder.configure(config);
        return SharedCredentialsProvider::make(std::move(builder).build());
    }());
    auto state = std::make_shared<State>();
    state->config = std::make_shared<const Config>(
        Config{named_provider_factory::NamedProviderFactory(std::move(providers)), std::move(config)});
    return ProfileFileCredentialsProvider(std::move(state));
}

namespace {

SetupError setup_error(const ProfileCredentialsError& error) {
    using Kind = ProfileCredentialsError::Kind;
    const std::string text = qel_wrenfold_types::error::display_string(error);
    // A missing profile and a token-only profile count as nothing to load; all other problems
    // become invalid configuration with a prefixed message.
    if (error.kind() == Kind::ProfileNotDefined || error.kind() == Kind::TokenOnlyProfile) {
        return SetupError{CredentialsError::Kind::NotLoaded, text};
    }
    return SetupError{CredentialsError::Kind::InvalidConfiguration, "ProfileFile provider could not be built: " + text};
}

Task<Setup> set_up(std::shared_ptr<const ProfileFileCredentialsProvider::Config> config) {
    auto loading = config->provider_config.profile_set();
    const auto set = co_await std::move(loading);
    // A failed load of the profile set is wrapped as a profile error and goes through setup_error
    // like any other.
    if (!set->has_value()) {
        co_return setup_error(ProfileCredentialsError::profile_load_failed(set->error()));
    }
    auto resolved = resolve_profile_chain(**set);
    if (!resolved) {
        const auto kind = resolved.error().kind();
        // No profiles, or a profile with no credential settings, is not an error here: an empty
        // ChainProvider is stored, and each request then answers NotLoaded.
        if (kind == ProfileCredentialsError::Kind::NoProfiles ||
            kind == ProfileCredentialsError::Kind::NoCredentialsInProfile) {
            co_return std::make_shared<const ChainProvider>();
        }
        co_return setup_error(resolved.error());
    }
    QEL_INFO(TARGET, "constructed abstract provider from config file", tracing::debug("chain", *resolved));
    auto built = exec::build_provider_chain(config->provider_config, *resolved, config->factory);
    if (!built) co_return setup_error(built.error());
    co_return std::make_shared<const ChainProvider>(ChainProvider{std::move(*built)});
}

Task<Result> ask_base(SharedCredentialsProvider base) {
    ProvideCredentials pending = base.provide_credentials();
    Result result = co_await pending.get();
    co_return result;
}

Task<Result> run_chain(std::shared_ptr<const ProfileFileCredentialsProvider::Config> config,
                       std::shared_ptr<const ChainProvider> provider) {
    if (!provider->chain) co_return tl::unexpected(CredentialsError::not_loaded());
    const exec::ProviderChain& chain = *provider->chain;

    auto base_span = QEL_DEBUG_SPAN(TARGET, "load_base_credentials");
    auto asking = ask_base(chain.base);
    Result base = co_await detail::instrument_any(std::move(asking), std::move(base_span));
    // Any base failure is rewrapped as a provider error, with the original error as its source.
    if (!base) {
        QEL_WARN(TARGET, "failed to load base credentials",
                 tracing::text("error", ErrorChainDisplay(base.error()).to_string()));
        co_return tl::unexpected(CredentialsError::provider_error(BoxError(std::move(base.error()))));
    }
    QEL_INFO(TARGET, "loaded base credentials", tracing::debug("creds", *base));

    // The hops' client settings, with the FIPS and dual-stack choices the configuration left open.
    const provider_config::ProviderConfig& pc = config->provider_config;
    auto builder = pc.client_config().to_builder();
    // FIPS and dual-stack settings left unset in the configuration are resolved here, only after
    // the base credentials load, and the resulting client settings serve every hop.
    if (!pc.use_fips()) {
        auto resolving = default_provider::resolve_use_fips(pc);
        builder.set_use_fips(co_await std::move(resolving));
    }
    if (!pc.use_dual_stack()) {
        auto resolving = default_provider::resolve_use_dual_stack(pc);
        builder.set_use_dual_stack(co_await std::move(resolving));
    }
    const qel_types::SdkConfig sdk_config = std::move(builder).build();

    Credentials current = std::move(*base);
    // Each hop receives the credentials of the step before it; a failure at any hop ends the
    // request, and no partial credentials are returned.
    for (const exec::AssumeRoleProvider& hop : chain.chain) {
        auto span = QEL_DEBUG_SPAN(TARGET, "load_assume_role", tracing::debug("provider", hop));
        auto assuming = hop.credentials(current, sdk_config);
        Result next = co_await detail::instrument_any(std::move(assuming), std::move(span));
        if (!next) {
            QEL_WARN(TARGET, "failed to load assume role credentials", tracing::debug("provider", hop));
            co_return tl::unexpected(CredentialsError::provider_error(BoxError(std::move(next.error()))));
        }
        QEL_INFO(TARGET, "loaded assume role credentials", tracing::debug("creds", *next));
        current = std::move(*next);
    }
    // The profile feature marker is added only to the final credentials, after every hop
    // succeeded.
    current.get_property_mut_or_default<qel_credential_types::CredentialFeatures>().push_back(
        qel_credential_types::CredentialFeature::CredentialsProfile);
    co_return current;
}

}  // namespace

ProvideCredentials ProfileFileCredentialsProvider::provide_credentials() const {
    // The request holds its own reference to the state, so the provider may be dropped while the
    // request runs.
    auto request = [](std::shared_ptr<State> state) -> Task<Result> {
        // Only the first request runs set_up; later ones get the stored Setup, so a failed set-up
        // is not retried.
        auto filling = state->inner.get_or_init([config = state->config]() { return set_up(config); });
        const Setup* setup = co_await std::move(filling);
        if (const auto* error = std::get_if<SetupError>(setup)) co_return tl::unexpected(error->to_error());
        auto running = run_chain(state->config, std::get<std::shared_ptr<const ChainProvider>>(*setup));
        co_return co_await std::move(running);
    };
    return ProvideCredentials::later(request(m_state));
}

fmt::FmtResult ProfileFileCredentialsProvider::render(fmt::Formatter& f) const {
    // The debug form shows the configuration only, not whether set-up has run.
    return f.debug_struct("ProfileFileCredentialsProvider")
        .field_with("config",
                    [&](fmt::Formatter& g) {
                        return g.debug_struct("Config")
                            .field("factory", m_state->config->factory)
                            .field("provider_config", m_state->config->provider_config)
                            .finish();
                    })
        .finish();
}

}  // namespace qel_config::profile::credentials
