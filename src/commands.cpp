/*
 * Serves the commands that the application's pages call through the shell bridge. Handler::handle
 * checks the name against command_names and parses the argument JSON. It decodes the typed input
 * record with utils::json::Reader, runs the matching body and answers through the responder,
 * either inline or from the worker that Environment::run_async supplies. The bodies share the
 * configuration through ConfigLock read, try_read and write guards, and share the IPC handler and
 * local credentials through SharedState mutexes. A recurring rule is that nothing waits for the
 * main loop while the configuration lock is held: window work is posted or evaluated with a
 * callback, and presentation updates run after the lock is released. Environment bundles the
 * outside effects (reachability, programs, connectivity, translation, exit) so they can be
 * replaced.
 */
#include "commands.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "connectivity.h"
#include "app_config.h"
#include "credential_refresh.h"
#include "credentials.h"
#include "localization.h"
#include "logging.h"
#include "protocol/mod.h"
#include "portal_check.h"
#include "sleep_inhibitor.h"
#include "telemetry.h"
#include "tessary/config.h"
#include "utils/dirs.h"
#include "utils/fs.h"
#include "utils/platform.h"
#include "utils/process.h"
#include "utils/text.h"
#include "ui.h"
#include "utils/url.h"

namespace varnhold::commands {

namespace {

// Log target of every message logged from this file.
constexpr std::string_view LOG_TARGET = "varnhold::commands";
/** The sidecar as the pages' process scope names it, relative to the executable's directory. */
constexpr std::string_view SIDECAR_SCOPE_PATH = "bin/tessary-cli/tessary";

using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;
using utils::json::Reader;

// Dumps compact JSON without forcing ASCII. Invalid UTF-8 is replaced rather than thrown as an
// error.
template <class J>
std::string dump(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// --- argument taking ---

// The member under `key` of the call's argument object, decoded by `read`; the error is the
// invalid-arguments text the page receives.
template <class T, class ReadFn>
tl::expected<T, std::string> take(const json& args, const std::string& command, std::string_view key, ReadFn read) {
    auto fail = [&](const std::string& reason) {
        return tl::unexpected("invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason);
    };
    // A non-object argument gets the same missing-key text as an object that lacks the member.
    // This includes the discarded value that handle produces for unparsable JSON.
    if (!args.is_object()) return fail("command " + command + " missing required key " + std::string(key));
    const auto member = args.find(std::string(key));
    if (member == args.end()) return fail("command " + command + " missing required key " + std::string(key));
    // The value was parsed already: read its compact form in value mode (no places in reasons).
    const std::string text = dump(*member);
    Reader reader(text, Reader::Mode::Value);
    auto value = read(reader);
    // The reader's own message becomes the reason in the invalid-arguments text.
    if (!value) return fail(value.error().message);
    return std::move(*value);
}

template <class Record>
tl::expected<Record, std::string> take_record(const json& args, const std::string& command) {
    // Every input record arrives under the member "input" of the argument object.
    return take<Record>(args, command, "input", [](Reader& r) { return Record::read(r); });
}

tl::expected<bool, std::string> take_bool(const json& args, const std::string& command, std::string_view key) {
    return take<bool>(args, command, key, [](Reader& r) { return r.read_bool(); });
}

tl::expected<std::string, std::string> take_string(const json& args, const std::string& command, std::string_view key) {
    return take<std::string>(args, command, key, [](Reader& r) { return r.read_string(); });
}

// `required` and `defaulted` build a Reader::Field from a member name and a read function that
// stores into the record. They differ only in the two flags: both false for `required`, both true
// for `defaulted`.
Reader::Field required(std::string_view key, std::function<Read<void>(Reader&)> read) { return {key, false, false, std::move(read)}; }
Reader::Field defaulted(std::string_view key, std::function<Read<void>(Reader&)> read) { return {key, true, true, std::move(read)}; }

// Returns the filled record only when the struct read succeeded. Otherwise the reader's error
// passes through unchanged.
template <class T>
Read<T> finish_record(Read<void> read, T&& value) {
    if (!read) return tl::unexpected(read.error());
    return std::forward<T>(value);
}

// Reads the GetPortalDesktopConfig placeholder member, which carries no data.
Read<void> read_unit_field(Reader& r) { return r.read_unit(); }

// --- answers ---

shell::Answer ok_null() { return shell::Answer::success("null"); }
// Every answer carries JSON text: the literals true and false here, and a compact dump for
// records.
shell::Answer ok_bool(bool value) { return shell::Answer::success(value ? "true" : "false"); }
shell::Answer ok_json(const ordered_json& value) { return shell::Answer::success(dump(value)); }
shell::Answer error(std::string_view text) { return shell::Answer::error_text(text); }

// Success becomes the JSON null and failure becomes the error text. Any value in the result is
// dropped.
template <class T>
shell::Answer void_answer(const tl::expected<T, std::string>& result) {
    return result ? ok_null() : error(result.error());
}

std::string not_available(const std::string& command) { return "The command " + command + " is not available yet"; }

// Takes a read guard for the lookup. The feature must match an entry of runtime.features exactly.
bool has_feature(ConfigLock& lock, std::string_view feature) {
    auto config = lock.read();
    const auto& features = config->runtime.features;
    return std::find(features.begin(), features.end(), feature) != features.end();
}

// The Tessary tool's directory, ".tessary" under the application home. Without a home directory
// there is none.
std::optional<std::filesystem::path> tessary_dir() {
    const auto home = utils::app_home_dir();
    if (!home) return std::nullopt;
    return *home / ".tessary";
}

// Only the disk part of the configuration is written, to the file path that the runtime part
// records.
tl::expected<void, std::string> save_settings(const config::AggregateConfig& config) {
    return config.disk.save(config.runtime.config_file_path);
}

// Writes the QEL CLI config file after profile sections were removed from `original`. Without a QEL
// directory there is no file to rewrite; creating the directory would only leave an empty config
// file in a place the user never set up.
tl::expected<void, qel_config::QelConfigError> write_cleaned_qel_config(const std::string& original,
                                                                        const std::string& cleaned) {
    std::error_code ec;
    // The write is skipped only when the read text is empty and the directory is absent. The
    // error_code form keeps a failed check from throwing, and the failure counts as "not a
    // directory".
    if (original.empty() && !std::filesystem::is_directory(qel_config::config_path().parent_path(), ec)) return {};
    return qel_config::write_qel_config(cleaned);
}

// Deletes a profile's credentials file. A name that is not a valid profile name never formed a
// credentials file, and is not let near a path.
void remove_credentials_file(const std::filesystem::path& cache_dir, const std::string& profile_name) {
    if (!credentials::is_valid_profile_name(profile_name)) return;
    std::error_code ec;
    // A missing file or a failed removal is ignored through the error code.
    std::filesystem::remove(credentials::credentials_file_path(cache_dir, profile_name), ec);
}

// The profile name of a credentials file's name ("credentials_" + name + ".json"), if it is one.
std::optional<std::string> credentials_file_profile(const std::string& file_name) {
    // For example, "credentials_work.json" gives "work". "credentials_.json" is refused by the
    // size check, because it is exactly as long as the prefix and suffix together.
    constexpr std::string_view prefix = "credentials_", suffix = ".json";
    if (file_name.size() <= prefix.size() + suffix.size() || !file_name.starts_with(prefix) || !file_name.ends_with(suffix))
        return std::nullopt;
    std::string name = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    if (!credentials::is_valid_profile_name(name)) return std::nullopt;
    return name;
}

}  // namespace

// --- command table ---

const std::vector<std::string>& command_names() {
    // The only names handle dispatches. Any other name is answered "not found" before its
    // arguments are parsed.
    static const std::vector<std::string> names = {
        "reset_ui",         "set_autologin",         "launch_portal",         "inhibit_sleep",
        "get_app_config",   "is_url_trusted",        "delete_profile",        "set_credentials",
        "open_qel_config",  "validate_portal",       "uninhibit_sleep",       "get_qel_profiles",
        "clear_data_and_exit", "check_network_status", "is_sidecar_available", "get_local_credentials",
        "update_profile_settings", "update_application_settings", "get_tessary_cli_version",
    };
    return names;
}

// A subset of command_names. handle itself never consults this list.
const std::vector<std::string>& remote_page_commands() {
    static const std::vector<std::string> names = {
        "set_credentials",     "inhibit_sleep",        "uninhibit_sleep",       "set_autologin",
        "clear_data_and_exit", "is_sidecar_available", "get_local_credentials",
    };
    return names;
}

// --- argument records ---

Read<ResetUI> ResetUI::read(Reader& r) {
    ResetUI out;
    // Page members are camelCase and map onto the record's fields. The record name is passed to
    // read_struct along with the fields.
    const std::array fields{required("credsExpired", utils::json::into(out.creds_expired))};
    return finish_record(r.read_struct("ResetUI", fields), std::move(out));
}

Read<LaunchPortalInput> LaunchPortalInput::read(Reader& r) {
    LaunchPortalInput out;
    // useAsDefaultTessaryProfile may be absent, unlike the three other members. launch_portal
    // treats its absence as false.
    const std::array fields{
        required("url", utils::json::into(out.url)),
        required("profileName", utils::json::into(out.profile_name)),
        defaulted("useAsDefaultTessaryProfile", utils::json::into(out.use_as_default_tessary_profile)),
        required("profileIsLocal", utils::json::into(out.profile_is_local)),
    };
    return finish_record(r.read_struct("LaunchPortalInput", fields), std::move(out));
}

Read<ValidatePortal> ValidatePortal::read(Reader& r) {
    ValidatePortal out;
    const std::array fields{defaulted("url", utils::json::into(out.url))};
    return finish_record(r.read_struct("ValidatePortal", fields), std::move(out));
}

Read<IsURLTrusted> IsURLTrusted::read(Reader& r) {
    IsURLTrusted out;
    const std::array fields{defaulted("url", utils::json::into(out.url))};
    return finish_record(r.read_struct("IsURLTrusted", fields), std::move(out));
}

Read<ProfileSettings> ProfileSettings::read(Reader& r) {
    ProfileSettings out;
    const std::array fields{
        required("profileName", utils::json::into(out.profile_name)),
        required("isAutoLogin", utils::json::into(out.is_auto_login)),
        required("isDefaultTessaryProfile", utils::json::into(out.is_default_tessary_profile)),
    };
    return finish_record(r.read_struct("ProfileSettings", fields), std::move(out));
}

Read<ApplicationSettings> ApplicationSettings::read(Reader& r) {
    ApplicationSettings out;
    const std::array fields{
        required("enableTelemetry", utils::json::into(out.enable_telemetry)),
        required("enableUpdates", utils::json::into(out.enable_updates)),
        required("enableJobdownloadOverwriteFiles", utils::json::into(out.enable_jobdownload_overwrite_files)),
    };
    return finish_record(r.read_struct("ApplicationSettings", fields), std::move(out));
}

Read<SetCredentialsInput> SetCredentialsInput::read(Reader& r) {
    SetCredentialsInput out;
    // Every member is defaulted. Missing ones are caught later: an unparsable expiration fails,
    // and an invalid profile name is refused.
    const std::array fields{
        defaulted("subdomain", utils::json::into(out.subdomain)),
        defaulted("monitorUrl", utils::json::into(out.monitor_url)),
        defaulted("accessKey", utils::json::into(out.access_key)),
        defaulted("secretKey", utils::json::into(out.secret_key)),
        defaulted("sessionToken", utils::json::into(out.session_token)),
        defaulted("accessToken", utils::json::into(out.access_token)),
        defaulted("idToken", utils::json::into(out.id_token)),
        defaulted("region", utils::json::into(out.region)),
        defaulted("expiration", utils::json::into(out.expiration)),
        defaulted("userId", utils::json::into(out.user_id)),
        defaulted("portalUrl", utils::json::into(out.portal_url)),
        defaulted("extraVar", utils::json::into(out.extra_var)),
    };
    return finish_record(r.read_struct("SetCredentialsInput", fields), std::move(out));
}

Read<GetPortalDesktopConfig> GetPortalDesktopConfig::read(Reader& r) {
    const std::array fields{defaulted("placeholder", read_unit_field)};
    return finish_record(r.read_struct("GetPortalDesktopConfig", fields), GetPortalDesktopConfig{});
}

Read<LogoutAndClearDataInput> LogoutAndClearDataInput::read(Reader& r) {
    // Reads an input object with an empty field list. Both this record and
    // GetLocalCredentialsInput carry nothing.
    return finish_record(r.read_struct("LogoutAndClearDataInput", {}), LogoutAndClearDataInput{});
}

Read<GetLocalCredentialsInput> GetLocalCredentialsInput::read(Reader& r) {
    return finish_record(r.read_struct("GetLocalCredentialsInput", {}), GetLocalCredentialsInput{});
}

// --- result records ---

ordered_json to_json(const NetworkStatus& value) {
    // ordered_json keeps insertion order, so members appear in the order they are assigned.
    ordered_json out = ordered_json::object();
    out["status"] = value.status;
    out["url"] = value.url;
    return out;
}

ordered_json to_json(const QELCredentials& value) {
    ordered_json out = ordered_json::object();
    out["accessKeyId"] = value.access_key_id;
    // The secret is exposed into the answer sent to the page. An absent session token or
    // expiration becomes JSON null.
    out["secretAccessKey"] = std::string(value.secret_access_key.expose());
    out["sessionToken"] = value.session_token ? ordered_json(std::string(value.session_token->expose())) : ordered_json();
    out["expiration"] = value.expiration ? ordered_json(*value.expiration) : ordered_json();
    return out;
}

ordered_json to_json(const GetLocalCredentialsOutput& value) {
    ordered_json out = ordered_json::object();
    out["credentials"] = to_json(value.credentials);
    return out;
}

ordered_json to_json(const qel_config::QELProfile& value) {
    ordered_json out = ordered_json::object();
    out["name"] = value.name;
    // An absent region or user id becomes null, so every profile object has all three members.
    out["region"] = value.region ? ordered_json(*value.region) : ordered_json();
    out["userId"] = value.user_id ? ordered_json(*value.user_id) : ordered_json();
    return out;
}

ordered_json to_json(const GetQELProfilesOutput& value) {
    ordered_json profiles = ordered_json::array();
    for (const auto& profile : value.profiles) profiles.push_back(to_json(profile));
    ordered_json out = ordered_json::object();
    out["profiles"] = std::move(profiles);
    return out;
}

ordered_json to_json(const QelConfigErrorOutput& value) {
    ordered_json out = ordered_json::object();
    // get_qel_profiles sets kind to either "io" or "malformed".
    out["kind"] = value.kind;
    out["path"] = value.path;
    return out;
}

// --- bodies ---

tl::expected<config::AggregateConfig, std::string> get_app_config(ConfigLock& lock) {
    // try_read may fail to obtain the lock, which is reported as CONFIG_UNAVAILABLE. Returning
    // dereferences the guard into a copy, so the lock is released once the function returns.
    auto config = lock.try_read();
    if (!config) return tl::unexpected(std::string(CONFIG_UNAVAILABLE));
    return **config;
}

tl::expected<void, std::string> set_autologin(bool auto_login, ConfigLock& lock) {
    auto config = lock.write();
    // An unchanged value is not written to disk again.
    if (config->disk.auto_login_to_recent_profile == auto_login) return {};
    config->disk.auto_login_to_recent_profile = auto_login;
    // A failed save is logged and returned as the command's error. The in-memory value stays
    // changed.
    return logging::log_and_report_error(save_settings(*config),
                                         "Error while writing config during setting autoLogin configuration");
}

// Refuses an invalid profile name before any lock is taken.
tl::expected<void, std::string> update_profile_settings(const ProfileSettings& input, ConfigLock& lock) {
    // The name becomes the automatic sign-in profile, whose credentials file name it forms, and a
    // value of the Tessary tool's file: anything but a valid profile name is refused first.
    if (!credentials::is_valid_profile_name(input.profile_name))
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));
    auto config = lock.write();
    auto& disk = config->disk;
    auto& runtime = config->runtime;
    const std::string& name = input.profile_name;

