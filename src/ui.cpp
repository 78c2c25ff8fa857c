/*
 * Builds and drives the desktop app's windows, menus and tray on a shell::Host, and routes their
 * events. run_desktop_app creates the host and installs the termination handler, bridge, secondary
 * windows, close handler, tray and menu handler. setup then registers the credentials listener and
 * creates the main window before the host's loop runs. Handlers act on the main window by its
 * label and call the DesktopStartup hooks, falling back to built-in behaviour when a hook is
 * empty. The tray lives in a mutex-guarded global that update_connection_ui reads, and many
 * callbacks hold host and startup by reference.
 */
#include "ui.h"

#include <charconv>
#include <mutex>
#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "logging.h"
#include "shell/gtk_host.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"
#include "utils/platform.h"
#include "ui_icon.h"
#include "utils/process.h"
#include "shell/notify.h"

namespace varnhold::ui {

namespace {

constexpr std::string_view LOG_TARGET = "varnhold::ui";

// Replaces every occurrence, left to right. The search resumes after the inserted value, so a
// value that contains the placeholder is not expanded again. Example: "%{short_name} must run;
// %{short_name} quits?" gets the product name in both places.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
    for (std::size_t pos = 0; (pos = text.find(placeholder, pos)) != std::string::npos; pos += value.size())
        text.replace(pos, placeholder.size(), value);
    return text;
}

// Falls back to "en." plus the key when no translator is set. create_menu, build_tray and
// update_connection_ui apply the same rule through their own lambdas.
std::string tr(const DesktopStartup& startup, std::string_view key) {
    if (startup.translate) return startup.translate(key);
    return "en." + std::string(key);
}

// A version is dot-separated decimal numbers ("2.40.1"); anything else does not parse.
std::optional<std::vector<unsigned long>> parse_version(std::string_view text) {
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // The last part runs to the end of the text; every other part ends before its dot.
        // Consecutive or trailing dots give an empty part.
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // A part is rejected when it is empty, when from_chars fails (a sign, a space or a letter
        // first, or overflow), or when characters follow the digits. So "2..0", "-2.16.0", "
        // 2.16.0" and "2.16.0-beta" all give nullopt.
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Ends the process through fatal_error instead of returning, so callers can act on the main window
// afterwards without checking again.
void require_main_window(shell::Host& host) {
    if (!host.has_window(std::string(MAIN_WINDOW))) utils::fatal_error("the main window does not exist");
}

// The end of a confirmed quit: child processes ended, exit hooks run (the tray's icon file goes), code 0.
void quit(shell::Host& host, const DesktopStartup& startup) {
    // A set exit hook takes precedence over exit_app, which lets tests record the code instead of
    // exiting.
    if (startup.exit_app_with_handle)
        startup.exit_app_with_handle(host, 0);
    else
        utils::exit_app(0);
}

void clear_cache() {
    const auto dir = utils::cache_dir();
    // Without a cache directory nothing is removed.
    if (!dir) return;
    std::error_code ec;
    // Errors from both calls land in ec and do not stop the function. The directory is created
    // again, empty, so later users still find it.
    std::filesystem::remove_all(*dir, ec);
    std::filesystem::create_directories(*dir, ec);  // 0777 before the file-creation mask
}

}  // namespace

// Returns three menus. File and Help have translated titles, while Edit and the Clear Cache item
// are fixed text, and the entry with empty strings and the true flag is the separator. Item ids
// are the strings on_menu_event dispatches on, and the Help ids equal the secondary windows'
// labels, so choosing one shows that window.
std::vector<shell::Menu> create_menu(const Translate& translate) {
    auto t = [&](std::string_view key) { return translate ? translate(key) : "en." + std::string(key); };
    return {
        {t("file"),
         {{"settings", t("settings"), ""},
          {"switch_profile", t("switch-profile"), ""},
          {"", "", "", true},
          {"clear_cache", "Clear Cache", ""},
          {"quit", t("quit.menu"), "CmdOrCtrl+Q"}}},
        {"Edit", {{"copy_link_to_page", t("copy-link-to-page"), ""}, {"goto_page", t("goto-page"), ""}}},
        {t("help"),
         {{"changelog", t("change-log"), ""}, {"attributions", t("legal-notice"), ""}, {"about", t("about"), ""}}},
    };
}

// Returns the three hidden helper windows. Their labels are the ids on_menu_event passes to
// host.show, and on_close_requested only hides them.
std::vector<shell::WindowOptions> secondary_windows() {
    auto window = [](std::string label, std::string url, std::string title, int w, int h, bool resizable, bool on_top) {
        shell::WindowOptions o;
        o.label = std::move(label);
        o.url = std::move(url);
        o.title = std::move(title);
        o.width = w;
        o.height = h;
        o.resizable = resizable;
        o.always_on_top = on_top;
        o.visible = false;
        return o;
    };
    return {
        window("attributions", "/attributions", "Varnhold - Legal Notices", 1000, 800, true, false),
        window("changelog", "/change-log", "Varnhold - Change Log", 1000, 800, true, false),
        window("about", "/about", "About Varnhold", 400, 400, false, true),
    };
}

// The guard is set only when a check_navigation hook exists. It wraps the hook so that every
// refusal is logged with its URL before false is returned. A create_window failure returns before
// the minimum size is set; otherwise set_min_size's result is returned.
tl::expected<void, std::string> create_main_window(shell::Host& host, const DesktopStartup& startup) {
    shell::WindowOptions options;
    options.label = std::string(MAIN_WINDOW);
    options.url = "/?lng=" + startup.locale;
    options.menu_bar = create_menu(startup.translate);
    if (startup.check_navigation) {
        options.navigation_guard = [check = startup.check_navigation](const std::string& url) {
            if (check(url)) return true;
            logging::error(LOG_TARGET, "Attempted to navigate to invalid domain: " + url);
            return false;
        };
    }
    options.fullscreen = false;
    options.title = "Varnhold - Disconnected";
    options.width = 1280;
    options.height = 1024;
    if (auto created = host.create_window(options); !created) return created;
    return host.set_min_size(options.label, 1024, 768);
}

bool is_webview_supported(std::string_view version, std::string_view minimum) {
    const auto current = parse_version(version);
    if (!current) return false;
    const auto required = parse_version(minimum);
    // An unparseable minimum sets no requirement, so any current version that parses passes.
    if (!required) return true;
    // The shorter version is padded with zeros. "2.16" against "2.16.0" compares 2=2, 16=16 and
    // 0=0, so it is supported; "2.15.9" stops at 15<16 and is not.
    const std::size_t n = std::max(current->size(), required->size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned long a = i < current->size() ? (*current)[i] : 0;
        const unsigned long b = i < required->size() ? (*required)[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

void show_webview_unsupported(shell::Host& host, const DesktopStartup& startup, std::string_view os_type,
                              std::string_view version, std::string_view minimum) {
    logging::info(LOG_TARGET, "OS type: " + std::string(os_type) + ", WebView version: " + std::string(version) +
                                  ", Minimum WebView version: " + std::string(minimum) +
                                  ", Varnhold desktop version: " + std::string(app_config::VERSION));
    std::string text = replace_all(tr(startup, "webview-unsupported"), "%{current_version}", version);
    text = replace_all(std::move(text), "%{minimum_version}", minimum);
    // Shown over the main window with no completion callback; setup_main_window checks that the
    // window exists first.
    host.show_message(std::string(app_config::PRODUCT_NAME), text, std::string(MAIN_WINDOW), nullptr);
}

// Only a failed main window stops setup. An old WebView shows the warning dialog and startup goes
// on, so background work starts in both cases.
tl::expected<void, std::string> setup_main_window(shell::Host& host, const DesktopStartup& startup) {
    if (auto created = create_main_window(host, startup); !created) {
        logging::report_error("Error creating application main window", created.error());
        return created;
    }
    const std::string version = host.webview_version();
    logging::info(LOG_TARGET, "OS type: " + std::string(app_config::OS_TYPE) +
                                  ", Portal type: " + utils::portal_type() + ", WebView version: " + version);
    if (!is_webview_supported(version, app_config::MIN_WEBVIEW_VERSION)) {
        require_main_window(host);
        show_webview_unsupported(host, startup, app_config::OS_TYPE, version, app_config::MIN_WEBVIEW_VERSION);
    }
    if (startup.start_background_work) startup.start_background_work(host);
    return {};
}

// The credentials listener is registered before the main window exists, and only when updates are
// enabled. It holds host and startup by reference, so both must outlive the host.
tl::expected<void, std::string> setup(shell::Host& host, const DesktopStartup& startup) {
    if (startup.enable_updates) {
        host.listen(std::string(app_config::CREDENTIALS_EVENT),
                    [&host, &startup](const std::optional<std::string>& payload) {
                        on_set_credentials_event(host, startup, payload);
                    });
    }
    return setup_main_window(host, startup);
}

void check_for_updates(shell::Host&, std::string, std::string, std::string) {}

// A missing payload, JSON that is not an object, or a missing or non-text field ends the process
// through fatal_error. parse is called without exceptions, so invalid text becomes a discarded
// value that fails the object test.
void on_set_credentials_event(shell::Host& host, const DesktopStartup& startup,
                              const std::optional<std::string>& payload_json) {
    if (!payload_json) utils::fatal_error("set-credentials-event without a payload");
    const auto payload = nlohmann::json::parse(*payload_json, nullptr, false);
    auto text = [&](const char* key) -> std::string {
        if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string())
            utils::fatal_error(std::string("set-credentials-event payload without a text `") + key + "`");
        return payload[key].get<std::string>();
    };
    // All three fields must be text. The language leaves the order of the three lookups open, so
    // which missing field is reported can vary.
    check_for_updates(host, text("profile_name"), text("update_url_base"), text("region"));
    // After the fields are read, the handler blocks for 1500 ms, through the startup sleep hook
    // when one is set.
    const auto pause = std::chrono::milliseconds(1500);
    if (startup.sleep)
        startup.sleep(pause);
    else
        std::this_thread::sleep_for(pause);
}

void on_menu_event(shell::Host& host, const DesktopStartup& startup, const std::string& item_id) {
    if (item_id == "quit") {
        confirm_quit(host, startup);
    } else if (item_id == "settings") {
        host.emit_to_all("portal-desktop-settings-page", std::nullopt);
    } else if (item_id == "goto_page") {
        host.emit_to_all("goto_page", std::nullopt);
    } else if (item_id == "copy_link_to_page") {
        host.emit_to_all("copy_link_to_page", std::nullopt);
    } else if (item_id == "clear_cache") {
        clear_cache();
    } else if (item_id == "switch_profile") {
        if (startup.switch_profile)
            startup.switch_profile(host);
        else
            logging::error(LOG_TARGET, "Switch Profile is not available");
    } else {
        // Any other id is taken as a window label (about, changelog, attributions); an id with no
        // such window is fatal.
        if (!host.has_window(item_id)) utils::fatal_error("no window labelled " + item_id);
        host.show(item_id);
    }
}

// Windows are never closed: the main one is minimised and the others hidden, so they still exist
// for a later show. Both branches return true.
bool on_close_requested(shell::Host& host, const std::string& label) {
    if (label == MAIN_WINDOW)
        host.minimize(label);
    else
        host.hide(label);
    return true;
}

// The main window is focused before the question. Only a yes answer quits, and the callback holds
// host and startup by reference, so both must outlive the dialog.
void confirm_quit(shell::Host& host, const DesktopStartup& startup) {
    require_main_window(host);
    host.focus(std::string(MAIN_WINDOW));
    const std::string title = tr(startup, "quit.title");
    const std::string message = replace_all(tr(startup, "quit.message"), "%{short_name}", app_config::PRODUCT_NAME);
    host.ask_yes_no(title, message, [&host, &startup](bool yes) {
        if (yes) quit(host, startup);
    });
}

// Quits with code 0 without asking, unlike the menu and tray quit.
void on_termination_signal(shell::Host& host, const DesktopStartup& startup, const std::string& signal_name) {
    logging::info(LOG_TARGET, "Received " + signal_name + ": quitting");
    quit(host, startup);
}

// Restores, shows and focuses, in that order; the tests check exactly this call sequence.
void show_main_window(shell::Host& host) {
    require_main_window(host);
    const std::string label(MAIN_WINDOW);
    host.unminimize(label);
    host.show(label);
    host.focus(label);
}

void set_menu_item_enabled(shell::Host& host, const std::string& item_id, bool enabled) {
    // Failures, such as an unknown item id, are only logged, with the host's error text appended.
    if (auto done = host.set_menu_item_enabled(std::string(MAIN_WINDOW), item_id, enabled); !done)
        logging::error(LOG_TARGET, "Failed to set menu item " + item_id + " " + done.error());
}

// The separator entry has an empty id; the other ids match the cases in on_tray_event.
std::vector<shell::TrayItem> build_tray(const Translate& translate) {
    auto t = [&](std::string_view key) { return translate ? translate(key) : "en." + std::string(key); };
    return {
        {"hide", t("show-hide")}, {"switch_profile", t("switch-profile")}, {"", "", true}, {"quit", t("quit.button")}};
}

// Item events return after their branch, so unknown ids do nothing. Click events act only on a
// double click; single left and right clicks are ignored.
void on_tray_event(shell::Host& host, const DesktopStartup& startup, const shell::TrayEvent& event) {
    const std::string label(MAIN_WINDOW);
    if (event.item_id) {
        const std::string& id = *event.item_id;
        if (id == "quit") {
            confirm_quit(host, startup);
        } else if (id == "hide") {
            require_main_window(host);
            // Toggles between minimised and restored; it never hides the window.
            if (host.is_minimized(label)) {
                host.unminimize(label);
                host.focus(label);
            } else {
                host.minimize(label);
            }
        } else if (id == "switch_profile") {
            on_menu_event(host, startup, "switch_profile");
        }
        return;
    }
    if (event.click == shell::TrayClick::Double) {
        require_main_window(host);
        // A double click shows the window before restoring it, the reverse of show_main_window's
        // first two steps.
        host.show(label);
        host.unminimize(label);
        host.focus(label);
    }
}

namespace {

// Serialises reads and replacements of g_tray.
std::mutex g_tray_mutex;
std::unique_ptr<shell::Tray> g_tray;

}  // namespace

// Returns a non-owning pointer; g_tray keeps ownership, and null means no tray is set.
shell::Tray* tray() {
    std::lock_guard lock(g_tray_mutex);
    return g_tray.get();
}

// Replacing the tray destroys the previous one; passing null only removes it.
void set_tray(std::unique_ptr<shell::Tray> tray) {
    std::lock_guard lock(g_tray_mutex);
    g_tray = std::move(tray);
}

// Views the whole embedded byte array; sizeof gives the array's full length.
std::string_view icon_png() { return {reinterpret_cast<const char*>(k_icon_png), sizeof k_icon_png}; }

// Online returns at once and leaves window, tray and menu items unchanged. Connected fills the
// profile name into the texts and enables the Edit items only for a non-local profile; Offline and
// every other state disable them. Example: Connected{"studio-1"} with the tests' translation gives
// the title "Varnhold - studio-1" and the tooltip "Connected to studio-1".
void update_connection_ui(shell::Host& host, const config::RuntimeConfig& runtime, const Translate& translate) {
    auto t = [&](std::string_view key) { return translate ? translate(key) : "en." + std::string(key); };
    const std::string product(app_config::PRODUCT_NAME);
    std::string title, tooltip;
    bool edit_items = false;
    if (std::holds_alternative<config::connection::Online>(runtime.connection_state)) return;
    if (auto* connected = std::get_if<config::connection::Connected>(&runtime.connection_state)) {
        tooltip = replace_all(t("connected.connected-to"), "%{studio_name}", connected->profile);
        title = replace_all(replace_all(t("connected.win-title"), "%{long_name}", product), "%{studio_name}",
                            connected->profile);
        edit_items = !runtime.profile_is_local;
    } else if (std::holds_alternative<config::connection::Offline>(runtime.connection_state)) {
        title = replace_all(t("offline.win-title"), "%{long_name}", product);
        tooltip = t("offline.value");
    } else {
        title = replace_all(t("disconnected.win-title"), "%{long_name}", product);
        tooltip = t("disconnected.value");
    }
    // The main window must exist before its title is set; a missing one is fatal.
    require_main_window(host);
    host.set_title(std::string(MAIN_WINDOW), title);
    // Without a tray only the title and menu items change. With one, tooltip and icon are set on
    // every non-Online update.
    if (shell::Tray* current = tray()) {
        current->set_tooltip(tooltip);
        current->set_icon(icon_png());
    }
    set_menu_item_enabled(host, "copy_link_to_page", edit_items);
    set_menu_item_enabled(host, "goto_page", edit_items);
}

void post_connection_ui(shell::Host& host, const config::RuntimeConfig& runtime, const Translate& translate) {
    // runtime and translate are copied into the task, so the caller may change its own copies
    // after posting. host is captured by reference and must outlive the posted task.
    host.post([&host, runtime, translate] { update_connection_ui(host, runtime, translate); });
}

shell::FrameworkServices framework_services(const DesktopStartup& startup) {
    shell::FrameworkServices services;
    services.app_version = std::string(app_config::VERSION);
    // The URL goes to xdg-open as a single argument.
    services.open_url = [](const std::string& url) { return utils::start_program("xdg-open", {url}); };
    services.notify = [](const std::string& title, const std::string& body) {
        return shell::send_desktop_notification(app_config::PRODUCT_NAME, title, body);
    };
    services.run_in_background = startup.run_in_background;
    return services;
}

// Every callback captures host and startup by reference. The host, the bridge and these captures
// stay valid until host.run returns, and that result is returned.
tl::expected<int, std::string> run_desktop_app(const DesktopStartup& startup) {
    shell::GtkHostOptions options;
    options.local_scheme = std::string(app_config::LOCAL_PAGE_SCHEME);
    options.assets = &shell::AssetTable::embedded();
    options.window_icon_png = icon_png();
    // Without data or cache directories, the WebView storage paths stay unset.
    if (auto data = utils::xdg_data_home()) options.data_dir = *data / app_config::APP_IDENTIFIER / "webview";
    if (auto cache = utils::cache_dir()) options.cache_dir = *cache / "webview";
    auto made = shell::make_gtk_host(options);
    if (!made) return tl::unexpected(made.error());
    shell::Host& host = **made;
    // Before anything that an orderly exit removes (the tray's icon file) exists.
    host.set_termination_handler(
        [&host, &startup](const std::string& signal_name) { on_termination_signal(host, startup, signal_name); });

    // The bridge goes before the windows: every page gets its script from the first load on.
    shell::BridgeOptions bridge_options;
    bridge_options.remote_commands = startup.remote_commands;
    bridge_options.services = framework_services(startup);
    shell::Bridge bridge(host, std::move(bridge_options), nullptr);
    if (startup.command_handler) bridge.set_handler(startup.command_handler(host, bridge));
    host.install_bridge(bridge.hooks());

    for (const shell::WindowOptions& window : secondary_windows())
        if (auto created = host.create_window(window); !created) return tl::unexpected(created.error());
    host.set_close_handler([&host](const std::string& label) { return on_close_requested(host, label); });
    set_tray(shell::make_indicator_tray(
        host, build_tray(startup.translate), tr(startup, "disconnected.value"), icon_png(),
        [&host, &startup](const shell::TrayEvent& event) { on_tray_event(host, startup, event); }));
    // Only menu events from the main window are dispatched; other windows' menus are ignored.
    host.set_menu_handler([&host, &startup](const std::string& label, const std::string& item_id) {
        if (label == MAIN_WINDOW) on_menu_event(host, startup, item_id);
    });
    // A setup failure returns its error without running the loop.
    if (auto done = setup(host, startup); !done) return tl::unexpected(done.error());
    return host.run();
}

bool check_navigation(const std::string& url, const config::AggregateConfig& snapshot,
                      const commands::ReachabilityCheck& check_reachable) {
    const auto parsed = utils::Url::parse(url);
    // A URL that does not parse is refused before any rule runs.
    if (!parsed) return false;
    // First every rule but the network one, so that refused addresses never wait on the network
    // on the main thread; then the reachability test for the domain that the rules reached it with.
    std::optional<std::string> to_reach;
    // The callback given here only records the domain and reports success, so validate_portal_url
    // finishes every other rule without the network.
    const auto rules = commands::validate_portal_url(*parsed, snapshot.disk.valid_domains,
                                                     [&](std::string_view domain) -> tl::expected<void, std::string> {
                                                         to_reach = std::string(domain);
                                                         return {};
                                                     });
    if (!rules) return false;
    // If the rules never asked for a domain, as for the local addresses in the tests, no network
    // check runs; otherwise the real check decides.
    return !to_reach || check_reachable(*to_reach).has_value();
}

}  // namespace varnhold::ui
