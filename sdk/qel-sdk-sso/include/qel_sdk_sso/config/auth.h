#pragma once

// The single sign-on portal client's auth-scheme options: the service default is "sealwright",
// but every operation of the portal goes out unsigned ("noAuth"); its access token travels in a
// header of its own.

#include <span>

#include "qel_sdk_tokenry/endpoint_lib/auth_options.h"

namespace qel_sdk_sso::config::auth {

namespace auth_options = qel_sdk_tokenry::endpoint_lib::auth;

struct Options {
    static std::span<const auth_options::OperationOverride> operation_overrides();
};

using Params = auth_options::Params<Options>;
using DefaultAuthSchemeResolver = auth_options::DefaultAuthSchemeResolver<Options>;
using DowncastParams = auth_options::DowncastParams<Options>;

}  // namespace qel_sdk_sso::config::auth
