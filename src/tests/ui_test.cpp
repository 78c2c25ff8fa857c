/*
 * Tests the desktop UI layer against FakeHost, which records windows, calls, dialogs and emitted
 * events instead of showing anything. The UiTest fixture installs a capturing logger and puts
 * translation, exit and sleep hooks into a DesktopStartup, so quitting records exit codes and the
 * credentials pause records its length. Most tests create the main window first, because the
 * handlers require it, then drive menu, tray, close, signal and connection handlers and compare
 * the fake's recorded state. Version comparison, navigation checks, the tray library search and
 * the icon are tested without the fixture.
 */
#include "ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "logging.h"
#include "utils/exit_utilities.h"
#include "tests/support/fake_host.h"
#include "utils/tests/test_env.h"

namespace varnhold::ui {
namespace {

namespace fs = std::filesystem;

using test::connection_translate;
using test::FakeHost;
using test::FakeTray;

// Formats each entry as level name, target and message separated by single spaces, so tests
// compare whole lines such as "ERROR varnhold::ui ...".
class CapturingLogger final : public logging::Logger {
public:
    std::vector<std::string> lines;
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        lines.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + " " +
                        std::string(message));
    }
};

// English stand-ins for the keys the window code looks up; the real table belongs to localisation.
std::string fake_translate(std::string_view key) {
    // The transparent comparator lets find take the string_view key without building a string.
    // Keys not in the table come back as "en." plus the key, which is how tests tell a translated
    // lookup from an untranslated one.
    static const std::map<std::string, std::string, std::less<>> texts = {
        {"quit.title", "Are you sure?"},
        {"quit.message", "%{short_name} must run; %{short_name} quits?"},
        {"webview-unsupported", "have %{current_version}, need %{minimum_version}"},
        {"file", "File"},
    };
    const auto it = texts.find(key);
    return it != texts.end() ? it->second : "en." + std::string(key);
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<CapturingLogger>();
        logging::install(logger);
        startup.translate = fake_translate;
        startup.locale = "en";
        // Records the code instead of ending the test process.
        startup.exit_app_with_handle = [this](shell::Host&, int code) { exit_codes.push_back(code); };
        // Records each requested pause, so the 1500 ms credentials wait costs no time.
        startup.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    }
    // Installs nullptr in place of this test's logger before the fixture and its logger member are
    // destroyed.
    void TearDown() override { logging::install(nullptr); }

    FakeHost host;
    DesktopStartup startup;
    std::vector<int> exit_codes;
    std::vector<std::chrono::milliseconds> pauses;
    std::shared_ptr<CapturingLogger> logger;
};

TEST_F(UiTest, MainWindowShowsTheLocalPageWithTitleSizeAndMenu) {
    ASSERT_TRUE(create_main_window(host, startup));
    const auto& w = host.windows.at("main");
    // The URL carries the startup locale as the lng query parameter.
    EXPECT_EQ(w.options.url, "/?lng=en");
    EXPECT_EQ(w.title, "Varnhold - Disconnected");
    EXPECT_EQ(w.options.width, 1280);
    EXPECT_EQ(w.options.height, 1024);
    EXPECT_FALSE(w.options.fullscreen);
    EXPECT_EQ(w.min_size, std::pair(1024, 768));
    EXPECT_FALSE(w.options.navigation_guard);  // no guard given: nothing to check yet

    ASSERT_EQ(w.options.menu_bar.size(), 3u);
    EXPECT_EQ(w.options.menu_bar[0].title, "File");
    EXPECT_EQ(w.options.menu_bar[1].title, "Edit");
    // "help" is missing from fake_translate's table, so the fallback text shows. Edit is fixed
    // text and File is translated.
    EXPECT_EQ(w.options.menu_bar[2].title, "en.help");
}

TEST_F(UiTest, MenuBarHasTheItemsInOrderWithTheQuitAccelerator) {
    std::vector<std::string> ids;
    std::string quit_accelerator;
    for (const auto& menu : create_menu(fake_translate))
        for (const auto& item : menu.items) {
            // Separators have no id and are recorded as "-", so their position in the order is
            // checked too.
            ids.push_back(item.separator ? "-" : item.id);
            if (item.id == "quit") quit_accelerator = item.accelerator;
            if (item.id == "clear_cache") {
                // Clear Cache is fixed text, unlike its neighbours.
                EXPECT_EQ(item.title, "Clear Cache");
            }
            if (item.id == "switch_profile") {
                // "switch-profile" is not in the fake table, so the fallback form appears.
                EXPECT_EQ(item.title, "en.switch-profile");
            }
        }
    // The order runs across all three menus: File, then Edit, then Help.
    EXPECT_EQ(ids, (std::vector<std::string>{"settings", "switch_profile", "-", "clear_cache", "quit",
                                             "copy_link_to_page", "goto_page", "changelog", "attributions", "about"}));
    EXPECT_EQ(quit_accelerator, "CmdOrCtrl+Q");
}

