#pragma once

// The user agent: a record naming the SDK, the calling client, the system, the language, the
// execution environment, the features used and further metadata, written as one text into the
// `user-agent` and `x-zorv-user-agent` headers of every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_runtime/env.h"
#include "qel_runtime/user_agent/metrics.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_runtime::user_agent {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using metrics::BusinessMetrics;
using qel_types::AppName;
using qel_types::FrameworkMetadata;

struct SdkMetadata {
    std::string name;
    std::string version;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("SdkMetadata").field("name", name).field("version", version).finish();
    }
};

struct UaMetadata {
    std::string version;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("UaMetadata").field("version", version).finish();
    }
};

/** The calling client's service id and version, stored in the bag by each generated client. */
struct ApiMetadata {
    std::string service_id;
    std::string version;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ApiMetadata").field("service_id", service_id).field("version", version).finish();
    }
};

enum class OperatingSystemFamily : std::uint8_t { Windows, Linux, Macos, Android, Ios, Other };

struct OsMetadata {
    OperatingSystemFamily os_family = OperatingSystemFamily::Linux;
    std::optional<std::string> version;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The refusal of a metadata value that is not an HTTP token. */
class InvalidMetadataValue final : public qel_wrenfold_types::error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("InvalidMetadataValue"); }
};

/** A metadata value: letters, digits and HTTP's other token characters only. */
class AdditionalMetadata final {
public:
    static tl::expected<AdditionalMetadata, InvalidMetadataValue> create(std::string_view value);
    std::string_view value() const noexcept { return m_value; }
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AdditionalMetadata").field("value", m_value).finish();
    }

private:
    explicit AdditionalMetadata(std::string value) : m_value(std::move(value)) {}
    std::string m_value;
};

struct LanguageMetadata {
    std::string lang;
    std::string version;
    std::vector<AdditionalMetadata> extras;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("LanguageMetadata")
            .field("lang", lang)
            .field("version", version)
            .field("extras", extras)
            .finish();
    }
};

struct ExecEnvMetadata {
    std::string name;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ExecEnvMetadata").field("name", name).finish();
    }
};

/** The record the user-agent text is written from. */
struct QelUserAgent {
    SdkMetadata sdk_metadata;
    UaMetadata ua_metadata;
    ApiMetadata api_metadata;
    OsMetadata os_metadata;
    LanguageMetadata language_metadata;
    std::optional<ExecEnvMetadata> exec_env_metadata;
    BusinessMetrics business_metrics;
    std::vector<FrameworkMetadata> framework_metadata;
    std::optional<AppName> app_name;
    std::optional<AdditionalMetadata> build_env_additional_metadata;
    std::vector<AdditionalMetadata> additional_metadata;

    /** The SDK's, the system's and the language's entries, the execution environment from QEL_EXECUTION_ENV. */
    static QelUserAgent new_from_environment(const env::Env& env, ApiMetadata api_metadata);
    /** The parts present, joined by single spaces. */
    std::string header_text() const;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The interceptor's failures; each text ends by calling itself a bug. */
class UserAgentError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { MissingApiMetadata, InvalidHeaderValue, InvalidMetadataValue };
    static UserAgentError missing_api_metadata() { return UserAgentError(Kind::MissingApiMetadata, std::nullopt); }
    static UserAgentError invalid_header_value(qel_wrenfold_types::http::HttpError source) {
        return UserAgentError(Kind::InvalidHeaderValue, qel_wrenfold_types::error::BoxError(std::move(source)));
    }

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override {
        return m_source ? &m_source->get() : nullptr;
    }

private:
    UserAgentError(Kind kind, std::optional<qel_wrenfold_types::error::BoxError> source)
        : m_kind(kind), m_source(std::move(source)) {}
    Kind m_kind;
    std::optional<qel_wrenfold_types::error::BoxError> m_source;
};

class UserAgentInterceptor final : public api::Interceptor {
public:
    /** Reads the process environment. */
    UserAgentInterceptor() : m_env(env::Env::real()) {}
    /** Reads `env` instead (tests). */
    explicit UserAgentInterceptor(env::Env env) : m_env(std::move(env)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("UserAgentInterceptor"); }
    std::string_view name() const override { return "UserAgentInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ReadAfterSerialization) | api::hook_bit(api::Hook::ModifyBeforeSigning);
    }

    /** Builds the operation's record once, unless the bag holds one already. */
    api::Outcome read_after_serialization(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    /** Adds the recorded features and the HTTP stack to a copy of the record and appends both headers. */
    api::Outcome modify_before_signing(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;

private:
    env::Env m_env;
};

}  // namespace qel_runtime::user_agent

namespace qel_wrenfold_types::config_bag {
/** Framework entries are gathered from every layer. */
template <>
struct Storable<qel_types::FrameworkMetadata> {
    static constexpr StorageMode mode = StorageMode::Append;
};
}  // namespace qel_wrenfold_types::config_bag
