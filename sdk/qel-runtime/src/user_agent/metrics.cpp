/*
 * Maps the SDK's three feature enums onto one BusinessMetric enum and turns a set of metrics into
 * the short text sent in the user agent. The conversions are plain array lookups indexed by the
 * feature's value, so each table must list its metrics in the feature enum's order. metric_code
 * hands out a one- or two-character code per metric position, from a base-64 counter built on
 * first use. BusinessMetrics::display joins those codes after "m/" and trims the result to 1024
 * characters. The Debug formatter prints the readable name instead, by indexing METRIC_NAMES with
 * the metric's value.
 */
#include "qel_runtime/user_agent/metrics.h"

#include <array>

namespace qel_runtime::user_agent::metrics {
namespace {

using B = BusinessMetric;

// Indexed by the BusinessMetric value in the Debug formatter below, so a new metric needs its name
// at the matching position. The size is fixed to BUSINESS_METRIC_COUNT: extra names fail to
// compile, and missing ones leave empty views at the end.
constexpr std::array<std::string_view, BUSINESS_METRIC_COUNT> METRIC_NAMES = {
    "ResourceModel",
    "Waiter",
    "Paginator",
    "RetryModeLegacy",
    "RetryModeStandard",
    "RetryModeAdaptive",
    "StorageTransfer",
    "StorageCryptoV1n",
    "StorageCryptoV2",
    "RapidstowBucket",
    "StorageAccessGrants",
    "GzipRequestCompression",
    "ProtocolRpcV2Cbor",
    "EndpointOverride",
    "AccountIdEndpoint",
    "AccountIdModePreferred",
    "AccountIdModeDisabled",
    "AccountIdModeRequired",
    "AsymmetricSigning",
    "ResolvedAccountId",
    "FlexibleChecksumsReqCrc32",
    "FlexibleChecksumsReqCrc32c",
    "FlexibleChecksumsReqCrc64",
    "FlexibleChecksumsReqSha1",
    "FlexibleChecksumsReqSha256",
    "FlexibleChecksumsReqWhenSupported",
    "FlexibleChecksumsReqWhenRequired",
    "FlexibleChecksumsResWhenSupported",
    "FlexibleChecksumsResWhenRequired",
    "DocumentMapper",
    "CredentialsCode",
    "CredentialsSystemProperties",
    "CredentialsEnvVars",
    "CredentialsEnvVarsTokenryWebIdToken",
    "CredentialsTokenryAssumeRole",
    "CredentialsTokenryAssumeRoleSaml",
    "CredentialsTokenryAssumeRoleWebId",
    "CredentialsTokenryFederationToken",
    "CredentialsTokenrySessionToken",
    "CredentialsProfile",
    "CredentialsProfileSourceProfile",
    "CredentialsProfileNamedProvider",
    "CredentialsProfileTokenryWebIdToken",
    "CredentialsProfileSso",
    "CredentialsSso",
    "CredentialsProfileSsoLegacy",
    "CredentialsSsoLegacy",
    "CredentialsProfileProcess",
    "CredentialsProcess",
    "CredentialsLegacyConfigFile",
    "CredentialsSdkStore",
    "CredentialsHttp",
    "CredentialsImds",
    "SsoLoginDevice",
    "SsoLoginAuth",
    "BearerServiceEnvVars",
    "ObservabilityTracing",
    "ObservabilityMetrics",
    "ObservabilityOtelTracing",
    "ObservabilityOtelMetrics",
    "CredentialsIdentityPool",
    "StorageTransferUploadDirectory",
    "StorageTransferDownloadDirectory",
    "CliMigrationDebugMode",
    "LoginSameDevice",
    "LoginCrossDevice",
    "CredentialsProfileLogin",
    "CredentialsLogin",
};

// Each feature kind in its members' order, mapped to the metric of the same name.
constexpr B TOOLKIT_METRICS[] = {
    B::Waiter,
    B::Paginator,
    B::RetryModeLegacy,
    B::RetryModeStandard,
    B::RetryModeAdaptive,
    B::GzipRequestCompression,
    B::ProtocolRpcV2Cbor,
    B::FlexibleChecksumsReqCrc32,
    B::FlexibleChecksumsReqCrc32c,
    B::FlexibleChecksumsReqSha1,
    B::FlexibleChecksumsReqSha256,
    B::FlexibleChecksumsReqWhenSupported,
    B::ObservabilityTracing,
    B::ObservabilityMetrics,
    B::ObservabilityOtelTracing,
    B::ObservabilityOtelMetrics,
};
// Guards only the length, and only while the enumerator named here is the feature enum's last one
// and values run from 0. Two entries swapped in order still compile.
static_assert(std::size(TOOLKIT_METRICS) == static_cast<std::size_t>(ToolkitFeature::ObservabilityOtelMetrics) + 1);

// Same rule as the table above, checked against SdkFeature's last enumerator: position i is the
// metric for the SdkFeature of value i.
constexpr B SDK_METRICS[] = {
    B::EndpointOverride,      B::AccountIdEndpoint, B::AccountIdModePreferred, B::AccountIdModeDisabled,
    B::AccountIdModeRequired, B::AsymmetricSigning, B::StorageTransfer,
};
static_assert(std::size(SDK_METRICS) == static_cast<std::size_t>(SdkFeature::StorageTransfer) + 1);

// Position i is the metric for the CredentialFeature of value i; the names here need not follow
// the BusinessMetric order.
constexpr B CREDENTIAL_METRICS[] = {
    B::ResolvedAccountId,
    B::CredentialsCode,
    B::CredentialsEnvVars,
    B::CredentialsEnvVarsTokenryWebIdToken,
    B::CredentialsTokenryAssumeRole,
    B::CredentialsTokenryAssumeRoleSaml,
    B::CredentialsTokenryAssumeRoleWebId,
    B::CredentialsTokenryFederationToken,
    B::CredentialsTokenrySessionToken,
    B::CredentialsProfile,
    B::CredentialsProfileSourceProfile,
    B::CredentialsProfileNamedProvider,
    B::CredentialsProfileTokenryWebIdToken,
    B::CredentialsProfileSso,
    B::CredentialsSso,
    B::CredentialsProfileProcess,
    B::CredentialsProcess,
    B::CredentialsHttp,
    B::CredentialsImds,
    B::BearerServiceEnvVars,
    B::RapidstowBucket,
    B::CredentialsProfileLogin,
    B::CredentialsLogin,
};
static_assert(std::size(CREDENTIAL_METRICS) == static_cast<std::size_t>(CredentialFeature::CredentialsLogin) + 1);

// Sixty-four characters, so each digit of a code is a value from 0 to 63.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
// Metric positions at or past this count get no code and stay empty strings, so metric_code
// returns an empty view for them.
constexpr std::size_t MAX_CODES = 350;
constexpr std::size_t MAX_METRICS_TEXT = 1024;

// Codes counted over the 64-character alphabet, least significant digit first; when the carry runs
// past the top digit a new top digit starts at 0, so "-" is followed by "AA", not "BA".
std::array<std::string, BUSINESS_METRIC_COUNT> build_codes() {
    std::array<std::string, BUSINESS_METRIC_COUNT> codes;
    // Digits are stored least significant first and start as one zero digit, which is code "A" for
    // position 0.
    std::vector<std::size_t> digits{0};
    for (std::size_t position = 0; position < codes.size() && position < MAX_CODES; ++position) {
        std::string code;
        // Reading the digits backwards puts the most significant one first. With digits {1,0},
        // position 65 becomes "AB".
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) code.push_back(ALPHABET[*it]);
        codes[position] = std::move(code);
        std::size_t i = 0;
        for (;;) {
            // The carry has passed every digit, so a new top digit of 0 is added. For example,
            // {63} becomes {0,0}, giving position 63 "-" and position 64 "AA". A third digit would
            // first appear at position 64 + 4096 = 4160, so every code under the 350 cap has one
            // or two characters.
            if (i == digits.size()) {
                digits.push_back(0);
                break;
            }
            // A digit below 64 absorbs the increment. Otherwise it wraps to 0 and the carry moves
            // to the next digit.
            if (++digits[i] < ALPHABET.size()) break;
            digits[i++] = 0;
        }
    }
    return codes;
}

}  // namespace

