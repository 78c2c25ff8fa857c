/*
 * Supplies the per-operation auth overrides: AssumeRoleWithSAML and AssumeRoleWithWebIdentity are
 * both marked NO_AUTH_ONLY, returned as a span over one static table.
 */
#include "qel_sdk_tokenry/config/auth.h"

namespace qel_sdk_tokenry::config::auth {

namespace {

constexpr auth_options::OperationOverride OVERRIDES[] = {
    {"AssumeRoleWithSAML", auth_options::NO_AUTH_ONLY},
    {"AssumeRoleWithWebIdentity", auth_options::NO_AUTH_ONLY},
};

}  // namespace

std::span<const auth_options::OperationOverride> Options::operation_overrides() { return OVERRIDES; }

}  // namespace qel_sdk_tokenry::config::auth
