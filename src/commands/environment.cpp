/*
 * Assembles the Environment that the commands call through: run_async is the caller's, and the
 * other hooks set here each forward to one of the process's own checks, probes, program starter,
 * translator, exit or refresh-watch stop.
 */
#include "commands/state.h"

#include "connectivity.h"
#include "credential_refresh.h"
#include "localization.h"
#include "portal_check.h"
#include "tessary/config.h"
#include "utils/exit_utilities.h"
#include "utils/process.h"

namespace varnhold::commands {

Environment Environment::standard(std::function<void(std::function<void()>)> run_async) {
    Environment env;
    env.run_async = std::move(run_async);
    env.check_reachable = [](std::string_view domain) { return check_domain_reachable(domain); };
    env.check_portal = [](std::string_view url) { return validate_portal(url); };
    env.probe_tessary_cli = [] { return tessary::probe_tessary_cli(); };
    env.start_program = [](const std::string& program, const std::vector<std::string>& args) {
        return utils::start_program(program, args);
    };
    // The probe is built once here from the default host list, not looked up again on each call.
    env.probe_connectivity = connectivity::probe_of(connectivity::default_probe_hosts());
    // The current locale is read at every translation, so a locale change after this point still
    // takes effect.
    env.translate = [](std::string_view key) { return localization::translate(localization::current_locale(), key); };
    env.exit_app_with_handle = [](int code) { utils::exit_app_with_handle(code); };
    env.stop_refresh_watch = [](const std::string& profile) { commands::stop_refresh_watch(profile); };
    return env;
}

}  // namespace varnhold::commands
