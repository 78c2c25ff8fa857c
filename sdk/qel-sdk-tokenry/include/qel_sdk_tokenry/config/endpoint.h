#pragma once

// The token service client's endpoint rules: region, dual stack, FIPS, a custom endpoint and the
// global-endpoint flag turn into the service's URL or a configuration error.

#include <string_view>

#include "qel_sdk_tokenry/endpoint_lib/endpoint_lib.h"
#include "qel_sdk_tokenry/endpoint_lib/rules.h"

namespace qel_sdk_tokenry::config::endpoint {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;

/** The host label of the service's ordinary and FIPS endpoints. */
inline constexpr std::string_view SERVICE_HOST = "tokenry";
inline constexpr std::string_view FIPS_SERVICE_HOST = "tokenry-fips";
/** The DNS suffix of the commercial and the government partition, written into the rules. */
inline constexpr std::string_view GOVERNMENT_DOMAIN = "qelapis.com";
/** The region the global endpoint is signed for: the commercial partition's implicit global region. */
inline constexpr std::string_view GLOBAL_SIGNING_REGION = "na-east-1";
/** The commercial regions that the global-endpoint flag sends to the global endpoint. */
inline constexpr std::string_view GLOBAL_ENDPOINT_REGIONS[15] = {
    "na-east-1",      "na-east-2", "na-west-1",      "na-west-2",  "na-central-1",
    "eu-central-1",   "eu-west-1", "eu-west-2",      "eu-north-1", "ap-south-1",
    "ap-northeast-1", "sa-east-1", "ap-southeast-1", "af-south-1", "me-central-1",
};
/** The `name` of the government partition. */
inline constexpr std::string_view GOVERNMENT_PARTITION = "qel-gov";

/** The token service's rule set. */
struct Rules {
    static constexpr bool HAS_GLOBAL_ENDPOINT = true;
    static constexpr std::string_view LOG_TARGET = "qel_sdk_tokenry::config::endpoint";
    static const rules::RuleSet& rules();
    static rules::PartitionTableInstance& partition_table() { return endpoint_lib::default_partition_resolver(); }
};

using Params = rules::Params<Rules>;
using ParamsBuilder = rules::ParamsBuilder<Rules>;
using DefaultResolver = rules::DefaultResolver<Rules>;
using DowncastParams = rules::DowncastParams<Rules>;
using rules::InvalidParams;
using rules::ResolveEndpointError;

}  // namespace qel_sdk_tokenry::config::endpoint
