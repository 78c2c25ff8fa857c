#pragma once

// The single sign-on OIDC client's endpoint rules: region, dual stack, FIPS and a custom endpoint
// turn into the OIDC service's URL or a configuration error.

#include <string_view>

#include "qel_sdk_ssooidc/endpoint_lib.h"
#include "qel_sdk_tokenry/endpoint_lib/regional_rules.h"

namespace qel_sdk_ssooidc::config::endpoint {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;

struct Names {
    /** The OIDC service's host labels for ordinary and for FIPS endpoints. */
    static constexpr std::string_view SERVICE_HOST = "oidc";
    static constexpr std::string_view FIPS_SERVICE_HOST = "oidc-fips";
    /** The default partition's DNS suffix (the government partition shares it), written into the rules. */
    static constexpr std::string_view GOVERNMENT_DOMAIN = "qelapis.com";
    static constexpr std::string_view GOVERNMENT_PARTITION = "qel-gov";
    static constexpr std::string_view LOG_TARGET = "qel_sdk_ssooidc::config::endpoint";
    static rules::PartitionTableInstance& partition_table() { return endpoint_lib::default_partition_resolver(); }
};

using Rules = qel_sdk_tokenry::endpoint_lib::regional_rules::RegionalClient<Names>;
using Params = rules::Params<Rules>;
using ParamsBuilder = rules::ParamsBuilder<Rules>;
using DefaultResolver = rules::DefaultResolver<Rules>;
using DowncastParams = rules::DowncastParams<Rules>;
using rules::InvalidParams;
using rules::ResolveEndpointError;

}  // namespace qel_sdk_ssooidc::config::endpoint
