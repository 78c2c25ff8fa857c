#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_config.h"
#include "cli.h"
#include "commands.h"
#include "connectivity.h"
#include "config.h"
#include "credentials.h"
#include "instance_target.h"
#include "protocol/linux.h"
#include "protocol/mod.h"
#include "localization.h"
#include "logging.h"
#include "telemetry.h"
#include "tessary/cli.h"
#include "tessary/config.h"
#include "utils/cert_utilities.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"
#include "utils/platform.h"
#include "utils/queue_logger.h"
#include "utils/shell_env.h"
#include "utils/thread_pool.h"
#include "ui.h"
#include "utils/url.h"

namespace {

using namespace varnhold;

// Console output: the text and one line feed; a failure to write is ignored.
void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The command line's early answers: before the logger exists, nothing is logged.
[[noreturn]] void finish_early(const cli::CliAction& action) {
    if (auto* p = std::get_if<cli::action::Print>(&action)) {
        print_line(stdout, p->text);
        utils::exit_app(0);
    }
    if (auto* e = std::get_if<cli::action::Error>(&action)) {
        print_line(stderr, e->text);
        utils::exit_app(1);
    }
    utils::fatal_error("an action that continues start-up was passed to finish_early");
}

// The command line's first look: the version flag and get-credentials are answered before
// anything else, with no environment change, no logger and nothing created on disk. A command line
// that does not parse is set aside here and reported once the settings are read.
void answer_print_only_commands(const std::vector<std::string>& args) {
    auto parsed = cli::parse_command_line(args);
    if (!parsed || parsed->help) return;
    if (parsed->version) finish_early(cli::evaluate_cli(args));
    if (parsed->subcommand == "get-credentials" && parsed->value("profile")) finish_early(cli::evaluate_cli(args));
}

// The process's own environment: the login shell's PATH (a failure leaves it unchanged), the web
// view's renderer setting, the telemetry state that every exit shuts down first, and the fatal-error
// hook.
void prepare_process() {
    utils::import_login_shell_path();
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    { auto state = telemetry::telemetry_handle(); }
    utils::on_exit_app([] {
        if (auto state = telemetry::try_telemetry_handle(std::chrono::seconds(1)))
            telemetry::shutdown_telemetry(**state);
    });
    utils::install_fatal_error_hook();
}

struct AppDirectories {
    std::filesystem::path cache;
    std::filesystem::path config;
};

// The cache and configuration directories exist from here on; without them nothing can run.
AppDirectories create_app_directories() {
    const auto cache_dir = utils::cache_dir();
    if (!cache_dir) utils::fatal_error("no cache directory could be determined");
    const auto config_dir = utils::config_dir();
    if (!config_dir) utils::fatal_error("no configuration directory could be determined");
    for (const auto& dir : {*cache_dir, *config_dir}) {
        // An empty CONFIG_DIR_OVERRIDE names the current directory: there is nothing to create.
        if (dir.empty()) continue;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) utils::fatal_error("could not create the directory " + dir.string() + ": " + ec.message());
    }
    // Interrupted writes of settings and credentials files leave temporary files behind.
    credentials::remove_stale_temp_files(*cache_dir, *config_dir);
    return {*cache_dir, *config_dir};
}

// A missing or unreadable settings file is reported and the defaults are used, not written.
config::PortalDesktopConfig read_settings(const std::filesystem::path& settings_path) {
    logging::info("varnhold", "Config Path: " + settings_path.string());
    return config::PortalDesktopConfig::load(settings_path);
}

// The runtime record as start-up hands it on: paths, the automatic sign-in, the Tessary tools'
// state (a config file that cannot be read counts as empty, silently) and the probes.
config::RuntimeConfig assemble_runtime_config(const std::filesystem::path& settings_path,
                                              const config::PortalDesktopConfig& settings,
                                              const std::filesystem::path& log_file_path) {
    config::RuntimeConfig runtime;
    runtime.config_file_path = settings_path;
    runtime.log_file_path = log_file_path;
    if (settings.auto_login_to_recent_profile) runtime.autologin_profile_name = settings.most_recent_profile;
    runtime.desktop_base_url = std::string(app_config::DESKTOP_BASE_URL);
    auto tessary_config = tessary::load_tessary_cli_config().value_or(tessary::new_tessary_cli_config());
    runtime.default_tessary_profile = tessary::get_default_profile(tessary_config);
    runtime.features = config::default_features();
    {
        auto state = telemetry::telemetry_handle();
        runtime.telemetry_user_type = telemetry::telemetry_user_type(*state);
    }
    runtime.ca_certs_exist = utils::ca_certs_exist();
    runtime.tessary_config = tessary::probe_tessary_cli();
    return runtime;
}

void configure_telemetry(const config::PortalDesktopConfig& settings) {
    auto state = telemetry::telemetry_handle();
    telemetry::configure_telemetry(*state, app_config::VERSION, settings.app_instance_id, settings.enable_telemetry);
}

