/*
 * Describes and resolves credentials that come from profiles. resolve_profile_chain starts at the
 * selected profile and follows source_profile links, recording a RoleQid hop for each role
 * profile. It stops at the first profile that yields a base source, and resolve_base_source with
 * the static-key and SSO helpers decides what that base is. ProfileCredentialsError holds one Kind
 * plus, depending on the kind, a profile string, a message, a visited-profile list or a load
 * error. display gives human text for an error and render gives a debug form, while the chain
 * pieces have debug renderers for logging that show only a redacted command line for credential
 * processes.
 */
#include "qel_config/profile/credentials/repr.h"

#include <algorithm>

#include "qel_config/sensitive_command.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::profile::credentials {

namespace fmt = qel_wrenfold_types::fmt;
using qel_credential_types::Credentials;
using Kind = ProfileCredentialsError::Kind;

namespace {
constexpr std::string_view TARGET = "qel_config::profile::credentials::repr";
}  // namespace

// ---- the error ------------------------------------------------------------------------------

ProfileCredentialsError ProfileCredentialsError::profile_load_failed(EnvConfigFileLoadError error) {
    // This is the only kind that keeps a load error, and source() later exposes it as the error's
    // cause.
    ProfileCredentialsError e(Kind::ProfileLoadFailed);
    e.m_load_error.emplace(std::move(error));
    return e;
}
ProfileCredentialsError ProfileCredentialsError::no_profiles() { return ProfileCredentialsError(Kind::NoProfiles); }
ProfileCredentialsError ProfileCredentialsError::no_credentials_in_profile(std::string profile) {
    return ProfileCredentialsError(Kind::NoCredentialsInProfile, std::move(profile));
}
// The list holds the profiles in the order they were visited, and next is the name seen again,
// stored in the profile slot. For example, visited [A, B] with next A.
ProfileCredentialsError ProfileCredentialsError::source_profile_loop(std::vector<std::string> profiles,
                                                                     std::string next) {
    ProfileCredentialsError e(Kind::SourceProfileLoop);
    e.m_profiles = std::move(profiles);
    e.m_profile = std::move(next);
    return e;
}
ProfileCredentialsError ProfileCredentialsError::credential_source_missing(std::string profile, std::string message) {
    return ProfileCredentialsError(Kind::CredentialSourceMissing, std::move(profile), std::move(message));
}
ProfileCredentialsError ProfileCredentialsError::credential_source_invalid(std::string profile, std::string message) {
    return ProfileCredentialsError(Kind::CredentialSourceInvalid, std::move(profile), std::move(message));
}
ProfileCredentialsError ProfileCredentialsError::profile_not_defined(std::string profile, std::string message) {
    return ProfileCredentialsError(Kind::ProfileNotDefined, std::move(profile), std::move(message));
}
// The unsupported provider name is kept in the profile field, and display and render read it from
// there.
ProfileCredentialsError ProfileCredentialsError::provider_not_supported(std::string name) {
    return ProfileCredentialsError(Kind::ProviderNotSupported, std::move(name));
}
// The feature name goes in the profile field. display appends the optional message after a period
// only when it is present.
ProfileCredentialsError ProfileCredentialsError::feature_disabled(std::string feature,
                                                                  std::optional<std::string> message) {
    ProfileCredentialsError e(Kind::FeatureDisabled);
    e.m_profile = std::move(feature);
    e.m_optional_message = std::move(message);
    return e;
}
// The session name is stored as the message, and both renderers read it back as the sso-session.
ProfileCredentialsError ProfileCredentialsError::sso_session_not_found(std::string profile, std::string sso_session) {
    return ProfileCredentialsError(Kind::SsoSessionNotFound, std::move(profile), std::move(sso_session));
}
ProfileCredentialsError ProfileCredentialsError::sso_config_invalid(std::string profile, std::string message) {
    return ProfileCredentialsError(Kind::SsoConfigInvalid, std::move(profile), std::move(message));
}
ProfileCredentialsError ProfileCredentialsError::token_only_profile() {
    return ProfileCredentialsError(Kind::TokenOnlyProfile);
}

