#include "commands/session.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/internal.h"
#include "commands/local_credentials.h"
#include "connectivity.h"
#include "credentials.h"
#include "logging.h"
#include "qel_config.h"
#include "tessary/config.h"
#include "ui.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"

namespace varnhold::commands {

namespace {

// The profile name of a credentials file's name ("credentials_" + name + ".json"), if it is one.
std::optional<std::string> credentials_file_profile(const std::string& file_name) {
    constexpr std::string_view prefix = "credentials_", suffix = ".json";
    if (file_name.size() <= prefix.size() + suffix.size() || !file_name.starts_with(prefix) ||
        !file_name.ends_with(suffix))
        return std::nullopt;
    std::string name = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
    if (!credentials::is_valid_profile_name(name)) return std::nullopt;
    return name;
}

}  // namespace

NetworkStatus check_network_status(ConfigLock& lock, const Environment& env) {
    // The probe may take two attempts of two seconds: no lock is held meanwhile, so neither the
    // windows nor the other commands wait for it.
    const bool online = env.probe_connectivity && env.probe_connectivity(NETWORK_STATUS_PROBE_LIMIT);
    if (!online) return {"offline", "/offline"};
    auto config = lock.write();
    auto& runtime = config->runtime;
    const bool was_offline = std::holds_alternative<config::connection::Offline>(runtime.connection_state);
    // Marking an offline instance Online would leave its title offline for good: the connectivity
    // watch no longer sees it offline, and Online changes no presentation.
    runtime.connection_state = was_offline ? connectivity::state_back_online(runtime) : config::connection::Online{};
    if (was_offline && env.host != nullptr) ui::post_connection_ui(*env.host, runtime, env.translate);
    return {"online", runtime.start_url.value_or(runtime.desktop_base_url.value_or("/"))};
}

tl::expected<GetLocalCredentialsOutput, std::string> get_local_credentials(const SharedState& state,
                                                                           const Environment& env) {
    if (!internal::local_credentials_enabled(state.config->read()->runtime))
        return tl::unexpected(std::string(INVALID_COMMAND));
    std::shared_ptr<const LocalProfileChain> chain;
    {
        std::lock_guard local(state.local_credentials->mutex);
        chain = state.local_credentials->credentials.chain;
    }
    while (chain) {
        // Asked without the lock: the request runs SDK code to its end, and a reset must not wait
        // for a slow provider.
        auto credentials = chain->credentials();
        if (!credentials) {
            logging::report_error("Error retrieving credentials for QEL Profile", credentials.error());
            return tl::unexpected(credentials.error());
        }
        config::RuntimeConfig shown;
        {
            std::lock_guard local(state.local_credentials->mutex);
            if (state.local_credentials->credentials.chain != chain) {
                // Reset or replaced while it was asked: those credentials belong to a profile that is
                // no longer selected.
                chain = state.local_credentials->credentials.chain;
                continue;
            }
            auto config = state.config->write();
            auto& runtime = config->runtime;
            runtime.connection_state = config::connection::Connected{runtime.profile_name};
            // The cached address: the main loop is never waited for under the lock.
            if (env.host != nullptr) {
                if (auto page = env.host->current_url(std::string(ui::MAIN_WINDOW)))
                    runtime.start_url = std::move(*page);
            }
            shown = runtime;
        }
        // The title and tray are set on the main loop, which may itself be waiting for the lock.
        if (env.host != nullptr) ui::post_connection_ui(*env.host, shown, env.translate);
        return GetLocalCredentialsOutput{std::move(*credentials)};
    }
    return tl::unexpected(std::string(NO_LOCAL_CREDENTIALS));
}

void reset_ui(const ResetUI& input, const SharedState& state, const Environment& env) {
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
    if (env.host == nullptr) return;
    shell::Host& host = *env.host;
    // Window work is queued to the main loop rather than waited for: the main thread may itself be
    // waiting for the configuration lock held here.
    if (input.creds_expired) {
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
    std::filesystem::remove(config->runtime.config_file_path, ec);

    std::vector<std::string> names;
    for (const auto& [name, portal] : config->disk.profiles) {
        names.push_back(name);
        if (cache_dir) credentials::delete_credentials_file(*cache_dir, name);
        if (env.stop_refresh_watch) env.stop_refresh_watch(name);
    }
    // The credentials files of profiles that the settings no longer list go too, and so do the
    // copies that interrupted writes left: no secret outlives the data it belonged to.
    if (cache_dir) {
        for (auto it = std::filesystem::directory_iterator(*cache_dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (auto profile = credentials_file_profile(it->path().filename().string()))
                credentials::delete_credentials_file(*cache_dir, *profile);
        }
        // Every age: the data is going, and this instance holds the configuration until it ends.
        credentials::remove_stale_temp_files(*cache_dir, config->runtime.config_file_path.parent_path(),
                                             std::chrono::seconds(0));
    }

    // A file that is not INI is left alone and reported; a failed write is not: the data are going either way.
    if (auto removed = qel_config::remove_profiles_from_qel_config(names);
        !removed && removed.error().kind == qel_config::QelConfigError::Kind::Parse)
        logging::error(internal::LOG_TARGET,
                       "Skipping QEL profile cleanup during clear-data - " + removed.error().text());

    if (env.exit_app_with_handle)
        env.exit_app_with_handle(0);
    else
        utils::exit_app_with_handle(0);
}

}  // namespace varnhold::commands