    // Turning auto-login on makes this profile the most recent and the auto-login profile. Turning
    // it off changes something only when this profile is the current auto-login one. For example,
    // with auto-login on for a, a call for b with auto-login off changes nothing.
    if (input.is_auto_login) {
        disk.auto_login_to_recent_profile = true;
        disk.most_recent_profile = name;
        runtime.autologin_profile_name = name;
    } else if (runtime.autologin_profile_name == name) {
        runtime.autologin_profile_name.reset();
        disk.auto_login_to_recent_profile = false;
    }

    // The Tessary file is updated under the write lock. A failure returns before the
    // default-profile fields and the save; the auto-login changes above stay in the in-memory
    // configuration.
    const auto dir = tessary_dir();
    tl::expected<void, std::string> updated;
    if (!dir) {
        updated = tl::unexpected(std::string("the home directory could not be determined"));
    } else if (auto done = tessary::update_tessary_cli_config(*dir, utils::executable_path(), name,
                                                              input.is_default_tessary_profile);
               !done) {
        updated = tl::unexpected(done.error().text());
    }
    if (auto reported = logging::log_and_report_error(std::move(updated), "Error updating Tessary config"); !reported)
        return reported;

    // These are runtime fields only. save_settings writes just the disk part.
    if (input.is_default_tessary_profile) {
        runtime.default_tessary_profile = name;
        runtime.use_as_default_tessary_profile = true;
    } else if (runtime.default_tessary_profile == name) {
        runtime.default_tessary_profile.reset();
        runtime.use_as_default_tessary_profile.reset();
    }

