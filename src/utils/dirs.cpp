/*
 * Resolves the user's home directory, the XDG base directories and the application's own
 * directories from the environment. `home_dir` is the base for each XDG fallback, and `cache_dir`
 * and `config_dir` append `app_config::APP_IDENTIFIER` to an XDG base. `app_home_dir` and
 * `config_dir` first check an override variable read through `env_utf8`. Each function returns
 * nullopt rather than a guessed path when nothing can be found.
 */
#include "utils/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app_config.h"
#include "utils/text.h"

namespace varnhold::utils {

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    // A value that is set but is not valid UTF-8 is handled like an unset one, so the caller falls
    // back to its default.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> home_dir() {
    // A relative or empty HOME, such as "home/me" or "", is ignored, and the password database is
    // asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> app_home_dir() {
    if (auto overridden = env_utf8("HOME_DIR_OVERRIDE")) return std::filesystem::path(*overridden);
    return home_dir();
}

namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    // The fallback is joined to `home_dir`, not `app_home_dir`, so HOME_DIR_OVERRIDE does not move
    // the XDG directories.
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> xdg_cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> cache_dir() {
    auto base = xdg_cache_home();
    if (!base) return std::nullopt;
    return *base / std::string(app_config::APP_IDENTIFIER);
}

std::optional<std::filesystem::path> config_dir() {
    if (auto overridden = env_utf8("CONFIG_DIR_OVERRIDE")) return std::filesystem::path(*overridden);
    auto base = xdg_config_home();
    if (!base) return std::nullopt;
    return *base / std::string(app_config::APP_IDENTIFIER);
}

}  // namespace varnhold::utils
