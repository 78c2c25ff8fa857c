#include "commands/signin.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "commands/internal.h"
#include "commands/local_credentials.h"
#include "credential_refresh.h"
#include "credentials.h"
#include "logging.h"
#include "protocol/mod.h"
#include "qel_config.h"
#include "ui.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"
#include "utils/platform.h"
#include "utils/process.h"

namespace varnhold::commands {

namespace {

using json = nlohmann::ordered_json;
using internal::LOG_TARGET;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether the main window shows one of the application's own pages; only those may launch.
bool main_window_shows_app_page(const shell::Host& host) {
    const auto shown = host.current_url(std::string(ui::MAIN_WINDOW));
    return shown && shell::is_app_page(*shown);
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
    while (out.size() < 64) {
        unsigned char bytes[64];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0) {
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
        if (handler.send_bring_to_foreground(profile, start_url, false)) return true;
    }
    // Without a listener this instance still works; only a second start for the profile would not
    // find it, so the failure is reported and the launch goes on.
    (void)logging::log_and_report_error(handler.start_listener(profile, std::move(target)),
                                        "Error starting the instance listener");
    return false;
}

tl::expected<void, std::string> launch_portal(const LaunchPortalInput& input, const SharedState& state,
                                              const Environment& env) {
    // Caller check: only the application's own page may start a sign-in. The cached address is
    // read: the main loop may be waiting for the configuration lock that later steps take.
    if (env.host == nullptr || !main_window_shows_app_page(*env.host))
        return tl::unexpected(std::string(INVALID_COMMAND));
    // The name becomes a file name, a config section and a socket name.
    if (!credentials::is_valid_profile_name(input.profile_name))
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));

    // The address and the domain it grants.
    const auto url = utils::Url::parse(input.url);
    if (!url) {
        // The text itself is not logged: it may carry a password that no parser has separated.
        logging::warn(LOG_TARGET, "Refused a portal address that does not parse: " + url.error());
        return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    }
    tl::expected<std::string, std::string> domain;
    bool local_enabled = false;
    {
        auto config = state.config->read();
        domain = validate_portal_url(*url, config->disk.valid_domains, env.check_reachable);
        local_enabled = internal::local_credentials_enabled(config->runtime);
    }
    if (!domain) {
        log_refused_address(*url, domain.error());
        return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    }

    // The portal's domain and the two download domains may use the bridge in the main window.
    if (env.bridge != nullptr) {
        for (const std::string& grant : {*domain, std::string("download-output"), std::string("download-file")})
            env.bridge->grant_remote_access(std::string(ui::MAIN_WINDOW), grant);
    }

    // Local profiles: the SDK's default chain must yield credentials before anything changes; it is
    // kept for get_local_credentials. Without the feature no provider is enabled. No other lock is
    // held while the chain is asked.
    if (input.profile_is_local) {
        auto chain = local_enabled ? LocalProfileChain::prove(input.profile_name)
                                   : tl::unexpected(std::string(CREDENTIALS_NOT_LOADED));
        if (!chain)
            return tl::unexpected("Error fetching credentials from profile " + input.profile_name +
                                  ". Is this profile configured correctly?\n " + chain.error());
        std::lock_guard local(state.local_credentials->mutex);
        state.local_credentials->credentials.chain = std::move(*chain);
    }

    // The profile becomes this instance's: in the runtime state, the Tessary tool's file and the
    // instance socket.
    bool handed_over = false;
    {
        auto config = state.config->write();
        auto& runtime = config->runtime;
        runtime.profile_name = input.profile_name;
        runtime.profile_is_local = input.profile_is_local;
        runtime.use_as_default_tessary_profile = input.use_as_default_tessary_profile;
        const bool make_default = input.use_as_default_tessary_profile.value_or(false);
        (void)logging::log_and_report_error(
            internal::update_tessary_profile(
                make_default ? std::optional<std::string_view>(input.profile_name) : std::nullopt, make_default),
            "Error updating Tessary config");
        std::lock_guard handler_lock(state.ipc->mutex);
        if (state.ipc->handler)
            handed_over =
                switch_instance_listener(*state.ipc->handler, *config, input.profile_name, env.instance_target);
    }