TEST_F(UiTest, SecondaryWindowsAreHiddenWithTheirSizesAndFlags) {
    const auto windows = secondary_windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].label, "attributions");
    EXPECT_EQ(windows[0].url, "/attributions");
    EXPECT_EQ(windows[0].title, "Varnhold - Legal Notices");
    EXPECT_EQ(windows[1].label, "changelog");
    EXPECT_EQ(windows[1].url, "/change-log");
    EXPECT_EQ(windows[1].title, "Varnhold - Change Log");
    EXPECT_EQ(windows[2].label, "about");
    EXPECT_EQ(windows[2].title, "About Varnhold");
    // About is the only small, fixed-size, always-on-top window.
    EXPECT_EQ(std::pair(windows[2].width, windows[2].height), std::pair(400, 400));
    EXPECT_FALSE(windows[2].resizable);
    EXPECT_TRUE(windows[2].always_on_top);
    for (const auto& w : windows) {
        // Streaming the label names the failing window in gtest's output.
        EXPECT_FALSE(w.visible) << w.label;
        if (w.label != "about") {
            EXPECT_TRUE(w.resizable) << w.label;
            EXPECT_FALSE(w.always_on_top) << w.label;
            EXPECT_EQ(std::pair(w.width, w.height), std::pair(1000, 800)) << w.label;
        }
    }
}

TEST_F(UiTest, NavigationGuardRefusalIsLoggedWithTheUrl) {
    // Allows only URLs that start with the custom scheme.
    startup.check_navigation = [](const std::string& url) { return url.rfind("varnhold://", 0) == 0; };
    ASSERT_TRUE(create_main_window(host, startup));
    const auto& guard = host.windows.at("main").options.navigation_guard;
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard("varnhold://localhost/create-profile"));
    // An accepted URL logs nothing.
    EXPECT_TRUE(logger->lines.empty());
    EXPECT_FALSE(guard("https://evil.example/"));
    // A refusal logs one error that carries the full URL.
    EXPECT_EQ(logger->lines, std::vector<std::string>{
                                 "ERROR varnhold::ui Attempted to navigate to invalid domain: https://evil.example/"});
}

TEST_F(UiTest, CloseRequestMinimisesMainAndHidesOthers) {
    // The secondary windows exist first, so the about window can be shown and later hidden.
    for (const auto& w : secondary_windows()) ASSERT_TRUE(host.create_window(w));
    ASSERT_TRUE(create_main_window(host, startup));
    host.show("about");

    // The main window is minimised but stays visible; it is never hidden.
    EXPECT_TRUE(on_close_requested(host, "main"));
    EXPECT_TRUE(host.windows.at("main").minimized);
    EXPECT_TRUE(host.windows.at("main").visible);

    EXPECT_TRUE(on_close_requested(host, "about"));
    EXPECT_FALSE(host.windows.at("about").visible);
    EXPECT_FALSE(host.windows.at("about").minimized);

    // Choosing About again shows the same window.
    on_menu_event(host, startup, "about");
    // The menu's about id falls through to showing the existing window by its label.
    EXPECT_TRUE(host.windows.at("about").visible);
}

TEST_F(UiTest, QuitAsksYesNoAndOnlyYesExitsWithZero) {
    ASSERT_TRUE(create_main_window(host, startup));
    on_menu_event(host, startup, "quit");
    // Quitting focuses the main window before it asks.
    EXPECT_TRUE(host.windows.at("main").focused);
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.questions[0].title, "Are you sure?");
    // Both placeholders in the message are replaced with the product name.
    EXPECT_EQ(host.questions[0].message, "Varnhold must run; Varnhold quits?");

    // A no answer leaves the exit hook uncalled.
    host.questions[0].answered(false);
    EXPECT_TRUE(exit_codes.empty());

    // A second attempt asks again, and only its yes answer exits, with code 0.
    confirm_quit(host, startup);
    ASSERT_EQ(host.questions.size(), 2u);
    host.questions[1].answered(true);
    EXPECT_EQ(exit_codes, std::vector<int>{0});
}

