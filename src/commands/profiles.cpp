/*
 * Carries out the profile commands. delete_profile edits the settings under the write lock, saves
 * them, then removes the profile's credentials file and its QEL config section. get_qel_profiles
 * reads and parses the QEL config file into profile records or a kind-and-path error. The
 * remaining commands open that file with xdg-open, look for the sidecar, and check a portal
 * address against the configured domains under a read lock.
 */
#include "commands/profiles.h"

#include "commands/internal.h"
#include "commands/settings.h"
#include "credentials.h"
#include "logging.h"
#include "qel_config.h"
#include "tessary/config.h"
#include "utils/dirs.h"
#include "utils/fs.h"
#include "utils/text.h"
#include "utils/url.h"

namespace varnhold::commands {

namespace {

/** The sidecar as the pages' process scope names it, relative to the executable's directory. */
constexpr std::string_view SIDECAR_SCOPE_PATH = "bin/tessary-cli/tessary";

}  // namespace

// The write guard lives to the end of the function, so the save, the credentials-file deletion and
// the QEL config edit all happen while it is held.
tl::expected<void, std::string> delete_profile(const std::string& profile_name, ConfigLock& lock) {
    auto config = lock.write();
    // Read before the change runs, because the change resets most_recent_profile and the
    // comparison afterwards would always be false.
    const bool was_most_recent = config->disk.most_recent_profile == profile_name;
    // The same edit is applied to the in-memory settings here and handed to save_settings_change.
    auto change = [&profile_name](config::PortalDesktopConfig& disk) {
        disk.profiles.erase(profile_name);
        if (disk.most_recent_profile == profile_name) {
            disk.most_recent_profile.reset();
            disk.auto_login_to_recent_profile = false;
        }
    };
    change(config->disk);
    // The runtime auto-login name is cleared only when the deleted profile was the most recent
    // one.
    if (was_most_recent) config->runtime.autologin_profile_name.reset();
    // A failed save returns early, so the credentials file and the QEL config section then stay in
    // place.
    if (auto saved = logging::log_and_report_error(save_settings_change(*config, change),
                                                   "Error writing config file after deleting profile.");
        !saved)
        return saved;
    // No secret outlives its profile.
    if (const auto cache_dir = utils::cache_dir()) credentials::delete_credentials_file(*cache_dir, profile_name);

    auto removed = qel_config::remove_profiles_from_qel_config({profile_name});
    if (removed) return {};
    // Only a Parse error gets the removal message; any other kind is reported as a write failure.
    const std::string_view context = removed.error().kind == qel_config::QelConfigError::Kind::Parse
                                         ? "Error removing profile from QEL config"
                                         : "Error writing qel config file while deleting profile.";
    return logging::log_and_report_error(std::move(removed), context);
}

// A missing file reads as empty text and still goes on to parsing; any other read failure or
// non-UTF-8 content gives an "io" error, and a parse failure gives "malformed", each carrying the
// file's path.
tl::expected<GetQELProfilesOutput, QelConfigErrorOutput> get_qel_profiles() {
    const auto path = qel_config::config_path();
    const std::string path_text = path.string();
    std::string text;
    if (auto read = utils::read_file(path)) {
        text = std::move(*read);
        if (!utils::is_valid_utf8(text)) {
            logging::error(internal::LOG_TARGET,
                           "Error reading QEL config file " + path_text + " - stream did not contain valid UTF-8");
            return tl::unexpected(QelConfigErrorOutput{"io", path_text});
        }
    } else if (!read.error().not_found()) {
        logging::error(internal::LOG_TARGET,
                       "Error reading QEL config file " + path_text + " - " + read.error().message);
        return tl::unexpected(QelConfigErrorOutput{"io", path_text});
    }
    auto profiles = qel_config::list_qel_profiles(text);
    if (!profiles) {
        logging::error(internal::LOG_TARGET, "Error parsing QEL config file " + path_text + " - " + profiles.error());
        return tl::unexpected(QelConfigErrorOutput{"malformed", path_text});
    }
    return GetQELProfilesOutput{std::move(*profiles)};
}

tl::expected<void, std::string> open_qel_config(const Environment& env) {
    logging::info(internal::LOG_TARGET, "Opening QEL config file with xdg-open");
    // Without a program starter the command fails with "no program starter", which is logged and
    // reported like any other launch failure.
    tl::expected<void, std::string> started = env.start_program
                                                  ? env.start_program("xdg-open", {qel_config::config_path().string()})
                                                  : tl::unexpected(std::string("no program starter"));
    return logging::log_and_report_error(std::move(started), "Error opening QEL config file");
}

// True only when tessary::sidecar_path resolves the scope path.
bool is_sidecar_available() { return tessary::sidecar_path(std::string(SIDECAR_SCOPE_PATH)).has_value(); }

tl::expected<void, std::string> is_url_trusted_command(const IsURLTrusted& input, ConfigLock& lock,
                                                       const ReachabilityCheck& check_reachable) {
    // An address that does not parse is refused before the lock is tried.
    if (!utils::Url::parse(input.url)) return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    // try_read does not wait: a busy lock gives CONFIG_UNAVAILABLE instead of blocking the
    // command.
    auto config = lock.try_read();
    if (!config) return tl::unexpected(std::string(CONFIG_UNAVAILABLE));
    // Validated under the read lock: the allowed domains cannot change meanwhile.
    return is_url_trusted(input.url, (*config)->disk.valid_domains, check_reachable);
}

}  // namespace varnhold::commands
