/*
 * Builds the user-agent headers. UserAgentInterceptor works in two steps that must run in this
 * order. After serialization, it assembles a QelUserAgent from build constants, the
 * execution-environment variable, the stored ApiMetadata and app name, and up to ten unique
 * framework entries, then stores it in the bag; a record already in the bag is kept as it is.
 * Before signing, it copies that record, adds business metrics and any connector metadata, and
 * writes header_text to both user-agent headers.
 */
#include "qel_runtime/user_agent.h"

#include <array>
#include <set>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::user_agent {
namespace {

// Values reported in the sdk, ua and lang parts; LANGUAGE names both the SDK and the language.
constexpr std::string_view SDK_VERSION = "1.5.0";
constexpr std::string_view UA_VERSION = "2.1";
constexpr std::string_view LANGUAGE = "cpp";
constexpr std::size_t MAX_FRAMEWORK_METADATA = 10;

// Two levels, so that a macro argument expands to its number before it is turned into text.
#define QEL_UA_STRINGIFY_(x) #x
#define QEL_UA_STRINGIFY(x) QEL_UA_STRINGIFY_(x)
#if defined(__clang__)
// "major.minor.patch" from the compiler's predefined macros, joined by string-literal
// concatenation. Clang is tested first because it also defines __GNUC__.
constexpr std::string_view COMPILER_VERSION =
    QEL_UA_STRINGIFY(__clang_major__) "." QEL_UA_STRINGIFY(__clang_minor__) "." QEL_UA_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view COMPILER_VERSION =
    QEL_UA_STRINGIFY(__GNUC__) "." QEL_UA_STRINGIFY(__GNUC_MINOR__) "." QEL_UA_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr std::string_view COMPILER_VERSION = "unknown";
#endif

// Lowercase words for the os/ part; the trailing return runs only for a value outside the
// enumerators.
std::string_view family_word(OperatingSystemFamily family) {
    switch (family) {
    case OperatingSystemFamily::Windows: return "windows";
    case OperatingSystemFamily::Linux: return "linux";
    case OperatingSystemFamily::Macos: return "macos";
    case OperatingSystemFamily::Android: return "android";
    case OperatingSystemFamily::Ios: return "ios";
    case OperatingSystemFamily::Other: return "other";
    }
    return "other";
}

// The family the system was built for: a constant of the build.
constexpr OperatingSystemFamily BUILD_OS_FAMILY =
#if defined(_WIN32)
    OperatingSystemFamily::Windows;
#elif defined(__ANDROID__)
    // __ANDROID__ is tested before __linux__ because Android builds define both; every Apple
    // target, iOS included, reports Macos here.
    OperatingSystemFamily::Android;
#elif defined(__APPLE__)
    OperatingSystemFamily::Macos;
#elif defined(__linux__)
    OperatingSystemFamily::Linux;
#else
    OperatingSystemFamily::Other;
#endif

// HTTP token characters: ASCII letters, digits and the listed punctuation.
bool is_token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

// Entries match only when both name and version are equal.
bool same_framework(const FrameworkMetadata& a, const FrameworkMetadata& b) {
    return a.name == b.name && a.version == b.version;
}

}  // namespace

fmt::FmtResult OsMetadata::render(fmt::Formatter& f) const {
    // The family's variant name, chosen by its index in declaration order.
    static constexpr std::array<std::string_view, 6> FAMILY_NAMES = {"Windows", "Linux", "Macos",
                                                                     "Android", "Ios",   "Other"};
    return f.debug_struct("OsMetadata")
        .field_with("os_family",
                    [&](fmt::Formatter& g) { return g.write_str(FAMILY_NAMES[static_cast<std::size_t>(os_family)]); })
        .field("version", version)
        .finish();
}

