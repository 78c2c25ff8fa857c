#pragma once

// What a profile says about its credentials: one base source and the role hops taken from it, read
// from a parsed profile set without touching any file; and the error of the profile credential
// chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_credential_types/credentials.h"
#include "qel_runtime/profile/section.h"

namespace qel_config::profile::credentials {

using qel_runtime::profile::EnvConfigFileLoadError;
using qel_runtime::profile::EnvConfigSections;
using qel_runtime::profile::Profile;

/** The error of the profile credential chain and of the profile-file credentials provider. */
class ProfileCredentialsError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t {
        ProfileLoadFailed,
        NoProfiles,
        NoCredentialsInProfile,
        SourceProfileLoop,
        CredentialSourceMissing,
        CredentialSourceInvalid,
        ProfileNotDefined,
        ProviderNotSupported,
        FeatureDisabled,
        SsoSessionNotFound,
        SsoConfigInvalid,
        TokenOnlyProfile,
    };

    static ProfileCredentialsError profile_load_failed(EnvConfigFileLoadError error);
    static ProfileCredentialsError no_profiles();
    static ProfileCredentialsError no_credentials_in_profile(std::string profile);
    static ProfileCredentialsError source_profile_loop(std::vector<std::string> profiles, std::string next);
    static ProfileCredentialsError credential_source_missing(std::string profile, std::string message);
    static ProfileCredentialsError credential_source_invalid(std::string profile, std::string message);
    static ProfileCredentialsError profile_not_defined(std::string profile, std::string message);
    static ProfileCredentialsError provider_not_supported(std::string name);
    static ProfileCredentialsError feature_disabled(std::string feature, std::optional<std::string> message);
    static ProfileCredentialsError sso_session_not_found(std::string profile, std::string sso_session);
    static ProfileCredentialsError sso_config_invalid(std::string profile, std::string message);
    static ProfileCredentialsError token_only_profile();

    Kind kind() const noexcept { return m_kind; }
    /** The profile (or the provider name, the feature, the next profile of a loop) the error is about. */
    const std::string& profile() const noexcept { return m_profile; }
    const std::string& message() const noexcept { return m_message; }
    const std::vector<std::string>& profiles() const noexcept { return m_profiles; }

    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;
    /** The load error for ProfileLoadFailed; none otherwise. */
    const qel_wrenfold_types::error::Error* source() const noexcept override;

private:
    // Most kinds carry a profile (or a feature or provider name) and a message.
    explicit ProfileCredentialsError(Kind kind, std::string profile = {}, std::string message = {})
        : m_kind(kind), m_profile(std::move(profile)), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_profile;
    std::string m_message;
    std::optional<std::string> m_optional_message;
    std::vector<std::string> m_profiles;
    std::optional<EnvConfigFileLoadError> m_load_error;
};

/** One role hop: the role to assume with the credentials of the step before. */
struct RoleQid {
    std::string_view role_qid;
    std::optional<std::string_view> external_id;
    std::optional<std::string_view> session_name;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;
};

/** Where the first credentials come from. */
struct BaseProvider {
    struct NamedSource {
        std::string_view name;
    };
    struct AccessKey {
        qel_credential_types::Credentials credentials;
    };
    struct WebIdentityTokenRole {
        std::string_view role_qid;
        std::string_view web_identity_token_file;
        std::optional<std::string_view> session_name;
    };
    struct Sso {
        std::optional<std::string_view> sso_session_name;
        std::string_view sso_region;
        std::string_view sso_start_url;
        std::optional<std::string_view> sso_account_id;
        std::optional<std::string_view> sso_role_name;
    };
    struct CredentialProcess {
        std::string_view command_with_sensitive_args;
        std::optional<std::string_view> account_id;
    };
    struct LoginSession {
        std::string_view login_session_qid;
    };

    std::variant<NamedSource, AccessKey, WebIdentityTokenRole, Sso, CredentialProcess, LoginSession> source;

    /** The variant with its fields; the command of a credential process is not shown. */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;
};

/** A base and the hops from it outwards; borrows its texts from the profile set. */
struct ProfileChain {
    BaseProvider base;
    std::vector<RoleQid> chain;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;
};

/** The selected profile of `profiles` as a base and role hops. */
tl::expected<ProfileChain, ProfileCredentialsError> resolve_profile_chain(const EnvConfigSections& profiles);
/** Where one profile's own credentials come from. */
tl::expected<BaseProvider, ProfileCredentialsError> resolve_base_source(const EnvConfigSections& profiles,
                                                                        const Profile& profile);
/** The static keys of one profile. */
tl::expected<qel_credential_types::Credentials, ProfileCredentialsError> static_credentials_from_profile(
    const Profile& profile);

}  // namespace qel_config::profile::credentials
