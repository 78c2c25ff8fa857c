#pragma once

// The one record of settings and shared components handed to the service clients when they are
// created. It never changes once built: a client or provider that needs other components builds a
// new record from a copy. Copies share the components and own their texts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_types/origin.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_runtime_api/client/stalled_stream_protection.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_types {

namespace fmt = qel_wrenfold_types::fmt;

/** A text that is either static (borrowed for the whole program) or owned. */
class CowStr final {
public:
    /** A static text (a literal). */
    constexpr CowStr(const char* text) noexcept : m_text(std::string_view(text)) {}  // NOLINT: literals convert
    static CowStr from_static(std::string_view text) noexcept { return CowStr(text); }
    static CowStr owned(std::string text) { return CowStr(std::move(text)); }

    std::string_view as_str() const noexcept {
        return std::visit([](const auto& t) { return std::string_view(t); }, m_text);
    }
    bool is_static() const noexcept { return m_text.index() == 0; }
    friend bool operator==(const CowStr& a, const CowStr& b) noexcept { return a.as_str() == b.as_str(); }

private:
    explicit CowStr(std::string_view text) noexcept : m_text(text) {}
    explicit CowStr(std::string text) : m_text(std::move(text)) {}
    std::variant<std::string_view, std::string> m_text;
};

namespace app_name {

/** The application's name, written by the user agent after "app/". */
struct AppName {
    CowStr name;
    std::string_view as_str() const noexcept { return name.as_str(); }
    fmt::FmtResult display(fmt::Formatter& f) const { return f.write_str(as_str()); }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("AppName").field(as_str()).finish(); }
};

}  // namespace app_name

// Settings live in namespaces of their own so that the configuration bag names them by their full
// path ("qel_types::region::Region") when a client records one as explicitly unset.
namespace region {

/** A region name. */
struct Region {
    CowStr name;
    std::string_view as_str() const noexcept { return name.as_str(); }
    friend bool operator==(const Region&, const Region&) = default;
    fmt::FmtResult display(fmt::Formatter& f) const { return f.write_str(as_str()); }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("Region").field(as_str()).finish(); }
};

/** The region set of the asymmetric signing variant. */
struct SigningRegionSet {
    CowStr regions;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_tuple("SigningRegionSet").field(regions.as_str()).finish();
    }
};

}  // namespace region

using app_name::AppName;
using region::Region;
using region::SigningRegionSet;

/** A framework the application is built with, reported by the user agent. */
struct FrameworkMetadata {
    /** A client's configuration keeps every entry, in the order given. */
    static constexpr qel_wrenfold_types::config_bag::StorageMode STORAGE_MODE =
        qel_wrenfold_types::config_bag::StorageMode::Append;
    CowStr name;
    std::optional<CowStr> version;
    /** "lib/" + name, and "/" + version when there is one. */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** Auth scheme ids in the order the user prefers them. */
struct AuthSchemePreference {
    std::vector<qel_wrenfold_runtime_api::client::AuthSchemeId> ids;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AuthSchemePreference").field("preference_list", ids).finish();
    }
};

enum class AccountIdEndpointMode : std::uint8_t { Preferred, Disabled, Required };
enum class RequestChecksumCalculation : std::uint8_t { WhenSupported, WhenRequired };
enum class ResponseChecksumValidation : std::uint8_t { WhenSupported, WhenRequired };

/** The key under which a client asks for one service-specific setting. */
struct ServiceConfigKey {
    std::string_view service_id;
    std::string_view profile;
    std::string_view env;
};

/** Loads service-specific settings (from the profile file or the environment). */
class LoadServiceConfig {
public:
    virtual ~LoadServiceConfig() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual std::optional<std::string> load_config(const ServiceConfigKey& key) const = 0;
};

/** A protocol object the record only carries. */
class Protocol {
public:
    virtual ~Protocol() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
};

using qel_credential_types::SharedCredentialsProvider;
using qel_credential_types::SharedTokenProvider;
using qel_types::origin::Origin;
using qel_wrenfold_runtime_api::client::BehaviorVersion;
using qel_wrenfold_runtime_api::client::SharedAsyncSleep;
using qel_wrenfold_runtime_api::client::SharedHttpClient;
using qel_wrenfold_runtime_api::client::SharedIdentityCache;
using qel_wrenfold_runtime_api::client::SharedTimeSource;
using qel_wrenfold_runtime_api::client::StalledStreamProtectionConfig;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::timeout::TimeoutConfig;

/** Setting names map to the origin of their values. */
using ConfigOrigins = std::map<std::string_view, Origin, std::less<>>;

