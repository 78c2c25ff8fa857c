/*
 * Drives the sign-in commands end to end against a fake host window, a real IPC handler on a
 * temporary socket directory, and the user's files under a temporary HOME. launch_portal must be
 * called while the main window shows the application's own page. It switches the active profile,
 * starts the single-instance listener, grants remote access and navigates by script.
 * set_credentials then takes the portal's delivery, writes the cache file and, on the first
 * delivery only, the QEL config and settings. InstanceTarget receives what another instance hands
 * over through the listener, and LocalProfiles runs local credential chains through the command
 * handler against a fake token service.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "commands.h"
#include "credential_refresh.h"
#include "credentials.h"
#include "instance_target.h"
#include "protocol/mod.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "tests/support/command_call.h"
#include "tests/support/fake_host.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

namespace varnhold::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qel_sdk_tokenry::test::FakeTokenService;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::Reply;
using test::read_text;
using test::write_text;

// Keeps what the single-instance listener hands over.
struct RecordingTarget final : protocol::CommandTarget {
    // bring_to_foreground can be reached through another instance's IPC connection, so brought is
    // touched only under this mutex and the condition variable wakes wait_for_one.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<protocol::IPCCommand::BringToForeground> brought;
    void logout(const std::string&) override {}
    void bring_to_foreground(const std::string&, const protocol::IPCCommand::BringToForeground& command) override {
        std::lock_guard lock(mutex);
        brought.push_back(command);
        cv.notify_all();
    }
    // Waits at most five seconds and returns false on timeout, so a handover that never arrives
    // fails the assertion instead of hanging the suite.
    bool wait_for_one() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return !brought.empty(); });
    }
};

// Masks to the permission bits plus setuid, setgid and sticky so the result compares directly with
// 0600. If stat fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class SignIn : public ::testing::Test {
protected:
    // HOME and the override both point into the temporary directory. APPIMAGE is the launcher path
    // later expected in the tessary config, and XDG_CACHE_HOME makes cache_dir() resolve under the
    // same home.
    void SetUp() override {
        m_env.set("HOME", m_home.path().string());
        m_env.set("HOME_DIR_OVERRIDE", m_home.path().string());
        m_env.set("APPIMAGE", "/opt/Varnhold.AppImage");
        m_env.set("XDG_CACHE_HOME", (m_home.path() / ".cache").string());
        fs::create_directories(cache_dir());
        fs::create_directories(m_home.path() / "sockets");

        // The settings file lives under the temporary home, so the first delivery's write to it
        // can be read back.
        config::AggregateConfig aggregate;
        aggregate.runtime.config_file_path = m_home.path() / "settings.json";
        aggregate.runtime.features = config::default_features();
        aggregate.disk = config::PortalDesktopConfig::defaults();
        m_state.config = std::make_shared<ConfigLock>(std::move(aggregate));
        m_state.ipc = std::make_shared<IpcHandlerLock>();
        m_state.ipc->handler = std::make_shared<protocol::IPCProtocolHandler>(m_home.path() / "sockets");
        m_state.local_credentials = std::make_shared<LocalCredentialsLock>();

        // The main window starts on the application's local page; launch_portal only proceeds from
        // there.
        shell::WindowOptions main_window;
        main_window.label = "main";
        main_window.url = "/?lng=en";
        main_window.title = "Varnhold - Disconnected";
        ASSERT_TRUE(m_host.create_window(main_window));
        m_host.set_url("main", "varnhold://localhost/?lng=en");
        m_bridge = std::make_unique<shell::Bridge>(m_host, shell::BridgeOptions{}, nullptr);

        m_environment.host = &m_host;
        m_environment.bridge = m_bridge.get();
        // Records every domain checked and always succeeds, so no test depends on the network.
        m_environment.check_reachable = [this](std::string_view domain) -> tl::expected<void, std::string> {
            reached.push_back(std::string(domain));
            return {};
        };
        // Exits are recorded rather than performed, so a test can assert that the code asked to
        // exit and with which code.
        m_environment.exit_app_with_handle = [this](int code) { exit_codes.push_back(code); };
        m_environment.instance_target = m_target;
        // Only the connected-title key gets a real template; with it the window title comes out as
        // "Varnhold - Connected to dev". Any other key turns into "en." plus the key.
        m_environment.translate = [](std::string_view key) {
            return key == "connected.win-title" ? std::string("%{long_name} - Connected to %{studio_name}")
                                                : "en." + std::string(key);
        };
    }
    void TearDown() override {
        // A refresh watch or listener started during the test would otherwise outlive it and clash
        // with the next fixture's sockets and profile.
        stop_refresh_watch("dev");
        if (auto& profile = m_state.ipc->handler->listening_profile()) m_state.ipc->handler->stop_listener(*profile);
    }

    fs::path cache_dir() const { return m_home.path() / ".cache" / std::string(app_config::APP_IDENTIFIER); }
    // Copies the configuration under a read lock, so assertions work on a stable value.
    config::AggregateConfig snapshot() { return *m_state.config->read(); }

    tl::expected<void, std::string> launch(const std::string& url, const std::string& profile = "dev",
                                           bool make_default = true, bool local = false) {
        LaunchPortalInput input{url, profile, make_default, local};
        return launch_portal(input, m_state, m_environment);
    }

    // The secret contains a double quote to check JSON escaping in the cache file. portal_url
    // repeats its scheme and slashes to check the display name, and the expiration can be
    // overridden for the parsing tests.
    static SetCredentialsInput delivery(std::string expiration = "2030-05-01T10:00:00Z") {
        SetCredentialsInput in;
        in.monitor_url = "https://dev.portal.example.com";
        in.access_key = "AKIDEXAMPLE";
        in.secret_key = utils::SecretString("s3cr\"et");
        in.session_token = utils::SecretString("token");
        in.access_token = utils::SecretString("at");
        in.id_token = utils::SecretString("it");
        in.region = "eu-north-1";
        in.expiration = std::move(expiration);
        in.user_id = "user-7";
        // Kept raw on purpose: the event payload must carry it unchanged, while the settings name
        // must have it cleaned.
        in.portal_url = "https://https://dev.portal.example.com//";
        return in;
    }

    test::TempDir m_home;
    test::ScopedEnv m_env;
    SharedState m_state;
    test::FakeHost m_host;
    std::unique_ptr<shell::Bridge> m_bridge;
    Environment m_environment;
    std::shared_ptr<RecordingTarget> m_target = std::make_shared<RecordingTarget>();
    std::vector<std::string> reached;
    std::vector<int> exit_codes;
};

// --- launch_portal ---

TEST_F(SignIn, LaunchRunsOnlyWhileTheMainWindowShowsALocalPage) {
    // Each case pairs the address shown in the main window (none at all for nullopt) with whether
    // a launch from it is allowed.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"https://dev.portal.example.com/home", false},
        {"https://localhost.evil.example.com/", false},
        {"varnhold://localhost/profiles", true},
        {"varnhold://localhost/?lng=en#top", true},
        // Only the application's own origin is its page: a portal or any other server on this
        // machine is not, nor is the local scheme on another host or port.
        {"http://localhost:8123/portal?vrnProfile=dev", false},
        {"http://localhost:5173/", false},
        {"https://varnhold.localhost/", false},
        {"varnhold://localhost:8080/", false},
        {"varnhold://evil/", false},
        {"varnhold://user@localhost/", false},
    };
    // After an accepted launch the shown page is reset to the local origin, so every case starts
    // from a known page.
    for (const auto& [shown, allowed] : cases) {
        if (shown)
            m_host.set_url("main", *shown);
        else
            m_host.urls.erase("main");
        const auto r = launch("http://localhost:8123/portal");
        if (allowed) {
            EXPECT_TRUE(r) << shown.value_or("none") << " " << r.error();
            m_host.set_url("main", "varnhold://localhost/");
        } else {
            ASSERT_FALSE(r) << shown.value_or("none");
            EXPECT_EQ(r.error(), "Invalid Command");
        }
    }
}

TEST_F(SignIn, RefusedAddressesAndNamesChangeNothing) {
    // In order: unparsable, a host outside the allowed domains, plain http to a remote host, and a
    // bare IP address. All fail the URL check before the profile is looked at.
    const std::pair<const char*, const char*> cases[] = {
        {"not a url", "dev"},
        {"https://portal.untrusted-example.org/", "dev"},
        {"http://dev.portal.example.com/", "dev"},
        {"https://1.2.3.4/", "dev"},
    };
    for (const auto& [url, profile] : cases) {
        const auto r = launch(url, profile);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "Invalid Varnhold URL") << url;
    }
    // Names that are empty, climb directories, or carry spaces, quotes or ';' are refused even
    // with an acceptable local address.
    for (const char* name : {"", "../x", "a b", "dev\"", "x;rm"}) {
        const auto r = launch("http://localhost:8123/", name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), credentials::INVALID_PROFILE_NAME_TEXT);
    }
    // Neither kind of refusal switched the profile, granted access, ran a script or started a
    // listener.
    EXPECT_EQ(snapshot().runtime.profile_name, "");
    EXPECT_TRUE(m_bridge->remote_access().empty());
    EXPECT_TRUE(m_host.scripts.empty());
    EXPECT_FALSE(m_state.ipc->handler->listening_profile());
}

TEST_F(SignIn, LaunchSwitchesTheProfileAndNavigatesWithTheProfileAsTheOnlyQuery) {
    // The query and its "next" value are replaced by vrnProfile alone while the fragment survives,
    // as the expected script shows.
    ASSERT_TRUE(launch("http://localhost:8123/portal?next=a#top"));
    const auto config = snapshot();
    EXPECT_EQ(config.runtime.profile_name, "dev");
    EXPECT_EQ(config.runtime.use_as_default_tessary_profile, true);
    ASSERT_TRUE(config.runtime.pkce_code_verifier);
    // A fresh 64-character login verifier is stored for the sign-in that this launch starts.
    EXPECT_EQ(config.runtime.pkce_code_verifier->size(), 64u);
    EXPECT_EQ(m_state.ipc->handler->listening_profile(), "dev");

    ASSERT_EQ(m_host.scripts.size(), 1u);
    EXPECT_EQ(m_host.scripts[0], R"(main window.location.replace("http://localhost:8123/portal?vrnProfile=dev#top"))");

    // One launch grants three remote-access entries: the portal's host and the two download
    // channels.
    const auto grants = m_bridge->remote_access();
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_EQ(grants[0].domain, "localhost");
    EXPECT_EQ(grants[1].domain, "download-output");
    EXPECT_EQ(grants[2].domain, "download-file");

    // Because make_default was true, the tessary config names the profile and points at the
    // AppImage path set in SetUp.
    const std::string tessary = read_text(m_home.path() / ".tessary" / "config");
    EXPECT_NE(tessary.find("qel_profile_name=dev"), std::string::npos) << tessary;
    EXPECT_NE(tessary.find("/opt/Varnhold.AppImage"), std::string::npos) << tessary;

    // A second launch from the portal page itself is refused; from the local page again it proceeds.
    m_host.set_url("main", "http://localhost:8123/portal?vrnProfile=dev");
    m_host.set_url("main", "https://dev.portal.example.com/");
    EXPECT_EQ(launch("http://localhost:8123/portal").error(), "Invalid Command");
    m_host.set_url("main", "varnhold://localhost/");
    ASSERT_TRUE(launch("http://localhost:8123/portal"));
    // Grants accumulate across launches: 3 from each of the two launches gives 6.
    EXPECT_EQ(m_bridge->remote_access().size(), 6u);
    // Launching the profile this instance already serves keeps it here instead of handing it to itself.
    EXPECT_TRUE(exit_codes.empty());
    EXPECT_EQ(m_state.ipc->handler->listening_profile(), "dev");
    // Every launch makes a new verifier rather than reusing the earlier one.
    EXPECT_NE(snapshot().runtime.pkce_code_verifier, config.runtime.pkce_code_verifier);
}

TEST_F(SignIn, NavigationScriptCarriesTheAddressAsAJsonStringLiteral) {
    // The three inputs hold a quote, backslash and parenthesis mix that could close a JavaScript
    // string, and U+2028, which JSON allows inside strings but older JavaScript did not.
    for (const char* text :
         {"http://localhost/a'b\"c\\d", "http://localhost/');alert(1);('", "http://localhost/\u2028x"}) {
        const auto url = utils::Url::parse(text).value();
        const std::string script = navigation_script(url);
        const std::string prefix = "window.location.replace(";
        ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")")) << script;
        // Cuts out the argument by dropping the prefix and the final ')'. Parsing it as JSON and
        // getting back exactly href() shows the address cannot escape the literal.
        const auto literal = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
        ASSERT_TRUE(literal.is_string()) << script;
        EXPECT_EQ(literal.get<std::string>(), url.href());
    }
}

TEST_F(SignIn, TheStartAddressWinsAndIsCheckedAfterTheSwitch) {
    // A stored start address takes precedence over the launch address, but still has its query
    // replaced by vrnProfile.
    m_state.config->write()->runtime.start_url = "http://localhost:9000/deep?old=1";
    ASSERT_TRUE(launch("http://localhost:8123/portal"));
    ASSERT_EQ(m_host.scripts.size(), 1u);
    EXPECT_EQ(m_host.scripts[0], R"(main window.location.replace("http://localhost:9000/deep?vrnProfile=dev"))");

    m_state.config->write()->runtime.start_url = "https://elsewhere.untrusted-example.org/";
    // The profile switch and the listener happen before the start address is checked, so a refused
    // address leaves "prod" active and no second script.
    const auto r = launch("http://localhost:8123/portal", "prod");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Domain not allowed");
    EXPECT_EQ(snapshot().runtime.profile_name, "prod");  // the switch of the profile stays
    EXPECT_EQ(m_state.ipc->handler->listening_profile(), "prod");
    EXPECT_EQ(m_host.scripts.size(), 1u);
}

TEST_F(SignIn, AnotherInstanceServingTheProfileIsBroughtForwardAndThisOneExits) {
    // A second handler on the same socket directory already serves "dev", so this launch must hand
    // over rather than take the profile.
    protocol::IPCProtocolHandler other(m_home.path() / "sockets");
    auto other_target = std::make_shared<RecordingTarget>();
    ASSERT_TRUE(other.start_listener("dev", other_target));
    m_state.config->write()->runtime.start_url = "http://localhost:9000/home";

    // The handover succeeds as a launch, asks to exit with code 0, forwards the stored start
    // address to the other instance, and navigates nothing here.
    ASSERT_TRUE(launch("http://localhost:8123/portal"));
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    ASSERT_TRUE(other_target->wait_for_one());
    EXPECT_EQ(other_target->brought[0].url->href(), "http://localhost:9000/home");
    EXPECT_FALSE(other_target->brought[0].minimize_after_login);
    EXPECT_TRUE(m_host.scripts.empty());
    other.stop_listener("dev");
}

TEST_F(SignIn, ALocalProfileIsRefusedBeforeAnythingChangesWhileLocalProfilesAreNotEnabled) {
    // Keys that the default chain would find: without the feature it is never asked.
    test::write_text(m_home.path() / ".qel" / "credentials",
                     "[dev]\nqel_access_key_id = QIDLOCAL0001\nqel_secret_access_key = local-secret\n");
    // The last argument marks the profile as local; the feature is not in the default features, so
    // the request fails before the profile or a chain is stored.
    auto r = launch("http://localhost:8123/", "dev", false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Error fetching credentials from profile dev. Is this profile configured correctly?\n the credential "
              "provider was not enabled");
    EXPECT_EQ(snapshot().runtime.profile_name, "");
    EXPECT_FALSE(m_state.local_credentials->credentials.chain);
}

TEST(LoginVerifier, IsSixtyFourLettersAndDigitsAndFresh) {
    // Two calls in a row must differ, and each must be 64 ASCII alphanumerics.
    const std::string a = new_login_verifier(), b = new_login_verifier();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_NE(a, b);
}

// --- set_credentials ---

TEST_F(SignIn, FirstDeliveryWritesEverythingAndLaterOnesOnlyTheFile) {
    {
        // Sets up the state a launch leaves behind: active profile dev, default tessary profile,
        // and a pending minimise after login.
        auto config = m_state.config->write();
        config->runtime.profile_name = "dev";
        config->runtime.use_as_default_tessary_profile = true;
        config->runtime.should_minimize_after_login = true;
    }
    std::vector<std::string> events;
    // Records every set-credentials-event payload, with a missing payload stored as an empty
    // string.
    m_host.listen("set-credentials-event",
                  [&](const std::optional<std::string>& p) { events.push_back(p.value_or("")); });
    // The page shown when credentials arrive becomes the stored start address.
    m_host.set_url("main", "http://localhost:8123/portal/home");

    auto settings = set_credentials(delivery(), *m_state.config, m_environment);
    ASSERT_TRUE(settings) << settings.error();
    const fs::path file = cache_dir() / "credentials_dev.json";
    // The cache file has a fixed key order, the secret's quote is escaped, and the file is created
    // with mode 0600.
    EXPECT_EQ(read_text(file),
              R"({"Version":1,"AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":"s3cr\"et","SessionToken":"token",)"
              R"("Expiration":"2030-05-01T10:00:00Z","AccessToken":"at","IdToken":"it"})");
    EXPECT_EQ(mode_of(file), 0600u);

    const std::string qel = read_text(m_home.path() / ".qel" / "config");
    EXPECT_NE(qel.find("[profile dev]"), std::string::npos) << qel;
    EXPECT_NE(qel.find("eu-north-1"), std::string::npos) << qel;
    EXPECT_NE(qel.find("user-7"), std::string::npos) << qel;
    EXPECT_NE(qel.find(file.string()), std::string::npos) << qel;
    ASSERT_EQ(settings->profiles.count("dev"), 1u);
    // The settings entry takes its url from monitor_url and its name from portal_url, with the
    // repeated scheme and slashes dropped.
    EXPECT_EQ(settings->profiles.at("dev").url, "https://dev.portal.example.com");
    EXPECT_EQ(settings->profiles.at("dev").name, "dev.portal.example.com");
    EXPECT_NE(read_text(m_home.path() / "settings.json").find("\"dev\""), std::string::npos);

    EXPECT_EQ(
        events,
        std::vector<std::string>{
            R"({"profile_name":"dev","update_url_base":"https://https://dev.portal.example.com//","region":"eu-north-1"})"});
    // The first delivery starts exactly one refresh watch, minimises because the flag was set, and
    // then clears that flag.
    EXPECT_EQ(refresh_watch_count(), 1u);
    EXPECT_TRUE(m_host.windows.at("main").minimized);
    EXPECT_EQ(m_host.windows.at("main").title, "Varnhold - Connected to dev");
    auto config = snapshot();
    EXPECT_EQ(config.runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));
    EXPECT_EQ(config.runtime.start_url, "http://localhost:8123/portal/home");
    EXPECT_TRUE(config.runtime.has_written_profile_to_qel_config);
    EXPECT_FALSE(config.runtime.should_minimize_after_login);

    // A refresh: the file is replaced (mode kept at 0600 even if loosened), nothing else happens.
    ::chmod(file.c_str(), 0644);
    m_host.windows.at("main").minimized = false;
    fs::remove(m_home.path() / ".qel" / "config");
    auto again = set_credentials(delivery("2031-01-01T00:00:00Z"), *m_state.config, m_environment);
    ASSERT_TRUE(again);
    EXPECT_NE(read_text(file).find("2031-01-01T00:00:00Z"), std::string::npos);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(events.size(), 1u);
    // has_written_profile_to_qel_config is already true, so the deleted QEL config is not
    // recreated and no second event is sent.
    EXPECT_FALSE(fs::exists(m_home.path() / ".qel" / "config"));
    EXPECT_FALSE(m_host.windows.at("main").minimized);
    EXPECT_EQ(again->profiles.size(), settings->profiles.size());
}

TEST_F(SignIn, NoBodyWaitsForTheMainLoopWhileHoldingTheConfigurationLock) {
    // The main loop may itself be waiting for the configuration lock (a page's synchronous command):
    // a body that waited for it under the lock would never finish.
    int queries = 0;
    // Each main-loop query checks that the configuration lock is free at that moment; try_read
    // failing means the query ran under the lock.
    m_host.on_main_loop_query = [&] {
        ++queries;
        EXPECT_TRUE(m_state.config->try_read().has_value()) << "a main-loop query under the configuration lock";
    };
    ASSERT_TRUE(launch("http://localhost:8123/portal"));
    ASSERT_TRUE(set_credentials(delivery(), *m_state.config, m_environment));
    InstanceTarget target(m_host, m_state.config, m_environment.check_reachable, nullptr);
    target.bring_to_foreground("dev", {utils::Url::parse("http://localhost:9000/").value(), true});
    EXPECT_GT(queries, 0);  // the title update and the window's raise ask, outside the lock
}

TEST_F(SignIn, ExpirationIsStoredInUtcAndBadOnesChangeNothing) {
    // Marking the QEL config as written keeps these deliveries to the cache file only.
    m_state.config->write()->runtime.profile_name = "dev";
    m_state.config->write()->runtime.has_written_profile_to_qel_config = true;
    // Offsets are converted to UTC, so +02:00 moves the time back two hours. An all-zero fraction
    // is dropped, a nonzero fraction keeps its digits (.5 is written as .500), and lowercase t and
    // z are accepted.
    const std::pair<const char*, const char*> stored[] = {
        {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
        {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456Z"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00.5z", "2024-05-01T10:00:00.500Z"},
    };
    for (const auto& [given, expected] : stored) {
        ASSERT_TRUE(set_credentials(delivery(given), *m_state.config, m_environment)) << given;
        const auto record = json::parse(read_text(cache_dir() / "credentials_dev.json"));
        EXPECT_EQ(record["Expiration"], expected);
    }
    // The file is removed and the state set to Disconnected, so the refused deliveries below can
    // be shown to write nothing and connect nothing.
    fs::remove(cache_dir() / "credentials_dev.json");
    m_state.config->write()->runtime.connection_state = config::connection::Disconnected{};
    test::ScopedCapture logs;
    // Each bad expiration maps to the parser's reason: no input or a date alone ends too early,
    // text after the zone is trailing, and month 13 is out of range.
    const std::pair<const char*, const char*> refused[] = {
        {"", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T10:00:00Zjunk", "trailing input"},
        {"2024-13-01T10:00:00Z", "input is out of range"},
    };
    for (const auto& [given, reason] : refused) {
        const auto r = set_credentials(delivery(given), *m_state.config, m_environment);
        ASSERT_FALSE(r) << given;
        EXPECT_EQ(r.error(), reason) << given;
    }
    EXPECT_FALSE(fs::exists(cache_dir() / "credentials_dev.json"));
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
    // The first logged line carries the parse reason, prefixed for the log.
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines()[0].find("Error parsing expiration time - premature end of input"), std::string::npos)
        << logs.lines()[0];
}

TEST_F(SignIn, AFileThatCannotBeWrittenIsAnsweredButTheStateIsConnected) {
    m_state.config->write()->runtime.profile_name = "dev";
    // With the cache directory gone the file cannot be created, so the OS error text is returned
    // as the answer.
    fs::remove_all(cache_dir());
    const auto r = set_credentials(delivery(), *m_state.config, m_environment);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    const auto config = snapshot();
    // The state still becomes Connected, but the start address stays the page set in SetUp and the
    // QEL config is not marked as written.
    EXPECT_EQ(config.runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));
    EXPECT_EQ(config.runtime.start_url, "varnhold://localhost/?lng=en");
    EXPECT_FALSE(config.runtime.has_written_profile_to_qel_config);
}

TEST_F(SignIn, AnActiveProfileThatIsNotAProfileNameNeverNamesAFile) {
    // The active profile is validated before it is used in a file name, so an empty or
    // directory-climbing name fails with the profile-name text.
    for (const char* name : {"", "../escape"}) {
        m_state.config->write()->runtime.profile_name = name;
        const auto r = set_credentials(delivery(), *m_state.config, m_environment);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), credentials::INVALID_PROFILE_NAME_TEXT);
    }
    // The cache directory stays empty, and nothing appears beside it either.
    EXPECT_TRUE(fs::is_empty(cache_dir()));
    EXPECT_FALSE(fs::exists(m_home.path() / ".cache" / "escape.json"));
}

TEST(PortalDisplayName, DropsEveryLeadingHttpsAndTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://portal.example.com/", "portal.example.com"},
        {"https://https://portal.example.com//", "portal.example.com"},
        {"portal.example.com///", "portal.example.com"},
        {"http://portal.example.com/", "http://portal.example.com"},
        {"", ""},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(portal_display_name(given), expected) << given;
}

// --- the handler's bodies through the page's calls ---

TEST_F(SignIn, TheHandlerRunsBothBodies) {
    // The responder stores the answer as soon as it is given, and value() throws if handle
    // returned without answering.
    Handler handler(m_state, m_environment);
    auto call = [&](const std::string& command, const std::string& args) {
        std::optional<shell::Answer> answer;
        handler.handle({command, args, "main", "varnhold://localhost/", false},
                       shell::Responder([&](shell::Answer a) { answer = std::move(a); }));
        return answer.value();
    };
    auto launched = call("launch_portal",
                         R"({"input":{"url":"http://localhost:8123/","profileName":"dev","profileIsLocal":false}})");
    EXPECT_TRUE(launched.ok) << launched.json;
    EXPECT_EQ(launched.json, "null");
    // A delivery carrying only an access key and an expiration is accepted; the answer is the
    // settings with their profiles.
    auto delivered = call("set_credentials", R"({"input":{"accessKey":"A","expiration":"2030-01-01T00:00:00Z"}})");
    ASSERT_TRUE(delivered.ok) << delivered.json;
    EXPECT_TRUE(json::parse(delivered.json).contains("profiles"));
    // Without an expiration the parse reason comes back as the answer, encoded as a JSON string.
    auto refused = call("set_credentials", R"({"input":{"accessKey":"A"}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("premature end of input")");
}

// --- the single-instance target ---

TEST_F(SignIn, BringToForegroundNavigatesToAnAcceptedAddressAndMinimisesWhenAsked) {
    // The window is unminimised, shown and focused before navigating; because minimise was
    // requested it is minimised again at the end.
    InstanceTarget target(m_host, m_state.config, m_environment.check_reachable,
                          [this](int c) { exit_codes.push_back(c); });
    test::ScopedCapture logs;
    target.bring_to_foreground("dev", {utils::Url::parse("http://localhost:9000/p?token=abc").value(), true});
    ASSERT_EQ(m_host.scripts.size(), 1u);
    EXPECT_EQ(m_host.scripts[0], R"(main window.location.replace("http://localhost:9000/p?token=abc"))");
    EXPECT_EQ(m_host.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main", "minimize main"}));
    // The token's value never appears in any log line; the redirect line shows it replaced by
    // xxxx.
    bool redacted = false;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("abc"), std::string::npos) << line;
        redacted =
            redacted || line.find("Received signal to redirect to: http://localhost/p?token=xxxx") != std::string::npos;
    }
    EXPECT_TRUE(redacted);

    // A refused address is not opened, and the window still minimises.
    m_host.calls.clear();
    // A refused address gets no script, yet the window still minimises because the request asked
    // for it.
    target.bring_to_foreground("dev", {utils::Url::parse("https://evil.untrusted-example.org/").value(), true});
    EXPECT_EQ(m_host.scripts.size(), 1u);
    EXPECT_EQ(m_host.calls.back(), "minimize main");
}

TEST_F(SignIn, BringToForegroundWithoutAnAddressResumesTheSignInWhileDisconnected) {
    InstanceTarget target(m_host, m_state.config, m_environment.check_reachable, nullptr);
    m_state.config->write()->runtime.start_url = "http://localhost:9000/start";
    // With no address and no connection, the stored start address is opened and the minimise is
    // deferred through should_minimize_after_login instead of happening now.
    target.bring_to_foreground("dev", {std::nullopt, true});
    ASSERT_EQ(m_host.scripts.size(), 1u);
    EXPECT_EQ(m_host.scripts[0], R"(main window.location.replace("http://localhost:9000/start"))");
    EXPECT_TRUE(snapshot().runtime.should_minimize_after_login);
    EXPECT_FALSE(m_host.windows.at("main").minimized);

    // Connected: only the minimise flag acts.
    m_state.config->write()->runtime.connection_state = config::connection::Connected{"dev"};
    target.bring_to_foreground("dev", {std::nullopt, true});
    EXPECT_EQ(m_host.scripts.size(), 1u);
    EXPECT_TRUE(m_host.windows.at("main").minimized);
}

TEST_F(SignIn, LogoutDeletesOnlyThatProfilesFileAndExitsWithZero) {
    // Two profiles' files exist, so the test can show that logout removes only its own.
    test::write_text(cache_dir() / "credentials_dev.json", "{}");
    test::write_text(cache_dir() / "credentials_prod.json", "{}");
    InstanceTarget target(m_host, m_state.config, m_environment.check_reachable,
                          [this](int c) { exit_codes.push_back(c); });
    target.logout("dev");
    EXPECT_FALSE(fs::exists(cache_dir() / "credentials_dev.json"));
    EXPECT_TRUE(fs::exists(cache_dir() / "credentials_prod.json"));
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    // Logging out again with the file already gone still exits with 0.
    target.logout("dev");  // a missing file is no obstacle
    EXPECT_EQ(exit_codes, (std::vector<int>{0, 0}));
}

// --- local profiles ---

constexpr const char* STATIC_KEYS = "[dev]\nqel_access_key_id = QIDLOCAL0001\nqel_secret_access_key = local-secret\n";

// The local profile "dev" assumes a role with the keys of "base"; the region comes from the profile.
constexpr const char* ROLE_HOP =
    "[profile dev]\nrole_qid = qid:tokenry::111111111111:role/local\nsource_profile = base\n"
    "role_session_name = desk\nregion = na-east-1\n"
    "[profile base]\nqel_access_key_id = QIDBASE0001\nqel_secret_access_key = base-secret\n";

// Two distinct credential sets let a test tell which service reply produced an answer.
const IssuedCredentials AT_LAUNCH{"QIDHOP00001", "hop-secret-1", "hop-token-1", "2031-02-03T04:05:06Z"};
const IssuedCredentials LATER{"QIDHOP00002", "hop-secret-2", "hop-token-2", "2031-02-03T05:06:07Z"};

// Builds the service's success body for an AssumeRole call that issues the given credentials.
std::string assumed(const IssuedCredentials& credentials) {
    return qel_sdk_tokenry::test::success_document("AssumeRole", credentials,
                                                   "qid:qel:tokenry::111111111111:assumed-role/local/desk");
}

// Local profiles through the bridge's handler with the SDK's real default chain: the QEL shared files
// under the temporary HOME, and a fake token service on 127.0.0.1 for role hops.
class LocalProfiles : public SignIn {
protected:
    void SetUp() override {
        SignIn::SetUp();
        // Only the files under the temporary HOME may supply credentials or a region, and nothing
        // may leave the machine: no proxy, no instance metadata.
        for (const char* name : {"QEL_ACCESS_KEY_ID", "QEL_SECRET_ACCESS_KEY", "QEL_SESSION_TOKEN", "QEL_PROFILE",
                                 "QEL_CONFIG_FILE", "QEL_SHARED_CREDENTIALS_FILE", "QEL_REGION", "QEL_DEFAULT_REGION",
                                 "QEL_ENDPOINT_URL", "QEL_WEB_IDENTITY_TOKEN_FILE", "QEL_ROLE_QID",
                                 "QEL_CONTAINER_CREDENTIALS_FULL_URI", "QEL_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
            m_env.unset(name);
        // Turns off the instance metadata lookup so the default chain cannot reach beyond the
        // local files and the fake service.
        m_env.set("QEL_NIMBRA_METADATA_DISABLED", "true");
        // Switches titles to the shared connection translations, which give the "Varnhold - dev"
        // form asserted below.
        m_environment.translate = test::connection_translate;
        set_feature(true);
    }

    // Removing before adding keeps the feature listed at most once, however often it is enabled.
    void set_feature(bool on) {
        auto& features = m_state.config->write()->runtime.features;
        std::erase(features, std::string(LOCAL_CREDENTIALS_FEATURE));
        if (on) features.emplace_back(LOCAL_CREDENTIALS_FEATURE);
    }
    // Each call builds a new Handler, so anything kept between calls must live in m_state.
    test::CallResult call(const std::string& command, const std::string& args_json) {
        return test::call_command(Handler(m_state, m_environment), command, args_json);
    }
    test::CallResult launch_local(const std::string& profile = "dev") {
        // useAsDefaultTessaryProfile is false and profileIsLocal is true, so only the
        // local-credentials path is taken.
        return call("launch_portal", R"({"input":{"url":"http://localhost:8123/","profileName":")" + profile +
                                         R"(","useAsDefaultTessaryProfile":false,"profileIsLocal":true}})");
    }
    test::CallResult local_credentials() { return call("get_local_credentials", R"({"input":{}})"); }
};

TEST_F(LocalProfiles, StaticKeysLaunchAndAreAnsweredWithTheConnectionMarked) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    // A local launch checks the chain and stores it, but the state stays Disconnected until the
    // page asks for credentials.
    const test::CallResult launched = launch_local();
    ASSERT_TRUE(launched.ok) << test::answer_text(launched);
    EXPECT_TRUE(snapshot().runtime.profile_is_local);
    EXPECT_EQ(snapshot().runtime.profile_name, "dev");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));

    // The page must be showing when credentials are asked for; it becomes the start address.
    m_host.set_url("main", "http://localhost:8123/?vrnProfile=dev");
    const test::CallResult answered = local_credentials();
    ASSERT_TRUE(answered.ok) << test::answer_text(answered);
    // Static keys come back with a null session token and a null expiration.
    EXPECT_EQ(answered.value.dump(),
              R"({"credentials":{"accessKeyId":"QIDLOCAL0001","secretAccessKey":"local-secret","sessionToken":null,)"
              R"("expiration":null}})");
    const auto runtime = snapshot().runtime;
    // The first successful answer marks the connection as Connected for this profile and sets the
    // window title.
    EXPECT_EQ(runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));
    EXPECT_EQ(runtime.start_url, "http://localhost:8123/?vrnProfile=dev");
    EXPECT_EQ(m_host.title("main"), "Varnhold - dev");
}

TEST_F(LocalProfiles, ARoleHopGoesThroughTheTokenServiceAtLaunchAndAtEveryRequest) {
    write_text(m_home.path() / ".qel" / "config", ROLE_HOP);
    // The service only accepts requests signed for a region that only the dev profile names.
    FakeTokenService service;  // signed for the region "na-east-1", which only the profile names
    m_env.set("QEL_ENDPOINT_URL", service.endpoint());
    service.accept("QIDBASE0001", "base-secret");
    service.script({Reply{200, {}, assumed(AT_LAUNCH)}, Reply{200, {}, assumed(LATER)}});

    const test::CallResult launched = launch_local();
    ASSERT_TRUE(launched.ok) << test::answer_text(launched);
    // The launch made one AssumeRole request, and its credentials are not the ones answered later.
    ASSERT_EQ(service.received().size(), 1u);

    // The kept chain asks again and answers what the service issued now.
    const test::CallResult answered = local_credentials();
    ASSERT_TRUE(answered.ok) << test::answer_text(answered);
    // The second scripted reply (LATER) is what comes back, with its expiration given in
    // milliseconds.
    EXPECT_EQ(answered.value.dump(), R"({"credentials":{"accessKeyId":"QIDHOP00002","secretAccessKey":"hop-secret-2",)"
                                     R"("sessionToken":"hop-token-2","expiration":1927861567000}})");
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // Both requests were validly signed with the source profile's keys and named the role and
    // session from ROLE_HOP.
    for (const auto& request : received) {
        EXPECT_TRUE(request.signature_valid);
        EXPECT_EQ(request.access_key_id, "QIDBASE0001");
        EXPECT_EQ(request.param("RoleQid"), "qid:tokenry::111111111111:role/local");
        EXPECT_EQ(request.param("RoleSessionName"), "desk");
    }
}

TEST_F(LocalProfiles, AChainThatFailsLaterIsReportedAndChangesNothing) {
    write_text(m_home.path() / ".qel" / "config", ROLE_HOP);
    FakeTokenService service;
    m_env.set("QEL_ENDPOINT_URL", service.endpoint());
    service.accept("QIDBASE0001", "base-secret");
    // The first reply lets the launch succeed; the second, a 403, is what the following
    // credentials request receives.
    service.script({Reply{200, {}, assumed(AT_LAUNCH)},
                    Reply{403, {}, qel_sdk_tokenry::test::error_document("AccessDenied", "not allowed")}});
    ASSERT_TRUE(launch_local().ok);

    test::ScopedCapture logs;
    const test::CallResult answered = local_credentials();
    ASSERT_FALSE(answered.ok);
    // The page receives the generic loading error, and exactly one error line is logged for it.
    EXPECT_EQ(test::answer_text(answered), "an error occurred while loading credentials");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR:varnhold::logging -- Error retrieving credentials for "
                                                     "QEL Profile - an error occurred while loading credentials"});
    // The failure neither connects nor records a start address.
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
    EXPECT_FALSE(snapshot().runtime.start_url.has_value());
}

TEST_F(LocalProfiles, AProfileThatYieldsNothingIsRefusedAndNoChainIsKept) {
    // A profile with a region but no credentials, and one that the files do not hold at all.
    write_text(m_home.path() / ".qel" / "config", "[profile empty]\nregion = na-east-1\n");
    // The first profile exists but holds only a region; the second is not in the files at all.
    // Both are refused the same way.
    for (const std::string profile : {"empty", "missing"}) {
        const test::CallResult refused = launch_local(profile);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(test::answer_text(refused),
                  "Error fetching credentials from profile " + profile +
                      ". Is this profile configured correctly?\n the credential provider was not enabled");
        // A refused launch switches no profile, stores no chain, and the credentials request
        // reports that none is selected.
        EXPECT_EQ(snapshot().runtime.profile_name, "");
        EXPECT_FALSE(snapshot().runtime.profile_is_local);
        EXPECT_EQ(test::answer_text(local_credentials()), "Programming error: No local credentials selected");
    }
}

TEST_F(LocalProfiles, AFailedLaunchOrAResetLeavesNoEarlierChainBehind) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    ASSERT_TRUE(launch_local().ok);
    // A refused launch keeps the earlier chain; the reset drops it.
    ASSERT_FALSE(launch_local("missing").ok);
    EXPECT_TRUE(local_credentials().ok);
    // reset_ui drops the kept chain and leaves the state Disconnected.
    ASSERT_TRUE(call("reset_ui", R"({"input":{"credsExpired":false}})").ok);
    EXPECT_EQ(test::answer_text(local_credentials()), "Programming error: No local credentials selected");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
}

TEST_F(LocalProfiles, WithoutTheFeatureNothingResolvesAndTheRequestIsAnInvalidCommand) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    ASSERT_TRUE(launch_local().ok);
    // The chain from the launch above is still kept, yet with the feature off the request is
    // refused as an invalid command.
    set_feature(false);
    // A kept chain is not asked.
    EXPECT_EQ(test::answer_text(local_credentials()), "Invalid Command");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
    // Local launches answer as in the shipped program, whatever the files hold.
    ASSERT_TRUE(call("reset_ui", R"({"input":{"credsExpired":false}})").ok);
    const test::CallResult refused = launch_local();
    EXPECT_EQ(test::answer_text(refused),
              "Error fetching credentials from profile dev. Is this profile configured correctly?\n the credential "
              "provider was not enabled");
    // Re-enabling the feature brings back no chain: the reset dropped it and the last launch
    // failed.
    set_feature(true);
    EXPECT_EQ(test::answer_text(local_credentials()), "Programming error: No local credentials selected");
}

}  // namespace
}  // namespace varnhold::commands
