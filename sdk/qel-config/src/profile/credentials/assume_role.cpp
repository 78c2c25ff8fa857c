#include "qel_config/profile/credentials/exec.h"

namespace qel_config::profile::credentials::exec {

// The token service's AssumeRole call. Until its client is part of the build, a hop fails as a
// provider error, so a role profile never yields the credentials of the step before it.
qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> AssumeRoleProvider::credentials(
    Credentials input, qel_types::SdkConfig config) const {
    (void)input;
    (void)config;
    co_return tl::unexpected(CredentialsError::provider_error(
        qel_wrenfold_types::error::BoxError::from_message("the token service client is not part of this build")));
}

}  // namespace qel_config::profile::credentials::exec