// Each kind reads only the fields its factory filled. A profile-load failure writes a prefix and
// then defers to the load error's own display.
fmt::FmtResult ProfileCredentialsError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::ProfileLoadFailed: QEL_FMT_TRY(f.write_str("invalid profile: ")); return m_load_error->display(f);
    case Kind::NoProfiles: return f.write_str("No profiles were defined");
    case Kind::NoCredentialsInProfile:
        return f.write_str("profile `" + m_profile + "` did not contain credential information");
    case Kind::SourceProfileLoop:
        QEL_FMT_TRY(f.write_str("profile formed an infinite loop. first we loaded "));
        // The visited profiles are written in the formatter's value form, followed by the name
        // that was reached again.
        QEL_FMT_TRY(fmt::render_value(f, m_profiles));
        return f.write_str(", then attempted to reload " + m_profile);
    case Kind::CredentialSourceMissing:
        return f.write_str("missing credential source in `" + m_profile + "`: " + m_message);
    case Kind::CredentialSourceInvalid:
        return f.write_str("invalid credential source in `" + m_profile + "`: " + m_message);
    case Kind::ProfileNotDefined: return f.write_str("profile `" + m_profile + "` was not defined: " + m_message);
    case Kind::ProviderNotSupported:
        return f.write_str("profile referenced `" + m_profile + "` provider but that provider is not supported");
    case Kind::FeatureDisabled:
        QEL_FMT_TRY(f.write_str("this build lacks a feature the profile needs; it must be built with: " + m_profile));
        // Without a message, the text ends right after the feature name.
        if (m_optional_message) return f.write_str(". " + *m_optional_message);
        return {};
    case Kind::SsoSessionNotFound:
        return f.write_str("sso-session named `" + m_message + "` (referenced by profile `" + m_profile +
                           "`) was not found");
    case Kind::SsoConfigInvalid: return f.write_str("profile `" + m_profile + "` has invalid SSO config: " + m_message);
    case Kind::TokenOnlyProfile:
        return f.write_str(
            "selected profile will resolve an access token instead of credentials since it doesn't have "
            "`sso_account_id` and `sso_role_name` set. Specify both `sso_account_id` and `sso_role_name` to let "
            "this profile resolve credentials.");
    }
    // Reached only for a kind not handled above, and then nothing is written.
    return {};
}

// The debug form is named after each kind, and fields that reuse storage are labelled by what they
// hold: name, feature or sso_session.
fmt::FmtResult ProfileCredentialsError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::ProfileLoadFailed: return f.debug_tuple("ProfileLoadFailed").field(*m_load_error).finish();
    case Kind::NoProfiles: return f.write_str("NoProfiles");
    case Kind::NoCredentialsInProfile:
        return f.debug_struct("NoCredentialsInProfile").field("profile", m_profile).finish();
    case Kind::SourceProfileLoop:
        return f.debug_struct("SourceProfileLoop").field("profiles", m_profiles).field("next", m_profile).finish();
    case Kind::CredentialSourceMissing:
        return f.debug_struct("CredentialSourceMissing")
            .field("profile", m_profile)
            .field("message", m_message)
            .finish();
    case Kind::CredentialSourceInvalid:
        return f.debug_struct("CredentialSourceInvalid")
            .field("profile", m_profile)
            .field("message", m_message)
            .finish();
    case Kind::ProfileNotDefined:
        return f.debug_struct("ProfileNotDefined").field("profile", m_profile).field("message", m_message).finish();
    case Kind::ProviderNotSupported: return f.debug_struct("ProviderNotSupported").field("name", m_profile).finish();
    case Kind::FeatureDisabled:
        return f.debug_struct("FeatureDisabled")
            .field("feature", m_profile)
            .field("message", m_optional_message)
            .finish();
    case Kind::SsoSessionNotFound:
        return f.debug_struct("SsoSessionNotFound")
            .field("profile", m_profile)
            .field("sso_session", m_message)
            .finish();
    case Kind::SsoConfigInvalid:
        return f.debug_struct("SsoConfigInvalid").field("profile", m_profile).field("message", m_message).finish();
    case Kind::TokenOnlyProfile: return f.write_str("TokenOnlyProfile");
    }
    return {};
}

