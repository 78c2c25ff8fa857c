/*
 * Performs one role-assumption step. The credentials from the previous step sign a token-service
 * client built from the given SDK config. That client sends an assume-role request carrying this
 * provider's role, session name and external id. The answer's credentials and assumed-role user
 * are turned into credentials labelled with the provider's name.
 */
#include "qel_config/profile/credentials/exec.h"
#include "qel_config/tokenry/util.h"
#include "qel_sdk_tokenry/operation/assume_role.h"

namespace qel_config::profile::credentials::exec {

using qel_wrenfold_types::error::BoxError;

qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> AssumeRoleProvider::credentials(
    Credentials input, qel_types::SdkConfig config) const {
    // Each call has its own client, signed with the step before's credentials through a new
    // provider (and so a new identity-cache partition).
    auto builder = config.to_builder();
    builder.set_credentials_provider(SharedCredentialsProvider::make(std::move(input)));
    const qel_types::SdkConfig signed_by_input = std::move(builder).build();
    const qel_sdk_tokenry::Client client = qel_sdk_tokenry::Client::make(signed_by_input);

    auto sending = qel_sdk_tokenry::assume_role(client)
                       .role_qid(m_role_qid)
                       .role_session_name(effective_session_name())
                       .set_external_id(m_external_id)
                       .send();
    // A failed request is boxed into a provider error, so the caller only ever sees
    // CredentialsError.
    auto answer = co_await std::move(sending);
    if (!answer) co_return tl::unexpected(CredentialsError::provider_error(BoxError(std::move(answer.error()))));
    // Both the credential set and the assumed-role user are passed on, with the provider name as
    // the label.
    co_return tokenry::util::into_credentials(answer->credentials, answer->assumed_role_user, "AssumeRoleProvider");
}

}  // namespace qel_config::profile::credentials::exec
