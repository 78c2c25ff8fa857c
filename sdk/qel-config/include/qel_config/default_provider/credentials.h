#pragma once

// The standard credentials lookup: the environment, the shared profile files, a web-identity token,
// the container endpoint and the instance-metadata service, with the region resolved first for the
// providers that call services.

#include <optional>
#include <string>

#include "qel_config/default_provider/region.h"
#include "qel_config/meta/credentials/chain.h"
#include "qel_config/profile/credentials.h"
#include "qel_wrenfold_async/task.h"

namespace qel_config::default_provider::credentials {

class DefaultCredentialsChain final : public qel_credential_types::CredentialsProvider {
public:
    class Builder;
    static Builder builder();

    /** The first credentials of the chain; CredentialsNotLoaded naming every provider tried. */
    qel_credential_types::ProvideCredentials provide_credentials() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_tuple("DefaultCredentialsChain").field(m_chain).finish();
    }

private:
    explicit DefaultCredentialsChain(meta::credentials::chain::CredentialsProviderChain chain)
        : m_chain(std::move(chain)) {}
    meta::credentials::chain::CredentialsProviderChain m_chain;
};

class DefaultCredentialsChain::Builder final {
public:
    /** Selects the profile for credentials and for the region. */
    Builder& profile_name(std::string name) {
        m_profile_name = name;
        m_region.profile_name(std::move(name));
        return *this;
    }
    /**
     * The configuration to start from instead of the default one (its region is replaced by the
     * resolved one); the region chain reads it too.
     */
    Builder& configure(const provider_config::ProviderConfig& config) {
        m_config = config;
        m_region.configure(config);
        return *this;
    }

    /** Resolves the region, then builds the providers. Never fails. */
    qel_wrenfold_async::Task<DefaultCredentialsChain> build() &&;

private:
    std::optional<std::string> m_profile_name;
    std::optional<provider_config::ProviderConfig> m_config;
    region::DefaultRegionChain::Builder m_region;
};

inline DefaultCredentialsChain::Builder DefaultCredentialsChain::builder() { return Builder(); }

}  // namespace qel_config::default_provider::credentials
