#pragma once

// Per-service settings for the service clients the providers build internally (the endpoint URL
// override above all), and the expansion of a leading `~` in a profile-file location.

#include <optional>
#include <string>
#include <string_view>

#include "qel_runtime/env.h"
#include "qel_runtime/profile/section.h"
#include "qel_types/sdk_config.h"

namespace qel_config::env_service_config {

/** Settings looked up in the environment, then in the profile set it was made with. */
class EnvServiceConfig final : public qel_types::LoadServiceConfig {
public:
    EnvServiceConfig(qel_runtime::env::Env env, qel_runtime::profile::EnvConfigSections sections)
        : m_env(std::move(env)), m_sections(std::move(sections)) {}

    const qel_runtime::profile::EnvConfigSections& env_config_sections() const noexcept { return m_sections; }

    /** The service-specific variable, the global one, the profile's services section, the profile key. */
    std::optional<std::string> load_config(const qel_types::ServiceConfigKey& key) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    qel_runtime::env::Env m_env;
    qel_runtime::profile::EnvConfigSections m_sections;
    // Nothing here asks for configured endpoint URLs to be ignored.
    bool m_ignore_configured_endpoint_urls = false;
};

/**
 * `path` with a first component of exactly `~` replaced by `home`. Without a home directory the `~`
 * stays (and a location the user chose is warned about). Any other path comes back as given.
 */
std::string expand_home(std::string_view path, bool is_default_location, const std::optional<std::string>& home);

}  // namespace qel_config::env_service_config