    return logging::log_and_report_error(save_settings(*config),
                                         "Error writing updated config after settings update for profile");
}

tl::expected<void, std::string> update_application_settings(const ApplicationSettings& input, ConfigLock& lock) {
    auto config = lock.write();
    config->disk.enable_telemetry = input.enable_telemetry;
    {
        // The block limits the telemetry handle to the single switch.
        auto telemetry = telemetry::telemetry_handle();
        telemetry::set_telemetry_enabled(*telemetry, input.enable_telemetry);
    }
    config->disk.enable_updates = input.enable_updates;
    config->disk.enable_jobdownload_overwrite_files = input.enable_jobdownload_overwrite_files;
    return logging::log_and_report_error(save_settings(*config), "Error writing config after updating application settings");
}

tl::expected<void, std::string> delete_profile(const std::string& profile_name, ConfigLock& lock) {
    auto config = lock.write();
    auto& disk = config->disk;
    // The settings are saved before anything else is removed, and a failed save returns early. The
    // credentials file and the QEL sections are touched only after the save succeeds.
    disk.profiles.erase(profile_name);
    // Deleting the most recent profile also turns automatic sign-in off.
    if (disk.most_recent_profile == profile_name) {
        disk.most_recent_profile.reset();
        config->runtime.autologin_profile_name.reset();
        disk.auto_login_to_recent_profile = false;
    }
    if (auto saved = logging::log_and_report_error(save_settings(*config), "Error writing config file after deleting profile.");
        !saved)
        return saved;
    // No secret outlives its profile.
    if (const auto cache_dir = utils::cache_dir()) remove_credentials_file(*cache_dir, profile_name);

    // read_qel_config reports its own warning; an unreadable file is left alone.
    auto text = qel_config::read_qel_config();
    // Without readable QEL text there is nothing to clean, and the deletion still succeeds.
    if (!text) return {};
    auto removed = logging::log_and_report_error(qel_config::remove_profile_sections(*text, {profile_name}),
                                                 "Error removing profile from QEL config");
    if (!removed) return tl::unexpected(removed.error());
    return logging::log_and_report_error(write_cleaned_qel_config(*text, *removed),
                                         "Error writing qel config file while deleting profile.");
}

// A missing file counts as empty text and goes on to the listing. Any other read failure, or text
// that is not UTF-8, answers "io". A listing failure answers "malformed". Each failure is logged
// with the path.
tl::expected<GetQELProfilesOutput, QelConfigErrorOutput> get_qel_profiles() {
    const auto path = qel_config::config_path();
    const std::string path_text = path.string();
    std::string text;
    if (auto read = utils::read_file(path)) {
        text = std::move(*read);
        if (!utils::is_valid_utf8(text)) {
            logging::error(LOG_TARGET, "Error reading QEL config file " + path_text + " - stream did not contain valid UTF-8");
            return tl::unexpected(QelConfigErrorOutput{"io", path_text});
        }
    } else if (!read.error().not_found()) {
        logging::error(LOG_TARGET, "Error reading QEL config file " + path_text + " - " + read.error().message);
        return tl::unexpected(QelConfigErrorOutput{"io", path_text});
    }
    auto profiles = qel_config::list_qel_profiles(text);
    if (!profiles) {
        logging::error(LOG_TARGET, "Error parsing QEL config file " + path_text + " - " + profiles.error());
        return tl::unexpected(QelConfigErrorOutput{"malformed", path_text});
    }
    return GetQELProfilesOutput{std::move(*profiles)};
}

tl::expected<void, std::string> open_qel_config(const Environment& env) {
    logging::info(LOG_TARGET, "Opening QEL config file with xdg-open");
    // Without a program starter in the environment, the command fails with a logged error.
    tl::expected<void, std::string> started =
        env.start_program ? env.start_program("xdg-open", {qel_config::config_path().string()})
                          : tl::unexpected(std::string("no program starter"));
    return logging::log_and_report_error(std::move(started), "Error opening QEL config file");
}

// The sidecar path is resolved from the scope path relative to the executable's directory.
bool is_sidecar_available() { return tessary::sidecar_path(std::string(SIDECAR_SCOPE_PATH)).has_value(); }

tl::expected<void, std::string> is_url_trusted_command(const IsURLTrusted& input, ConfigLock& lock,
                                                       const ReachabilityCheck& check_reachable) {
    // The URL is parsed before the lock is taken, so a malformed address never waits for it.
    if (!utils::Url::parse(input.url)) return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    auto config = lock.try_read();
    if (!config) return tl::unexpected(std::string(CONFIG_UNAVAILABLE));
    // Validated under the read lock: the allowed domains cannot change meanwhile.
    return is_url_trusted(input.url, (*config)->disk.valid_domains, check_reachable);
}

NetworkStatus check_network_status(ConfigLock& lock, const Environment& env) {
    // The probe may take two attempts of two seconds: no lock is held meanwhile, so neither the
    // windows nor the other commands wait for it.
    const bool online = env.probe_connectivity && env.probe_connectivity(NETWORK_STATUS_PROBE_LIMIT);
    // The offline answer leaves the connection state untouched.
    if (!online) return {"offline", "/offline"};
    auto config = lock.write();
    auto& runtime = config->runtime;
    runtime.connection_state = config::connection::Online{};
    // The address is the cached start URL if there is one, else the desktop base URL, else "/".
    return {"online", runtime.start_url.value_or(runtime.desktop_base_url.value_or("/"))};
}

void reset_ui(const ResetUI& input, const SharedState& state, const Environment& env) {
    // Takes the local-credentials mutex, then the configuration write lock, and holds both until
    // the function ends.
    std::lock_guard local(state.local_credentials->mutex);
    state.local_credentials->credentials = PortalDesktopCredentials{};
    auto config = state.config->write();
    auto& runtime = config->runtime;
    runtime.connection_state = config::connection::Disconnected{};
    // The next credential delivery writes the profile again and restarts its refresh watch.
    runtime.has_written_profile_to_qel_config = false;
    // A Tessary config file that cannot be read or parsed counts as empty, silently.
    const auto tessary_config = tessary::load_tessary_cli_config().value_or(tessary::new_tessary_cli_config());
    runtime.default_tessary_profile = tessary::get_default_profile(tessary_config);
    runtime.start_url.reset();
    // Without a host only the state is reset. No window is shown and the connection UI is not
    // updated.
    if (env.host == nullptr) return;
    shell::Host& host = *env.host;
    // Window work is queued to the main loop rather than waited for: the main thread may itself be
    // waiting for the configuration lock held here.
    if (input.creds_expired) {
        // The posted task captures the host by reference and checks again on the main loop that
        // the main window exists.
        host.post([&host] {
            if (host.has_window(std::string(ui::MAIN_WINDOW))) ui::show_main_window(host);
        });
    }
    ui::post_connection_ui(host, runtime, env.translate);
}

void clear_data_and_exit(ConfigLock& lock, const Environment& env) {
    const auto cache_dir = utils::cache_dir();
    // Held until the process ends: nothing may write the configuration back meanwhile.
    auto config = lock.write();
    std::error_code ec;
    // Removal of the settings file ignores any error.
    std::filesystem::remove(config->runtime.config_file_path, ec);

    // The names collected here are the QEL sections removed further down.
    std::vector<std::string> names;
    for (const auto& [name, portal] : config->disk.profiles) {
        names.push_back(name);
        if (cache_dir) remove_credentials_file(*cache_dir, name);
        // Each listed profile loses its credentials file and its refresh watch.
        if (env.stop_refresh_watch) env.stop_refresh_watch(name);
    }
    // The credentials files of profiles that the settings no longer list go too: no secret
    // outlives the data it belonged to.
    if (cache_dir) {
        // An error opening or advancing the directory ends the scan silently.
        for (auto it = std::filesystem::directory_iterator(*cache_dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            if (auto profile = credentials_file_profile(it->path().filename().string())) remove_credentials_file(*cache_dir, *profile);
        }
    }

    // read_qel_config reports its own warning; an unreadable file is left alone.
    if (auto text = qel_config::read_qel_config()) {
        // A failed write of the cleaned text is ignored. A failed cleanup is logged and the file
        // left as it was.
        if (auto cleaned = qel_config::remove_profile_sections(*text, names))
            (void)write_cleaned_qel_config(*text, *cleaned);
        else
            logging::error(LOG_TARGET, "Skipping QEL profile cleanup during clear-data - " + cleaned.error().text());
    }

    // Exits with code 0 through the environment's exit if it has one, otherwise directly.
    if (env.exit_app_with_handle)
        env.exit_app_with_handle(0);
    else
        utils::exit_app_with_handle(0);
}

// --- sign-in ---

namespace {

// Whether the main window shows one of the application's own pages; only those may launch.
bool main_window_shows_local_page(const shell::Host& host) {
    // Reads the host's cached address of the main window. A window with no address, or an address
    // that does not parse, is not a local page.
    const auto shown = host.current_url(std::string(ui::MAIN_WINDOW));
    if (!shown) return false;
    const auto url = utils::Url::parse(*shown);
    if (!url) return false;
    if (url->scheme() == app_config::LOCAL_PAGE_SCHEME) return true;
    const auto domain = url->domain();
    return domain && (*domain == app_config::LOCAL_PAGE_HOST || *domain == "localhost");
}

tl::expected<void, std::string> update_tessary_for_launch(const std::string& profile, bool make_default) {
    const auto dir = tessary_dir();
    if (!dir) return tl::unexpected(std::string("the home directory could not be determined"));
    // A launch that does not make the profile the default passes no profile name and false.
    const std::optional<std::string_view> default_profile =
        make_default ? std::optional<std::string_view>(profile) : std::nullopt;
    if (auto done = tessary::update_tessary_cli_config(*dir, utils::executable_path(), default_profile, make_default); !done)
        return tl::unexpected(done.error().text());
    return {};
}

}  // namespace

void navigate_main_window(shell::Host& host, const utils::Url& url) {
    // Navigation happens on the main loop; the caller may hold the configuration lock, so nothing
    // waits for the outcome here. A script that cannot run is reported when the main loop says so.
    host.evaluate_script(std::string(ui::MAIN_WINDOW), navigation_script(url),
                         [](tl::expected<std::string, std::string> outcome) {
                             if (!outcome) logging::report_error("Error navigating to portal", outcome.error());
                         });
}

std::string new_login_verifier() {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(64);
    // Each round reads 64 random bytes and keeps those below 248 until the verifier has 64
    // characters. A round that loses bytes simply repeats.
    while (out.size() < 64) {
        unsigned char bytes[64];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            // With no flags, getrandom blocks until the system pool is ready. A partial read is
            // continued from where it stopped.
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0) {
                // An interrupted call is retried, and any other failure ends the process.
                if (errno == EINTR) continue;
                utils::fatal_error("the system's random source failed: " + utils::os_error_text(errno));
            }
            got += static_cast<std::size_t>(n);
        }
        // 248 = 4 * 62: rejecting the bytes above keeps every character equally likely.
        for (unsigned char b : bytes) {
            if (b < 248 && out.size() < 64) out.push_back(ALPHABET[b % ALPHABET.size()]);
        }
    }
    return out;
}

