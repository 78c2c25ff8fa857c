#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "config.h"
#include "portal_rules.h"
#include "qel_config.h"
#include "shell/bridge.h"
#include "tessary/cli.h"
#include "ui.h"
#include "utils/json_reader.h"
#include "utils/rw_lock.h"
#include "utils/url.h"

namespace varnhold::protocol {
class IPCProtocolHandler;
class CommandTarget;
}

// The command handler of the pages: the command table, argument taking, the answers, and the
// bodies of the profile and settings commands. Synchronous commands run on the main thread inside
// the page's call; asynchronous ones run on the worker pool and answer from there.
namespace varnhold::commands {

/** The reader-writer lock over the process's one `AggregateConfig`. */
using ConfigLock = utils::RwLock<config::AggregateConfig>;

/** The credentials provider of the last local profile launched; nothing until a local launch fills it. */
struct PortalDesktopCredentials {};

/** `IPCProtocolHandler` behind its mutex (taken inside the configuration lock, never around it). */
struct IpcHandlerLock {
    std::mutex mutex;
    std::shared_ptr<protocol::IPCProtocolHandler> handler;
};

/** `PortalDesktopCredentials` behind its mutex (taken before the configuration lock, never inside it). */
struct LocalCredentialsLock {
    std::mutex mutex;
    PortalDesktopCredentials credentials;
};

/** The shared state objects that start-up registers; commands receive them, never from the page. */
struct SharedState {
    std::shared_ptr<ConfigLock> config;                       // aggConfigLock, configLock
    std::shared_ptr<IpcHandlerLock> ipc;                      // handlerLock
    std::shared_ptr<LocalCredentialsLock> local_credentials;  // localCredentialsLock
};

/** What the command bodies reach besides their arguments; tests replace the pieces. */
struct Environment {
    shell::Host* host = nullptr;
    /** The page bridge, for granting a portal's domain access. */
    shell::Bridge* bridge = nullptr;
    /** Runs an asynchronous command's task on the worker pool. */
    std::function<void(std::function<void()>)> run_async;
    /** The portal's reachability test of the address rules. */
    ReachabilityCheck check_reachable;
    /** The portal check of `validate_portal`. */
    std::function<tl::expected<bool, std::string>(std::string_view url)> check_portal;
    /** The sidecar probe of `get_tessary_cli_version`. */
    std::function<tessary::TessaryCliConfig()> probe_tessary_cli;
    /** Starts a program without waiting for it. */
    std::function<tl::expected<void, std::string>(const std::string& program, const std::vector<std::string>& args)>
        start_program;
    /** The connectivity check with its time limit per attempt; none counts as offline. */
    std::function<bool(std::chrono::milliseconds limit_per_attempt)> probe_connectivity;
    /** The texts of the window title and tray. */
    std::function<std::string(std::string_view key)> translate;
    /** Stops a profile's credential refresh watch; none when there are no watches. */
    std::function<void(const std::string& profile_name)> stop_refresh_watch;
    /** Ends the child processes and the process with the code (tests record the code instead). */
    std::function<void(int code)> exit_app_with_handle;
    /** What this instance's single-instance listener does with the commands it receives. */
    std::shared_ptr<protocol::CommandTarget> instance_target;
    /** Proves that a local profile's credentials resolve (the SDK's default chain); the error is the
     *  credentials error's text. None answers that the provider was not enabled. */
    std::function<tl::expected<void, std::string>(const std::string& profile)> resolve_local_credentials;

