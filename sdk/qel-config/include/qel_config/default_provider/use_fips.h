#pragma once

// The FIPS and dual-stack endpoint choices of the token-service calls of a profile's role hops,
// when the provider configuration leaves them unset: the environment variable, else the key of the
// selected profile.

#include <optional>

#include "qel_config/provider_config.h"
#include "qel_wrenfold_async/task.h"

namespace qel_config::default_provider {

/** QEL_USE_FIPS_ENDPOINT, else `use_fips_endpoint`; a value other than true/false is warned about and unset. */
qel_wrenfold_async::Task<std::optional<bool>> resolve_use_fips(provider_config::ProviderConfig config);
/** QEL_USE_DUALSTACK_ENDPOINT, else `use_dualstack_endpoint`; likewise. */
qel_wrenfold_async::Task<std::optional<bool>> resolve_use_dual_stack(provider_config::ProviderConfig config);

}  // namespace qel_config::default_provider
