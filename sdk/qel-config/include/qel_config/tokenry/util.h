#pragma once

// The token service's answer turned into credentials, for every provider that assumes a role.

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_credential_types/credentials.h"
#include "qel_sdk_tokenry/types.h"

namespace qel_config::tokenry::util {

/**
 * The answer's credentials under `provider_name`; the account id is the fifth ":"-piece of the
 * assumed-role user's QID. Missing credentials, an expiry no system time holds and a QID without a
 * fifth piece are `Unhandled`.
 */
tl::expected<qel_credential_types::Credentials, qel_credential_types::CredentialsError> into_credentials(
    const std::optional<qel_sdk_tokenry::types::Credentials>& credentials,
    const std::optional<qel_sdk_tokenry::types::AssumedRoleUser>& assumed_role_user, std::string_view provider_name);

}  // namespace qel_config::tokenry::util
