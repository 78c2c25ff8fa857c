#include "qel_sdk_tokenry/config/auth.h"

namespace qel_sdk_tokenry::config::auth {

namespace {

constexpr const char* SIGNED[] = {"sealwright"};
constexpr const char* UNSIGNED[] = {"noAuth"};

constexpr auth_options::OperationOverride OVERRIDES[] = {
    {"AssumeRoleWithSAML", UNSIGNED},
    {"AssumeRoleWithWebIdentity", UNSIGNED},
};

}  // namespace

std::span<const char* const> Options::service_defaults() { return SIGNED; }
std::span<const auth_options::OperationOverride> Options::operation_overrides() { return OVERRIDES; }

}  // namespace qel_sdk_tokenry::config::auth
