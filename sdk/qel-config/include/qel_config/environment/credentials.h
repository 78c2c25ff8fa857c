#pragma once

// Credentials from the process environment: QEL_ACCESS_KEY_ID, QEL_SECRET_ACCESS_KEY (else
// SECRET_ACCESS_KEY), QEL_SESSION_TOKEN and QEL_ACCOUNT_ID.

#include "qel_credential_types/credentials.h"
#include "qel_runtime/env.h"

namespace qel_config::environment::credentials {

class EnvironmentVariableCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    /** Over the process environment. */
    EnvironmentVariableCredentialsProvider() : m_env(qel_runtime::env::Env::real()) {}
    explicit EnvironmentVariableCredentialsProvider(qel_runtime::env::Env env) : m_env(std::move(env)) {}

    /**
     * Ready at once. Missing or blank keys: CredentialsNotLoaded ("environment variable not set");
     * a key that is not valid text: Unhandled, which shows a secret key only by its length.
     */
    qel_credential_types::ProvideCredentials provide_credentials() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    qel_runtime::env::Env m_env;
};

}  // namespace qel_config::environment::credentials