// Only a profile-load failure has an underlying error; every other kind reports none.
const qel_wrenfold_types::error::Error* ProfileCredentialsError::source() const noexcept {
    return m_load_error ? &*m_load_error : nullptr;
}

// ---- debug forms ----------------------------------------------------------------------------

fmt::FmtResult RoleQid::render(fmt::Formatter& f) const {
    return f.debug_struct("RoleQid")
        .field("role_qid", role_qid)
        .field("external_id", external_id)
        .field("session_name", session_name)
        .finish();
}

// Dispatches on the source variant, and each alternative prints only its own fields.
fmt::FmtResult BaseProvider::render(fmt::Formatter& f) const {
    struct Visitor {
        fmt::Formatter& f;
        fmt::FmtResult operator()(const NamedSource& s) { return f.debug_tuple("NamedSource").field(s.name).finish(); }
        fmt::FmtResult operator()(const AccessKey& s) {
            return f.debug_tuple("AccessKey").field(s.credentials).finish();
        }
        fmt::FmtResult operator()(const WebIdentityTokenRole& s) {
            return f.debug_struct("WebIdentityTokenRole")
                .field("role_qid", s.role_qid)
                .field("web_identity_token_file", s.web_identity_token_file)
                .field("session_name", s.session_name)
                .finish();
        }
        fmt::FmtResult operator()(const Sso& s) {
            return f.debug_struct("Sso")
                .field("sso_session_name", s.sso_session_name)
                .field("sso_region", s.sso_region)
                .field("sso_start_url", s.sso_start_url)
                .field("sso_account_id", s.sso_account_id)
                .field("sso_role_name", s.sso_role_name)
                .finish();
        }
        fmt::FmtResult operator()(const CredentialProcess& s) {
            // A command line may carry secrets in its arguments: shown as the command record shows it.
            return f.debug_struct("CredentialProcess")
                .field_with("command_with_sensitive_args",
                            [&](fmt::Formatter& g) {
                                // The quoted redacted form of the command is written in place of
                                // the raw command string.
                                return fmt::write_quoted(
                                    g, qel_config::sensitive_command::redacted_form(s.command_with_sensitive_args));
                            })
                .field("account_id", s.account_id)
                .finish();
        }
        fmt::FmtResult operator()(const LoginSession& s) {
            return f.debug_struct("LoginSession").field("login_session_qid", s.login_session_qid).finish();
        }
    };
    return std::visit(Visitor{f}, source);
}

fmt::FmtResult ProfileChain::render(fmt::Formatter& f) const {
    return f.debug_struct("ProfileChain").field("base", base).field("chain", chain).finish();
}

// ---- resolution -----------------------------------------------------------------------------

tl::expected<Credentials, ProfileCredentialsError> static_credentials_from_profile(const Profile& profile) {
    // The access key decides the path. With no access key, any secret or token means a half-filled
    // profile (invalid), while no key at all means the profile simply has no credentials.
    const auto access_key = profile.get("qel_access_key_id");
    const auto secret_key = profile.get("qel_secret_access_key");
    const auto session_token = profile.get("qel_session_token");
    if (!access_key) {
        if (secret_key || session_token) {
            return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
                profile.name(), "profile missing qel_access_key_id"));
        }
        return tl::unexpected(ProfileCredentialsError::no_credentials_in_profile(profile.name()));
    }
    // An access key needs a secret key, while the session token and account id are optional
    // extras.
    if (!secret_key) {
        return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
            profile.name(), "profile missing qel_secret_access_key"));
    }
    auto builder = Credentials::builder();
    builder.access_key_id(*access_key).secret_access_key(*secret_key).provider_name("ProfileFile");
    if (session_token) builder.session_token(*session_token);
    if (const auto account = profile.get("qel_account_id")) builder.account_id(*account);
    return builder.build();
}

