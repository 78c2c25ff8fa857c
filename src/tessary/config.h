#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "utils/ini.h"

// The Tessary tool's config file, `.tessary/config` in the home directory: the QEL profile that the
// Tessary tools use by default and where the application's executable lies.
namespace varnhold::tessary {

/** The error of the config file operations; `text()` is its fixed display text. */
struct TessaryConfigError {
    enum class Kind { Access, Parse };
    Kind kind;
    std::string detail;  // the I/O error's or the INI reader's text

    /** "Error accessing Tessary CLI config file: ..." or "Error parsing Tessary CLI config file: ...". */
    std::string text() const;
};

using TessaryConfig = utils::ini::Document;

/** `.tessary/config` in the home directory; none without a home directory. */
std::optional<std::filesystem::path> tessary_config_path();

/** Reads and parses the config file. */
tl::expected<TessaryConfig, TessaryConfigError> load_tessary_cli_config();
tl::expected<TessaryConfig, TessaryConfigError> load_tessary_cli_config_from(const std::filesystem::path& file);
TessaryConfig new_tessary_cli_config();

std::optional<std::string> get_default_profile(const TessaryConfig& config);
TessaryConfig set_default_profile(TessaryConfig config, std::string_view profile);
/** Removes the default only when it names `profile`. */
TessaryConfig remove_default_profile(TessaryConfig config, std::string_view profile);
TessaryConfig set_desktop_path(TessaryConfig config, std::string_view executable_path);
std::string write_tessary_cli_config(const TessaryConfig& config);

/**
 * Rewrites `<directory>/config` with the executable path and, for a profile, sets it as the
 * default (`make_default`) or removes it from the default. A file that does not parse is left
 * untouched; one that cannot be read is moved aside to "config.invalid" and replaced by a fresh
 * document. The file is replaced whole through a temporary file.
 */
tl::expected<void, TessaryConfigError> update_tessary_cli_config(const std::filesystem::path& directory,
                                                                 std::string_view executable_path,
                                                                 std::optional<std::string_view> profile,
                                                                 bool make_default);

}  // namespace varnhold::tessary
