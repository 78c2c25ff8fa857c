/*
 * Turns a resolved profile chain into providers that can run. build_provider_chain picks one base
 * credentials provider for the chain's base source, then appends one AssumeRoleProvider per role
 * hop in the chain's order. Session names that a profile leaves out are made from the current time
 * in milliseconds, read from the configured time source. The debug renderers describe these
 * providers for logging.
 */
#include "qel_config/profile/credentials/exec.h"

#include <chrono>

#include "qel_config/credential_process.h"
#include "qel_config/sso/credentials.h"
#include "qel_config/web_identity_token.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::profile::credentials::exec {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;

namespace {
constexpr std::string_view TARGET = "qel_config::profile::credentials::exec";
}  // namespace

// Times before the epoch clamp to 0 rather than wrapping when cast to unsigned: -5 ms gives 0, and
// 1.5 s after the epoch gives 1500.
std::uint64_t epoch_millis(qel_wrenfold_async::SystemTime now) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// An explicit session name wins. Otherwise a name is built on each call, so at 1 s after the epoch
// the name is "assume-role-from-profile-1000", and a later call gives a different name.
std::string AssumeRoleProvider::effective_session_name() const {
    if (m_session_name) return *m_session_name;
    return "assume-role-from-profile-" + std::to_string(epoch_millis(m_time_source->now()));
}

fmt::FmtResult AssumeRoleProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("AssumeRoleProvider")
        .field("role_qid", m_role_qid)
        .field("external_id", m_external_id)
        .field("session_name", m_session_name)
        .field("time_source", m_time_source)
        .finish();
}

fmt::FmtResult ProviderChain::render(fmt::Formatter& f) const {
    return f.debug_struct("ProviderChain").field("base", base).field("chain", chain).finish();
}

namespace {

// Copies an optional view into an owned optional string, so the stored value no longer points into
// the profile text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

tl::expected<ProviderChain, ProfileCredentialsError> build_provider_chain(
    const provider_config::ProviderConfig& provider_config, const ProfileChain& profile_chain,
    const named_provider_factory::NamedProviderFactory& factory) {
    // Each branch below either fills base or returns an error, so base holds a value when it is
    // dereferenced after the branches.
    std::optional<SharedCredentialsProvider> base;
    const auto& source = profile_chain.base.source;
    // Named sources come from the factory; a name the factory doesn't know ends with
    // provider_not_supported carrying that name.
    if (const auto* named = std::get_if<BaseProvider::NamedSource>(&source)) {
        base = factory.provider(named->name);
        if (!base) return tl::unexpected(ProfileCredentialsError::provider_not_supported(std::string(named->name)));
    } else if (const auto* keys = std::get_if<BaseProvider::AccessKey>(&source)) {
        base = SharedCredentialsProvider::make(Credentials(keys->credentials));
    } else if (const auto* web = std::get_if<BaseProvider::WebIdentityTokenRole>(&source)) {
        // Same time-based fallback as effective_session_name, but with a web-identity prefix and
        // timed from the provider config's source.
        std::string session_name =
            web->session_name
                ? std::string(*web->session_name)
                : "web-identity-token-profile-" + std::to_string(epoch_millis(provider_config.time_source()->now()));
        auto builder = web_identity_token::WebIdentityTokenCredentialsProvider::builder();
        builder.configure(provider_config);
        builder.static_configuration(web_identity_token::StaticConfiguration{
            std::string(web->web_identity_token_file), std::string(web->role_qid), std::move(session_name)});
        base = SharedCredentialsProvider::make(std::move(builder).build());
    } else if (const auto* sso = std::get_if<BaseProvider::Sso>(&source)) {
        // An SSO source lacking either the account id or the role name can only yield a token, so
        // it cannot serve as a credentials base.
        if (!sso->sso_account_id || !sso->sso_role_name) {
            return tl::unexpected(ProfileCredentialsError::token_only_profile());
        }
        base = SharedCredentialsProvider::make(sso::credentials::SsoCredentialsProvider(
            provider_config,
            sso::credentials::SsoProviderConfig{
                std::string(*sso->sso_account_id), std::string(*sso->sso_role_name), std::string(sso->sso_start_url),
                qel_types::Region{qel_types::CowStr::owned(std::string(sso->sso_region))},
                owned(sso->sso_session_name)}));
    } else if (const auto* process = std::get_if<BaseProvider::CredentialProcess>(&source)) {
        credential_process::CredentialProcessProvider provider(
            sensitive_command::CommandWithSensitiveArgs(std::string(process->command_with_sensitive_args)),
            owned(process->account_id));
        // The time source is handed to the process provider only when a sleep implementation is
        // configured; otherwise time() is not called.
        if (const auto& sleep = provider_config.sleep_impl()) provider.time(provider_config.time_source(), *sleep);
        base = SharedCredentialsProvider::make(std::move(provider));
    } else {
        return tl::unexpected(ProfileCredentialsError::feature_disabled(
            "credentials-login",
            "In order to use an active login session, the `credentials-login` feature must be enabled."));
    }
    QEL_DEBUG(TARGET, "first credentials will be loaded from " + fmt::debug_string(profile_chain.base),
              tracing::debug("base", profile_chain.base));

    // Hops are appended in the chain's order, and each gets the config's time source for its
    // fallback session name.
    ProviderChain chain{std::move(*base), {}};
    for (const RoleQid& hop : profile_chain.chain) {
        QEL_DEBUG(TARGET, "which will be used to assume a role", tracing::text("role_qid", hop.role_qid));
        chain.chain.emplace_back(std::string(hop.role_qid), owned(hop.external_id), owned(hop.session_name),
                                 provider_config.time_source());
    }
    return chain;
}

}  // namespace qel_config::profile::credentials::exec
