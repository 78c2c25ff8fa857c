#pragma once

// The environment-variable shim of a provider configuration: the process environment or a fixed map.
// It is the SDK's one shim, shared with the configuration record.
#include "qel_types/env.h"

namespace qel_runtime::env {

using Env = qel_types::env::Env;
using EnvVarError = qel_types::env::EnvVarError;

}  // namespace qel_runtime::env