std::string choose_locale() {
    return localization::select_locale(localization::AVAILABLE_LOCALES,
                                       localization::system_locale().value_or("en-US"));
}

// The single-instance handler works over the XDG cache directory itself; the URL scheme is
// registered with the desktop, and a failure to do so does not stop start-up.
std::shared_ptr<protocol::IPCProtocolHandler> register_url_scheme() {
    const auto socket_dir = utils::xdg_cache_home();
    if (!socket_dir) utils::fatal_error("no XDG cache directory for the instance sockets");
    auto ipc_handler = std::make_shared<protocol::IPCProtocolHandler>(*socket_dir);
    (void)logging::log_and_report_error(protocol::register_scheme(*ipc_handler, app_config::URL_SCHEME),
                                        "Error registering scheme handler: ");
    return ipc_handler;
}

// The command line's action: those that print, log out or create a profile end the process here;
// login and handle-url go on into the desktop application with their profile.
void carry_out_command_line(const std::vector<std::string>& args, config::PortalDesktopConfig& settings,
                            const std::filesystem::path& settings_path, const AppDirectories& dirs,
                            protocol::IPCProtocolHandler& ipc_handler, config::RuntimeConfig& runtime) {
    const cli::CliAction action = cli::evaluate_cli(args);
    if (auto* print = std::get_if<cli::action::Print>(&action)) {
        logging::info("varnhold", print->text);
        print_line(stdout, print->text);
        utils::exit_app(0);
    }
    if (auto* error = std::get_if<cli::action::Error>(&action)) {
        print_line(stderr, error->text);
        logging::error("varnhold", error->text);
        utils::exit_app(1);
    }
    if (auto* login = std::get_if<cli::action::Login>(&action)) {
        if (!settings.profiles.contains(login->profile)) {
            print_line(stderr,
                       login->profile + " is not known to Varnhold. Please login to Varnhold and create this profile");
            utils::exit_app(1);
        }
        print_line(stdout, "Logging into " + login->profile);
        runtime.autologin_profile_name = login->profile;
        runtime.should_minimize_after_login = true;
    }
    if (auto* logout = std::get_if<cli::action::Logout>(&action)) {
        // The name reaches a file name: anything but a valid profile name is refused.
        if (!credentials::is_valid_profile_name(logout->profile)) {
            print_line(stderr, "Could not log out: " + std::string(credentials::INVALID_PROFILE_NAME_TEXT));
            utils::exit_app(1);
        }
        print_line(stdout, "Logging out of profile " + logout->profile);
        cli::logout(ipc_handler, logout->profile);
        utils::exit_app(0);
    }
    if (auto* link = std::get_if<cli::action::HandleUrl>(&action)) {
        auto launch = cli::handle_url(ipc_handler, link->url);
        if (!launch) {
            print_line(stderr, launch.error());
            utils::exit_app(1);
        }
        runtime.autologin_profile_name = launch->profile;
        runtime.start_url = launch->url.href();
    }
    if (auto* create = std::get_if<cli::action::CreateProfile>(&action)) {
        // A failure exits 1: a script must not take it for success.
        const cli::CliAction outcome = cli::create_profile(*create, settings, settings_path, dirs.cache);
        if (auto* done = std::get_if<cli::action::Print>(&outcome)) {
            print_line(stdout, done->text);
            utils::exit_app(0);
        }
        print_line(stderr, std::get<cli::action::Error>(outcome).text);
        utils::exit_app(1);
    }
}

// Another instance that serves the profile to sign in takes over, and this process ends.
void hand_over_to_running_instance(const config::RuntimeConfig& runtime, protocol::IPCProtocolHandler& ipc_handler) {
    if (!runtime.autologin_profile_name) return;
    logging::info("varnhold", "Attempting to see if existing instance is running..");
    std::optional<utils::Url> start_url;
    if (runtime.start_url) start_url = utils::Url::parse(*runtime.start_url).value();
    if (ipc_handler.send_bring_to_foreground(*runtime.autologin_profile_name, start_url,
                                             runtime.should_minimize_after_login)) {
        logging::info("varnhold",
                      "Existing process has been sent to foreground. This instance of Varnhold will now close");
        utils::exit_app(0);
    }
}

// The process goes on running: its log file is opened with what was queued so far, and the
// start-up telemetry and environment probes are recorded.
void commit_to_running(logging::LoggerSetup& logger_setup, config::RuntimeConfig& runtime) {
    logger_setup.logger->flush();
    logger_setup.logger.reset();
    {
        auto state = telemetry::telemetry_handle();
        telemetry::serialize_startup_attributes(*state);
    }
    runtime.is_snap_default_browser = utils::is_snap_default_browser();
    if (!runtime.ca_certs_exist) {
        auto state = telemetry::telemetry_handle();
        telemetry::record_error_event(*state, std::string(app_config::CA_BUNDLE_PATH) + " does not exist",
                                      std::nullopt);
    }
}

