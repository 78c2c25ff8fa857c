#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config.h"

// The entries this program keeps in the QEL CLI config file (~/.qel/config): one section
// "profile <name>" per signed-in portal profile, whose credential_process prints the profile's
// credentials file. The file belongs to the user and to other tools: only those sections are ever
// rewritten; every other line stays as it was.
namespace varnhold::qel_config {

inline constexpr std::string_view DEFAULT_REGION = "us-west-2";

/** Why the QEL CLI config file could not be read, parsed or written. */
struct QelConfigError {
    enum class Kind { Read, Parse };
    Kind kind;
    std::string path;
    std::string reason;
    /** "Error accessing QEL config file <path>: <reason>" or "Error parsing QEL config file <path>: <reason>". */
    std::string text() const;
};

/** One listed profile: its name, and its `region` and `user_id` when the section has them. */
struct QELProfile {
    std::string name;
    std::optional<std::string> region;
    std::optional<std::string> user_id;
};

/** `.qel/config` under the application's home directory. */
std::filesystem::path config_path();

/** The file's text and path; a missing file reads as empty. Other failures are logged as a warning
 *  ("Error reading .qel/config") and returned: callers then leave the file alone. */
tl::expected<std::string, QelConfigError> read_qel_config();

/** The program's profile sections ("profile <name>") in file order, or the reader's parse error. */
tl::expected<std::vector<QELProfile>, std::string> list_qel_profiles(std::string_view text);

/** The text with the named profiles' sections removed. */
tl::expected<std::string, QelConfigError> remove_profile_sections(std::string_view text,
                                                                  const std::vector<std::string>& names);

/**
 * Writes (or updates) the section "profile <name>" in `qel_dir`/config with `region`,
 * `credential_process` (cat "<credentials_path>") and `user_id`. The new text must read back with
 * those values before it replaces the file, which is replaced atomically with its permissions kept.
 * The file is read and replaced under the lock that every rewrite of it holds.
 */
tl::expected<void, QelConfigError> write_profile_section(const std::filesystem::path& qel_dir, std::string_view name,
                                                         std::string_view region, std::string_view user_id,
                                                         std::string_view credentials_path);

/** The region to write: the given one unless it is empty or only white space. */
std::string effective_region(std::optional<std::string_view> region);

/** A profile as `write_profile` records it. */
struct ProfileEntry {
    std::string name;
    std::optional<std::string> region;
    std::optional<std::string> user_id;
};

/**
 * Records a portal profile everywhere at once: in `settings` (the profile's portal entry, the most
 * recent profile, the automatic sign-in choice when given), in the QEL CLI config file, in the
 * Tessary tool's config file, and saves `settings` to `settings_path`. The error is the text to
 * show. A name that is not a valid profile name is refused before anything is touched.
 */
tl::expected<void, std::string> write_profile(const ProfileEntry& profile, const config::PortalConfig& portal,
                                              config::PortalDesktopConfig& settings, std::optional<bool> auto_login,
                                              bool tessary_default, const std::filesystem::path& settings_path,
                                              std::string_view credentials_path);

/**
 * Removes the named profiles' sections from the QEL CLI config file, under the lock that every
 * rewrite of the file holds from its read to the replacement. A file that cannot be read is
 * reported as a warning ("Error reading .qel/config") and left alone; without a QEL directory
 * nothing is created. Fails with a parse failure for a file that is not INI (left unchanged) or a
 * read failure when the new text cannot be written.
 */
tl::expected<void, QelConfigError> remove_profiles_from_qel_config(const std::vector<std::string>& names);

}  // namespace varnhold::qel_config
