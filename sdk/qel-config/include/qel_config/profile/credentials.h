#pragma once

// Credentials for the selected profile of the shared files: the first request loads the profile
// set, resolves the profile into a base and role hops and builds their providers, kept for the
// provider's life; every request asks the base and passes its credentials through the hops.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qel_config/named_provider_factory.h"
#include "qel_config/profile/credentials/exec.h"
#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"

namespace qel_config::profile::credentials {

class ProfileFileCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    class Builder;
    static Builder builder();

    /**
     * Credentials, or: CredentialsNotLoaded when there are no profiles or the profile holds no
     * credential information (every request), or names a profile that is not defined or resolves
     * only a token; InvalidConfiguration for every other profile error; ProviderError when the base
     * or a hop fails. A failed set-up answers the same error on every later request.
     */
    qel_credential_types::ProvideCredentials provide_credentials() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

    struct Config;
    struct State;

private:
    explicit ProfileFileCredentialsProvider(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class ProfileFileCredentialsProvider::Builder final {
public:
    Builder& configure(const provider_config::ProviderConfig& config) {
        m_provider_config = config;
        return *this;
    }
    /** Overrides QEL_PROFILE. */
    Builder& profile_name(std::string name) {
        m_profile_name = std::move(name);
        return *this;
    }
    Builder& profile_files(qel_runtime::profile::EnvConfigFiles files) {
        m_profile_files = std::move(files);
        return *this;
    }
    /** A named credential source; one of the standard names given here replaces the standard one. */
    Builder& with_custom_provider(std::string name, qel_credential_types::SharedCredentialsProvider provider) {
        m_custom_providers.insert_or_assign(std::move(name), std::move(provider));
        return *this;
    }

    ProfileFileCredentialsProvider build() &&;

private:
    std::optional<provider_config::ProviderConfig> m_provider_config;
    std::optional<std::string> m_profile_name;
    std::optional<qel_runtime::profile::EnvConfigFiles> m_profile_files;
    std::map<std::string, qel_credential_types::SharedCredentialsProvider> m_custom_providers;
};

inline ProfileFileCredentialsProvider::Builder ProfileFileCredentialsProvider::builder() { return Builder(); }

}  // namespace qel_config::profile::credentials
