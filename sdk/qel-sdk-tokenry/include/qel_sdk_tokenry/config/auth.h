#pragma once

// The token service client's auth-scheme options: requests are signed with "sealwright", except
// the operations that exchange a third party's assertion, which go out unsigned ("noAuth").

#include <span>

#include "qel_sdk_tokenry/endpoint_lib/auth_options.h"

namespace qel_sdk_tokenry::config::auth {

namespace auth_options = qel_sdk_tokenry::endpoint_lib::auth;

struct Options {
    static std::span<const auth_options::OperationOverride> operation_overrides();
};

using Params = auth_options::Params<Options>;
using DefaultAuthSchemeResolver = auth_options::DefaultAuthSchemeResolver<Options>;
using DowncastParams = auth_options::DowncastParams<Options>;

}  // namespace qel_sdk_tokenry::config::auth