// A direct index with no lookup by name. The result is right only while TOOLKIT_METRICS follows
// ToolkitFeature's order.
BusinessMetric to_metric(ToolkitFeature feature) noexcept { return TOOLKIT_METRICS[static_cast<std::size_t>(feature)]; }
BusinessMetric to_metric(SdkFeature feature) noexcept { return SDK_METRICS[static_cast<std::size_t>(feature)]; }
BusinessMetric to_metric(CredentialFeature feature) noexcept {
    return CREDENTIAL_METRICS[static_cast<std::size_t>(feature)];
}

std::string_view metric_code(BusinessMetric metric) {
    // Built once, safely when several threads ask first, and only read afterwards.
    static const std::array<std::string, BUSINESS_METRIC_COUNT> CODES = build_codes();
    // The view points into the static array, so it stays valid after the call returns.
    return CODES[static_cast<std::size_t>(metric)];
}

fmt::FmtResult BusinessMetrics::display(fmt::Formatter& f) const {
    std::string joined;
    // Codes are joined with single commas and no trailing comma. An empty set gives an empty
    // string, and the output is just "m/".
    for (const BusinessMetric metric : m_metrics) {
        if (!joined.empty()) joined.push_back(',');
        joined += metric_code(metric);
    }
    if (joined.size() > MAX_METRICS_TEXT) {
        // The code the limit cuts is dropped whole (and so is a code that ends exactly at the limit,
        // since its comma lies beyond it); a text without any comma is cut at the limit.
        const std::string_view head = std::string_view(joined).substr(0, MAX_METRICS_TEXT);
        // Example: a 1030-character text with its last comma at 1020 in the first 1024 characters
        // is resized to 1020. The partly cut code and its comma are dropped.
        const auto comma = head.rfind(',');
        joined.resize(comma == std::string_view::npos ? MAX_METRICS_TEXT : comma);
    }
    // The prefix is written whether or not any codes follow.
    QEL_FMT_TRY(f.write_str("m/"));
    return f.write_str(joined);
}

fmt::FmtResult BusinessMetrics::render(fmt::Formatter& f) const {
    // The debug form shows the stored metric list inside a BusinessMetrics tuple, not the short
    // codes that display writes.
    return f.debug_tuple("BusinessMetrics").field(m_metrics).finish();
}

}  // namespace qel_runtime::user_agent::metrics

namespace qel_wrenfold_types::fmt {
FmtResult Debug<qel_runtime::user_agent::metrics::BusinessMetric>::fmt(
    qel_runtime::user_agent::metrics::BusinessMetric metric, Formatter& f) {
    // Writes the readable name, not the code. Here METRIC_NAMES is indexed by the metric's value,
    // the same way codes are.
    return f.write_str(qel_runtime::user_agent::metrics::METRIC_NAMES[static_cast<std::size_t>(metric)]);
}
}  // namespace qel_wrenfold_types::fmt
