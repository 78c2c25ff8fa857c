#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config.h"
#include "portal_rules.h"
#include "shell/bridge.h"
#include "shell/host.h"
#include "shell/tray.h"

// The desktop surface: the main window with its menu bar, the secondary windows, close handling,
// the quit question and the web-view version check. Everything here goes through shell::Host, so
// it runs against a fake host in tests.
namespace varnhold::ui {

/** Looks a text up in the translation table for the process's locale. */
using Translate = std::function<std::string(std::string_view key)>;

/** What start-up hands to the desktop application. */
struct DesktopStartup {
    /** The locale code chosen at start-up; it goes into the main window's address. */
    std::string locale = "en";
    Translate translate;
    /** `enableUpdates` as read at start. */
    bool enable_updates = true;
    /** Decides whether the main window may navigate to an address; null allows every address. */
    std::function<bool(const std::string& url)> check_navigation;
    /** Leaves the current profile (File > Switch Profile); it restarts the program and does not return. */
    std::function<void(shell::Host&)> switch_profile;
    /** Started once the main window exists (the connectivity watch and other background work). */
    std::function<void(shell::Host&)> start_background_work;
    /** Ends the process after a confirmed quit: ends child processes and exits with the code. */
    std::function<void(shell::Host&, int code)> exit_app_with_handle;
    /** Builds the handler of the pages' commands once the host and the bridge exist; none answers
     *  every command "not found". */
    std::function<std::shared_ptr<shell::CommandHandler>(shell::Host&, shell::Bridge&)> command_handler;
    /** The commands a granted portal page may call. */
    std::vector<std::string> remote_commands;
    /** Runs blocking work of the pages' services off the main thread. */
    std::function<void(std::function<void()>)> run_in_background;
    /** Blocks the calling thread; replaced in tests. */
    std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::string_view MAIN_WINDOW = "main";

/** The menu bar of the main window: File, Edit, Help. */
std::vector<shell::Menu> create_menu(const Translate& translate);

/** The secondary windows "attributions", "changelog" and "about", all created hidden. */
std::vector<shell::WindowOptions> secondary_windows();

/** Creates the main window showing "/?lng=" + locale, with its menu bar and navigation guard. */
tl::expected<void, std::string> create_main_window(shell::Host& host, const DesktopStartup& startup);

/** The set-up step: creates the main window, checks the web view's version, starts background work. */
tl::expected<void, std::string> setup(shell::Host& host, const DesktopStartup& startup);
tl::expected<void, std::string> setup_main_window(shell::Host& host, const DesktopStartup& startup);

/** Whether a web-view version is at least `minimum`; a version that does not parse is unsupported. */
bool is_webview_supported(std::string_view version, std::string_view minimum);

/** Tells the user that the web view is too old; the program goes on running. */
void show_webview_unsupported(shell::Host& host, const DesktopStartup& startup, std::string_view os_type,
                              std::string_view version, std::string_view minimum);

/** The listener of "set-credentials-event": starts the update check, then holds the emitting thread
 *  for 1.5 seconds. A payload that is missing or not a SetCredentialsEventPayload is fatal. */
void on_set_credentials_event(shell::Host& host, const DesktopStartup& startup,
                              const std::optional<std::string>& payload_json);

/** The update check after a credential delivery. It performs no work. */
void check_for_updates(shell::Host& host, std::string profile_name, std::string update_url_base, std::string region);

/**
 * The main window's navigation guard: whether `url` passes the portal address rules with the
 * settings of `snapshot`. The reachability test, the only slow rule, runs only for an address that
 * passes every other rule, through `check_reachable` (which start-up makes remember its answers).
 */
bool check_navigation(const std::string& url, const config::AggregateConfig& snapshot,
                      const commands::ReachabilityCheck& check_reachable);

/** Handles a chosen menu item of the main window. */
void on_menu_event(shell::Host& host, const DesktopStartup& startup, const std::string& item_id);

/** A close request: the main window is minimised, any other window hidden; returns true (prevent the close). */
bool on_close_requested(shell::Host& host, const std::string& label);

/** Asks whether to quit; on Yes the process ends with code 0. Returns at once. */
void confirm_quit(shell::Host& host, const DesktopStartup& startup);

/** A request to end the process (SIGTERM, SIGINT, SIGHUP; `signal_name` names it): logged, then the
 *  same exit as a confirmed quit, with code 0. */
void on_termination_signal(shell::Host& host, const DesktopStartup& startup, const std::string& signal_name);

/** Un-minimises, shows and focuses the main window. */
void show_main_window(shell::Host& host);

/** Enables or disables an item of the main window's menu; a failure is logged. */
void set_menu_item_enabled(shell::Host& host, const std::string& item_id, bool enabled);

/** The tray's menu: Show/Hide, Switch Profile, a separator, Quit. */
std::vector<shell::TrayItem> build_tray(const Translate& translate);

/** Handles a tray menu choice or a click on the tray icon. */
void on_tray_event(shell::Host& host, const DesktopStartup& startup, const shell::TrayEvent& event);

/** The process's tray, once built; null when there is none (no indicator library). */
shell::Tray* tray();
/** Installs the process's tray (run_desktop_app does; tests install a fake). */
void set_tray(std::unique_ptr<shell::Tray> tray);

/** The PNG image shown as the tray icon and the windows' icon. */
std::string_view icon_png();

/**
 * Shows the connection state of `runtime` in the main window's title, the tray's tooltip and icon,
 * and the enabled state of the Edit menu's two items. `Online` changes nothing. Callable from any
 * thread; the caller holds the configuration lock.
 */
void update_connection_ui(shell::Host& host, const config::RuntimeConfig& runtime, const Translate& translate);
/**
 * `update_connection_ui` with a copy of `runtime`, queued to the main thread behind the window
 * operations already requested. A caller that holds the configuration lock thus never waits for the
 * main loop, which may itself be waiting for that lock; the states still show in the order queued.
 */
void post_connection_ui(shell::Host& host, const config::RuntimeConfig& runtime, const Translate& translate);
/** The services the bridge offers pages besides commands: version, opening addresses, notifications. */
shell::FrameworkServices framework_services(const DesktopStartup& startup);

/** Builds the host, creates the windows and runs the event loop until the program ends. Returns the
 *  loop's exit code, or an error when the display cannot be opened or the set-up step fails. */
tl::expected<int, std::string> run_desktop_app(const DesktopStartup& startup);

}  // namespace varnhold::ui
