#pragma once

// Feature metrics: the features an operation used, recorded in its bag as one of three kinds,
// become `BusinessMetric`s, each with a short code; the user agent lists the codes after "m/".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_runtime::user_agent::metrics {

namespace fmt = qel_wrenfold_types::fmt;
using qel_credential_types::CredentialFeature;

/** Every feature a service may be told about; a member's position fixes its code. */
enum class BusinessMetric : std::uint8_t {
    ResourceModel,
    Waiter,
    Paginator,
    RetryModeLegacy,
    RetryModeStandard,
    RetryModeAdaptive,
    StorageTransfer,
    StorageCryptoV1n,
    StorageCryptoV2,
    RapidstowBucket,
    StorageAccessGrants,
    GzipRequestCompression,
    ProtocolRpcV2Cbor,
    EndpointOverride,
    AccountIdEndpoint,
    AccountIdModePreferred,
    AccountIdModeDisabled,
    AccountIdModeRequired,
    AsymmetricSigning,
    ResolvedAccountId,
    FlexibleChecksumsReqCrc32,
    FlexibleChecksumsReqCrc32c,
    FlexibleChecksumsReqCrc64,
    FlexibleChecksumsReqSha1,
    FlexibleChecksumsReqSha256,
    FlexibleChecksumsReqWhenSupported,
    FlexibleChecksumsReqWhenRequired,
    FlexibleChecksumsResWhenSupported,
    FlexibleChecksumsResWhenRequired,
    DocumentMapper,
    CredentialsCode,
    CredentialsSystemProperties,
    CredentialsEnvVars,
    CredentialsEnvVarsTokenryWebIdToken,
    CredentialsTokenryAssumeRole,
    CredentialsTokenryAssumeRoleSaml,
    CredentialsTokenryAssumeRoleWebId,
    CredentialsTokenryFederationToken,
    CredentialsTokenrySessionToken,
    CredentialsProfile,
    CredentialsProfileSourceProfile,
    CredentialsProfileNamedProvider,
    CredentialsProfileTokenryWebIdToken,
    CredentialsProfileSso,
    CredentialsSso,
    CredentialsProfileSsoLegacy,
    CredentialsSsoLegacy,
    CredentialsProfileProcess,
    CredentialsProcess,
    CredentialsLegacyConfigFile,
    CredentialsSdkStore,
    CredentialsHttp,
    CredentialsImds,
    SsoLoginDevice,
    SsoLoginAuth,
    BearerServiceEnvVars,
    ObservabilityTracing,
    ObservabilityMetrics,
    ObservabilityOtelTracing,
    ObservabilityOtelMetrics,
    CredentialsIdentityPool,
    StorageTransferUploadDirectory,
    StorageTransferDownloadDirectory,
    CliMigrationDebugMode,
    LoginSameDevice,
    LoginCrossDevice,
    CredentialsProfileLogin,
    CredentialsLogin,
};

inline constexpr std::size_t BUSINESS_METRIC_COUNT = static_cast<std::size_t>(BusinessMetric::CredentialsLogin) + 1;

/** Features recorded by the client toolkit's runtime components. */
enum class ToolkitFeature : std::uint8_t {
    Waiter,
    Paginator,
    RetryModeLegacy,
    RetryModeStandard,
    RetryModeAdaptive,
    GzipRequestCompression,
    ProtocolRpcV2Cbor,
    FlexibleChecksumsReqCrc32,
    FlexibleChecksumsReqCrc32c,
    FlexibleChecksumsReqSha1,
    FlexibleChecksumsReqSha256,
    FlexibleChecksumsReqWhenSupported,
    ObservabilityTracing,
    ObservabilityMetrics,
    ObservabilityOtelTracing,
    ObservabilityOtelMetrics,
};

/** Features recorded by the SDK's own components. */
enum class SdkFeature : std::uint8_t {
    EndpointOverride,
    AccountIdEndpoint,
    AccountIdModePreferred,
    AccountIdModeDisabled,
    AccountIdModeRequired,
    AsymmetricSigning,
    StorageTransfer,
};

/** The metric of the same name. */
BusinessMetric to_metric(ToolkitFeature feature) noexcept;
BusinessMetric to_metric(SdkFeature feature) noexcept;
BusinessMetric to_metric(CredentialFeature feature) noexcept;

/** The code of a metric, from the table built once per process. */
std::string_view metric_code(BusinessMetric metric);

/** The metrics of one request; its text is "m/" and the comma-joined codes, cut to 1024 bytes. */
class BusinessMetrics final {
public:
    void push(BusinessMetric metric) { m_metrics.push_back(metric); }
    bool empty() const noexcept { return m_metrics.empty(); }
    const std::vector<BusinessMetric>& metrics() const noexcept { return m_metrics; }

    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    std::vector<BusinessMetric> m_metrics;
};

}  // namespace qel_runtime::user_agent::metrics

namespace qel_wrenfold_types::config_bag {
/** Each component appends the features it used; every layer's are gathered. */
template <>
struct Storable<qel_runtime::user_agent::metrics::ToolkitFeature> {
    static constexpr StorageMode mode = StorageMode::Append;
};
template <>
struct Storable<qel_runtime::user_agent::metrics::SdkFeature> {
    static constexpr StorageMode mode = StorageMode::Append;
};
}  // namespace qel_wrenfold_types::config_bag

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_runtime::user_agent::metrics::BusinessMetric> {
    static FmtResult fmt(qel_runtime::user_agent::metrics::BusinessMetric metric, Formatter& f);
};
template <>
struct Debug<qel_runtime::user_agent::metrics::ToolkitFeature> {
    static FmtResult fmt(qel_runtime::user_agent::metrics::ToolkitFeature feature, Formatter& f) {
        return Debug<qel_runtime::user_agent::metrics::BusinessMetric>::fmt(
            qel_runtime::user_agent::metrics::to_metric(feature), f);
    }
};
template <>
struct Debug<qel_runtime::user_agent::metrics::SdkFeature> {
    static FmtResult fmt(qel_runtime::user_agent::metrics::SdkFeature feature, Formatter& f) {
        return Debug<qel_runtime::user_agent::metrics::BusinessMetric>::fmt(
            qel_runtime::user_agent::metrics::to_metric(feature), f);
    }
};
}  // namespace qel_wrenfold_types::fmt