fmt::FmtResult InvalidMetadataValue::display(fmt::Formatter& f) const {
    return f.write_str(
        "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' |  "
        "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
}

tl::expected<AdditionalMetadata, InvalidMetadataValue> AdditionalMetadata::create(std::string_view value) {
    // Any byte outside the token characters (a space, a slash, any byte of a non-ASCII letter)
    // refuses the whole value.
    for (const char c : value) {
        // An empty value passes, since the loop finds nothing to refuse.
        if (!is_token_char(static_cast<unsigned char>(c))) return tl::unexpected(InvalidMetadataValue{});
    }
    return AdditionalMetadata(std::string(value));
}

// The OS version is left unset and the language version is the compiler version; exec-env is set
// only when QEL_EXECUTION_ENV is present.
QelUserAgent QelUserAgent::new_from_environment(const env::Env& env, ApiMetadata api_metadata) {
    QelUserAgent ua;
    ua.sdk_metadata = SdkMetadata{std::string(LANGUAGE), std::string(SDK_VERSION)};
    ua.ua_metadata = UaMetadata{std::string(UA_VERSION)};
    ua.api_metadata = std::move(api_metadata);
    ua.os_metadata = OsMetadata{BUILD_OS_FAMILY, std::nullopt};
    ua.language_metadata = LanguageMetadata{std::string(LANGUAGE), std::string(COMPILER_VERSION), {}};
    if (auto exec_env = env.get("QEL_EXECUTION_ENV")) ua.exec_env_metadata = ExecEnvMetadata{std::move(*exec_env)};
    return ua;
}

std::string QelUserAgent::header_text() const {
    std::vector<std::string> parts;
    parts.push_back("qel-sdk-" + sdk_metadata.name + "/" + sdk_metadata.version);
    parts.push_back("ua/" + ua_metadata.version);
    parts.push_back("api/" + api_metadata.service_id + "/" + api_metadata.version);
    std::string os = "os/" + std::string(family_word(os_metadata.os_family));
    if (os_metadata.version) os += "/" + *os_metadata.version;
    parts.push_back(std::move(os));
    std::string lang = "lang/" + language_metadata.lang + "/" + language_metadata.version;
    for (const auto& extra : language_metadata.extras) lang += " md/" + std::string(extra.value());
    parts.push_back(std::move(lang));
    if (exec_env_metadata) parts.push_back("exec-env/" + exec_env_metadata->name);
    if (!business_metrics.empty()) parts.push_back(fmt::display_string(business_metrics));
    for (const auto& framework : framework_metadata) parts.push_back(fmt::display_string(framework));
    for (const auto& metadata : additional_metadata) parts.push_back("md/" + std::string(metadata.value()));
    if (app_name) parts.push_back("app/" + std::string(app_name->as_str()));
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text.push_back(' ');
        text += part;
    }
    return text;
}

fmt::FmtResult QelUserAgent::render(fmt::Formatter& f) const {
    return f.debug_struct("QelUserAgent")
        .field("sdk_metadata", sdk_metadata)
        .field("ua_metadata", ua_metadata)
        .field("api_metadata", api_metadata)
        .field("os_metadata", os_metadata)
        .field("language_metadata", language_metadata)
        .field("exec_env_metadata", exec_env_metadata)
        .field("business_metrics", business_metrics)
        .field("framework_metadata", framework_metadata)
        .field("app_name", app_name)
        .field("build_env_additional_metadata", build_env_additional_metadata)
        .field("additional_metadata", additional_metadata)
        .finish();
}

fmt::FmtResult UserAgentError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingApiMetadata:
        return f.write_str(
            "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. This is a bug. Please "
            "file an issue.");
    case Kind::InvalidHeaderValue:
        return f.write_str("QelUserAgent generated an invalid HTTP header value. This is a bug. Please file an issue.");
    case Kind::InvalidMetadataValue:
        return f.write_str("QelUserAgent generated an invalid metadata value. This is a bug. Please file an issue.");
    }
    return {};
}

fmt::FmtResult UserAgentError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingApiMetadata: return f.write_str("MissingApiMetadata");
    case Kind::InvalidHeaderValue: return f.write_str("InvalidHeaderValue(InvalidHeaderValue)");
    case Kind::InvalidMetadataValue: return f.write_str("InvalidMetadataValue(InvalidMetadataValue)");
    }
    return {};
}

