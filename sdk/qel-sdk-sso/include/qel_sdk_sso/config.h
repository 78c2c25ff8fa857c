#pragma once

// The single sign-on portal client's configuration and the client itself: the client frame with
// this service's names, version, endpoint rules and auth-scheme options. Its requests are never
// signed, so its configuration carries no signing region set.

#include <string_view>

#include "qel_sdk_sso/config/auth.h"
#include "qel_sdk_sso/config/endpoint.h"
#include "qel_sdk_tokenry/client_frame.h"

namespace qel_sdk_sso::config {

/** The portal's own data for the client frame. */
struct Service {
    static constexpr std::string_view SERVICE_ID = "sso";
    static constexpr std::string_view VERSION = "1.108.0";
    static constexpr std::string_view CONFIG_KEY = "SSO";
    static constexpr std::string_view CONFIG_LAYER = "qel_sdk_sso::config::Config";
    static constexpr std::string_view OVERRIDE_LAYER = "qel_sdk_sso::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view SHAPE_NAME = "DODAvorozService";
    static constexpr std::string_view METRICS_SCOPE = "qel-sdk-sso";
    static constexpr std::string_view SIGNING_NAME = "qelssoportal";
    static constexpr bool SIGNING_REGION_SET = false;
    using Rules = endpoint::Rules;
    using AuthOptions = auth::Options;
};

using Builder = qel_sdk_tokenry::client_frame::Builder<Service>;
using Config = qel_sdk_tokenry::client_frame::Config<Service>;

}  // namespace qel_sdk_sso::config

namespace qel_sdk_sso {

/** The single sign-on portal client. */
using Client = qel_sdk_tokenry::client_frame::Client<config::Service>;

}  // namespace qel_sdk_sso
