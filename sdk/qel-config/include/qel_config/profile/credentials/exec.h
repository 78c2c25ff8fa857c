#pragma once

// A resolved profile chain made into providers: one ready provider for the base and one role
// assumption per hop, each signed with the credentials of the step before.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qel_config/named_provider_factory.h"
#include "qel_config/profile/credentials/repr.h"
#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_async/task.h"

namespace qel_config::profile::credentials::exec {

using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::SharedCredentialsProvider;

/** Assumes one role through the token service with the credentials it is given. */
class AssumeRoleProvider final {
public:
    AssumeRoleProvider(std::string role_qid, std::optional<std::string> external_id,
                       std::optional<std::string> session_name, qel_types::SharedTimeSource time_source)
        : m_role_qid(std::move(role_qid)),
          m_external_id(std::move(external_id)),
          m_session_name(std::move(session_name)),
          m_time_source(std::move(time_source)) {}

    const std::string& role_qid() const noexcept { return m_role_qid; }
    const std::optional<std::string>& external_id() const noexcept { return m_external_id; }
    const std::optional<std::string>& session_name() const noexcept { return m_session_name; }

    /** The session name sent: the configured one, else "assume-role-from-profile-" + epoch ms. */
    std::string effective_session_name() const;

    /** The role's credentials, the token-service call signed with `input` under `config`. */
    qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> credentials(
        Credentials input, qel_types::SdkConfig config) const;

    /** "AssumeRoleProvider { role_qid, external_id, session_name, time_source }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    std::string m_role_qid;
    std::optional<std::string> m_external_id;
    std::optional<std::string> m_session_name;
    qel_types::SharedTimeSource m_time_source;
};

/** The base provider and the role hops in the order they are applied. */
struct ProviderChain {
    SharedCredentialsProvider base;
    std::vector<AssumeRoleProvider> chain;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;
};

/** Whole milliseconds since the Unix epoch, 0 for a reading before it (so a name is always formed). */
std::uint64_t epoch_millis(qel_wrenfold_async::SystemTime now);

tl::expected<ProviderChain, ProfileCredentialsError> build_provider_chain(
    const provider_config::ProviderConfig& provider_config, const ProfileChain& profile_chain,
    const named_provider_factory::NamedProviderFactory& factory);

}  // namespace qel_config::profile::credentials::exec