TEST_F(UiTest, ATerminationSignalIsLoggedAndQuitsWithZeroWithoutAsking) {
    ASSERT_TRUE(create_main_window(host, startup));
    on_termination_signal(host, startup, "SIGTERM");
    // No question is asked on a termination signal.
    EXPECT_TRUE(host.questions.empty());
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    EXPECT_EQ(logger->lines, std::vector<std::string>{"INFO varnhold::ui Received SIGTERM: quitting"});
}

TEST_F(UiTest, MenuItemsEmitTheirEventsToAllWindows) {
    ASSERT_TRUE(create_main_window(host, startup));
    // settings maps to a differently named event; the other two emit their own id.
    for (const char* id : {"settings", "goto_page", "copy_link_to_page"}) on_menu_event(host, startup, id);
    EXPECT_EQ(host.emitted,
              (std::vector<std::string>{"portal-desktop-settings-page", "goto_page", "copy_link_to_page"}));
}

TEST_F(UiTest, SwitchProfileRunsTheGivenAction) {
    int runs = 0;
    // Captured by reference, so runs counts the calls made through the startup hook.
    startup.switch_profile = [&](shell::Host&) { ++runs; };
    on_menu_event(host, startup, "switch_profile");
    EXPECT_EQ(runs, 1);
}

TEST_F(UiTest, ClearCacheEmptiesTheApplicationCacheDirectory) {
    test::TempDir temp;
    test::ScopedEnv env;
    // With XDG_CACHE_HOME set here, the application cache directory lies inside the temporary
    // directory.
    env.set("XDG_CACHE_HOME", temp.path().string());
    const fs::path dir = temp.path() / "com.quellora.varnhold";
    // A file and a nested directory check that removal is recursive.
    fs::create_directories(dir / "nested");
    std::ofstream(dir / "credentials_dev.json") << "{}";
    std::ofstream(dir / "nested" / "x") << "x";

    on_menu_event(host, startup, "clear_cache");
    // The directory itself is recreated; only its contents go.
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UiTest, SetMenuItemEnabledLogsUnknownItems) {
    ASSERT_TRUE(create_main_window(host, startup));
    // A known item changes the fake's enabled map and logs nothing.
    set_menu_item_enabled(host, "goto_page", false);
    EXPECT_FALSE(host.windows.at("main").enabled.at("goto_page"));
    EXPECT_TRUE(logger->lines.empty());
    // An unknown item is logged with the host's error text appended.
    set_menu_item_enabled(host, "nope", true);
    EXPECT_EQ(logger->lines,
              std::vector<std::string>{"ERROR varnhold::ui Failed to set menu item nope no menu item nope"});
}

