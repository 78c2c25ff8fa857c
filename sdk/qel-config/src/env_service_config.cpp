/*
 * Reads per-service settings from the environment and profile sections held by EnvServiceConfig,
 * and renders that object for debugging. It also expands a leading "~" in a profile path to the
 * home directory. That expansion splits the path into components and rebuilds it from them, so a
 * rewritten path also loses repeated slashes, a trailing slash and interior "." parts.
 */
#include "qel_config/env_service_config.h"

#include <vector>

#include "qel_runtime/env_config.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::env_service_config {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;

namespace {
constexpr std::string_view TARGET = "qel_config::env_service_config";
}  // namespace

// The lookup is given the environment variable, the profile key and the service id; only the value
// is returned and its origin is dropped.
std::optional<std::string> EnvServiceConfig::load_config(const qel_types::ServiceConfigKey& key) const {
    qel_runtime::env_config::EnvConfigValue lookup;
    lookup.env(std::string(key.env)).profile(std::string(key.profile)).service_id(std::string(key.service_id));
    auto found = lookup.load(m_env, &m_sections);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

fmt::FmtResult EnvServiceConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("EnvServiceConfig")
        .field("env", m_env)
        .field_with("env_config_sections",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // For the sections, only the selected profile name is shown.
                        return g.debug_struct("EnvConfigSections")
                            .field("selected_profile", m_sections.selected_profile())
                            .finish();
                    })
        .field("ignore_configured_endpoint_urls", m_ignore_configured_endpoint_urls)
        .finish();
}

std::string expand_home(std::string_view path, bool is_default_location, const std::optional<std::string>& home) {
    // Split as a Unix path splitter does: a leading root, no empty components, "." dropped except
    // at the start.
    std::vector<std::string_view> components;
    bool rooted = !path.empty() && path.front() == '/';
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view part = path.substr(pos, end - pos);
        // "." is kept only when it is the first component of a relative path: "./a" keeps it,
        // while "a/./b" and "/./a" drop it.
        if (!part.empty() && !(part == "." && (rooted || !components.empty() || pos != 0))) {
            components.push_back(part);
        }
        pos = end + 1;
    }
    // Only a relative path whose first component is exactly "~" is rewritten; "~user/x", "/~/x"
    // and "" come back unchanged.
    if (path.empty() || rooted || components.empty() || components.front() != "~") return std::string(path);

    std::string result;
    if (home) {
        QEL_DEBUG(TARGET, "performing home directory substitution", tracing::text("home", *home),
                  tracing::text("path", path));
        result = *home;
    } else {
        // Without a home directory the "~" is kept as it is; the warning is skipped for the
        // default location.
        if (!is_default_location) {
            QEL_WARN(TARGET, "",
                     tracing::text("HOME_EXPANSION_FAILURE_WARNING",
                                   "home directory expansion was requested (via `~` character) for the profile "
                                   "config file path, but no home directory could be determined"));
        }
        result.push_back('~');
    }
    // Example: "~//a/./b" with home "/home/u" gives the components ~, a, b and becomes
    // "/home/u/a/b"; with home "/", no second slash is added and the result is "/a/b".
    for (std::size_t i = 1; i < components.size(); ++i) {
        if (result.empty() || result.back() != '/') result.push_back('/');
        result.append(components[i]);
    }
    return result;
}

}  // namespace qel_config::env_service_config
