#pragma once

// Credentials of one role in one account, traded for a single sign-on access token through the
// portal's GetRoleCredentials. The token comes from the cache file of the start URL (read as it
// is), or, for a profile that names an sso-session, from that session's token provider.

#include <optional>
#include <string>

#include "qel_config/provider_config.h"
#include "qel_config/sso/token.h"
#include "qel_credential_types/credentials.h"

namespace qel_config::sso::credentials {

namespace fmt = qel_wrenfold_types::fmt;

/** The single sign-on settings of one profile. */
struct SsoProviderConfig {
    std::string account_id;
    std::string role_name;
    std::string start_url;
    qel_types::Region region;
    std::optional<std::string> session_name;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

class SsoCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    SsoCredentialsProvider(const provider_config::ProviderConfig& provider_config, SsoProviderConfig config);

    /** One GetRoleCredentials call per request; nothing is cached here. */
    qel_credential_types::ProvideCredentials provide_credentials() const override;
    /** "SsoCredentialsProvider { fs, env, sso_provider_config, sdk_config, token_provider, time_source }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    // Each request runs on its own copy (shared handles and short texts), so it never depends on
    // the provider outliving it.
    static qel_wrenfold_async::Task<
        tl::expected<qel_credential_types::Credentials, qel_credential_types::CredentialsError>>
    provide(SsoCredentialsProvider self);

    SsoProviderConfig m_sso_provider_config;
    qel_types::SdkConfig m_sdk_config;
    std::optional<token::SsoTokenProvider> m_token_provider;
    qel_types::SharedTimeSource m_time_source;
    qel_types::fs::Fs m_fs;
    qel_types::env::Env m_env;
};

}  // namespace qel_config::sso::credentials
