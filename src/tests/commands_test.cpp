#include "commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "cli.h"
#include "credentials.h"
#include "qel_config.h"
#include "telemetry.h"
#include "tests/support/command_call.h"
#include "tests/support/fake_host.h"
#include "ui.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"
#include "utils/thread_pool.h"
#include "varnhold_test/eventually.h"

namespace varnhold::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_text;
using test::write_text;

using Result = test::CallResult;

std::string str(const Result& r) { return test::answer_text(r); }

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("HOME", m_home.path().string());
        m_env.set("HOME_DIR_OVERRIDE", m_home.path().string());
        m_env.set("APPIMAGE", "/opt/Varnhold.AppImage");
        m_env.set("XDG_CACHE_HOME", (m_home.path() / ".cache").string());

        config::AggregateConfig aggregate;
        aggregate.runtime.config_file_path = settings_path();
        aggregate.runtime.features = config::default_features();
        aggregate.runtime.desktop_base_url = "varnhold://localhost/";
        aggregate.disk = config::PortalDesktopConfig::defaults();
        aggregate.disk.profiles["dev"] = {"https://dev.portal.example.com", "dev.portal.example.com"};
        aggregate.disk.profiles["prod"] = {"https://prod.portal.example.com", "prod.portal.example.com"};
        m_state.config = std::make_shared<ConfigLock>(std::move(aggregate));
        m_state.ipc = std::make_shared<IpcHandlerLock>();
        m_state.local_credentials = std::make_shared<LocalCredentialsLock>();

        m_environment.check_reachable = [this](std::string_view domain) -> tl::expected<void, std::string> {
            reached.push_back(std::string(domain));
            return {};
        };
        m_environment.check_portal = [this](std::string_view url) -> tl::expected<bool, std::string> {
            checked.push_back(std::string(url));
            if (url.find("down") != std::string_view::npos)
                return tl::unexpected(std::string("Error connecting to Varnhold. Please try again later."));
            return true;
        };
        m_environment.probe_tessary_cli = [] { return tessary::TessaryCliConfig{true, "1.2.3"}; };
        m_environment.start_program = [this](const std::string& program,
                                             const std::vector<std::string>& args) -> tl::expected<void, std::string> {
            started.push_back(program);
            for (const auto& a : args) started.push_back(a);
            if (fail_start) return tl::unexpected(std::string("No such file or directory (os error 2)"));
            return {};
        };
    }

    fs::path settings_path() const { return m_home.path() / "config" / "settings.json"; }
    fs::path qel_config() const { return m_home.path() / ".qel" / "config"; }
    fs::path tessary_config() const { return m_home.path() / ".tessary" / "config"; }
    fs::path cache() const { return m_home.path() / ".cache" / std::string(app_config::APP_IDENTIFIER); }
    fs::path credentials_file(const std::string& profile) const {
        return cache() / ("credentials_" + profile + ".json");
    }
    ConfigLock& lock() { return *m_state.config; }
    config::AggregateConfig snapshot() { return *lock().read(); }

    Handler handler() { return Handler(m_state, m_environment); }

    // Calls a command as the bridge does and waits for its one answer.
    Result call(const std::string& command, const std::string& args_json = "{}") {
        return test::call_command(handler(), command, args_json);
    }

    test::TempDir m_home;
    test::ScopedEnv m_env;
    SharedState m_state;
    Environment m_environment;
    std::vector<std::string> reached, checked, started;
    bool fail_start = false;
};

// --- the failure table of the handler and the argument reasons ---

struct Refusal {
    const char* command;
    const char* args;
    const char* answer;
};