namespace {

// Returns an empty optional when the profile has no SSO keys at all, an Sso source when the
// settings are complete, and an error otherwise. When sso_session is set, the start URL and region
// must come from the named session section instead of the profile.
tl::expected<std::optional<BaseProvider>, ProfileCredentialsError> sso_source(const EnvConfigSections& profiles,
                                                                              const Profile& profile) {
    auto account_id = profile.get("sso_account_id");
    auto region = profile.get("sso_region");
    auto role_name = profile.get("sso_role_name");
    auto start_url = profile.get("sso_start_url");
    const auto session = profile.get("sso_session");
    if (!account_id && !region && !role_name && !start_url && !session) return std::optional<BaseProvider>();
    if (session) {
        // Naming a session forbids these two keys on the profile itself; for example,
        // sso_session=s together with sso_region on the profile fails with sso_config_invalid.
        for (const std::string_view key : {"sso_start_url", "sso_region"}) {
            if (profile.get(key)) {
                return tl::unexpected(ProfileCredentialsError::sso_config_invalid(
                    profile.name(), "`" + std::string(key) +
                                        "` can only be specified in the [sso-session] config when a session "
                                        "name is given"));
            }
        }
        // The section's values replace start_url and region, which the check above has shown to be
        // unset on the profile.
        const auto* section = profiles.sso_session(*session);
        if (section == nullptr) {
            return tl::unexpected(
                ProfileCredentialsError::sso_session_not_found(profile.name(), std::string(*session)));
        }
        start_url = section->get("sso_start_url");
        region = section->get("sso_region");
    }
    auto both_or_neither = [&](std::string_view set, std::string_view missing) {
        return ProfileCredentialsError::sso_config_invalid(
            profile.name(),
            "if `" + std::string(set) + "` is set, then `" + std::string(missing) + "` must also be set");
    };
    // The account id and role name must come as a pair. With neither set the source is still
    // built, and build_provider_chain later rejects it as token-only.
    if (account_id && !role_name) return tl::unexpected(both_or_neither("sso_account_id", "sso_role_name"));
    if (role_name && !account_id) return tl::unexpected(both_or_neither("sso_role_name", "sso_account_id"));
    // The region and start URL are required whether they came from the profile or from the session
    // section.
    if (!region)
        return tl::unexpected(ProfileCredentialsError::profile_not_defined(profile.name(), "`sso_region` was missing"));
    if (!start_url) {
        return tl::unexpected(
            ProfileCredentialsError::profile_not_defined(profile.name(), "`sso_start_url` was missing"));
    }
    return std::optional<BaseProvider>(
        BaseProvider{BaseProvider::Sso{session, *region, *start_url, account_id, role_name}});
}

}  // namespace

// Sources are tried in a fixed order: credential_source, web identity token file, SSO, login
// session, credential process, then static keys. The first match wins, so a profile with both
// credential_source and static keys resolves to the named source.
tl::expected<BaseProvider, ProfileCredentialsError> resolve_base_source(const EnvConfigSections& profiles,
                                                                        const Profile& profile) {
    if (const auto source = profile.get("credential_source")) return BaseProvider{BaseProvider::NamedSource{*source}};
    if (const auto token_file = profile.get("web_identity_token_file")) {
        // A token file requires role_qid, while role_session_name stays optional.
        const auto role = profile.get("role_qid");
        if (!role) {
            return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
                profile.name(), "`web_identity_token_file` was specified but `role_qid` was missing"));
        }
        return BaseProvider{BaseProvider::WebIdentityTokenRole{*role, *token_file, profile.get("role_session_name")}};
    }
    auto sso = sso_source(profiles, profile);
    // An SSO error stops the search instead of falling through to the later sources.
    if (!sso) return tl::unexpected(std::move(sso.error()));
    if (*sso) return std::move(**sso);
    if (const auto login = profile.get("login_session")) return BaseProvider{BaseProvider::LoginSession{*login}};
    if (const auto process = profile.get("credential_process")) {
        return BaseProvider{BaseProvider::CredentialProcess{*process, profile.get("qel_account_id")}};
    }
    // Static keys are the last resort, so their errors (no credentials, or only part of the keys)
    // become the result.
    auto keys = static_credentials_from_profile(profile);
    if (!keys) return tl::unexpected(std::move(keys.error()));
    return BaseProvider{BaseProvider::AccessKey{std::move(*keys)}};
}