// The new record goes into interceptor state, where modify_before_signing loads it; without
// ApiMetadata the call fails with missing_api_metadata.
api::Outcome UserAgentInterceptor::read_after_serialization(const Ctx&, const Rc&, api::ConfigBag& cfg) {
    // A record stored before the operation (the instance-metadata client's own) is used as it is.
    if (cfg.load<QelUserAgent>() != nullptr) return {};
    const auto* api_metadata = cfg.load<ApiMetadata>();
    if (api_metadata == nullptr) return tl::unexpected(UserAgentError::missing_api_metadata());
    QelUserAgent ua = QelUserAgent::new_from_environment(m_env, *api_metadata);
    if (const auto* app_name = cfg.load<AppName>()) ua.app_name = *app_name;

    // The bag lists the newest items first; the header lists the oldest first.
    const auto items = cfg.load<FrameworkMetadata>();
    // Walking oldest first keeps the earliest-configured entries when there are more than ten
    // unique ones. Duplicates are skipped and do not count toward the limit, and the warning is
    // logged once before the loop stops.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const FrameworkMetadata& item = it->get();
        bool seen = false;
        for (const auto& taken : ua.framework_metadata) seen = seen || same_framework(taken, item);
        if (seen) continue;
        if (ua.framework_metadata.size() == MAX_FRAMEWORK_METADATA) {
            QEL_WARN("qel_runtime::user_agent::interceptor",
                     "More than " + std::to_string(MAX_FRAMEWORK_METADATA) +
                         " unique framework metadata entries were configured; only the first " +
                         std::to_string(MAX_FRAMEWORK_METADATA) + " will be included in the user agent.");
            break;
        }
        ua.framework_metadata.push_back(item);
    }
    cfg.interceptor_state().store_put(std::move(ua));
    return {};
}

api::Outcome UserAgentInterceptor::modify_before_signing(Ctx& context, const Rc& rc, api::ConfigBag& cfg) {
    const auto* stored = cfg.load<QelUserAgent>();
    // read_after_serialization either found or stored the record, so a missing one means the steps
    // ran out of order.
    if (stored == nullptr) qel_wrenfold_types::fatal::fatal("the user agent record is stored after serialization");
    // Metrics and connector data go into a copy, so each attempt starts from the stored record and
    // nothing piles up across retries.
    QelUserAgent ua = *stored;

    // `added` removes duplicates across all three feature kinds: toolkit features come first, then
    // SDK features in bag order. Credential features loaded as C2, C1, C2 are gathered as C2, C1
    // and pushed as C1, C2.
    std::set<metrics::BusinessMetric> added;
    auto add = [&](metrics::BusinessMetric metric) {
        if (added.insert(metric).second) ua.business_metrics.push(metric);
    };
    for (const auto& feature : cfg.load<metrics::ToolkitFeature>()) add(metrics::to_metric(feature.get()));
    for (const auto& feature : cfg.load<metrics::SdkFeature>()) add(metrics::to_metric(feature.get()));
    // Credential features are gathered newest first, each once, and then stand oldest first.
    std::vector<metrics::BusinessMetric> credential_metrics;
    for (const auto& feature : cfg.load<qel_credential_types::CredentialFeature>()) {
        const auto metric = metrics::to_metric(feature.get());
        if (added.insert(metric).second) credential_metrics.push_back(metric);
    }
    for (auto it = credential_metrics.rbegin(); it != credential_metrics.rend(); ++it) ua.business_metrics.push(*it);

    // Connector metadata becomes an md/ entry only when a client and its connector metadata exist;
    // text with non-token characters fails the call.
    if (const auto client = rc.http_client()) {
        if (const auto connector = client->get().connector_metadata()) {
            auto entry = AdditionalMetadata::create(fmt::display_string(*connector));
            if (!entry) return tl::unexpected(std::move(entry.error()));
            ua.additional_metadata.push_back(std::move(*entry));
        }
    }

    api::HttpRequest& request = context.expect_request_mut();
    auto user_agent = qel_wrenfold_types::http::HeaderValue::from_text(ua.header_text());
    if (!user_agent) return tl::unexpected(UserAgentError::invalid_header_value(std::move(user_agent.error())));
    // Both headers carry the same text.
    request.headers_mut().append_value("user-agent", *user_agent);
    request.headers_mut().append_value("x-zorv-user-agent", std::move(*user_agent));
    return {};
}

}  // namespace qel_runtime::user_agent
