#pragma once

// The single sign-on portal client's endpoint rules: region, dual stack, FIPS and a custom endpoint
// turn into the portal's URL or a configuration error. Every URL the rules build names the region.

#include <string_view>

#include "qel_sdk_sso/endpoint_lib.h"
#include "qel_sdk_tokenry/endpoint_lib/regional_rules.h"

namespace qel_sdk_sso::config::endpoint {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;

struct Names {
    /** The portal's host names for ordinary and for FIPS endpoints. */
    static constexpr std::string_view SERVICE_HOST = "portal.sso";
    static constexpr std::string_view FIPS_SERVICE_HOST = "portal.sso-fips";
    /** The government partition's DNS suffix, written into the rules. */
    static constexpr std::string_view GOVERNMENT_DOMAIN = "qelapis.com";
    static constexpr std::string_view GOVERNMENT_PARTITION = "qel-gov";
    static constexpr std::string_view LOG_TARGET = "qel_sdk_sso::config::endpoint";
    static rules::PartitionTableInstance& partition_table() { return endpoint_lib::default_partition_resolver(); }
};

using Rules = qel_sdk_tokenry::endpoint_lib::regional_rules::RegionalClient<Names>;
using Params = rules::Params<Rules>;
using ParamsBuilder = rules::ParamsBuilder<Rules>;
using DefaultResolver = rules::DefaultResolver<Rules>;
using DowncastParams = rules::DowncastParams<Rules>;
using rules::InvalidParams;
using rules::ResolveEndpointError;

}  // namespace qel_sdk_sso::config::endpoint
