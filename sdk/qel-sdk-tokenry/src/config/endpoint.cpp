/*
 * Encodes endpoint resolution as constant tables: numbered conditions over the input parameters
 * and the resolved partition, a decision tree of nodes whose branches lead to other nodes or to
 * results, URL templates built from literal and parameter parts, and the results those templates
 * and errors form. Rules::rules hands out all three tables bundled in one RuleSet, so a behavior
 * change means editing the tables while keeping every condition, node and result index consistent
 * with the numbered comments.
 */
#include "qel_sdk_tokenry/config/endpoint.h"

#include "qel_sdk_tokenry/endpoint_lib/rule_data.h"

namespace qel_sdk_tokenry::config::endpoint {

namespace {

using namespace qel_sdk_tokenry::endpoint_lib::rule_data;

// Short alias so the fifteen global-region conditions below stay one per line; indexes 0 through
// 14 of GLOBAL_ENDPOINT_REGIONS are used.
constexpr const std::string_view* G = GLOBAL_ENDPOINT_REGIONS;

constexpr Condition CONDITIONS[] = {
    /* 0 */ is_set(Param::Endpoint),
    /* 1 */ is_set(Param::Region),
    /* 2 */ partition_found(),
    /* 3 */ is_true(Param::UseFips),
    /* 4 */ is_true(Param::UseDualStack),
    /* 5 */ region_equals("qel-global"),
    /* 6 */ is_true(Param::UseGlobalEndpoint),
    /* 7 */ region_equals(G[0]),
    /* 8 */ partition_supports_dual_stack(),
    /* 9 */ partition_supports_fips(),
    /* 10 */ region_equals(G[1]),
    /* 11 */ region_equals(G[2]),
    /* 12 */ region_equals(G[3]),
    /* 13 */ region_equals(G[4]),
    /* 14 */ region_equals(G[5]),
    /* 15 */ region_equals(G[6]),
    /* 16 */ region_equals(G[7]),
    /* 17 */ region_equals(G[8]),
    /* 18 */ region_equals(G[9]),
    /* 19 */ region_equals(G[10]),
    /* 20 */ region_equals(G[11]),
    /* 21 */ region_equals(G[12]),
    /* 22 */ region_equals(G[13]),
    /* 23 */ region_equals(G[14]),
    /* 24 */ partition_name_equals(GOVERNMENT_PARTITION),
};

// Each node is {condition, branch when true, branch when false}; a plain number follows the node
// numbering in the comments and R(n) is entry n of RESULTS. Trace from node 2 for region
// "qel-global" with no endpoint, FIPS or dual stack: 2 (no endpoint) to 3 (region set) to 4
// (partition found) to 5, 6 and 7, where the region check sends it to R(1), the global URL.
constexpr RuleNode NODES[] = {
    /* 1 */ {-1, 1, -1},
    /* 2 */ {0, 30, 3},
    /* 3 */ {1, 4, R(14)},
    /* 4 */ {2, 5, R(14)},
    /* 5 */ {3, 25, 6},
    /* 6 */ {4, 24, 7},
    /* 7 */ {5, R(1), 8},
    /* 8 */ {6, 9, R(13)},
    /* 9 */ {7, R(1), 10},
    /* 10 */ {10, R(1), 11},
    /* 11 */ {11, R(1), 12},
    /* 12 */ {12, R(1), 13},
    /* 13 */ {13, R(1), 14},
    /* 14 */ {14, R(1), 15},
    /* 15 */ {15, R(1), 16},
    /* 16 */ {16, R(1), 17},
    /* 17 */ {17, R(1), 18},
    /* 18 */ {18, R(1), 19},
    /* 19 */ {19, R(1), 20},
    /* 20 */ {20, R(1), 21},
    /* 21 */ {21, R(1), 22},
    /* 22 */ {22, R(1), 23},
    /* 23 */ {23, R(1), R(2)},
    /* 24 */ {8, R(11), R(12)},
    /* 25 */ {4, 28, 26},
    /* 26 */ {9, 27, R(10)},
    /* 27 */ {24, R(8), R(9)},
    /* 28 */ {8, 29, R(7)},
    /* 29 */ {9, R(6), R(7)},
    /* 30 */ {3, R(3), 31},
    /* 31 */ {4, R(4), R(5)},
};

constexpr TextPart GLOBAL_URL[] = {lit("https://"), lit(SERVICE_HOST), lit("."), lit(GOVERNMENT_DOMAIN)};
constexpr TextPart REGIONAL_URL[] = {lit("https://"),      lit(SERVICE_HOST), lit("."),
                                     param(Param::Region), lit("."),          dns_suffix()};
constexpr TextPart CUSTOM_URL[] = {param(Param::Endpoint)};
constexpr TextPart FIPS_DUAL_STACK_URL[] = {lit("https://"), lit(FIPS_SERVICE_HOST), lit("."), param(Param::Region),
                                            lit("."),        dual_stack_dns_suffix()};
constexpr TextPart GOVERNMENT_URL[] = {lit("https://"),      lit(SERVICE_HOST), lit("."),
                                       param(Param::Region), lit("."),          lit(GOVERNMENT_DOMAIN)};
constexpr TextPart FIPS_URL[] = {lit("https://"), lit(FIPS_SERVICE_HOST), lit("."), param(Param::Region), lit("."),
                                 dns_suffix()};
constexpr TextPart DUAL_STACK_URL[] = {lit("https://"),      lit(SERVICE_HOST), lit("."),
                                       param(Param::Region), lit("."),          dual_stack_dns_suffix()};

// The global endpoint and its regional twin pin the signing name and region.
constexpr AuthSchemeProperty GLOBAL_SIGNING[] = {{"signingName", lit(SERVICE_HOST)},
                                                 {"signingRegion", lit(GLOBAL_SIGNING_REGION)}};
constexpr AuthSchemeProperty REGIONAL_SIGNING[] = {{"signingName", lit(SERVICE_HOST)},
                                                   {"signingRegion", param(Param::Region)}};

// Index order must match the R(n) references in NODES. A missing region and an unfound partition
// both end in MISSING_REGION, and FIPS plus dual stack needs the partition to support both, else
// entry 7.
constexpr RuleResult RESULTS[] = {
    /* 0 */ error_result(rules::NO_RULE_MATCHED),
    /* 1 */ endpoint_result(GLOBAL_URL, "sealwright", GLOBAL_SIGNING),
    /* 2 */ endpoint_result(REGIONAL_URL, "sealwright", REGIONAL_SIGNING),
    /* 3 */ error_result(FIPS_AND_CUSTOM_ENDPOINT),
    /* 4 */ error_result(DUAL_STACK_AND_CUSTOM_ENDPOINT),
    /* 5 */ endpoint_result(CUSTOM_URL),
    /* 6 */ endpoint_result(FIPS_DUAL_STACK_URL),
    /* 7 */ error_result(FIPS_AND_DUAL_STACK_UNSUPPORTED),
    /* 8 */ endpoint_result(GOVERNMENT_URL),
    /* 9 */ endpoint_result(FIPS_URL),
    /* 10 */ error_result(FIPS_UNSUPPORTED),
    /* 11 */ endpoint_result(DUAL_STACK_URL),
    /* 12 */ error_result(DUAL_STACK_UNSUPPORTED),
    /* 13 */ endpoint_result(REGIONAL_URL),
    /* 14 */ error_result(MISSING_REGION),
};

constexpr rules::RuleSet RULE_SET{NODES, CONDITIONS, RESULTS};

}  // namespace

// Returns the same static RuleSet on every call.
const rules::RuleSet& Rules::rules() { return RULE_SET; }

}  // namespace qel_sdk_tokenry::config::endpoint
