/*
 * Reads, edits and rewrites the Tessary INI config. Loading goes through
 * load_tessary_cli_config_from, which maps unreadable files and non-UTF-8 text to Access errors
 * and reader failures to Parse. The edit helpers take the document by value and return the changed
 * copy, so update_tessary_cli_config moves the document through each one before rendering it and
 * replacing the file atomically.
 */
#include "tessary/config.h"

#include "logging.h"
#include "utils/fs.h"
#include "utils/dirs.h"
#include "utils/process.h"
#include "utils/text.h"

namespace varnhold::tessary {

namespace {

constexpr std::string_view k_config_target = "varnhold::tessary::config";
constexpr std::string_view k_defaults = "defaults";
constexpr std::string_view k_profile_key = "qel_profile_name";
constexpr std::string_view k_desktop = "varnhold-desktop";
constexpr std::string_view k_path_key = "path";

}  // namespace

std::string TessaryConfigError::text() const {
    // Only the prefix depends on the kind; detail follows unchanged.
    return (kind == Kind::Access ? "Error accessing Tessary CLI config file: "
                                 : "Error parsing Tessary CLI config file: ") +
           detail;
}

std::optional<std::filesystem::path> tessary_config_path() {
    auto home = utils::app_home_dir();
    if (!home) return std::nullopt;
    return *home / ".tessary" / "config";
}

tl::expected<TessaryConfig, TessaryConfigError> load_tessary_cli_config_from(const std::filesystem::path& file) {
    auto text = utils::read_file(file);
    if (!text) return tl::unexpected(TessaryConfigError{TessaryConfigError::Kind::Access, text.error().message});
    // Checked before parsing so the INI reader only sees valid UTF-8; bad bytes count as an access
    // problem, not a parse one.
    if (!utils::is_valid_utf8(*text))
        return tl::unexpected(
            TessaryConfigError{TessaryConfigError::Kind::Access, "stream did not contain valid UTF-8"});
    auto doc = utils::ini::Document::parse(*text);
    if (!doc) return tl::unexpected(TessaryConfigError{TessaryConfigError::Kind::Parse, doc.error()});
    return std::move(*doc);
}

tl::expected<TessaryConfig, TessaryConfigError> load_tessary_cli_config() {
    auto path = tessary_config_path();
    if (!path)
        return tl::unexpected(
            TessaryConfigError{TessaryConfigError::Kind::Access, "no home directory could be determined"});
    return load_tessary_cli_config_from(*path);
}

TessaryConfig new_tessary_cli_config() { return {}; }

std::optional<std::string> get_default_profile(const TessaryConfig& config) {
    return config.get(k_defaults, k_profile_key);
}

TessaryConfig set_default_profile(TessaryConfig config, std::string_view profile) {
    config.set(k_defaults, k_profile_key, profile);
    return config;
}

TessaryConfig remove_default_profile(TessaryConfig config, std::string_view profile) {
    // get returns none for a missing key, which never equals `profile`, so a file without a
    // default is left as is; a default naming another profile also stays.
    if (config.get(k_defaults, k_profile_key) == profile) config.remove_key(k_defaults, k_profile_key);
    return config;
}

TessaryConfig set_desktop_path(TessaryConfig config, std::string_view executable_path) {
    config.set(k_desktop, k_path_key, utils::lossy_utf8(executable_path));
    return config;
}

std::string write_tessary_cli_config(const TessaryConfig& config) { return config.render(); }

tl::expected<void, TessaryConfigError> update_tessary_cli_config(const std::filesystem::path& directory,
                                                                 std::string_view executable_path,
                                                                 std::optional<std::string_view> profile,
                                                                 bool make_default) {
    std::error_code ec;
    // Creating a directory that already exists is not an error; ec is set only on a real failure.
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return tl::unexpected(TessaryConfigError{TessaryConfigError::Kind::Access, utils::os_error_text(ec.value())});

    const std::filesystem::path file = directory / "config";
    TessaryConfig config;
    if (auto loaded = load_tessary_cli_config_from(file)) {
        config = std::move(*loaded);
    } else if (loaded.error().kind == TessaryConfigError::Kind::Parse) {
        return tl::unexpected(loaded.error());
    } else {
        // Any Access failure, including a file that does not exist yet, falls through here and
        // starts from an empty document.
        logging::warn(k_config_target, "IOError opening Tessary config, Creating a new one: " + loaded.error().detail);
        // A file that exists but cannot be read (no permission, not UTF-8) would be lost for good
        // when replaced by the new document: keep it beside the new one.
        if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found && !ec) {
            std::filesystem::path aside = file;
            // For example "dir/config" becomes "dir/config.invalid".
            aside += ".invalid";
            std::filesystem::rename(file, aside, ec);
            if (ec)
                return tl::unexpected(
                    TessaryConfigError{TessaryConfigError::Kind::Access, utils::os_error_text(ec.value())});
            logging::warn(k_config_target, "Moved the unreadable Tessary config file aside to " + aside.string());
        }
    }

    // The executable path is written on every update, whatever happens to the profile.
    config = set_desktop_path(std::move(config), executable_path);
    if (!profile) {
        logging::info(k_config_target, "Writing portal desktop path to " + file.string());
    } else if (make_default) {
        logging::info(k_config_target, "Writing " + std::string(*profile) +
                                           ", default profile and portal desktop path to " + file.string());
        config = set_default_profile(std::move(config), *profile);
    } else {
        logging::info(k_config_target, "Removing " + std::string(*profile) + "' from default tessary profile");
        config = remove_default_profile(std::move(config), *profile);
    }

    // The whole rendered document replaces the file; a write failure is reported as Access.
    if (auto written = utils::write_file_atomic(file, write_tessary_cli_config(config)); !written)
        return tl::unexpected(TessaryConfigError{TessaryConfigError::Kind::Access, written.error().message});
    return {};
}

}  // namespace varnhold::tessary
