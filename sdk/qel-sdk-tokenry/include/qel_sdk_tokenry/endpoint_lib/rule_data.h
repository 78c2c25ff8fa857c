/*
 * Builds the engine's Condition, TextPart and RuleResult records as constexpr values, so a
 * client's condition, URL and result arrays are compile-time tables that a RuleSet views through
 * spans. Each helper fixes the kind and fills the fields that kind does not name with
 * Param::Region or an empty view. The shared texts below become error_result entries.
 */
#pragma once

// Short spellings for writing a client's rule tables as constant data.

#include <span>
#include <string_view>

#include "qel_sdk_tokenry/endpoint_lib/rules.h"

namespace qel_sdk_tokenry::endpoint_lib::rule_data {

using rules::AuthSchemeProperty;
using rules::Condition;
using rules::Param;
using rules::RuleNode;
using rules::RuleResult;
using rules::TextPart;
using CK = Condition::Kind;

/** Result k as a node reference. */
constexpr std::int32_t R(std::int32_t k) noexcept { return rules::result_ref(k); }

// Only the parameter matters here; the literal stays empty.
constexpr Condition is_set(Param p) noexcept { return {CK::IsSet, p, {}}; }
constexpr Condition is_true(Param p) noexcept { return {CK::IsTrue, p, {}}; }
constexpr Condition region_equals(std::string_view text) noexcept { return {CK::Equals, Param::Region, text}; }
// The partition conditions all name Param::Region. Per Condition::Kind, the supports and name
// tests read the partition kept by PartitionFound, so a diagram should test them only beneath a
// PartitionFound node.
constexpr Condition partition_found() noexcept { return {CK::PartitionFound, Param::Region, {}}; }
constexpr Condition partition_supports_fips() noexcept { return {CK::PartitionSupportsFips, Param::Region, {}}; }
constexpr Condition partition_supports_dual_stack() noexcept {
    return {CK::PartitionSupportsDualStack, Param::Region, {}};
}
constexpr Condition partition_name_equals(std::string_view name) noexcept {
    return {CK::PartitionNameEquals, Param::Region, name};
}

constexpr TextPart lit(std::string_view text) noexcept { return {TextPart::Kind::Literal, text, Param::Region}; }
constexpr TextPart param(Param p) noexcept { return {TextPart::Kind::Param, {}, p}; }
constexpr TextPart dns_suffix() noexcept { return {TextPart::Kind::DnsSuffix, {}, Param::Region}; }
constexpr TextPart dual_stack_dns_suffix() noexcept { return {TextPart::Kind::DualStackDnsSuffix, {}, Param::Region}; }

constexpr RuleResult error_result(std::string_view text) noexcept {
    return {RuleResult::Kind::Error, text, {}, {}, {}};
}
// The url span views the caller's array, which must outlive the RuleSet, so these arrays are
// static constexpr. An empty auth_scheme means no auth-scheme entry.
constexpr RuleResult endpoint_result(std::span<const TextPart> url) noexcept {
    return {RuleResult::Kind::Endpoint, {}, url, {}, {}};
}
constexpr RuleResult endpoint_result(std::span<const TextPart> url, std::string_view scheme,
                                     std::span<const AuthSchemeProperty> properties) noexcept {
    return {RuleResult::Kind::Endpoint, {}, url, scheme, properties};
}

// The rule errors that every client's rules share.
inline constexpr std::string_view FIPS_AND_CUSTOM_ENDPOINT =
    "Invalid Configuration: FIPS and custom endpoint are not supported";
inline constexpr std::string_view DUAL_STACK_AND_CUSTOM_ENDPOINT =
    "Invalid Configuration: Dualstack and custom endpoint are not supported";
inline constexpr std::string_view FIPS_AND_DUAL_STACK_UNSUPPORTED =
    "FIPS and DualStack are enabled, but this partition does not support one or both";
inline constexpr std::string_view FIPS_UNSUPPORTED = "FIPS is enabled but this partition does not support FIPS";
inline constexpr std::string_view DUAL_STACK_UNSUPPORTED =
    "DualStack is enabled but this partition does not support DualStack";
inline constexpr std::string_view MISSING_REGION = "Invalid Configuration: Missing Region";

}  // namespace qel_sdk_tokenry::endpoint_lib::rule_data
