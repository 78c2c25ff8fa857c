#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "commands/records.h"
#include "commands/state.h"

// The settings commands: the pages read the whole configuration and change automatic sign-in,
// a profile's settings and the application settings. Every change is written through
// `save_settings_change`, which starts from what is on disk now.
namespace varnhold::commands {

/** A copy of the whole configuration, or CONFIG_UNAVAILABLE while a writer holds or awaits the lock. */
tl::expected<config::AggregateConfig, std::string> get_app_config(ConfigLock& lock);
tl::expected<void, std::string> set_autologin(bool auto_login, ConfigLock& lock);
tl::expected<void, std::string> update_profile_settings(const ProfileSettings& input, ConfigLock& lock);
tl::expected<void, std::string> update_application_settings(const ApplicationSettings& input, ConfigLock& lock);

/**
 * Writes one change of the settings: `change` is applied to the settings file's current record
 * (read again when another writer replaced it) and the result is written and kept in `config`.
 * The caller holds the configuration's write lock and has already applied `change` to `config`.
 */
tl::expected<void, std::string> save_settings_change(config::AggregateConfig& config,
                                                     const std::function<void(config::PortalDesktopConfig&)>& change);

}  // namespace varnhold::commands
