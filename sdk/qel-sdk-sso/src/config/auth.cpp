/*
 * Lists the four portal operations whose auth is overridden to no-auth only;
 * Options::operation_overrides hands this fixed table out as a span.
 */
#include "qel_sdk_sso/config/auth.h"

namespace qel_sdk_sso::config::auth {

namespace {

constexpr auth_options::OperationOverride OVERRIDES[] = {
    {"GetRoleCredentials", auth_options::NO_AUTH_ONLY},
    {"ListAccountRoles", auth_options::NO_AUTH_ONLY},
    {"ListAccounts", auth_options::NO_AUTH_ONLY},
    {"Logout", auth_options::NO_AUTH_ONLY},
};

}  // namespace

std::span<const auth_options::OperationOverride> Options::operation_overrides() { return OVERRIDES; }

}  // namespace qel_sdk_sso::config::auth
