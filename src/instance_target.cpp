/*
 * Carries out the commands that other processes of the program send to this instance. Both
 * handlers share the host and the configuration lock given at construction. logout removes the
 * profile's credentials file and ends the process. bring_to_foreground shows the main window and
 * then, under the configuration's write lock, either checks and follows a redirect URL or resumes
 * the stored start URL of a disconnected session.
 */
#include "instance_target.h"

#include "credentials.h"
#include "logging.h"
#include "ui.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"

namespace varnhold::commands {

namespace {
constexpr std::string_view INSTANCE_LOG_TARGET = "varnhold::commands";
}

InstanceTarget::InstanceTarget(shell::Host& host, std::shared_ptr<ConfigLock> config, ReachabilityCheck check_reachable,
                               std::function<void(int)> exit)
    : m_host(host),
      m_config(std::move(config)),
      m_check_reachable(std::move(check_reachable)),
      m_exit(std::move(exit)) {
    // A missing configuration is fatal here, so the handlers can dereference m_config without
    // checking it.
    if (!m_config) utils::fatal_error("the instance target needs the configuration");
    // An empty check falls back to check_domain_reachable, so validate_portal_url always gets a
    // callable.
    if (!m_check_reachable) m_check_reachable = [](std::string_view domain) { return check_domain_reachable(domain); };
}

void InstanceTarget::logout(const std::string& profile) {
    logging::info(INSTANCE_LOG_TARGET, "Logging out of profile " + profile + " and exiting");
    if (const auto cache_dir = utils::cache_dir()) credentials::delete_credentials_file(*cache_dir, profile);
    // An injected exit function takes over; when it is null, as main passes it, the process ends
    // through exit_app_with_handle.
    if (m_exit) return m_exit(0);
    utils::exit_app_with_handle(0);
}

void InstanceTarget::bring_to_foreground(const std::string&, const protocol::IPCCommand::BringToForeground& command) {
    const std::string main(ui::MAIN_WINDOW);
    // Posted to the main loop before the lock is taken; nothing here waits for the main loop.
    ui::show_main_window(m_host);
    // The write lock is held until the method returns, because the disconnected branch writes
    // should_minimize_after_login into the runtime configuration.
    auto config = m_config->write();
    if (command.url) {
        // The URL must match the configured valid domains and pass the reachability check. A
        // rejected URL is only reported, and the minimise step at the end still runs.
        if (auto valid = validate_portal_url(*command.url, config->disk.valid_domains, m_check_reachable); !valid) {
            logging::report_error("Invalid redirect URL: ", valid.error());
        } else {
            logging::info(INSTANCE_LOG_TARGET,
                          "Received signal to redirect to: " + protocol::redacted_for_log(*command.url));
            navigate_main_window(m_host, *command.url);
        }
    } else {
        auto& runtime = config->runtime;
        const bool disconnected = std::holds_alternative<config::connection::Disconnected>(runtime.connection_state);
        // With no URL, a stored start URL is resumed only while disconnected. A start URL that
        // fails to parse falls through to the plain minimise.
        if (disconnected && runtime.start_url) {
            if (auto start = utils::Url::parse(*runtime.start_url)) {
                // The window is minimised after the sign-in, not now.
                runtime.should_minimize_after_login = command.minimize_after_login;
                navigate_main_window(m_host, *start);
                // This returns early so the window is not minimised before sign-in.
                return;
            }
        }
    }
    // This is reached after a redirect, after a rejected URL, or when no start URL was resumed.
    if (command.minimize_after_login) m_host.minimize(main);
}

}  // namespace varnhold::commands
