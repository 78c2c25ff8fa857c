/*
 * Implements the settings commands that read the whole configuration and change automatic sign-in,
 * a profile's settings and the application settings. Each changing command takes the write lock,
 * builds one `change` lambda and applies it to the in-memory disk record. It then passes the same
 * lambda to `save_settings_change`, which applies it again to the settings file's current record
 * and writes the result. Profile settings also rewrite the Tessary tool's config through
 * `update_tessary_profile` before the save.
 */
#include "commands/settings.h"

#include "commands/internal.h"
#include "credentials.h"
#include "logging.h"
#include "telemetry.h"
#include "tessary/config.h"
#include "utils/dirs.h"
#include "utils/platform.h"

namespace varnhold::commands {

namespace internal {

// The ".tessary" folder under the application's home directory; none when the home directory is
// unknown.
std::optional<std::filesystem::path> tessary_dir() {
    const auto home = utils::app_home_dir();
    if (!home) return std::nullopt;
    return *home / ".tessary";
}

tl::expected<void, std::string> update_tessary_profile(std::optional<std::string_view> default_profile,
                                                       bool make_default) {
    const auto dir = tessary_dir();
    if (!dir) return tl::unexpected(std::string("the home directory could not be determined"));
    // The tool's config records this program's executable path; a failure is turned into its text.
    if (auto done = tessary::update_tessary_cli_config(*dir, utils::executable_path(), default_profile, make_default);
        !done)
        return tl::unexpected(done.error().text());
    return {};
}

}  // namespace internal

tl::expected<void, std::string> save_settings_change(config::AggregateConfig& config,
                                                     const std::function<void(config::PortalDesktopConfig&)>& change) {
    return config::PortalDesktopConfig::update(config.runtime.config_file_path, config.disk, change);
}

tl::expected<config::AggregateConfig, std::string> get_app_config(ConfigLock& lock) {
    auto config = lock.try_read();
    // `try_read` does not wait, so a pending writer gives CONFIG_UNAVAILABLE instead of blocking
    // the page.
    if (!config) return tl::unexpected(std::string(CONFIG_UNAVAILABLE));
    // A copy is returned, so the caller keeps it after the read guard is released.
    return **config;
}

tl::expected<void, std::string> set_autologin(bool auto_login, ConfigLock& lock) {
    auto config = lock.write();
    // An unchanged value writes nothing and succeeds.
    if (config->disk.auto_login_to_recent_profile == auto_login) return {};
    auto change = [auto_login](config::PortalDesktopConfig& disk) { disk.auto_login_to_recent_profile = auto_login; };
    change(config->disk);
    return logging::log_and_report_error(save_settings_change(*config, change),
                                         "Error while writing config during setting autoLogin configuration");
}

tl::expected<void, std::string> update_profile_settings(const ProfileSettings& input, ConfigLock& lock) {
    // The name becomes the automatic sign-in profile, whose credentials file name it forms, and a
    // value of the Tessary tool's file: anything but a valid profile name is refused first.
    if (!credentials::is_valid_profile_name(input.profile_name))
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));
    auto config = lock.write();
    auto& runtime = config->runtime;
    const std::string& name = input.profile_name;

    // Auto-login is turned off only for the profile that currently holds it. Example: with "a" as
    // the auto-login profile, input {name "b", is_auto_login false} gives turn_off false, and the
    // change does nothing.
    const bool turn_off = !input.is_auto_login && runtime.autologin_profile_name == name;
    auto change = [&input, turn_off](config::PortalDesktopConfig& disk) {
        if (input.is_auto_login) {
            disk.auto_login_to_recent_profile = true;
            disk.most_recent_profile = input.profile_name;
        } else if (turn_off) {
            disk.auto_login_to_recent_profile = false;
        }
    };
    change(config->disk);
    if (input.is_auto_login)
        runtime.autologin_profile_name = name;
    else if (turn_off)
        runtime.autologin_profile_name.reset();

    // A failed Tessary update returns here, before the default-profile fields change and before
    // anything is saved; the in-memory auto-login changes above stay as applied.
    if (auto reported = logging::log_and_report_error(
            internal::update_tessary_profile(name, input.is_default_tessary_profile), "Error updating Tessary config");
        !reported)
        return reported;

    if (input.is_default_tessary_profile) {
        runtime.default_tessary_profile = name;
        runtime.use_as_default_tessary_profile = true;
    } else if (runtime.default_tessary_profile == name) {
        runtime.default_tessary_profile.reset();
        runtime.use_as_default_tessary_profile.reset();
    }

    return logging::log_and_report_error(save_settings_change(*config, change),
                                         "Error writing updated config after settings update for profile");
}

tl::expected<void, std::string> update_application_settings(const ApplicationSettings& input, ConfigLock& lock) {
    auto config = lock.write();
    {
        // The telemetry switch takes effect at once, whatever the later save returns; the handle
        // is released before saving.
        auto telemetry = telemetry::telemetry_handle();
        telemetry::set_telemetry_enabled(*telemetry, input.enable_telemetry);
    }
    // Captures `input` by reference, which holds because the lambda is used only within this call.
    auto change = [&input](config::PortalDesktopConfig& disk) {
        disk.enable_telemetry = input.enable_telemetry;
        disk.enable_updates = input.enable_updates;
        disk.enable_jobdownload_overwrite_files = input.enable_jobdownload_overwrite_files;
    };
    change(config->disk);
    return logging::log_and_report_error(save_settings_change(*config, change),
                                         "Error writing config after updating application settings");
}

}  // namespace varnhold::commands