TEST_F(Commands, RefusalsOfTheHandlerCarryTheExactTexts) {
    const Refusal cases[] = {
        // Names are compared exactly.
        {"Get_App_Config", "{}", "command Get_App_Config not found"},
        {"get_app_config ", "{}", "command get_app_config  not found"},
        {"", "{}", "command  not found"},
        // A missing named argument, also when the argument value is not an object.
        {"delete_profile", "{}",
         "invalid args `profileName` for command `delete_profile`: command delete_profile missing required key "
         "profileName"},
        {"get_app_config", "{}",
         "invalid args `input` for command `get_app_config`: command get_app_config missing required key input"},
        {"get_app_config", "[1]",
         "invalid args `input` for command `get_app_config`: command get_app_config missing required key input"},
        {"get_local_credentials", "{}",
         "invalid args `input` for command `get_local_credentials`: command get_local_credentials missing required key "
         "input"},
        // Values of the wrong type or shape.
        {"set_autologin", R"({"autoLogin":"true"})",
         "invalid args `autoLogin` for command `set_autologin`: invalid type: string \"true\", expected a boolean"},
        {"delete_profile", R"({"profileName":7})",
         "invalid args `profileName` for command `delete_profile`: invalid type: integer `7`, expected a string"},
        {"clear_data_and_exit", R"({"input":5})",
         "invalid args `input` for command `clear_data_and_exit`: invalid type: integer `5`, expected struct "
         "LogoutAndClearDataInput"},
        {"launch_portal", R"({"input":"https://x"})",
         "invalid args `input` for command `launch_portal`: invalid type: string \"https://x\", expected struct "
         "LaunchPortalInput"},
        {"launch_portal",
         R"({"input":{"url":"u","profileName":"p","useAsDefaultTessaryProfile":"yes","profileIsLocal":false}})",
         "invalid args `input` for command `launch_portal`: invalid type: string \"yes\", expected a boolean"},
        {"update_profile_settings", R"({"input":{"profileName":"dev","isAutoLogin":true}})",
         "invalid args `input` for command `update_profile_settings`: missing field `isDefaultTessaryProfile`"},
        {"update_profile_settings",
         R"({"input":{"ProfileName":"dev","isAutoLogin":true,"isDefaultTessaryProfile":true}})",
         "invalid args `input` for command `update_profile_settings`: missing field `profileName`"},
        // Members are checked in the order in which they stand.
        {"update_profile_settings", R"({"input":{"isDefaultTessaryProfile":"x","isAutoLogin":"y"}})",
         "invalid args `input` for command `update_profile_settings`: invalid type: string \"x\", expected a boolean"},
        // Of two defects the wrong type comes first.
        {"update_profile_settings", R"({"input":{"isAutoLogin":"no"}})",
         "invalid args `input` for command `update_profile_settings`: invalid type: string \"no\", expected a boolean"},
        {"reset_ui", R"({"input":[]})",
         "invalid args `input` for command `reset_ui`: invalid length 0, expected struct ResetUI with 1 element"},
        {"reset_ui", R"({"input":[true,false]})",
         "invalid args `input` for command `reset_ui`: invalid length 2, expected fewer elements in array"},
        {"get_app_config", R"({"input":{"placeholder":1}})",
         "invalid args `input` for command `get_app_config`: invalid type: integer `1`, expected unit"},
        {"get_local_credentials", R"({"input":[1]})",
         "invalid args `input` for command `get_local_credentials`: invalid length 1, expected fewer elements in "
         "array"},
        {"set_credentials", R"({"input":{"sessionToken":null}})",
         "invalid args `input` for command `set_credentials`: invalid type: null, expected a string"},
        {"validate_portal", R"({"input":1.5})",
         "invalid args `input` for command `validate_portal`: invalid type: floating point `1.5`, expected struct "
         "ValidatePortal"},
        {"update_application_settings", R"({"input":{"enableTelemetry":true,"enableUpdates":null}})",
         "invalid args `input` for command `update_application_settings`: invalid type: null, expected a boolean"},
        // The feature list of a running instance lacks "local-credentials".
        {"get_local_credentials", R"({"input":{"anything":[1,2]}})", "Invalid Command"},
        {"get_local_credentials", R"({"input":[]})", "Invalid Command"},
    };
    for (const Refusal& c : cases) {
        const Result r = call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command << " " << c.args;
        ASSERT_TRUE(r.value.is_string()) << r.value.dump();
        EXPECT_EQ(r.value.get<std::string>(), c.answer) << c.command << " " << c.args;
    }
    // None of them wrote anything.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_TRUE(checked.empty());
}