std::string navigation_script(const utils::Url& url) {
    return "window.location.replace(" + dump(json(url.href())) + ")";
}

bool switch_instance_listener(protocol::IPCProtocolHandler& handler, const config::AggregateConfig& config,
                              const std::string& profile, std::shared_ptr<protocol::CommandTarget> target) {
    bool served_here = false;
    // Whatever profile the listener served, it is stopped first.
    if (const auto current = handler.listening_profile()) {
        served_here = *current == profile;
        handler.stop_listener(*current);
    }
    // A stopped listener's socket may still accept a connection for a moment: asking it would make
    // this instance hand the profile to itself and exit. When the profile was ours, no one else has it.
    if (!served_here) {
        std::optional<utils::Url> start_url;
        if (config.runtime.start_url) {
            if (auto parsed = utils::Url::parse(*config.runtime.start_url)) start_url = std::move(*parsed);
        }
        // A true answer means another instance took the profile, and the caller then exits.
        if (handler.send_bring_to_foreground(profile, start_url, false)) return true;
    }
    // Without a listener this instance still works; only a second start for the profile would not
    // find it, so the failure is reported and the launch goes on.
    (void)logging::log_and_report_error(handler.start_listener(profile, std::move(target)),
                                        "Error starting the instance listener");
    return false;
}

