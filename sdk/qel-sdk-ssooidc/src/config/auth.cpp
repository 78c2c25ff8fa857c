/*
 * Marks three OIDC operations as unauthenticated through a fixed override table.
 */
#include "qel_sdk_ssooidc/config/auth.h"

namespace qel_sdk_ssooidc::config::auth {

namespace {

constexpr auth_options::OperationOverride OVERRIDES[] = {
    {"CreateToken", auth_options::NO_AUTH_ONLY},
    {"RegisterClient", auth_options::NO_AUTH_ONLY},
    {"StartDeviceAuthorization", auth_options::NO_AUTH_ONLY},
};

}  // namespace

// The span views a static array, so it never dangles.
std::span<const auth_options::OperationOverride> Options::operation_overrides() { return OVERRIDES; }

}  // namespace qel_sdk_ssooidc::config::auth
