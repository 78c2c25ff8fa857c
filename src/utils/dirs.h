#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnhold::utils {

/** The value of an environment variable when it is set and valid UTF-8 (an empty value counts). */
std::optional<std::string> env_utf8(const char* name);

/** The user's home directory: $HOME when set and absolute, else the password database. */
std::optional<std::filesystem::path> home_dir();

/** `HOME_DIR_OVERRIDE` when set, else the user's home directory. */
std::optional<std::filesystem::path> app_home_dir();

/** $XDG_CACHE_HOME when absolute, else ~/.cache. */
std::optional<std::filesystem::path> xdg_cache_home();
/** $XDG_CONFIG_HOME when absolute, else ~/.config. */
std::optional<std::filesystem::path> xdg_config_home();
/** $XDG_DATA_HOME when absolute, else ~/.local/share. */
std::optional<std::filesystem::path> xdg_data_home();

/** The application's directory in the XDG cache directory; none without a cache directory. */
std::optional<std::filesystem::path> cache_dir();

/** `CONFIG_DIR_OVERRIDE` when set, else the application's directory in the XDG configuration
 *  directory; none when neither can be determined. */
std::optional<std::filesystem::path> config_dir();

}  // namespace varnhold::utils
