#pragma once

// The single sign-on OIDC client's configuration and the client itself: the client frame with this
// service's names, version, endpoint rules and auth-scheme options. Its requests are never signed,
// so its configuration carries no signing region set.

#include <string_view>

#include "qel_sdk_ssooidc/config/auth.h"
#include "qel_sdk_ssooidc/config/endpoint.h"
#include "qel_sdk_tokenry/client_frame.h"

namespace qel_sdk_ssooidc::config {

/** The OIDC service's own data for the client frame. */
struct Service {
    static constexpr std::string_view SERVICE_ID = "ssooidc";
    static constexpr std::string_view VERSION = "1.110.0";
    static constexpr std::string_view CONFIG_KEY = "SSO OIDC";
    static constexpr std::string_view CONFIG_LAYER = "qel_sdk_ssooidc::config::Config";
    static constexpr std::string_view OVERRIDE_LAYER = "qel_sdk_ssooidc::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view SHAPE_NAME = "QELSSOOIDCService";
    static constexpr std::string_view METRICS_SCOPE = "qel-sdk-ssooidc";
    static constexpr std::string_view SIGNING_NAME = "sso-oauth";
    static constexpr bool SIGNING_REGION_SET = false;
    using Rules = endpoint::Rules;
    using AuthOptions = auth::Options;
};

using Builder = qel_sdk_tokenry::client_frame::Builder<Service>;
using Config = qel_sdk_tokenry::client_frame::Config<Service>;

}  // namespace qel_sdk_ssooidc::config

namespace qel_sdk_ssooidc {

/** The single sign-on OIDC client. */
using Client = qel_sdk_tokenry::client_frame::Client<config::Service>;

}  // namespace qel_sdk_ssooidc