// Only a listed step returns before any state changes: the page check, the name check, the two URL
// checks and the local-credentials step. Later steps write the runtime profile and then navigate.
tl::expected<void, std::string> launch_portal(const LaunchPortalInput& input, const SharedState& state,
                                              const Environment& env) {
    // 1. Only the application's own page may start a sign-in. The cached address is read: the main
    //    loop may be waiting for the configuration lock that later steps take.
    if (env.host == nullptr || !main_window_shows_local_page(*env.host))
        return tl::unexpected(std::string(INVALID_COMMAND));
    // The name becomes a file name, a config section and a socket name.
    if (!credentials::is_valid_profile_name(input.profile_name))
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));

    // 2-3.
    const auto url = utils::Url::parse(input.url);
    if (!url) return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    tl::expected<std::string, std::string> domain;
    {
        // The domain check runs under a read guard that is released before the grants.
        auto config = state.config->read();
        domain = validate_portal_url(*url, config->disk.valid_domains, env.check_reachable);
    }
    if (!domain) return tl::unexpected(std::string(INVALID_URL_MESSAGE));

    // 4.
    if (env.bridge != nullptr) {
        // The main window gets remote access for the validated domain and the two download grants.
        for (const std::string& grant : {*domain, std::string("download-output"), std::string("download-file")})
            env.bridge->grant_remote_access(std::string(ui::MAIN_WINDOW), grant);
    }

    // 5. Local profiles: the credentials must resolve before anything changes.
    if (input.profile_is_local) {
        // Without a resolver in the environment, a local profile fails with
        // CREDENTIALS_NOT_LOADED.
        tl::expected<void, std::string> resolved =
            env.resolve_local_credentials ? env.resolve_local_credentials(input.profile_name)
                                          : tl::unexpected(std::string(CREDENTIALS_NOT_LOADED));
        if (!resolved)
            return tl::unexpected("Error fetching credentials from profile " + input.profile_name +
                                  ". Is this profile configured correctly?\n " + resolved.error());
    }

    // 6.
    bool handed_over = false;
    {
        // The configuration write lock is taken before the IPC mutex. A failed Tessary update is
        // logged, and the launch goes on.
        auto config = state.config->write();
        auto& runtime = config->runtime;
        runtime.profile_name = input.profile_name;
        runtime.profile_is_local = input.profile_is_local;
        runtime.use_as_default_tessary_profile = input.use_as_default_tessary_profile;
        (void)logging::log_and_report_error(
            update_tessary_for_launch(input.profile_name, input.use_as_default_tessary_profile.value_or(false)),
            "Error updating Tessary config");
        std::lock_guard handler_lock(state.ipc->mutex);
        if (state.ipc->handler)
            handed_over = switch_instance_listener(*state.ipc->handler, *config, input.profile_name, env.instance_target);
    }

    // 7. Another instance runs this profile and has been brought forward.
    if (handed_over) {
        if (!env.exit_app_with_handle) utils::exit_app_with_handle(0);
        env.exit_app_with_handle(0);
        return {};
    }

    // 8.
    auto config = state.config->write();
    auto& runtime = config->runtime;
    // The cached start URL, set when credentials were last delivered, takes precedence over the
    // requested address. It is validated again because it can differ from the requested one.
    auto start = runtime.start_url ? utils::Url::parse(*runtime.start_url) : utils::Url::parse(input.url);
    if (!start) {
        logging::report_error("Invalid start URL: ", start.error());
        return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    }
    if (auto valid = validate_portal_url(*start, config->disk.valid_domains, env.check_reachable); !valid) {
        logging::report_error("Invalid start URL: ", valid.error());
        return tl::unexpected(valid.error());
    }
    // For a sign-in in the system browser, a fresh verifier is stored in the runtime and the start
    // address gets the query pair vrnProfile=<profile>.
    if (runtime.use_system_browser_for_login) {
        runtime.pkce_code_verifier = new_login_verifier();
        start->set_query_pairs({{"vrnProfile", input.profile_name}});
    }
    // The main window's existence is checked through the cached address, without waiting on the
    // main loop.
    if (!env.host->current_url(std::string(ui::MAIN_WINDOW))) {
        logging::report_error("Error navigating to portal", "the main window does not exist");
        return tl::unexpected(std::string("the main window does not exist"));
    }
    navigate_main_window(*env.host, *start);
    logging::info(LOG_TARGET, "Logging into " + start->href());
    return {};
}