TEST_F(Commands, LocalCredentialsWithTheFeatureButNoSelectedProfileAreAProgrammingError) {
    m_state.config->write()->runtime.features.push_back("local-credentials");
    const Result r = call("get_local_credentials", R"({"input":{}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(str(r), "Programming error: No local credentials selected");
}

TEST_F(Commands, TheTableHoldsNineteenCommandsAndEveryOneAnswersOnce) {
    ASSERT_EQ(command_names().size(), 19u);
    ASSERT_EQ(remote_page_commands().size(), 7u);
    for (const auto& name : remote_page_commands())
        EXPECT_NE(std::find(command_names().begin(), command_names().end(), name), command_names().end()) << name;
    // Every command answers (the later bodies with their own "not available" text), none crashes
    // on an argument object full of unrelated members.
    for (const auto& name : command_names()) {
        if (name == "clear_data_and_exit" || name == "open_qel_config") continue;
        const Result r = call(name, R"({"unrelated":{"deep":[1,2,3]},"input":{}})");
        (void)r;
    }
}

TEST_F(Commands, WorkerPoolCommandsRunThereAndTheOthersInsideTheCall) {
    const std::vector<std::string> on_pool = {"reset_ui", "launch_portal", "set_credentials", "validate_portal",
                                              "get_local_credentials"};
    for (const CommandRecord& record : command_table()) {
        const std::string name(record.name);
        if (name == "clear_data_and_exit" || name == "open_qel_config") continue;
        int queued = 0;
        m_environment.run_async = [&queued](std::function<void()> task) {
            ++queued;
            task();
        };
        (void)call(name, R"({"input":{}})");
        const bool expected = std::find(on_pool.begin(), on_pool.end(), name) != on_pool.end();
        EXPECT_EQ(queued, expected ? 1 : 0) << name;
    }
}

TEST(AppPage, OnlyTheLocalSchemeOnLocalhostWithoutPortOrUserIsOurs) {
    const std::pair<const char*, bool> cases[] = {
        // ours
        {"varnhold://localhost/", true},
        {"varnhold://localhost/create-profile?lng=en#top", true},
        {"varnhold://localhost", true},
        // other origins
        {"http://localhost/", false},
        {"https://localhost/", false},
        {"http://localhost:5173/", false},
        {"https://varnhold.localhost/", false},
        {"varnhold://localhost:8080/", false},
        {"varnhold://localhost.example.com/", false},
        {"varnhold://evil/", false},
        {"https://dev.portal.example.com/", false},
        // hostile
        {"varnhold://user@localhost/", false},
        {"varnhold://user:pw@localhost/", false},
        {"VARNHOLD-X://localhost/", false},
        {"javascript:alert(1)//localhost/", false},
        {"varnhold:/localhost/../", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, ours] : cases) EXPECT_EQ(shell::is_app_page(url), ours) << url;
}

TEST_F(Commands, ARefusedPortalAddressIsLoggedWithItsReasonButNoCredentials) {
    test::ScopedCapture logs;
    const Result r =
        call("is_url_trusted", R"({"input":{"url":"http://alice:s3cret@dev.portal.example.com/?token=t0k"}})");
    EXPECT_EQ(str(r), "Invalid Varnhold URL");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Only HTTPS allowed for remote domains"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("dev.portal.example.com"), std::string::npos) << lines[0];
    for (const char* secret : {"alice", "s3cret", "t0k"})
        EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

// The settings file under two processes: each writer starts from what the other wrote.
TEST_F(Commands, SettingsWritesKeepWhatAnotherProcessWroteMeanwhile) {
    ASSERT_TRUE(snapshot().disk.save(settings_path()));
    // Another process creates a profile from the command line while this one holds its settings.
    auto create_in_child = [this](const std::string& profile, int wait_fd) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto settings = config::PortalDesktopConfig::load(settings_path());
            char go = 0;
            if (wait_fd >= 0 && ::read(wait_fd, &go, 1) != 1) std::_Exit(2);
            const auto done = cli::create_profile({profile, "https://localhost/portal/", false, false}, settings,
                                                  settings_path(), cache());
            std::_Exit(std::holds_alternative<cli::action::Print>(done) ? 0 : 1);
        }
        return pid;
    };
    auto exit_code = [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    ASSERT_EQ(exit_code(create_in_child("fresh", -1)), 0);
    ASSERT_TRUE(
        call("update_application_settings",
             R"({"input":{"enableTelemetry":false,"enableUpdates":false,"enableJobdownloadOverwriteFiles":false}})")
            .ok);
    auto on_disk = config::PortalDesktopConfig::read(settings_path()).value();
    EXPECT_EQ(on_disk.profiles.count("fresh"), 1u);
    EXPECT_FALSE(on_disk.enable_updates);
    EXPECT_EQ(snapshot().disk.profiles.count("fresh"), 1u);

    // The other way round: a process that read the settings before this one deleted a profile
    // does not bring it back.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t late = create_in_child("later", pipe_fds[0]);
    ASSERT_TRUE(call("delete_profile", R"({"profileName":"prod"})").ok);
    ASSERT_TRUE(
        call("update_application_settings",
             R"({"input":{"enableTelemetry":true,"enableUpdates":false,"enableJobdownloadOverwriteFiles":false}})")
            .ok);
    ASSERT_EQ(::write(pipe_fds[1], "g", 1), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_EQ(exit_code(late), 0);
    on_disk = config::PortalDesktopConfig::read(settings_path()).value();
    EXPECT_EQ(on_disk.profiles.count("prod"), 0u);
    EXPECT_EQ(on_disk.profiles.count("later"), 1u);
    EXPECT_EQ(on_disk.profiles.count("fresh"), 1u);
    EXPECT_EQ(on_disk.profiles.count("dev"), 1u);
    EXPECT_TRUE(on_disk.enable_telemetry);
    EXPECT_FALSE(on_disk.enable_updates);
}

// The QEL CLI config file under several processes at once, each creating a profile from the command
// line, signing in to another as a window does and deleting a third: every rewrite starts from what
// the others wrote, so each profile ends present in both files or, deleted, in neither, and the
// user's own lines stay.
TEST_F(Commands, QelConfigRewritesInSeveralProcessesLoseNoProfile) {
    constexpr int k_processes = 4;
    constexpr int k_rounds = 6;
    const std::string users_lines = "# mine\nregion=eu-west-1\n\n[default]\noutput=json\n";
    write_text(qel_config(), users_lines);
    fs::create_directories(cache());
    auto name = [](char kind, int process, int round) {
        return std::string(1, kind) + std::to_string(process) + "-" + std::to_string(round);
    };
    auto create = [this](const std::string& profile) {
        auto settings = config::PortalDesktopConfig::load(settings_path());
        return std::holds_alternative<cli::action::Print>(cli::create_profile(
            {profile, "https://localhost/portal/", false, false}, settings, settings_path(), cache()));
    };
    for (int p = 0; p < k_processes; ++p)
        for (int r = 0; r < k_rounds; ++r) ASSERT_TRUE(create(name('x', p, r)));

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < k_processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 0) std::_Exit(9);  // every process starts at the pipe's close
            for (int r = 0; r < k_rounds; ++r) {
                if (!create(name('c', p, r))) std::_Exit(1);
                // A window of this process: its first delivery writes the profile, then it deletes another.
                config::AggregateConfig window;
                window.runtime.config_file_path = settings_path();
                window.runtime.profile_name = name('d', p, r);
                window.disk = config::PortalDesktopConfig::load(settings_path());
                ConfigLock window_lock(std::move(window));
                SetCredentialsInput delivered;
                delivered.monitor_url = "https://dev.portal.example.com";
                delivered.access_key = "AKIDEXAMPLE";
                delivered.expiration = "2030-05-01T10:00:00Z";
                delivered.region = "eu-north-1";
                delivered.portal_url = "https://dev.portal.example.com/";
                if (!set_credentials(delivered, window_lock, Environment{})) std::_Exit(2);
                if (!delete_profile(name('x', p, r), window_lock)) std::_Exit(3);
            }
            std::_Exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    std::set<std::string> expected;
    for (int p = 0; p < k_processes; ++p)
        for (int r = 0; r < k_rounds; ++r) expected.insert({name('c', p, r), name('d', p, r)});
    const std::string text = read_text(qel_config());
    std::set<std::string> in_qel_config;
    for (const auto& profile : qel_config::list_qel_profiles(text).value_or(std::vector<qel_config::QELProfile>{}))
        in_qel_config.insert(profile.name);
    const auto settings = config::PortalDesktopConfig::read(settings_path());
    ASSERT_TRUE(settings) << settings.error();
    std::set<std::string> in_settings;
    for (const auto& [profile, portal] : settings->profiles) in_settings.insert(profile);
    EXPECT_EQ(in_qel_config, expected);
    EXPECT_EQ(in_settings, expected);
    EXPECT_TRUE(text.starts_with(users_lines)) << text;
}

TEST_F(Commands, SleepCommandsReachTheInhibitor) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().c_str());  // no gdbus anywhere
    const Result refused = call("inhibit_sleep", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(str(refused).starts_with("gdbus call failed: ")) << str(refused);
    const Result released = call("uninhibit_sleep", "{}");  // nothing outstanding
    ASSERT_TRUE(released.ok) << str(released);
    EXPECT_EQ(released.value, nullptr);
}

// --- get_app_config and the configuration lock ---

TEST_F(Commands, GetAppConfigAnswersTheWholeConfiguration) {
    for (const char* args : {R"({"input":{}})", R"({"input":{"placeholder":null}})", R"({"input":[]})"}) {
        const Result r = call("get_app_config", args);
        ASSERT_TRUE(r.ok) << str(r);
        EXPECT_EQ(r.value.dump(), config::to_json(snapshot())->dump()) << args;
    }
    const Result r = call("get_app_config", R"({"input":{}})");
    EXPECT_EQ(r.value["disk"]["profiles"]["dev"]["url"], "https://dev.portal.example.com");
    EXPECT_EQ(r.value["runtime"]["features"], json({"jobdownload", "jobdownload-overwrite", "settingsv1", "download"}));
}

TEST_F(Commands, GetAppConfigAndIsUrlTrustedDoNotWaitForAWriter) {
    const std::string unavailable(CONFIG_UNAVAILABLE);
    // A writer holds the lock.
    {
        auto writer = lock().write();
        EXPECT_EQ(str(call("get_app_config", R"({"input":{}})")), unavailable);
        EXPECT_EQ(str(call("is_url_trusted", R"({"input":{"url":"http://localhost:3000"}})")), unavailable);
        // The address is parsed before the lock is tried.
        EXPECT_EQ(str(call("is_url_trusted", R"({"input":{"url":"not a url"}})")), "Invalid Varnhold URL");
    }
    // A writer waits behind a reader.
    auto reader = std::make_optional(lock().read());
    std::thread writer([this] { auto w = lock().write(); });
    ASSERT_TRUE(varnhold_test::eventually([this] { return lock().waiting_writers() == 1; }));
    EXPECT_EQ(str(call("get_app_config", R"({"input":{}})")), unavailable);
    EXPECT_EQ(str(call("is_url_trusted", R"({"input":{"url":"http://localhost:3000"}})")), unavailable);
    reader.reset();
    writer.join();
    EXPECT_TRUE(call("get_app_config", R"({"input":{}})").ok);
}

TEST_F(Commands, GetAppConfigAnswersTheSerialisersErrorAndTheUnavailableTextOfAPoisonedLock) {
    lock().write()->runtime.config_file_path = std::string("/tmp/settings-\xff.json");
    EXPECT_EQ(str(call("get_app_config", R"({"input":{}})")), "path contains invalid UTF-8 characters");
    try {
        auto writer = lock().write();
        throw std::runtime_error("a writer failed half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(str(call("get_app_config", R"({"input":{}})")), std::string(CONFIG_UNAVAILABLE));
    EXPECT_EQ(str(call("is_url_trusted", R"({"input":{"url":"http://localhost"}})")), std::string(CONFIG_UNAVAILABLE));
}

// --- is_url_trusted and validate_portal ---

TEST_F(Commands, IsUrlTrustedJudgesUnderTheAllowedDomains) {
    auto trusted = [&](const std::string& url) {
        return call("is_url_trusted", json{{"input", {{"url", url}}}}.dump());
    };
    EXPECT_TRUE(trusted("http://localhost:3000/#a=b&c_d-e").ok);
    EXPECT_TRUE(reached.empty());
    EXPECT_EQ(str(trusted("")), "Invalid Varnhold URL");
    EXPECT_EQ(str(call("is_url_trusted", R"({"input":{}})")), "Invalid Varnhold URL");
    EXPECT_EQ(str(trusted("https://example.com")), "Invalid Varnhold URL");  // not a trusted portal host
    EXPECT_EQ(trusted("https://team.portal.example.com").value, json(nullptr));
    lock().write()->disk.valid_domains = std::vector<std::string>{"example.com"};
    EXPECT_TRUE(trusted("https://example.com").ok);
    EXPECT_EQ(str(trusted("https://team.portal.example.org")), "Invalid Varnhold URL");
}

TEST_F(Commands, ValidatePortalAnswersTrueOrTheCheckersMessage) {
    Result r = call("validate_portal", R"({"input":{"url":"https://team.portal.example.com"}})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(true));
    r = call("validate_portal", R"({"input":{"url":"https://down.example.com"}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(str(r), "Error connecting to Varnhold. Please try again later.");
    r = call("validate_portal", R"({"input":{}})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(checked.back(), "");  // the empty address reaches the check
}

TEST_F(Commands, AsynchronousCallsAreAnsweredIndependently) {
    utils::ThreadPool pool(2);
    std::mutex mutex;
    std::condition_variable cv;
    bool release_first = false;
    m_environment.run_async = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
    m_environment.check_portal = [&](std::string_view url) -> tl::expected<bool, std::string> {
        if (url == "https://first.example.com") {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release_first; });
        }
        return true;
    };
    Handler h = handler();
    std::vector<std::string> order;
    std::promise<void> both;
    auto record = [&](std::string which) {
        return shell::Responder([&, which](shell::Answer a) {
            std::lock_guard lock(mutex);
            order.push_back(which + (a.ok ? " ok" : " error"));
            if (which == "second") {
                release_first = true;
                cv.notify_all();
            }
            if (order.size() == 2) both.set_value();
        });
    };
    // handle() returns at once for both; the later call is answered first.
    h.handle({"validate_portal", R"({"input":{"url":"https://first.example.com"}})", "main", "", false},
             record("first"));
    h.handle({"validate_portal", R"({"input":{"url":"https://second.example.com"}})", "main", "", false},
             record("second"));
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"second ok", "first ok"}));
}

// --- settings commands ---

TEST_F(Commands, SetAutologinWritesOnlyAChange) {
    test::ScopedCapture logs;
    EXPECT_TRUE(call("set_autologin", R"({"autoLogin":false})").ok);
    EXPECT_FALSE(fs::exists(settings_path())) << "an unchanged value was written";
    const Result r = call("set_autologin", R"({"autoLogin":true})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(nullptr));
    EXPECT_EQ(json::parse(read_text(settings_path()))["autoLoginToRecentProfile"], true);

    // A save that fails: the error's own text, the report with its prefix, the value kept in memory.
    fs::remove_all(settings_path().parent_path());
    write_text(settings_path().parent_path(), "a file where the directory should be");
    const Result failed = call("set_autologin", R"({"autoLogin":false})");
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(snapshot().disk.auto_login_to_recent_profile);
    bool reported = false;
    for (const auto& line : logs.lines())
        if (line.find("Error while writing config during setting autoLogin configuration - " + str(failed)) !=
            std::string::npos)
            reported = true;
    EXPECT_TRUE(reported) << str(failed);
    EXPECT_EQ(str(failed).find("Error while writing"), std::string::npos) << "the page gets the failure's own text";
}

TEST_F(Commands, UpdateProfileSettingsFollowsTheAutomaticSignInAndTheToolsDefault) {
    auto update = [&](const char* name, bool auto_login, bool tool_default) {
        return call(
            "update_profile_settings",
            json{{"input",
                  {{"profileName", name}, {"isAutoLogin", auto_login}, {"isDefaultTessaryProfile", tool_default}}}}
                .dump());
    };
    ASSERT_TRUE(update("dev", true, true).ok);
    auto c = snapshot();
    EXPECT_TRUE(c.disk.auto_login_to_recent_profile);
    EXPECT_EQ(c.disk.most_recent_profile, "dev");
    EXPECT_EQ(c.runtime.autologin_profile_name, "dev");
    EXPECT_EQ(c.runtime.default_tessary_profile, "dev");
    EXPECT_EQ(c.runtime.use_as_default_tessary_profile, true);
    EXPECT_EQ(read_text(tessary_config()),
              "[varnhold-desktop]\npath=/opt/Varnhold.AppImage\n\n[defaults]\nqel_profile_name=dev\n");
    const json saved = json::parse(read_text(settings_path()));
    EXPECT_EQ(saved["mostRecentProfile"], "dev");
    EXPECT_EQ(saved["autoLoginToRecentProfile"], true);

    // Another profile switched off changes nothing of dev's, but the tool's file is rewritten.
    fs::remove(tessary_config());
    ASSERT_TRUE(update("prod", false, false).ok);
    c = snapshot();
    EXPECT_EQ(c.runtime.autologin_profile_name, "dev");
    EXPECT_TRUE(c.disk.auto_login_to_recent_profile);
    EXPECT_EQ(c.runtime.default_tessary_profile, "dev");
    EXPECT_TRUE(fs::exists(tessary_config()));

    // dev switched off: sign-in and default end; the most recent profile stays.
    write_text(tessary_config(), "[defaults]\nqel_profile_name=dev\n[other]\nkeep=1\n");
    ASSERT_TRUE(update("dev", false, false).ok);
    c = snapshot();
    EXPECT_FALSE(c.runtime.autologin_profile_name.has_value());
    EXPECT_FALSE(c.disk.auto_login_to_recent_profile);
    EXPECT_EQ(c.disk.most_recent_profile, "dev");
    EXPECT_FALSE(c.runtime.default_tessary_profile.has_value());
    EXPECT_FALSE(c.runtime.use_as_default_tessary_profile.has_value());
    EXPECT_EQ(read_text(tessary_config()),
              "[defaults]\n[other]\nkeep=1\n\n[varnhold-desktop]\npath=/opt/Varnhold.AppImage\n");
}

TEST_F(Commands, UpdateProfileSettingsStopsAtAToolFileThatDoesNotParse) {
    write_text(tessary_config(), "[defaults\n");
    const Result r = call("update_profile_settings",
                          R"({"input":{"profileName":"prod","isAutoLogin":true,"isDefaultTessaryProfile":true}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(str(r).rfind("Error parsing Tessary CLI config file: ", 0), 0u) << str(r);
    EXPECT_EQ(read_text(tessary_config()), "[defaults\n");
    EXPECT_FALSE(fs::exists(settings_path()));
    // The sign-in change of the first step stays in memory; the default does not happen.
    EXPECT_EQ(snapshot().runtime.autologin_profile_name, "prod");
    EXPECT_FALSE(snapshot().runtime.default_tessary_profile.has_value());
}

TEST_F(Commands, UpdateProfileSettingsRefusesANameThatIsNoProfileName) {
    for (const char* name : {"../../x", "a b", "dev\n[evil]", ""}) {
        const Result r = call(
            "update_profile_settings",
            json{{"input", {{"profileName", name}, {"isAutoLogin", true}, {"isDefaultTessaryProfile", true}}}}.dump());
        EXPECT_FALSE(r.ok) << name;
    }
    EXPECT_FALSE(snapshot().runtime.autologin_profile_name.has_value());
    EXPECT_FALSE(fs::exists(tessary_config()));
}

TEST_F(Commands, UpdateApplicationSettingsSavesTheThreeSettingsAndTellsTelemetry) {
    const Result r = call(
        "update_application_settings",
        R"({"input":{"enableTelemetry":false,"enableUpdates":false,"enableJobdownloadOverwriteFiles":false,"more":1}})");
    ASSERT_TRUE(r.ok) << str(r);
    const json saved = json::parse(read_text(settings_path()));
    EXPECT_EQ(saved["enableTelemetry"], false);
    EXPECT_EQ(saved["enableUpdates"], false);
    EXPECT_EQ(saved["enableJobdownloadOverwriteFiles"], false);
    EXPECT_FALSE(telemetry::telemetry_handle()->enabled);
    ASSERT_TRUE(
        call("update_application_settings",
             R"({"input":{"enableTelemetry":true,"enableUpdates":true,"enableJobdownloadOverwriteFiles":true}})")
            .ok);
    EXPECT_TRUE(telemetry::telemetry_handle()->enabled);
}

TEST_F(Commands, DeleteProfileRemovesItEverywhereButTheOtherSections) {
    {
        auto w = lock().write();
        w->disk.most_recent_profile = "dev";
        w->disk.auto_login_to_recent_profile = true;
        w->runtime.autologin_profile_name = "dev";
    }
    write_text(qel_config(), "[default]\nregion=eu\n\n[profile dev]\nregion=us\n\n[profile prod]\nregion=eu\n");
    write_text(credentials_file("dev"), "{}");
    write_text(credentials_file("prod"), "{}");
    ASSERT_TRUE(call("delete_profile", R"({"profileName":"dev"})").ok);
    EXPECT_FALSE(fs::exists(credentials_file("dev"))) << "a secret outlived its profile";
    EXPECT_TRUE(fs::exists(credentials_file("prod")));
    auto c = snapshot();
    EXPECT_EQ(c.disk.profiles.count("dev"), 0u);
    EXPECT_FALSE(c.disk.most_recent_profile.has_value());
    EXPECT_FALSE(c.runtime.autologin_profile_name.has_value());
    EXPECT_FALSE(c.disk.auto_login_to_recent_profile);
    EXPECT_EQ(read_text(qel_config()), "[default]\nregion=eu\n\n[profile prod]\nregion=eu\n");
    EXPECT_EQ(json::parse(read_text(settings_path()))["profiles"].size(), 1u);

    // Deleting a profile that is not the most recent one, or none at all, still saves and rewrites.
    lock().write()->disk.most_recent_profile = "prod";
    fs::remove(settings_path());
    ASSERT_TRUE(call("delete_profile", R"({"profileName":"ghost"})").ok);
    EXPECT_TRUE(fs::exists(settings_path()));
    EXPECT_EQ(snapshot().disk.most_recent_profile, "prod");
    EXPECT_EQ(read_text(qel_config()), "[default]\nregion=eu\n\n[profile prod]\nregion=eu\n");
}

TEST_F(Commands, DeleteProfileLeavesAnUnreadableOrMalformedQelFileAlone) {
    // A directory where the file should be cannot be read: a warning, null, nothing changed.
    fs::create_directories(qel_config());
    EXPECT_TRUE(call("delete_profile", R"({"profileName":"dev"})").ok);
    EXPECT_TRUE(fs::is_directory(qel_config()));
    fs::remove(qel_config());

    write_text(qel_config(), "[profile dev\n");
    const Result r = call("delete_profile", R"({"profileName":"prod"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(read_text(qel_config()), "[profile dev\n");
    EXPECT_EQ(snapshot().disk.profiles.count("prod"), 0u);  // settings were saved before
}

TEST_F(Commands, DeleteProfileWithoutAQelDirectoryCreatesNothing) {
    ASSERT_TRUE(call("delete_profile", R"({"profileName":"dev"})").ok);
    EXPECT_FALSE(fs::exists(qel_config().parent_path()));
    // With the directory present, the missing file is written (empty).
    fs::create_directories(qel_config().parent_path());
    ASSERT_TRUE(call("delete_profile", R"({"profileName":"prod"})").ok);
    EXPECT_EQ(read_text(qel_config()), "");
}

// --- QEL config file commands ---

TEST_F(Commands, GetQelProfilesListsTheProfileSectionsInOrder) {
    Result r = call("get_qel_profiles");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, json::parse(R"({"profiles":[]})"));
    write_text(qel_config(),
               "[profile b]\nregion=eu\nuser_id=u1\n[default]\nregion=x\n[profile a]\ncredential_process=cat\n");
    r = call("get_qel_profiles");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(),
              R"({"profiles":[{"name":"b","region":"eu","userId":"u1"},{"name":"a","region":null,"userId":null}]})");
}

TEST_F(Commands, GetQelProfilesRejectsWithAnObject) {
    test::ScopedCapture logs;
    const std::string path = qel_config().string();
    fs::create_directories(qel_config());
    Result r = call("get_qel_profiles");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.dump(), json::object({{"kind", "io"}, {"path", path}}).dump());
    fs::remove(qel_config());
    write_text(qel_config(), "[profile a\n");
    r = call("get_qel_profiles");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.dump(), json::object({{"kind", "malformed"}, {"path", path}}).dump());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR:varnhold::commands -- Error reading QEL config file " + path + " - ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("ERROR:varnhold::commands -- Error parsing QEL config file " + path + " - ", 0), 0u);
}

TEST_F(Commands, OpenQelConfigStartsTheDesktopOpener) {
    const Result r = call("open_qel_config");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(started, (std::vector<std::string>{"xdg-open", qel_config().string()}));
    fail_start = true;
    const Result failed = call("open_qel_config");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(str(failed), "No such file or directory (os error 2)");
}

TEST_F(Commands, StartProgramReportsAProgramThatCannotStart) {
    auto env = Environment::standard(nullptr);
    EXPECT_FALSE(env.start_program("/nonexistent/xdg-open", {"x"}));
    EXPECT_TRUE(env.start_program("true", {}));
}

// --- sidecar commands ---

TEST_F(Commands, SidecarCommandsAnswerWithoutFailing) {
    Result r = call("is_sidecar_available");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(true));  // the tool's file itself is not looked for
    r = call("get_tessary_cli_version", R"({"input":"ignored"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"exist":true,"version":"1.2.3"})");
}

// --- network status, reset and clear data ---

// A main window with the application's menu on a fake desktop, for the commands that show state.
class WindowCommands : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        shell::WindowOptions main;
        main.label = "main";
        main.title = "Varnhold - Disconnected";
        main.menu_bar = ui::create_menu(nullptr);
        ASSERT_TRUE(host.create_window(main));
        m_environment.host = &host;
        m_environment.translate = test::connection_translate;
        m_environment.probe_connectivity = [this](std::chrono::milliseconds limit) {
            limits.push_back(limit);
            // The configuration is not locked during the probe: a reader gets in at once.
            EXPECT_TRUE(lock().try_read().has_value());
            return online;
        };
    }

    test::FakeHost host;
    bool online = false;
    std::vector<std::chrono::milliseconds> limits;
};

TEST_F(WindowCommands, CheckNetworkStatusProbesWithoutTheLockAndMarksOnline) {
    lock().write()->runtime.connection_state = config::connection::Connected{"dev"};
    Result r = call("check_network_status", R"({"ignored":1})");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"status":"offline","url":"/offline"})");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));

    online = true;
    r = call("check_network_status");
    EXPECT_EQ(r.value.dump(), R"({"status":"online","url":"varnhold://localhost/"})");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Online{}));
    lock().write()->runtime.start_url = "https://dev.portal.example.com/jobs";
    r = call("check_network_status");
    EXPECT_EQ(r.value.dump(), R"({"status":"online","url":"https://dev.portal.example.com/jobs"})");
    EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(2000)));
    EXPECT_EQ(host.title("main"), "Varnhold - Disconnected");  // no presentation change

    // An instance shown offline returns to its connection and shows it.
    {
        auto w = lock().write();
        w->runtime.connection_state = config::connection::Offline{};
        w->runtime.profile_name = "dev";
        w->runtime.has_written_profile_to_qel_config = true;
    }
    host.windows.at("main").title = "Varnhold - Offline";
    ASSERT_TRUE(call("check_network_status").ok);
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));
    EXPECT_EQ(host.title("main"), "Varnhold - dev");

    // Without a check nothing is probed: offline.
    m_environment.probe_connectivity = nullptr;
    EXPECT_EQ(call("check_network_status").value.dump(), R"({"status":"offline","url":"/offline"})");
}

TEST_F(WindowCommands, ResetUiReturnsToTheSignedOutState) {
    write_text(tessary_config(), "[defaults]\nqel_profile_name = prod\n");
    for (const bool expired : {false, true}) {
        {
            auto w = lock().write();
            w->runtime.connection_state = config::connection::Connected{"dev"};
            w->runtime.has_written_profile_to_qel_config = true;
            w->runtime.start_url = "https://dev.portal.example.com/";
            w->runtime.profile_name = "dev";
        }
        host.windows.at("main").minimized = true;
        host.calls.clear();
        const Result r =
            call("reset_ui", expired ? R"({"input":{"credsExpired":true}})" : R"({"input":{"credsExpired":false}})");
        ASSERT_TRUE(r.ok) << str(r);
        EXPECT_EQ(r.value, nullptr);
        const auto c = snapshot().runtime;
        EXPECT_EQ(c.connection_state, config::ConnectionState(config::connection::Disconnected{}));
        EXPECT_FALSE(c.has_written_profile_to_qel_config);
        EXPECT_EQ(c.default_tessary_profile, "prod");
        EXPECT_FALSE(c.start_url.has_value());
        EXPECT_EQ(c.profile_name, "dev");  // kept
        EXPECT_EQ(host.title("main"), "Varnhold");
        EXPECT_FALSE(host.windows.at("main").enabled.at("copy_link_to_page"));
        if (expired)
            EXPECT_EQ(host.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
        else
            EXPECT_TRUE(host.calls.empty());
    }
    // A Tessary file that does not parse counts as empty, silently.
    test::ScopedCapture logs;
    write_text(tessary_config(), "[defaults\n");
    ASSERT_TRUE(call("reset_ui", R"({"input":{"credsExpired":false}})").ok);
    EXPECT_FALSE(snapshot().runtime.default_tessary_profile.has_value());
    EXPECT_TRUE(logs.lines().empty());
}

// clear_data_and_exit with the exit recorded instead of ending the test.
class ClearData : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        m_environment.exit_app_with_handle = [this](int code) { exits.push_back(code); };
        m_environment.stop_refresh_watch = [this](const std::string& profile) { stopped.push_back(profile); };
        ASSERT_TRUE(snapshot().disk.save(settings_path()));
        for (const char* profile : {"dev", "prod", "retired"}) write_text(credentials_file(profile), "{}");
        write_text(cache() / "other.json", "{}");
        write_text(cache() / "credentials_not a profile.json", "{}");
    }
    void clear() { clear_data_and_exit(lock(), m_environment); }

    std::vector<int> exits;
    std::vector<std::string> stopped;
};

TEST_F(ClearData, RemovesSettingsEveryCredentialsFileAndTheListedSectionsThenExitsZero) {
    write_text(qel_config(),
               "[default]\nregion=eu\n\n[profile dev]\nregion=us\n\n[profile prod]\nregion=eu\n\n"
               "[profile retired]\nregion=eu\n");
    write_text(tessary_config(), "[defaults]\nqel_profile_name = dev\n");
    clear();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(settings_path()));
    // The listed profiles' files, and the file of a profile the settings no longer list.
    for (const char* profile : {"dev", "prod", "retired"})
        EXPECT_FALSE(fs::exists(credentials_file(profile))) << profile;
    EXPECT_TRUE(fs::exists(cache() / "other.json"));
    EXPECT_TRUE(fs::exists(cache() / "credentials_not a profile.json"));
    EXPECT_EQ(stopped, (std::vector<std::string>{"dev", "prod"}));
    EXPECT_EQ(read_text(qel_config()), "[default]\nregion=eu\n\n[profile retired]\nregion=eu\n");
    EXPECT_EQ(read_text(tessary_config()), "[defaults]\nqel_profile_name = dev\n");
}

TEST_F(ClearData, RemovesTheTemporaryFilesOfInterruptedWritesWhateverTheirAge) {
    const fs::path credentials_temp = cache() / ".credentials_dev.json.tmp-Ab12Cd";
    const fs::path settings_temp = settings_path().parent_path() / ".settings.json.tmp-Zz9yX8";
    write_text(credentials_temp, R"({"SecretAccessKey":"left-behind"})");
    write_text(settings_temp, "{}");
    write_text(cache() / "notes.txt", "kept");
    clear();
    EXPECT_FALSE(fs::exists(credentials_temp));
    EXPECT_FALSE(fs::exists(settings_temp));
    EXPECT_TRUE(fs::exists(cache() / "notes.txt"));
}

TEST_F(ClearData, LeavesAMalformedQelFileByteForByteAndStillExitsZero) {
    test::ScopedCapture logs;
    const std::string malformed = "[profile dev\nregion=us\n";
    write_text(qel_config(), malformed);
    clear();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(read_text(qel_config()), malformed);
    EXPECT_FALSE(fs::exists(credentials_file("dev")));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("ERROR:varnhold::commands -- Skipping QEL profile cleanup during clear-data - "
                             "Error parsing QEL config file "))
        << lines[0];
}

TEST_F(ClearData, LeavesAnEmptyQelFileOnlyWhereTheQelDirectoryExists) {
    clear();
    EXPECT_FALSE(fs::exists(qel_config().parent_path()));
    fs::create_directories(qel_config().parent_path());
    clear();
    EXPECT_EQ(read_text(qel_config()), "");
    EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(ClearData, TheCommandEndsTheRealProcessWithCodeZero) {
    write_text(qel_config(), "[profile dev]\nregion=us\n");
    auto env = Environment::standard(nullptr);
    EXPECT_EXIT(
        {
            Handler(m_state, env)
                .handle({"clear_data_and_exit", R"({"input":{}})", "main", "", false},
                        shell::Responder([](shell::Answer) { std::_Exit(3); }));
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_FALSE(fs::exists(credentials_file("retired")));
    EXPECT_EQ(read_text(qel_config()), "");
}

}  // namespace
}  // namespace varnhold::commands