// The 26 fields in their order: (type, name).
#define QEL_SDK_CONFIG_FIELDS(X)                                                      \
    X(std::optional<AppName>, app_name)                                               \
    X(std::vector<FrameworkMetadata>, framework_metadata)                             \
    X(std::optional<AuthSchemePreference>, auth_scheme_preference)                    \
    X(std::optional<SigningRegionSet>, sealwrighta_signing_region_set)                \
    X(std::optional<SharedIdentityCache>, identity_cache)                             \
    X(std::optional<SharedCredentialsProvider>, credentials_provider)                 \
    X(std::optional<SharedTokenProvider>, token_provider)                             \
    X(std::optional<Region>, region)                                                  \
    X(std::optional<AccountIdEndpointMode>, account_id_endpoint_mode)                 \
    X(std::optional<std::string>, endpoint_url)                                       \
    X(std::optional<RetryConfig>, retry_config)                                       \
    X(std::optional<SharedAsyncSleep>, sleep_impl)                                    \
    X(std::optional<SharedTimeSource>, time_source)                                   \
    X(std::optional<TimeoutConfig>, timeout_config)                                   \
    X(std::optional<StalledStreamProtectionConfig>, stalled_stream_protection_config) \
    X(std::optional<SharedHttpClient>, http_client)                                   \
    X(std::optional<bool>, use_fips)                                                  \
    X(std::optional<bool>, use_dual_stack)                                            \
    X(std::optional<BehaviorVersion>, behavior_version)                               \
    X(std::optional<std::shared_ptr<const LoadServiceConfig>>, service_config)        \
    X(ConfigOrigins, config_origins)                                                  \
    X(std::optional<bool>, disable_request_compression)                               \
    X(std::optional<std::uint32_t>, request_min_compression_size_bytes)               \
    X(std::optional<RequestChecksumCalculation>, request_checksum_calculation)        \
    X(std::optional<ResponseChecksumValidation>, response_checksum_validation)        \
    X(std::optional<std::shared_ptr<const Protocol>>, protocol)

class SdkConfigBuilder;

class SdkConfig final {
public:
    static SdkConfigBuilder builder();

#define QEL_SDK_CONFIG_GETTER(type, name) \
    const type& name() const noexcept { return m_##name; }
    QEL_SDK_CONFIG_FIELDS(QEL_SDK_CONFIG_GETTER)
#undef QEL_SDK_CONFIG_GETTER

    /** The recorded origin of a setting; Unknown when none was recorded. */
    Origin get_origin(std::string_view setting) const;

    /** A builder holding this record's values (components shared, texts copied). */
    SdkConfigBuilder to_builder() const;

    /** "SdkConfig { app_name, framework_metadata, ... protocol }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    friend class SdkConfigBuilder;
#define QEL_SDK_CONFIG_MEMBER(type, name) type m_##name{};
    QEL_SDK_CONFIG_FIELDS(QEL_SDK_CONFIG_MEMBER)
#undef QEL_SDK_CONFIG_MEMBER
};

class SdkConfigBuilder final {
public:
    // Two forms per field: `set_x` changes the builder in place, `x` takes it by value and returns it.
#define QEL_SDK_CONFIG_SETTER(type, name)      \
    SdkConfigBuilder& set_##name(type value) { \
        m_config.m_##name = std::move(value);  \
        return *this;                          \
    }                                          \
    SdkConfigBuilder&& name(type value)&& {    \
        m_config.m_##name = std::move(value);  \
        return std::move(*this);               \
    }
    QEL_SDK_CONFIG_FIELDS(QEL_SDK_CONFIG_SETTER)
#undef QEL_SDK_CONFIG_SETTER

    /** Records where a setting's value came from. */
    SdkConfigBuilder& insert_origin(std::string_view setting, Origin origin) {
        m_config.m_config_origins.insert_or_assign(setting, origin);
        return *this;
    }
    /** Adds one framework entry after those already added. */
    SdkConfigBuilder& push_framework_metadata(FrameworkMetadata entry) {
        m_config.m_framework_metadata.push_back(std::move(entry));
        return *this;
    }

    SdkConfig build() && { return std::move(m_config); }

private:
    friend class SdkConfig;
    SdkConfig m_config;
};

inline SdkConfigBuilder SdkConfig::builder() { return SdkConfigBuilder(); }

}  // namespace qel_types

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<qel_types::AccountIdEndpointMode> {
    static FmtResult fmt(qel_types::AccountIdEndpointMode v, Formatter& f) {
        constexpr std::string_view NAMES[] = {"Preferred", "Disabled", "Required"};
        return f.write_str(NAMES[static_cast<std::size_t>(v)]);
    }
};
template <>
struct Debug<qel_types::RequestChecksumCalculation> {
    static FmtResult fmt(qel_types::RequestChecksumCalculation v, Formatter& f) {
        return f.write_str(v == qel_types::RequestChecksumCalculation::WhenSupported ? "WhenSupported"
                                                                                     : "WhenRequired");
    }
};
template <>
struct Debug<qel_types::ResponseChecksumValidation> {
    static FmtResult fmt(qel_types::ResponseChecksumValidation v, Formatter& f) {
        return f.write_str(v == qel_types::ResponseChecksumValidation::WhenSupported ? "WhenSupported"
                                                                                     : "WhenRequired");
    }
};
}  // namespace qel_wrenfold_types::fmt