std::string portal_display_name(std::string_view portal_url) {
    constexpr std::string_view PREFIX = "https://";
    while (portal_url.starts_with(PREFIX)) portal_url.remove_prefix(PREFIX.size());
    while (portal_url.ends_with('/')) portal_url.remove_suffix(1);
    return std::string(portal_url);
}

tl::expected<void, std::string> write_credentials_file(const std::filesystem::path& path, std::string_view bytes) {
    // The secret file is written atomically. Only the error's message is passed on.
    if (auto written = utils::write_secret_file_atomic(path, bytes); !written)
        return tl::unexpected(written.error().message);
    return {};
}

tl::expected<config::PortalDesktopConfig, std::string> set_credentials(const SetCredentialsInput& input,
                                                                       ConfigLock& lock, const Environment& env) {
    // 1-2.
    const auto expiration = utils::parse_rfc3339(input.expiration);
    if (!expiration) {
        return logging::log_and_report_error(
            tl::expected<config::PortalDesktopConfig, std::string>(
                tl::unexpected(std::string(utils::text(expiration.error())))),
            "Error parsing expiration time");
    }
    credentials::CredentialProcessOutput record;
    record.access_key_id = input.access_key;
    record.secret_access_key = input.secret_key;
    record.session_token = input.session_token;
    record.expiration = *expiration;
    record.access_token = input.access_token;
    record.id_token = input.id_token;
    const utils::SecretString encoded = record.to_json();

    // 3.
    std::optional<ConfigLock::WriteGuard> guard(lock.write());
    config::AggregateConfig& aggregate = **guard;
    auto& runtime = aggregate.runtime;
    // The active profile names the file: a name that is not a profile name never reaches the disk.
    if (!credentials::is_valid_profile_name(runtime.profile_name)) {
        logging::report_error("Error writing credentials file", credentials::INVALID_PROFILE_NAME_TEXT);
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));
    }
    // 4-5. The cached address: the main loop is never waited for under the lock.
    runtime.connection_state = config::connection::Connected{runtime.profile_name};
    if (env.host != nullptr) {
        // The main window's current address becomes the start URL for a later launch and for the
        // network-status answer.
        if (auto shown = env.host->current_url(std::string(ui::MAIN_WINDOW))) runtime.start_url = std::move(*shown);
    }

    // 6.
    const auto cache_dir = utils::cache_dir();
    if (!cache_dir) {
        logging::report_error("Error writing credentials file", "the cache directory could not be determined");
        return tl::unexpected(std::string("the cache directory could not be determined"));
    }
    const auto file = credentials::credentials_file_path(*cache_dir, runtime.profile_name);
    if (auto written = logging::log_and_report_error(write_credentials_file(file, encoded.expose()),
                                                     "Error writing credentials file");
        !written)
        return tl::unexpected(written.error());

    // 7. The first delivery since start-up or the page's reset.
    if (!runtime.has_written_profile_to_qel_config) {
        logging::info(LOG_TARGET, "Writing Profile to .qel/config");
        const qel_config::ProfileEntry profile{runtime.profile_name, input.region, input.user_id};
        const config::PortalConfig portal{input.monitor_url, portal_display_name(input.portal_url)};
        if (auto written = logging::log_and_report_error(
                qel_config::write_profile(profile, portal, aggregate.disk, std::nullopt,
                                          runtime.use_as_default_tessary_profile.value_or(false),
                                          runtime.config_file_path, file.string()),
                "Error Logging in");
            !written)
            return tl::unexpected(written.error());
        // Set only after the profile was written, so a failed write is attempted again at the next
        // delivery.
        runtime.has_written_profile_to_qel_config = true;

        ordered_json payload = ordered_json::object();
        payload["profile_name"] = runtime.profile_name;
        payload["update_url_base"] = input.portal_url;
        payload["region"] = input.region;
        if (env.host != nullptr) {
            env.host->emit(std::string(app_config::CREDENTIALS_EVENT), dump(payload));
            start_refresh_watch(runtime.profile_name, *cache_dir, *env.host);
            // The window is minimized at most once, because the flag is cleared first.
            if (runtime.should_minimize_after_login) {
                runtime.should_minimize_after_login = false;
                env.host->minimize(std::string(ui::MAIN_WINDOW));
            }
        }
    }

    // 8-9. The presentation is updated after the lock is released: the title and tray are set on
    // the main loop, which may itself be waiting for this lock.
    const config::RuntimeConfig shown = runtime;
    config::PortalDesktopConfig settings = aggregate.disk;
    guard.reset();
    if (env.host != nullptr) ui::post_connection_ui(*env.host, shown, env.translate);
    return settings;
}

