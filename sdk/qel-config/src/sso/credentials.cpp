/*
 * Supplies AWS-style credentials from SSO by obtaining an SSO access token and exchanging it
 * through the SSO GetRoleCredentials call. When a session name is configured, the constructor
 * builds a token provider, which can refresh the token. Without one, the token is read directly
 * from the cache file keyed by the start URL. provide_credentials hands a copy of the provider to
 * the provide coroutine. That coroutine builds a one-off SSO client, calls the service, converts
 * the expiry and tags the result with the SSO credential feature.
 */
#include "qel_config/sso/credentials.h"

#include <utility>

#include "qel_sdk_sso/operation/get_role_credentials.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_types/date_time.h"

namespace qel_config::sso::credentials {

namespace {

using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::error::BoxError;
using Result = tl::expected<Credentials, CredentialsError>;

}  // namespace

// `self` is taken by value, so the coroutine frame holds its own copy of the provider for as long
// as the call is pending.
qel_wrenfold_async::Task<Result> SsoCredentialsProvider::provide(SsoCredentialsProvider self) {
    cache::CachedSsoToken token;
    // m_token_provider is set only when the configuration names a session, as done in the
    // constructor.
    if (self.m_token_provider) {
        auto resolved = co_await self.m_token_provider->resolve_token(self.m_time_source);
        if (!resolved) co_return tl::unexpected(CredentialsError::provider_error(std::move(resolved.error())));
        token = std::move(*resolved);
    } else {
        // Used as read: a token from the start URL's file is neither checked against the clock nor refreshed.
        auto loaded = co_await cache::load_cached_token(self.m_env, self.m_fs, self.m_sso_provider_config.start_url);
        if (!loaded) co_return tl::unexpected(CredentialsError::provider_error(std::move(loaded.error())));
        token = std::move(*loaded);
    }

    // The shared SDK config is copied into a builder, and only the region and the identity cache
    // are overridden. The configured SSO region therefore applies, whatever region the SDK config
    // holds.
    auto builder = self.m_sdk_config.to_builder();
    builder.set_region(self.m_sso_provider_config.region);
    builder.set_identity_cache(qel_wrenfold_runtime::client::identity::cache::no_cache());
    const qel_sdk_sso::Client client = qel_sdk_sso::Client::make(std::move(builder).build());
    auto call = qel_sdk_sso::get_role_credentials(client)
                    .role_name(self.m_sso_provider_config.role_name)
                    .account_id(self.m_sso_provider_config.account_id)
                    .access_token(token.access_token.expose())
                    .send();
    auto answer = co_await std::move(call);
    if (!answer) co_return tl::unexpected(CredentialsError::provider_error(std::move(answer.error())));

    // The client refuses an answer that lacks the credentials or any of their members, so what
    // arrives here is whole.
    auto& role = answer->role_credentials;
    // The service reports expiry in epoch milliseconds. A value outside SystemTime's range fails
    // as an unhandled error instead of a provider error.
    auto expires = qel_wrenfold_types::date_time::DateTime::from_millis(role.expiration).to_system_time();
    if (!expires) {
        co_return tl::unexpected(CredentialsError::unhandled(
            BoxError::from_message("expiration could not be converted into a system time: " +
                                   qel_wrenfold_types::fmt::display_string(expires.error()))));
    }
    auto credentials = Credentials::builder()
                           .access_key_id(role.access_key_id)
                           .secret_access_key(role.secret_access_key.expose())
                           .session_token(role.session_token.expose())
                           .account_id(self.m_sso_provider_config.account_id)
                           .expiry(*expires)
                           .provider_name("SSO")
                           .build();
    // Appends to the features list, creating it if the credentials have none yet.
    credentials.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsSso);
    co_return credentials;
}

fmt::FmtResult SsoProviderConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("SsoProviderConfig")
        .field("account_id", account_id)
        .field("role_name", role_name)
        .field("start_url", start_url)
        .field("region", region)
        .field("session_name", session_name)
        .finish();
}

SsoCredentialsProvider::SsoCredentialsProvider(const provider_config::ProviderConfig& provider_config,
                                               SsoProviderConfig config)
    : m_sso_provider_config(std::move(config)),
      m_sdk_config(provider_config.client_config()),
      m_time_source(provider_config.time_source()),
      m_fs(provider_config.fs()),
      m_env(provider_config.env()) {
    // The token provider reuses the same start URL, region and SDK config as this provider. It
    // also shares env and fs, so both provider types read the same cache directory.
    if (m_sso_provider_config.session_name) {
        auto builder = token::SsoTokenProvider::builder();
        builder.session_name(*m_sso_provider_config.session_name)
            .start_url(m_sso_provider_config.start_url)
            .region(m_sso_provider_config.region)
            .sdk_config(m_sdk_config);
        m_token_provider.emplace(std::move(builder).build_with(m_env, m_fs));
    }
}

qel_credential_types::ProvideCredentials SsoCredentialsProvider::provide_credentials() const {
    // Copies *this into the deferred call, so the returned future does not depend on this object
    // staying alive.
    return qel_credential_types::ProvideCredentials::later(provide(*this));
}

fmt::FmtResult SsoCredentialsProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("SsoCredentialsProvider")
        .field("fs", m_fs)
        .field("env", m_env)
        .field("sso_provider_config", m_sso_provider_config)
        .field("sdk_config", m_sdk_config)
        .field_with("token_provider",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // Mirrors optional rendering: "None", or "Some(...)" around the token
                        // provider.
                        if (!m_token_provider) return g.write_str("None");
                        return g.debug_tuple("Some").field(*m_token_provider).finish();
                    })
        .field("time_source", m_time_source)
        .finish();
}

}  // namespace qel_config::sso::credentials
