#pragma once

// Turning the token service's answer into credentials.

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_credential_types/credentials.h"
#include "qel_sdk_tokenry/types.h"

namespace qel_config::tokenry::util {

/**
 * The answer's keys, token and expiry under `provider_name`, with the account id taken from the
 * assumed role user's QID (its fifth `:`-separated piece). Unhandled when the answer has no
 * credentials, the expiry cannot be represented, or the QID has fewer than five pieces.
 */
tl::expected<qel_credential_types::Credentials, qel_credential_types::CredentialsError> into_credentials(
    const std::optional<qel_sdk_tokenry::types::Credentials>& credentials,
    const std::optional<qel_sdk_tokenry::types::AssumedRoleUser>& assumed_role_user, std::string_view provider_name);

}  // namespace qel_config::tokenry::util
