/*
 * Reads, lists, writes and removes the program's "profile <name>" sections of the QEL CLI config
 * file under the application home directory, going through the INI document type so other lines
 * are kept. The two rewrites, write_profile_section and remove_profiles_from_qel_config, take the
 * QEL directory lock before reading the file and hold it until the atomic replacement. The text
 * they edit is therefore the file as it is at that moment. write_profile ties that section to the
 * in-memory settings, the Tessary config and the settings file. A failing QEL write stops it
 * there, while a failing Tessary update is only logged.
 */
#include "qel_config.h"

#include <sys/stat.h>

#include "credentials.h"
#include "logging.h"
#include "tessary/config.h"
#include "utils/platform.h"
#include "utils/dirs.h"
#include "utils/fs.h"
#include "utils/ini.h"
#include "utils/text.h"

namespace varnhold::qel_config {

namespace {

// The trailing space is part of the prefix, so a section named "profileX" is not one of ours.
constexpr std::string_view k_profile_prefix = "profile ";

// For example, "work" gives the section name "profile work".
std::string section_name(std::string_view profile) { return std::string(k_profile_prefix) + std::string(profile); }

// A command line that a shell runs: the path sits inside double quotes, where these still act.
bool safe_inside_double_quotes(std::string_view path) { return path.find_first_of("\"$`\\") == std::string_view::npos; }

// Every rewrite of the file, in every process of this program, holds this lock on the QEL directory
// from its read to the replacement, and reads the file as it is then. Without the lock the rewrite
// still happens, only unguarded against other processes; a missing directory is the caller's to judge.
tl::expected<utils::DirectoryLock, utils::IoError> lock_qel_dir(const std::filesystem::path& qel_dir) {
    auto lock = utils::DirectoryLock::acquire(qel_dir);
    // A missing directory gives no warning. remove_profiles_from_qel_config treats it as meaning
    // there is no file, and write_profile_section has already created the directory before
    // locking.
    if (!lock && !lock.error().not_found())
        logging::warn("varnhold::qel_config", "Could not lock the QEL directory: " + lock.error().message);
    // The lock or its error is returned either way. Callers keep the result in a local, so the
    // lock lives until they return.
    return lock;
}

}  // namespace

// For example, Kind::Parse with path "/h/.qel/config" and reason "bad line" gives "Error parsing
// QEL config file /h/.qel/config: bad line".
std::string QelConfigError::text() const {
    return (kind == Kind::Read ? "Error accessing QEL config file " : "Error parsing QEL config file ") + path + ": " +
           reason;
}

std::filesystem::path config_path() {
    // Without a home directory the path falls back to empty, which makes the result the relative
    // path ".qel/config".
    return utils::app_home_dir().value_or(std::filesystem::path()) / ".qel" / "config";
}

tl::expected<std::string, QelConfigError> read_qel_config() {
    const auto path = config_path();
    auto text = utils::read_file(path);
    if (!text) {
        // The warning is reported for every read failure, including a missing file, before the
        // missing case is turned into empty text.
        logging::report_warning("Error reading .qel/config", text.error().message);
        if (text.error().not_found()) return std::string();
        return tl::unexpected(QelConfigError{QelConfigError::Kind::Read, path.string(), text.error().message});
    }
    // A file that reads but is not valid UTF-8 is reported as a read failure, not a parse failure,
    // with a reason of its own.
    if (!utils::is_valid_utf8(*text)) {
        const std::string reason = "stream did not contain valid UTF-8";
        logging::report_warning("Error reading .qel/config", reason);
        return tl::unexpected(QelConfigError{QelConfigError::Kind::Read, path.string(), reason});
    }
    return std::move(*text);
}

tl::expected<std::vector<QELProfile>, std::string> list_qel_profiles(std::string_view text) {
    auto doc = utils::ini::Document::parse(text);
    if (!doc) return tl::unexpected(doc.error());
    std::vector<QELProfile> profiles;
    for (const auto& section : doc->section_names()) {
        // A section named exactly "profile " passes the check and is listed as a profile with an
        // empty name.
        if (section.size() < k_profile_prefix.size() || !section.starts_with(k_profile_prefix)) continue;
        // region and user_id come straight from the section, so a section without them lists them
        // as absent.
        profiles.push_back(
            {section.substr(k_profile_prefix.size()), doc->get(section, "region"), doc->get(section, "user_id")});
    }
    return profiles;
}

tl::expected<std::string, QelConfigError> remove_profile_sections(std::string_view text,
                                                                  const std::vector<std::string>& names) {
    const std::string path = config_path().string();
    auto doc = utils::ini::Document::parse(text);
    // The error names the config file path even though the text passed in may have come from
    // somewhere else.
    if (!doc) return tl::unexpected(QelConfigError{QelConfigError::Kind::Parse, path, doc.error()});
    // Each given name is turned into its "profile <name>" section before removal, and the document
    // is rendered again.
    for (const auto& name : names) doc->remove_section(section_name(name));
    return doc->render();
}

std::string effective_region(std::optional<std::string_view> region) {
    // An absent region, "" and "   " all give DEFAULT_REGION. Any other value, such as " eu-west-1
    // ", is returned as given, without trimming.
    if (!region || utils::trim(*region).empty()) return std::string(DEFAULT_REGION);
    return std::string(*region);
}

tl::expected<void, QelConfigError> write_profile_section(const std::filesystem::path& qel_dir, std::string_view name,
                                                         std::string_view region, std::string_view user_id,
                                                         std::string_view credentials_path) {
    ::mkdir(qel_dir.c_str(), 0777);  // only the last level; an existing directory is fine
    // Every failure below is reported with this path, through fail.
    const std::filesystem::path path = qel_dir / "config";
    const std::string path_text = path.string();
    auto fail = [&](QelConfigError::Kind kind, std::string reason) {
        return tl::unexpected(QelConfigError{kind, path_text, std::move(reason)});
    };

    // The path check runs before the lock and the read, so a refused path leaves the file
    // untouched. It is reported as a Read error.
    if (!safe_inside_double_quotes(credentials_path))
        return fail(QelConfigError::Kind::Read,
                    "refusing to write a credential_process whose path holds a shell character (\", $, ` or \\): " +
                        std::string(credentials_path));

    // A lock failure does not stop the write. The result stays alive until the function returns,
    // covering the read, the check and the replacement.
    const auto lock = lock_qel_dir(qel_dir);
    std::string text;
    // A missing file starts the document from empty text, so the first profile creates the file.
    if (auto read = utils::read_file(path)) {
        text = std::move(*read);
    } else if (!read.error().not_found()) {
        return fail(QelConfigError::Kind::Read, read.error().message);
    }
    // Empty text passes this check.
    if (!utils::is_valid_utf8(text)) return fail(QelConfigError::Kind::Read, "stream did not contain valid UTF-8");
    auto doc = utils::ini::Document::parse(text);
    if (!doc) return fail(QelConfigError::Kind::Parse, doc.error());

    const std::string section = section_name(name);
    // For example, credentials path /h/creds.json gives the value: cat "/h/creds.json".
    const std::string credential_process = "cat \"" + std::string(credentials_path) + "\"";
    doc->set(section, "region", region);
    doc->set(section, "credential_process", credential_process);
    doc->set(section, "user_id", user_id);
    const std::string rendered = doc->render();

    // The new text must read back, and read back as what was meant, before it replaces the file.
    auto check = utils::ini::Document::parse(rendered);
    // The check parses the rendered text on its own. A value that breaks the INI syntax is caught
    // here, before the file is touched.
    if (!check)
        return fail(QelConfigError::Kind::Parse,
                    "refusing to write a config that would not parse back: " + check.error());
    // region and user_id are compared with their trimmed forms, while credential_process must read
    // back exactly. For example, region " us-east-1 " passes only if it reads back as "us-east-1".
    if (check->get(section, "region") != std::string(utils::trim(region)) ||
        check->get(section, "credential_process") != credential_process ||
        check->get(section, "user_id") != std::string(utils::trim(user_id)))
        return fail(
            QelConfigError::Kind::Parse,
            "refusing to write a config that would not parse back: the profile's entries read back differently");

    // A failed replacement is reported as a Read error, with the writer's message.
    if (auto written = utils::write_file_atomic(path, rendered); !written)
        return fail(QelConfigError::Kind::Read, written.error().message);
    return {};
}

tl::expected<void, std::string> write_profile(const ProfileEntry& profile, const config::PortalConfig& portal,
                                              config::PortalDesktopConfig& settings, std::optional<bool> auto_login,
                                              bool tessary_default, const std::filesystem::path& settings_path,
                                              std::string_view credentials_path) {
    // An invalid name is refused before settings, either config file or the settings file is
    // touched.
    if (!credentials::is_valid_profile_name(profile.name))
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));
    const std::string region = effective_region(profile.region);

    // The same change is applied here to settings and handed to PortalDesktopConfig::update for
    // the record it saves. The auto-login flag changes only when a value is given.
    auto add_profile = [&](config::PortalDesktopConfig& record) {
        record.profiles[profile.name] = portal;
        record.most_recent_profile = profile.name;
        if (auto_login) record.auto_login_to_recent_profile = *auto_login;
    };
    add_profile(settings);

    const auto home = utils::app_home_dir().value_or(std::filesystem::path());
    // On a failed QEL write the function returns here. By then settings already holds the profile
    // in memory, but neither the Tessary config nor settings_path has been written.
    auto written = logging::log_and_report_error(
        write_profile_section(home / ".qel", profile.name, region, profile.user_id.value_or(""), credentials_path),
        "Error writing profile to QEL config");
    if (!written) return tl::unexpected(written.error());

    (void)logging::log_and_report_error(
        tessary::update_tessary_cli_config(
            home / ".tessary", utils::executable_path(),
            tessary_default ? std::optional<std::string_view>(profile.name) : std::nullopt, tessary_default),
        "Error updating Tessary config");

    // A Tessary failure was only logged above, so the settings are saved either way. A save
    // failure gets the prefix "Could not create profile: ".
    if (auto saved = config::PortalDesktopConfig::update(settings_path, settings, add_profile); !saved)
        return tl::unexpected("Could not create profile: " + saved.error());
    return {};
}

tl::expected<void, QelConfigError> remove_profiles_from_qel_config(const std::vector<std::string>& names) {
    const auto path = config_path();
    const auto qel_dir = path.parent_path();
    // The lock is taken before read_qel_config, so the read and the write below both happen under
    // it.
    const auto lock = lock_qel_dir(qel_dir);
    if (!lock && lock.error().not_found()) {
        // No QEL directory, so no file; creating one would only leave an empty config file in a
        // place the user never set up.
        logging::report_warning("Error reading .qel/config", lock.error().message);
        // No QEL directory counts as success and creates nothing.
        return {};
    }
    // read_qel_config reports its own warning; an unreadable file is left alone.
    auto text = read_qel_config();
    if (!text) return {};
    auto cleaned = remove_profile_sections(*text, names);
    // A file that does not parse as INI is left as it is, and the parse error is returned.
    if (!cleaned) return tl::unexpected(cleaned.error());
    // The cleaned text replaces the file atomically. A write failure is reported as a Read error.
    if (auto written = utils::write_file_atomic(path, *cleaned); !written)
        return tl::unexpected(QelConfigError{QelConfigError::Kind::Read, path.string(), written.error().message});
    return {};
}

}  // namespace varnhold::qel_config
