#pragma once

// The rule set of a regional service without a global endpoint (the single sign-on portal and its
// OIDC service): one diagram over region, dual stack, FIPS and a custom endpoint. Only the host
// names and the government values differ between such services; `Names` supplies them:
//   SERVICE_HOST, FIPS_SERVICE_HOST   the host labels of ordinary and FIPS endpoints
//   GOVERNMENT_DOMAIN                 the domain of the government partition's FIPS endpoint
//   GOVERNMENT_PARTITION              the `name` of the government partition
//   LOG_TARGET                        the client's endpoint module, for its warnings
//   partition_table()                 the client's own process-wide partition table

#include "qel_sdk_tokenry/endpoint_lib/rule_data.h"
#include "qel_sdk_tokenry/endpoint_lib/rules.h"

namespace qel_sdk_tokenry::endpoint_lib::regional_rules {

namespace detail {

using namespace rule_data;

inline constexpr RuleNode NODES[] = {
    /* 1 */ {-1, 1, -1},
    /* 2 */ {0, 13, 3},
    /* 3 */ {1, 4, R(12)},
    /* 4 */ {2, 5, R(12)},
    /* 5 */ {3, 8, 6},
    /* 6 */ {4, 7, R(11)},
    /* 7 */ {5, R(9), R(10)},
    /* 8 */ {4, 11, 9},
    /* 9 */ {6, 10, R(8)},
    /* 10 */ {7, R(6), R(7)},
    /* 11 */ {5, 12, R(5)},
    /* 12 */ {6, R(4), R(5)},
    /* 13 */ {3, R(1), 14},
    /* 14 */ {4, R(2), R(3)},
};

inline constexpr TextPart CUSTOM_URL[] = {param(Param::Endpoint)};

}  // namespace detail

template <class Names>
struct RegionalRules {
    static constexpr rules::Condition CONDITIONS[] = {
        /* 0 */ rule_data::is_set(rules::Param::Endpoint),
        /* 1 */ rule_data::is_set(rules::Param::Region),
        /* 2 */ rule_data::partition_found(),
        /* 3 */ rule_data::is_true(rules::Param::UseFips),
        /* 4 */ rule_data::is_true(rules::Param::UseDualStack),
        /* 5 */ rule_data::partition_supports_dual_stack(),
        /* 6 */ rule_data::partition_supports_fips(),
        /* 7 */ rule_data::partition_name_equals(Names::GOVERNMENT_PARTITION),
    };

    static constexpr rules::TextPart FIPS_DUAL_STACK_URL[] = {
        rule_data::lit("https://"), rule_data::lit(Names::FIPS_SERVICE_HOST),
        rule_data::lit("."),        rule_data::param(rules::Param::Region),
        rule_data::lit("."),        rule_data::dual_stack_dns_suffix()};
    static constexpr rules::TextPart GOVERNMENT_FIPS_URL[] = {
        rule_data::lit("https://"), rule_data::lit(Names::SERVICE_HOST),
        rule_data::lit("."),        rule_data::param(rules::Param::Region),
        rule_data::lit("."),        rule_data::lit(Names::GOVERNMENT_DOMAIN)};
    static constexpr rules::TextPart FIPS_URL[] = {rule_data::lit("https://"), rule_data::lit(Names::FIPS_SERVICE_HOST),
                                                   rule_data::lit("."),        rule_data::param(rules::Param::Region),
                                                   rule_data::lit("."),        rule_data::dns_suffix()};
    static constexpr rules::TextPart DUAL_STACK_URL[] = {
        rule_data::lit("https://"), rule_data::lit(Names::SERVICE_HOST),
        rule_data::lit("."),        rule_data::param(rules::Param::Region),
        rule_data::lit("."),        rule_data::dual_stack_dns_suffix()};
    static constexpr rules::TextPart PLAIN_URL[] = {rule_data::lit("https://"), rule_data::lit(Names::SERVICE_HOST),
                                                    rule_data::lit("."),        rule_data::param(rules::Param::Region),
                                                    rule_data::lit("."),        rule_data::dns_suffix()};

    static constexpr rules::RuleResult RESULTS[] = {
        /* 0 */ rule_data::error_result(rules::NO_RULE_MATCHED),
        /* 1 */ rule_data::error_result(rule_data::FIPS_AND_CUSTOM_ENDPOINT),
        /* 2 */ rule_data::error_result(rule_data::DUAL_STACK_AND_CUSTOM_ENDPOINT),
        /* 3 */ rule_data::endpoint_result(detail::CUSTOM_URL),
        /* 4 */ rule_data::endpoint_result(FIPS_DUAL_STACK_URL),
        /* 5 */ rule_data::error_result(rule_data::FIPS_AND_DUAL_STACK_UNSUPPORTED),
        /* 6 */ rule_data::endpoint_result(GOVERNMENT_FIPS_URL),
        /* 7 */ rule_data::endpoint_result(FIPS_URL),
        /* 8 */ rule_data::error_result(rule_data::FIPS_UNSUPPORTED),
        /* 9 */ rule_data::endpoint_result(DUAL_STACK_URL),
        /* 10 */ rule_data::error_result(rule_data::DUAL_STACK_UNSUPPORTED),
        /* 11 */ rule_data::endpoint_result(PLAIN_URL),
        /* 12 */ rule_data::error_result(rule_data::MISSING_REGION),
    };

    static constexpr rules::RuleSet RULE_SET{detail::NODES, CONDITIONS, RESULTS};
};

/** The `Client` of the rules engine for a regional service named by `Names`. */
template <class Names>
struct RegionalClient {
    static constexpr bool HAS_GLOBAL_ENDPOINT = false;
    static constexpr std::string_view LOG_TARGET = Names::LOG_TARGET;
    static const rules::RuleSet& rules() { return RegionalRules<Names>::RULE_SET; }
    static rules::PartitionTableInstance& partition_table() { return Names::partition_table(); }
};

}  // namespace qel_sdk_tokenry::endpoint_lib::regional_rules