TEST_F(UiTest, ShowMainWindowRestoresShowsAndFocusesInOrder) {
    ASSERT_TRUE(create_main_window(host, startup));
    // The calls made while creating the window are cleared, so only show_main_window's sequence is
    // compared.
    host.calls.clear();
    show_main_window(host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

TEST(WebviewVersion, ComparesAgainstTheMinimum) {
    struct Case {
        std::string_view version;
        bool supported;
    };
    // Each row is checked against the minimum 2.16.0. Rows with signs, spaces, letters or empty
    // parts fail to parse and are unsupported.
    const Case cases[] = {
        {"2.16.0", true},   {"2.40.1", true},   {"2.50.6", true}, {"3.0.0", true},    {"2.16.1", true},
        {"2.15.9", false},  {"1.99.99", false}, {"2.16", true},  // missing parts count as zero
        {"", false},        {"2.x.0", false},   {"2..0", false},  {"-2.16.0", false}, {"2.16.0-beta", false},
        {" 2.16.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_webview_supported(c.version, "2.16.0"), c.supported) << c.version;
    // An unparseable minimum accepts any version that parses.
    EXPECT_TRUE(is_webview_supported("1.0.0", "not a version"));
}

TEST(CheckNavigation, OnlyAddressesThatPassEveryOtherRuleWaitForTheNetwork) {
    // The snapshot starts without a domain list of its own; one is set further down.
    config::AggregateConfig snapshot;
    std::vector<std::string> reached;
    bool reachable = true;
    // Records each domain passed to the network check, and fails the check while reachable is
    // false.
    const commands::ReachabilityCheck check = [&](std::string_view domain) -> tl::expected<void, std::string> {
        reached.push_back(std::string(domain));
        if (!reachable) return tl::unexpected(std::string("unreachable"));
        return {};
    };
    const std::pair<const char*, bool> cases[] = {
        {"varnhold://localhost/?lng=en", true},
        {"http://localhost:8123/portal", true},
        {"https://dev.portal.example.com/home", true},
        {"https://untrusted.example.org/", false},
        {"http://dev.portal.example.com/", false},
        {"https://10.0.0.1/", false},
        {"about:blank", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(check_navigation(url, snapshot, check), allowed) << url;
    // Only the one address that passed every other rule reached the network check.
    EXPECT_EQ(reached, std::vector<std::string>{"dev.portal.example.com"});

    reachable = false;
    // The same address is refused once the network check fails.
    EXPECT_FALSE(check_navigation("https://dev.portal.example.com/home", snapshot, check));
    // The settings' own list decides once there is one.
    snapshot.disk.valid_domains = std::vector<std::string>{"corp.example.net"};
    reachable = true;
    // With the list set, the earlier domain is refused even though it is reachable.
    EXPECT_FALSE(check_navigation("https://dev.portal.example.com/home", snapshot, check));
    EXPECT_TRUE(check_navigation("https://corp.example.net/", snapshot, check));
}

TEST_F(UiTest, OldWebviewShowsTheDialogOnTheMainWindowAndStartupGoesOn) {
    int background = 0;
    startup.start_background_work = [&](shell::Host&) { ++background; };
    // A version just below the minimum brings up the warning dialog.
    host.version = "2.15.9";
    ASSERT_TRUE(setup(host, startup));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].title, "Varnhold");
    // The placeholders are filled with the current and the minimum version.
    EXPECT_EQ(host.messages[0].message, "have 2.15.9, need 2.16.0");
    EXPECT_EQ(host.messages[0].parent, "main");
    // Background work still starts, once, despite the dialog.
    EXPECT_EQ(background, 1);

    // A fresh FakeHost's default version passes the check, so no dialog appears.
    FakeHost current;
    ASSERT_TRUE(setup(current, startup));
    EXPECT_TRUE(current.messages.empty());
}

TEST_F(UiTest, SetupFailsWhenTheMainWindowCannotBeCreated) {
    // The fake's creation error is "no display". setup returns it, and report_error logs it under
    // the logging target, not the ui one.
    host.fail_create = true;
    const auto result = setup(host, startup);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no display");
    EXPECT_EQ(logger->lines,
              std::vector<std::string>{"ERROR varnhold::logging Error creating application main window - no display"});
}

TEST_F(UiTest, CredentialsEventListenerExistsOnlyWithUpdatesAndPausesTheEmitter) {
    const std::string payload = R"({"profile_name":"dev","update_url_base":"https://u.example","region":"us-west-2"})";
    // Without updates no listener is registered, so emitting the event causes no pause.
    startup.enable_updates = false;
    ASSERT_TRUE(setup(host, startup));
    host.emit("set-credentials-event", payload);
    EXPECT_TRUE(pauses.empty());

    FakeHost with_updates;
    startup.enable_updates = true;
    ASSERT_TRUE(setup(with_updates, startup));
    with_updates.emit("set-credentials-event", payload);
    // With updates the handler runs once and pauses 1500 ms.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
    // Other event names do not reach the handler.
    with_updates.emit("another-event", payload);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(UiTest, CredentialsEventWithoutAValidPayloadIsFatal) {
    for (const std::optional<std::string>& payload : std::vector<std::optional<std::string>>{
             std::nullopt, "not json", "[]", R"({"profile_name":"dev","update_url_base":"u"})",
             R"({"profile_name":1,"update_url_base":"u","region":"r"})"}) {
        // Each payload (none, invalid JSON, an array, a missing region, a name that is not text)
        // must end the process with the fatal code. EXPECT_EXIT runs the call in a child process.
        EXPECT_EXIT(on_set_credentials_event(host, startup, payload), ::testing::ExitedWithCode(utils::FATAL_EXIT_CODE),
                    "")
            << payload.value_or("(none)");
    }
}

TEST_F(UiTest, ConnectionStateReachesTitleTrayAndEditItems) {
    ASSERT_TRUE(create_main_window(host, startup));
    auto fake_tray = std::make_unique<FakeTray>();
    FakeTray& tray_seen = *fake_tray;
    // The tray is moved into the global; tray_seen keeps a reference for reading its recorded text
    // and icon count.
    set_tray(std::move(fake_tray));
    const auto& window = host.windows.at("main");
    config::RuntimeConfig runtime;
    struct Case {
        config::ConnectionState state;
        bool local;
        const char* title;
        const char* tooltip;
        bool edit_enabled;
    };
    // The rows run in order and depend on each other: an Online row leaves the previous row's
    // texts and enabled states in place.
    const Case cases[] = {
        {config::connection::Connected{"studio-1"}, false, "Varnhold - studio-1", "Connected to studio-1", true},
        {config::connection::Online{}, false, "Varnhold - studio-1", "Connected to studio-1", true},  // unchanged
        {config::connection::Offline{}, false, "Varnhold - Offline", "Offline", false},
        {config::connection::Online{}, false, "Varnhold - Offline", "Offline", false},  // still offline-looking
        {config::connection::Connected{"local"}, true, "Varnhold - local", "Connected to local", false},
        {config::connection::Disconnected{}, false, "Varnhold", "Disconnected", false},
    };
    int icons = 0;
    for (const Case& c : cases) {
        runtime.connection_state = c.state;
        runtime.profile_is_local = c.local;
        update_connection_ui(host, runtime, connection_translate);
        // Every non-Online update sets the icon once, so the expected count grows only on those
        // rows.
        if (!std::holds_alternative<config::connection::Online>(c.state)) ++icons;
        EXPECT_EQ(window.title, c.title);
        EXPECT_EQ(tray_seen.text, c.tooltip);
        EXPECT_EQ(window.enabled.at("copy_link_to_page"), c.edit_enabled) << c.title;
        EXPECT_EQ(window.enabled.at("goto_page"), c.edit_enabled) << c.title;
        EXPECT_EQ(tray_seen.icons, icons);
    }
    // Removing the tray destroys it, so tray_seen is not read after this line.
    set_tray(nullptr);
    runtime.connection_state = config::connection::Offline{};
    update_connection_ui(host, runtime, connection_translate);  // without a tray only the window changes
    EXPECT_EQ(window.title, "Varnhold - Offline");
}

TEST_F(UiTest, TrayMenuAndEvents) {
    ASSERT_TRUE(create_main_window(host, startup));
    const auto items = build_tray(fake_translate);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, "hide");
    EXPECT_EQ(items[1].id, "switch_profile");
    EXPECT_TRUE(items[2].separator);
    EXPECT_EQ(items[3].id, "quit");

    on_tray_event(host, startup, {std::string("hide"), std::nullopt});  // shown: minimise
    EXPECT_TRUE(host.windows.at("main").minimized);
    on_tray_event(host, startup, {std::string("hide"), std::nullopt});  // minimised: restore and focus
    EXPECT_FALSE(host.windows.at("main").minimized);
    EXPECT_TRUE(host.windows.at("main").focused);

    host.calls.clear();
    // Single left and right clicks and unknown item ids leave the host untouched.
    on_tray_event(host, startup, {std::nullopt, shell::TrayClick::Left});
    on_tray_event(host, startup, {std::nullopt, shell::TrayClick::Right});
    on_tray_event(host, startup, {std::string("unknown"), std::nullopt});
    EXPECT_TRUE(host.calls.empty());
    on_tray_event(host, startup, {std::nullopt, shell::TrayClick::Double});
    // A double click shows, restores and focuses, in that order.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

    on_tray_event(host, startup, {std::string("quit"), std::nullopt});
    ASSERT_EQ(host.questions.size(), 1u);
    // A yes answer to the tray's quit exits with code 0.
    host.questions[0].answered(true);
    EXPECT_EQ(exit_codes, std::vector<int>{0});

    int switched = 0;
    startup.switch_profile = [&](shell::Host&) { ++switched; };
    on_tray_event(host, startup, {std::string("switch_profile"), std::nullopt});
    EXPECT_EQ(switched, 1);
}

TEST(TrayLibrary, IndicatorLibrariesAreTriedInOrder) {
    std::vector<std::string> tried;
    int dummy = 0;
    // The opener is called with each candidate name; returning non-null on the third call stops
    // the search there.
    auto found = shell::open_indicator_library([&](const char* name) -> void* {
        tried.emplace_back(name);
        return tried.size() == 3 ? &dummy : nullptr;
    });
    ASSERT_TRUE(found);
    // The result pairs the handle with the name that opened it.
    EXPECT_EQ(found->second, "libayatana-appindicator3.so");
    EXPECT_EQ(tried, (std::vector<std::string>{"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                               "libayatana-appindicator3.so"}));
    tried.clear();
    EXPECT_FALSE(shell::open_indicator_library([&](const char* name) -> void* {
        tried.emplace_back(name);
        return nullptr;
    }));
    // When every attempt fails, all four candidates are tried and nothing is returned.
    EXPECT_EQ(tried.size(), 4u);
}

TEST(TrayIcon, IsThePngBuiltIn) {
    // The embedded bytes start with the standard PNG signature.
    EXPECT_TRUE(icon_png().starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_GT(icon_png().size(), 100u);
}

}  // namespace
}  // namespace varnhold::ui
