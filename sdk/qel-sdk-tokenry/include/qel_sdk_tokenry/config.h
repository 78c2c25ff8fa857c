#pragma once

// The token service client's configuration and the client itself: the client frame with this
// service's names, version, endpoint rules and auth-scheme options.

#include <string_view>

#include "qel_sdk_tokenry/client_frame.h"
#include "qel_sdk_tokenry/config/auth.h"
#include "qel_sdk_tokenry/config/endpoint.h"

namespace qel_sdk_tokenry::config {

/** The token service's own data for the client frame. */
struct Service {
    static constexpr std::string_view SERVICE_ID = "tokenry";
    static constexpr std::string_view VERSION = "1.113.0";
    static constexpr std::string_view CONFIG_KEY = "TOKENRY";
    static constexpr std::string_view CONFIG_LAYER = "qel_sdk_tokenry::config::Config";
    static constexpr std::string_view OVERRIDE_LAYER = "qel_sdk_tokenry::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view SHAPE_NAME = "QELTokenryServiceV20110615";
    static constexpr std::string_view METRICS_SCOPE = "qel-sdk-tokenry";
    using Rules = endpoint::Rules;
    using AuthOptions = auth::Options;
};

using Builder = client_frame::Builder<Service>;
using Config = client_frame::Config<Service>;
using client_frame::ConfigOverrideRuntimePlugin;
using client_frame::ServiceRuntimePlugin;

}  // namespace qel_sdk_tokenry::config

namespace qel_sdk_tokenry {

/** The token service client. */
using Client = client_frame::Client<config::Service>;

}  // namespace qel_sdk_tokenry