    /** The real services: worker pool supplied by the caller, everything else the program's own. */
    static Environment standard(std::function<void(std::function<void()>)> run_async);
};

// Texts of the handler and the bodies.
inline constexpr std::string_view INVALID_COMMAND = "Invalid Command";
inline constexpr std::string_view CONFIG_UNAVAILABLE = "Configuration temporarily unavailable, please try again";
inline constexpr std::string_view LOCAL_CREDENTIALS_FEATURE = "local-credentials";
/** The answer of `get_local_credentials` when no local profile's provider chain is held. */
inline constexpr std::string_view NO_LOCAL_CREDENTIALS = "Programming error: No local credentials selected";
/** Time allowed for one connection attempt of `check_network_status`. */
inline constexpr std::chrono::milliseconds NETWORK_STATUS_PROBE_LIMIT{2000};

/** The nineteen commands, in table order. */
const std::vector<std::string>& command_names();
/** The seven commands that a granted portal page may call. */
const std::vector<std::string>& remote_page_commands();

// --- argument records (read from the page) ---

using utils::json::Read;
using utils::json::Reader;

struct ResetUI {
    bool creds_expired = false;
    static Read<ResetUI> read(Reader& r);
};
struct LaunchPortalInput {
    std::string url;
    std::string profile_name;
    std::optional<bool> use_as_default_tessary_profile;
    bool profile_is_local = false;
    static Read<LaunchPortalInput> read(Reader& r);
};
struct ValidatePortal {
    std::string url;
    static Read<ValidatePortal> read(Reader& r);
};
struct IsURLTrusted {
    std::string url;
    static Read<IsURLTrusted> read(Reader& r);
};
struct ProfileSettings {
    std::string profile_name;
    bool is_auto_login = false;
    bool is_default_tessary_profile = false;
    static Read<ProfileSettings> read(Reader& r);
};
struct ApplicationSettings {
    bool enable_telemetry = false;
    bool enable_updates = false;
    bool enable_jobdownload_overwrite_files = false;
    static Read<ApplicationSettings> read(Reader& r);
};
struct SetCredentialsInput {
    std::string subdomain;
    std::string monitor_url;
    std::string access_key;
    utils::SecretString secret_key;
    utils::SecretString session_token;
    utils::SecretString access_token;
    utils::SecretString id_token;
    std::string region;
    std::string expiration;
    std::string user_id;
    std::string portal_url;
    std::string extra_var;
    static Read<SetCredentialsInput> read(Reader& r);
};
struct GetPortalDesktopConfig {
    static Read<GetPortalDesktopConfig> read(Reader& r);
};
struct LogoutAndClearDataInput {
    static Read<LogoutAndClearDataInput> read(Reader& r);
};
struct GetLocalCredentialsInput {
    static Read<GetLocalCredentialsInput> read(Reader& r);
};

// --- result records (written for the page), keys in declared order ---

struct NetworkStatus {
    std::string status;
    std::string url;
};
struct QELCredentials {
    std::string access_key_id;
    utils::SecretString secret_access_key;
    std::optional<utils::SecretString> session_token;
    /** Whole milliseconds since the Unix epoch; none for credentials that do not expire. */
    std::optional<std::int64_t> expiration;
};
struct GetLocalCredentialsOutput {
    QELCredentials credentials;
};
struct GetQELProfilesOutput {
    std::vector<qel_config::QELProfile> profiles;
};
struct QelConfigErrorOutput {
    std::string kind;  // "io" or "malformed"
    std::string path;
};

nlohmann::ordered_json to_json(const NetworkStatus& value);
nlohmann::ordered_json to_json(const QELCredentials& value);
nlohmann::ordered_json to_json(const GetLocalCredentialsOutput& value);
nlohmann::ordered_json to_json(const qel_config::QELProfile& value);
nlohmann::ordered_json to_json(const GetQELProfilesOutput& value);
nlohmann::ordered_json to_json(const QelConfigErrorOutput& value);

// --- command bodies of the profile and settings commands ---

/** A copy of the whole configuration, or CONFIG_UNAVAILABLE while a writer holds or awaits the lock. */
tl::expected<config::AggregateConfig, std::string> get_app_config(ConfigLock& lock);
tl::expected<void, std::string> set_autologin(bool auto_login, ConfigLock& lock);
tl::expected<void, std::string> update_profile_settings(const ProfileSettings& input, ConfigLock& lock);
tl::expected<void, std::string> update_application_settings(const ApplicationSettings& input, ConfigLock& lock);
tl::expected<void, std::string> delete_profile(const std::string& profile_name, ConfigLock& lock);
tl::expected<GetQELProfilesOutput, QelConfigErrorOutput> get_qel_profiles();
tl::expected<void, std::string> open_qel_config(const Environment& env);
bool is_sidecar_available();
/** Nothing when the address is acceptable, else "Invalid Varnhold URL" or CONFIG_UNAVAILABLE. */
tl::expected<void, std::string> is_url_trusted_command(const IsURLTrusted& input, ConfigLock& lock,
                                                       const ReachabilityCheck& check_reachable);

/**
 * Body of `check_network_status`: probes first, with no lock held, and only then takes the write
 * lock to mark the state Online. Offline answers {"offline", "/offline"} and changes nothing.
 */
NetworkStatus check_network_status(ConfigLock& lock, const Environment& env);

/**
 * Body of `reset_ui`: forgets the local profile's credentials provider and returns the instance to
 * its signed-out state; with `creds_expired` the main window comes to the front.
 */
void reset_ui(const ResetUI& input, const SharedState& state, const Environment& env);

/**
 * Body of `clear_data_and_exit`: deletes settings.json, the credentials file of every profile
 * (listed in the settings or not) and the listed profiles' sections of the QEL CLI config file,
 * stops their refresh watches and ends the process with code 0 through `env.exit_app_with_handle`.
 * The configuration lock stays taken until the process ends.
 */
void clear_data_and_exit(ConfigLock& lock, const Environment& env);
// --- sign-in ---

/** The credentials error's text when no local provider resolves a profile. */
inline constexpr std::string_view CREDENTIALS_NOT_LOADED = "the credential provider was not enabled";

/** Body of `launch_portal`: nothing on success, else the text the page receives. May end the process
 *  (through `env.exit_app`) when another instance already serves the profile. */
tl::expected<void, std::string> launch_portal(const LaunchPortalInput& input, const SharedState& state,
                                              const Environment& env);

/**
 * Moves the single-instance socket to `profile`: stops this instance's listener, offers the profile
 * to an instance that may already serve it (answering true when one took it), else starts listening.
 * The caller holds the configuration's write lock (`config`) and the handler's mutex.
 */
bool switch_instance_listener(protocol::IPCProtocolHandler& handler, const config::AggregateConfig& config,
                              const std::string& profile, std::shared_ptr<protocol::CommandTarget> target);

/** 64 characters drawn uniformly from ASCII letters and digits with the system's secure random source. */
std::string new_login_verifier();

/** The script that replaces the page with `url`; the address is a JSON string literal, never spliced source. */
std::string navigation_script(const utils::Url& url);

/** Replaces the main window's page with `url` without waiting for the main loop. */
void navigate_main_window(shell::Host& host, const utils::Url& url);

/** Body of `set_credentials`: the settings after the delivery, else the text the page receives. */
tl::expected<config::PortalDesktopConfig, std::string> set_credentials(const SetCredentialsInput& input,
                                                                       ConfigLock& lock, const Environment& env);

/** The credentials file is replaced whole: a new 0600 file in the same directory renamed over it. */
tl::expected<void, std::string> write_credentials_file(const std::filesystem::path& path, std::string_view bytes);

/** `portalUrl` without its leading "https://" prefixes and trailing slashes. */
std::string portal_display_name(std::string_view portal_url);

/** The command handler that the bridge calls for every command. */
class Handler final : public shell::CommandHandler {
public:
    Handler(SharedState state, Environment env);
    void handle(shell::Invocation call, shell::Responder respond) override;

private:
    SharedState m_state;
    Environment m_env;
};

}  // namespace varnhold::commands