tl::expected<ProfileChain, ProfileCredentialsError> resolve_profile_chain(const EnvConfigSections& profiles) {
    // An empty set fails at once. A selected "default" that doesn't exist also reports no
    // profiles, while any other missing selected name is reported below as not defined, referenced
    // from "the root profile".
    if (profiles.profiles().empty()) return tl::unexpected(ProfileCredentialsError::no_profiles());
    if (profiles.selected_profile() == "default" && profiles.get_profile("default") == nullptr) {
        QEL_DEBUG(TARGET, "No default profile defined");
        return tl::unexpected(ProfileCredentialsError::no_profiles());
    }
    // Each pass handles one profile. visited records names in order for loop detection and error
    // text, and hops collects role hops from the selected profile outward.
    std::string_view name = profiles.selected_profile();
    std::vector<std::string> visited;
    std::vector<RoleQid> hops;
    for (;;) {
        const Profile* profile = profiles.get_profile(name);
        if (profile == nullptr) {
            // The message names the profile that pointed here, for example "could not find source
            // profile B referenced from A".
            const std::string from = visited.empty() ? std::string("the root profile") : visited.back();
            return tl::unexpected(ProfileCredentialsError::profile_not_defined(
                std::string(name), "could not find source profile " + std::string(name) + " referenced from " + from));
        }
        // A name seen before means the links form a cycle; for example, A -> B -> A fails with
        // visited [A, B] and next A.
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
            return tl::unexpected(ProfileCredentialsError::source_profile_loop(std::move(visited), std::string(name)));
        }
        visited.emplace_back(name);

        if (visited.size() >= 2) {
            // A source profile with keys of its own ends the chain; without, it is looked at as below.
            if (auto keys = static_credentials_from_profile(*profile)) {
                // Hops were gathered from the selected profile toward the base, so reversing puts
                // the hop nearest the base first. For example, A -> B -> C with keys collects [A,
                // B] and returns [B, A].
                std::reverse(hops.begin(), hops.end());
                return ProfileChain{BaseProvider{BaseProvider::AccessKey{std::move(*keys)}}, std::move(hops)};
            }
        }
        // A profile with a token file, or one without role_qid, is a base profile itself and ends
        // the chain with its own source.
        if (profile->get("web_identity_token_file") || !profile->get("role_qid")) {
            auto base = resolve_base_source(profiles, *profile);
            if (!base) {
                // For the selected profile the error passes through unchanged. For a source
                // profile it is wrapped with that profile's name and the inner error's text.
                if (visited.size() == 1) return tl::unexpected(std::move(base.error()));
                return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
                    profile->name(),
                    "could not load source profile: " + qel_wrenfold_types::error::display_string(base.error())));
            }
            std::reverse(hops.begin(), hops.end());
            return ProfileChain{std::move(*base), std::move(hops)};
        }

        const auto source_profile = profile->get("source_profile");
        const auto credential_source = profile->get("credential_source");
        // A role profile needs exactly one of source_profile and credential_source.
        if (source_profile && credential_source) {
            return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
                profile->name(),
                "profile contained both source_profile and credential_source. Only one or the other can be defined"));
        }
        if (!source_profile && !credential_source) {
            return tl::unexpected(ProfileCredentialsError::credential_source_invalid(
                profile->name(),
                "profile must contain `source_profile` or `credential_source` but neither were defined"));
        }
        // role_qid is present here, since a profile without it was handled by the base branch
        // above.
        hops.push_back(
            RoleQid{*profile->get("role_qid"), profile->get("external_id"), profile->get("role_session_name")});
        // Only a different name continues the walk, so a profile naming itself falls through here
        // instead of tripping the loop check.
        if (source_profile && *source_profile != profile->name()) {
            name = *source_profile;
            continue;
        }
        // A named source, or a profile that is its own source: its own base ends the chain.
        auto base = resolve_base_source(profiles, *profile);
        // Errors from the profile's own base pass through unwrapped, even when this profile was
        // reached through source_profile links.
        if (!base) return tl::unexpected(std::move(base.error()));
        std::reverse(hops.begin(), hops.end());
        return ProfileChain{std::move(*base), std::move(hops)};
    }
}

}  // namespace qel_config::profile::credentials