// The desktop application takes over the main thread; the process ends through its exit paths.
[[noreturn]] void run_desktop_application(const std::vector<std::string>& args, config::RuntimeConfig runtime,
                                          config::PortalDesktopConfig settings, std::string locale,
                                          std::shared_ptr<protocol::IPCProtocolHandler> ipc_handler) {
    // The three shared state objects of the commands: the configuration behind its reader-writer
    // lock, the single-instance handler behind its mutex, and the local profile's credentials.
    commands::SharedState shared;
    shared.config =
        std::make_shared<commands::ConfigLock>(config::AggregateConfig{std::move(runtime), std::move(settings)});
    shared.ipc = std::make_shared<commands::IpcHandlerLock>();
    shared.ipc->handler = ipc_handler;
    shared.local_credentials = std::make_shared<commands::LocalCredentialsLock>();
    // Asynchronous commands and the pages' blocking services run here; never joined, the process
    // ends through its exit paths.
    auto* workers = new utils::ThreadPool(4);
    auto run_async = [workers](std::function<void()> job) { workers->submit(std::move(job)); };

    ui::DesktopStartup desktop;
    desktop.translate = [](std::string_view key) {
        return localization::translate(localization::current_locale(), key);
    };
    // The main window's guard runs on the main thread for every navigation: it uses the reachability
    // answers of the last ten minutes, which the commands' own checks (a launch's, for one) keep fresh.
    auto reachability = std::make_shared<commands::ReachabilityMemory>(
        [](std::string_view domain) { return commands::check_domain_reachable(domain); }, std::chrono::minutes(10));
    desktop.command_handler = [shared, run_async, reachability, translate = desktop.translate](shell::Host& host,
                                                                                               shell::Bridge& bridge) {
        auto env = commands::Environment::standard(run_async);
        env.host = &host;
        env.bridge = &bridge;
        env.translate = translate;
        env.check_reachable = [reachability](std::string_view domain) { return reachability->fresh(domain); };
        env.instance_target =
            std::make_shared<commands::InstanceTarget>(host, shared.config, env.check_reachable, nullptr);
        return std::make_shared<commands::Handler>(shared, std::move(env));
    };
    // The guard works on the settings as they are now.
    desktop.check_navigation = [snapshot = *shared.config->read(), reachability](const std::string& url) {
        return ui::check_navigation(
            url, snapshot, [reachability](std::string_view domain) { return reachability->remembered(domain); });
    };
    desktop.remote_commands = commands::remote_page_commands();
    desktop.run_in_background = run_async;
    desktop.locale = locale;
    desktop.enable_updates = shared.config->read()->disk.enable_updates;
    desktop.exit_app_with_handle = [](shell::Host&, int code) { utils::exit_app_with_handle(code); };
    desktop.switch_profile = [config = shared.config, args](shell::Host&) {
        // Leaves the current profile: the next start shows the profile list (unless the
        // arguments name a profile). The write lock is held until the process is replaced.
        auto guard = config->write();
        (void)logging::log_and_report_error(
            config::PortalDesktopConfig::update(
                guard->runtime.config_file_path, guard->disk,
                [](config::PortalDesktopConfig& disk) { disk.auto_login_to_recent_profile = false; }),
            "Error while writing config file during switch_profile operation");
        utils::restart_app(args);
    };
    desktop.start_background_work = [config = shared.config, translate = desktop.translate](shell::Host& host) {
        connectivity::WatchOptions watch;
        watch.translate = translate;
        connectivity::start_connectivity_watch(host, config, std::move(watch));
    };
    auto ran = ui::run_desktop_app(desktop);
    if (!ran) {
        // The one failure a user meets at a terminal (no display, say) is also said there.
        print_line(stderr, "varnhold-desktop: the desktop application could not start: " + ran.error());
        utils::fatal_error("the desktop application could not run: " + ran.error());
    }
    utils::exit_app(*ran);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Until the window's main loop takes them over, a request to end waits for a file being replaced.
    utils::end_on_termination_signals();
    const std::vector<std::string> args(argv + 1, argv + argc);

    answer_print_only_commands(args);

    prepare_process();
    // Records are queued in memory until the process commits to running, or the first error record.
    auto logger_setup = logging::setup_logger();
    const AppDirectories dirs = create_app_directories();
    const std::filesystem::path settings_path = dirs.config / "settings.json";
    config::PortalDesktopConfig settings = read_settings(settings_path);
    config::RuntimeConfig runtime = assemble_runtime_config(settings_path, settings, logger_setup.path);
    configure_telemetry(settings);
    std::string locale = choose_locale();
    auto ipc_handler = register_url_scheme();

    carry_out_command_line(args, settings, settings_path, dirs, *ipc_handler, runtime);
    hand_over_to_running_instance(runtime, *ipc_handler);

    commit_to_running(logger_setup, runtime);
    run_desktop_application(args, std::move(runtime), std::move(settings), std::move(locale), std::move(ipc_handler));
}