// The host, bridge, local-credentials resolver and instance target are left at their defaults
// here.
Environment Environment::standard(std::function<void(std::function<void()>)> run_async) {
    Environment env;
    env.run_async = std::move(run_async);
    env.check_reachable = [](std::string_view domain) { return check_domain_reachable(domain); };
    env.check_portal = [](std::string_view url) { return validate_portal(url); };
    env.probe_tessary_cli = [] { return tessary::probe_tessary_cli(); };
    env.start_program = [](const std::string& program, const std::vector<std::string>& args) {
        return utils::start_program(program, args);
    };
    env.probe_connectivity = connectivity::probe_of(connectivity::default_probe_hosts());
    env.translate = [](std::string_view key) { return localization::translate(localization::current_locale(), key); };
    env.exit_app_with_handle = [](int code) { utils::exit_app_with_handle(code); };
    env.stop_refresh_watch = [](const std::string& profile) { commands::stop_refresh_watch(profile); };
    return env;
}

// --- the handler ---

Handler::Handler(SharedState state, Environment env) : m_state(std::move(state)), m_env(std::move(env)) {
    // Refuses to build a handler without all three shared objects. The bodies dereference them
    // without checking.
    if (!m_state.config || !m_state.ipc || !m_state.local_credentials)
        utils::fatal_error("the command handler needs every shared state object");
}