    // Another instance runs this profile and has been brought forward.
    if (handed_over) {
        if (!env.exit_app_with_handle) utils::exit_app_with_handle(0);
        env.exit_app_with_handle(0);
        return {};
    }

    // Navigation: to the saved start address when one is set, else to the portal.
    auto config = state.config->write();
    auto& runtime = config->runtime;
    auto start = runtime.start_url ? utils::Url::parse(*runtime.start_url) : utils::Url::parse(input.url);
    if (!start) {
        logging::report_error("Invalid start URL: ", start.error());
        return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    }
    if (auto valid = validate_portal_url(*start, config->disk.valid_domains, env.check_reachable); !valid) {
        logging::report_error("Invalid start URL: ", valid.error());
        return tl::unexpected(valid.error());
    }
    if (runtime.use_system_browser_for_login) {
        runtime.pkce_code_verifier = new_login_verifier();
        start->set_query_pairs({{"vrnProfile", input.profile_name}});
    }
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

tl::expected<config::PortalDesktopConfig, std::string> set_credentials(const SetCredentialsInput& input,
                                                                       ConfigLock& lock, const Environment& env) {
    // The credential record.
    const auto expiration = utils::parse_rfc3339(input.expiration);
    if (!expiration) {
        return logging::log_and_report_error(tl::expected<config::PortalDesktopConfig, std::string>(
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

    // Everything below happens under the configuration's write lock.
    std::optional<ConfigLock::WriteGuard> guard(lock.write());
    config::AggregateConfig& aggregate = **guard;
    auto& runtime = aggregate.runtime;
    // The active profile names the file: a name that is not a profile name never reaches the disk.
    if (!credentials::is_valid_profile_name(runtime.profile_name)) {
        logging::report_error("Error writing credentials file", credentials::INVALID_PROFILE_NAME_TEXT);
        return tl::unexpected(std::string(credentials::INVALID_PROFILE_NAME_TEXT));
    }
    // Connected, with the portal page as the start address. The cached address: the main loop is never waited for under
    // the lock.
    runtime.connection_state = config::connection::Connected{runtime.profile_name};
    if (env.host != nullptr) {
        if (auto shown = env.host->current_url(std::string(ui::MAIN_WINDOW))) runtime.start_url = std::move(*shown);
    }

    // The credentials file.
    const auto cache_dir = utils::cache_dir();
    if (!cache_dir) {
        logging::report_error("Error writing credentials file", "the cache directory could not be determined");
        return tl::unexpected(std::string("the cache directory could not be determined"));
    }
    const auto file = credentials::credentials_file_path(*cache_dir, runtime.profile_name);
    if (auto written = logging::log_and_report_error(credentials::write_credentials_file(file, encoded.expose()),
                                                     "Error writing credentials file");
        !written)
        return tl::unexpected(written.error());

    // The refresh watch of this profile now also asks for credentials when its file goes missing.
    set_active_refresh_profile(runtime.profile_name);

    // The first delivery since start-up or the page's reset.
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
        runtime.has_written_profile_to_qel_config = true;

        json payload = json::object();
        payload["profile_name"] = runtime.profile_name;
        payload["update_url_base"] = input.portal_url;
        payload["region"] = input.region;
        if (env.host != nullptr) {
            env.host->emit(std::string(app_config::CREDENTIALS_EVENT), dump(payload));
            start_refresh_watch(runtime.profile_name, *cache_dir, *env.host);
            if (runtime.should_minimize_after_login) {
                runtime.should_minimize_after_login = false;
                env.host->minimize(std::string(ui::MAIN_WINDOW));
            }
        }
    }

    // The presentation is updated after the lock is released: the title and tray are set on
    // the main loop, which may itself be waiting for this lock.
    const config::RuntimeConfig shown = runtime;
    config::PortalDesktopConfig settings = aggregate.disk;
    guard.reset();
    if (env.host != nullptr) ui::post_connection_ui(*env.host, shown, env.translate);
    return settings;
}

}  // namespace varnhold::commands