void Handler::handle(shell::Invocation call, shell::Responder respond) {
    const std::string& name = call.command;
    const auto& names = command_names();
    if (std::find(names.begin(), names.end(), name) == names.end())
        return respond(error("command " + name + " not found"));

    // The page's argument object; the bridge hands valid JSON, anything else counts as no object.
    const json args = json::parse(call.args_json, nullptr, false);
    ConfigLock& config_lock = *m_state.config;

    // Asynchronous commands: the task takes the arguments and answers from the worker.
    auto run_async = [&](std::function<shell::Answer()> task) {
        // The job owns the task and a copy of the responder, so it can run after handle returns.
        // Without run_async it runs inline.
        auto job = [task = std::move(task), respond] { respond(task()); };
        if (m_env.run_async)
            m_env.run_async(std::move(job));
        else
            job();
    };

    if (name == "get_app_config") {
        auto input = take_record<GetPortalDesktopConfig>(args, name);
        if (!input) return respond(error(input.error()));
        auto copy = get_app_config(config_lock);
        if (!copy) return respond(error(copy.error()));
        auto encoded = config::to_json(*copy);
        return respond(encoded ? ok_json(*encoded) : error(encoded.error()));
    }
    if (name == "set_autologin") {
        auto auto_login = take_bool(args, name, "autoLogin");
        if (!auto_login) return respond(error(auto_login.error()));
        return respond(void_answer(set_autologin(*auto_login, config_lock)));
    }
    if (name == "update_profile_settings") {
        auto input = take_record<ProfileSettings>(args, name);
        if (!input) return respond(error(input.error()));
        return respond(void_answer(update_profile_settings(*input, config_lock)));
    }
    if (name == "update_application_settings") {
        auto input = take_record<ApplicationSettings>(args, name);
        if (!input) return respond(error(input.error()));
        return respond(void_answer(update_application_settings(*input, config_lock)));
    }
    if (name == "delete_profile") {
        auto profile = take_string(args, name, "profileName");
        if (!profile) return respond(error(profile.error()));
        return respond(void_answer(delete_profile(*profile, config_lock)));
    }
    if (name == "get_qel_profiles") {
        auto profiles = get_qel_profiles();
        // This error is a JSON object giving kind and path, not plain text.
        if (!profiles) return respond(shell::Answer::error_json(dump(to_json(profiles.error()))));
        return respond(ok_json(to_json(*profiles)));
    }
    if (name == "open_qel_config") return respond(void_answer(open_qel_config(m_env)));
    if (name == "is_sidecar_available") return respond(ok_bool(is_sidecar_available()));
    if (name == "get_tessary_cli_version") {
        // Without a probe, the answer is a default Tessary config.
        const auto probed = m_env.probe_tessary_cli ? m_env.probe_tessary_cli() : tessary::TessaryCliConfig{};
        return respond(ok_json(config::to_json(probed)));
    }
    if (name == "is_url_trusted") {
        auto input = take_record<IsURLTrusted>(args, name);
        if (!input) return respond(error(input.error()));
        return respond(void_answer(is_url_trusted_command(*input, config_lock, m_env.check_reachable)));
    }
    if (name == "validate_portal") {
        // Runs on the worker with its own copies of the arguments, name and check.
        return run_async([args, name, check = m_env.check_portal]() -> shell::Answer {
            auto input = take_record<ValidatePortal>(args, name);
            if (!input) return error(input.error());
            if (!check) return error(not_available(name));
            auto valid = check(input->url);
            if (!valid) return error(valid.error());
            // The check refuses every failure with a message; it never answers false.
            return ok_bool(true);
        });
    }
    if (name == "get_local_credentials") {
        // A copy of the shared state, because the task may outlive this call.
        auto state = m_state;
        return run_async([args, name, state]() -> shell::Answer {
            auto input = take_record<GetLocalCredentialsInput>(args, name);
            if (!input) return error(input.error());
            if (!has_feature(*state.config, LOCAL_CREDENTIALS_FEATURE)) return error(INVALID_COMMAND);
            // A local launch keeps no provider chain here, so none is ever selected.
            std::lock_guard local(state.local_credentials->mutex);
            return error(NO_LOCAL_CREDENTIALS);
        });
    }

    if (name == "reset_ui") {
        // The state and environment are copied for the worker. reset_ui takes its locks there, not
        // on the caller's thread.
        return run_async([args, name, state = m_state, env = m_env]() -> shell::Answer {
            auto input = take_record<ResetUI>(args, name);
            if (!input) return error(input.error());
            reset_ui(*input, state, env);
            return ok_null();
        });
    }
    // Runs on the calling thread, which waits for the connectivity probe.
    if (name == "check_network_status") return respond(ok_json(to_json(check_network_status(config_lock, m_env))));
    if (name == "clear_data_and_exit") {
        // The input is checked before anything is deleted. An invalid one is answered and nothing
        // happens.
        auto input = take_record<LogoutAndClearDataInput>(args, name);
        if (!input) return respond(error(input.error()));
        // The process ends inside: the call is never answered.
        return clear_data_and_exit(config_lock, m_env);
    }

    if (name == "launch_portal") {
        // Sign-in work runs on the worker, where the URL checks and the hand-over may block.
        return run_async([args, name, state = m_state, env = m_env]() -> shell::Answer {
            auto input = take_record<LaunchPortalInput>(args, name);
            if (!input) return error(input.error());
            return void_answer(launch_portal(*input, state, env));
        });
    }
    if (name == "set_credentials") {
        return run_async([args, name, state = m_state, env = m_env]() -> shell::Answer {
            auto input = take_record<SetCredentialsInput>(args, name);
            if (!input) return error(input.error());
            // Answers the updated settings as JSON, or the error text.
            auto settings = set_credentials(*input, *state.config, env);
            if (!settings) return error(settings.error());
            return ok_json(config::to_json(*settings));
        });
    }
    if (name == "inhibit_sleep" || name == "uninhibit_sleep") {
        // Sleep inhibition runs inline. Success answers null and failure its error text.
        auto done = name == "inhibit_sleep" ? sleep_inhibitor::inhibit() : sleep_inhibitor::uninhibit();
        return respond(done ? shell::Answer::success("null") : error(done.error()));
    }
    return respond(error(not_available(name)));
}

}  // namespace varnhold::commands
