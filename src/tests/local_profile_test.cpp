#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "tests/support/fake_host.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

// Local profiles through the bridge's handler with the SDK's real default chain: the QEL shared
// files under a temporary HOME, and a fake token service on 127.0.0.1 for role hops.
namespace varnhold::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qel_sdk_tokenry::test::FakeTokenService;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::Reply;
using test::write_text;

struct Result {
    bool ok = false;
    json value;
};

std::string str(const Result& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

constexpr const char* STATIC_KEYS = "[dev]\nqel_access_key_id = QIDLOCAL0001\nqel_secret_access_key = local-secret\n";

// The local profile "dev" assumes a role with the keys of "base"; the region comes from the profile.
constexpr const char* ROLE_HOP =
    "[profile dev]\nrole_qid = qid:tokenry::111111111111:role/local\nsource_profile = base\n"
    "role_session_name = desk\nregion = na-east-1\n"
    "[profile base]\nqel_access_key_id = QIDBASE0001\nqel_secret_access_key = base-secret\n";

const IssuedCredentials AT_LAUNCH{"QIDHOP00001", "hop-secret-1", "hop-token-1", "2031-02-03T04:05:06Z"};
const IssuedCredentials LATER{"QIDHOP00002", "hop-secret-2", "hop-token-2", "2031-02-03T05:06:07Z"};

std::string assumed(const IssuedCredentials& credentials) {
    return qel_sdk_tokenry::test::success_document("AssumeRole", credentials,
                                                   "qid:qel:tokenry::111111111111:assumed-role/local/desk");
}

class LocalProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("HOME", m_home.path().string());
        m_env.set("HOME_DIR_OVERRIDE", m_home.path().string());
        m_env.set("APPIMAGE", "/opt/Varnhold.AppImage");
        m_env.set("XDG_CACHE_HOME", (m_home.path() / ".cache").string());
        // Only the files under the temporary HOME may supply credentials or a region, and nothing
        // may leave the machine: no proxy, no instance metadata.
        for (const char* name : {"QEL_ACCESS_KEY_ID", "QEL_SECRET_ACCESS_KEY", "QEL_SESSION_TOKEN", "QEL_PROFILE",
                                 "QEL_CONFIG_FILE", "QEL_SHARED_CREDENTIALS_FILE", "QEL_REGION", "QEL_DEFAULT_REGION",
                                 "QEL_ENDPOINT_URL", "QEL_WEB_IDENTITY_TOKEN_FILE", "QEL_ROLE_QID",
                                 "QEL_CONTAINER_CREDENTIALS_FULL_URI", "QEL_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
            m_env.unset(name);
        m_env.set("QEL_NIMBRA_METADATA_DISABLED", "true");

        config::AggregateConfig aggregate;
        aggregate.runtime.config_file_path = m_home.path() / "config" / "settings.json";
        aggregate.runtime.features = config::default_features();
        aggregate.runtime.features.emplace_back(LOCAL_CREDENTIALS_FEATURE);
        aggregate.disk = config::PortalDesktopConfig::defaults();
        m_state.config = std::make_shared<ConfigLock>(std::move(aggregate));
        m_state.ipc = std::make_shared<IpcHandlerLock>();
        m_state.local_credentials = std::make_shared<LocalCredentialsLock>();

        shell::WindowOptions main_window;
        main_window.label = "main";
        main_window.url = "/?lng=en";
        main_window.title = "Varnhold - Disconnected";
        ASSERT_TRUE(m_host.create_window(main_window));
        m_host.set_url("main", "varnhold://localhost/?lng=en");
        m_environment.host = &m_host;
        m_environment.check_reachable = [](std::string_view) -> tl::expected<void, std::string> { return {}; };
        m_environment.translate = test::connection_translate;
    }

    void set_feature(bool on) {
        auto& features = m_state.config->write()->runtime.features;
        std::erase(features, std::string(LOCAL_CREDENTIALS_FEATURE));
        if (on) features.emplace_back(LOCAL_CREDENTIALS_FEATURE);
    }
    config::AggregateConfig snapshot() { return *m_state.config->read(); }

    // Calls a command as the bridge does and waits for its one answer.
    Result call(const std::string& command, const std::string& args_json) {
        std::promise<shell::Answer> answered;
        auto future = answered.get_future();
        auto once = std::make_shared<std::promise<shell::Answer>>(std::move(answered));
        Handler handler(m_state, m_environment);
        handler.handle(shell::Invocation{command, args_json, "main", "varnhold://localhost/", false},
                       shell::Responder([once](shell::Answer a) { once->set_value(std::move(a)); }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
        const shell::Answer a = future.get();
        return {a.ok, json::parse(a.json)};
    }
    Result launch_local(const std::string& profile = "dev") {
        return call("launch_portal", R"({"input":{"url":"http://localhost:8123/","profileName":")" + profile +
                                         R"(","useAsDefaultTessaryProfile":false,"profileIsLocal":true}})");
    }
    Result local_credentials() { return call("get_local_credentials", R"({"input":{}})"); }

    test::TempDir m_home;
    test::ScopedEnv m_env;
    SharedState m_state;
    test::FakeHost m_host;
    Environment m_environment;
};

TEST_F(LocalProfiles, StaticKeysLaunchAndAreAnsweredWithTheConnectionMarked) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    const Result launched = launch_local();
    ASSERT_TRUE(launched.ok) << str(launched);
    EXPECT_TRUE(snapshot().runtime.profile_is_local);
    EXPECT_EQ(snapshot().runtime.profile_name, "dev");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));

    m_host.set_url("main", "http://localhost:8123/?vrnProfile=dev");
    const Result answered = local_credentials();
    ASSERT_TRUE(answered.ok) << str(answered);
    EXPECT_EQ(answered.value.dump(),
              R"({"credentials":{"accessKeyId":"QIDLOCAL0001","secretAccessKey":"local-secret","sessionToken":null,)"
              R"("expiration":null}})");
    const auto runtime = snapshot().runtime;
    EXPECT_EQ(runtime.connection_state, config::ConnectionState(config::connection::Connected{"dev"}));
    EXPECT_EQ(runtime.start_url, "http://localhost:8123/?vrnProfile=dev");
    EXPECT_EQ(m_host.title("main"), "Varnhold - dev");
}

TEST_F(LocalProfiles, ARoleHopGoesThroughTheTokenServiceAtLaunchAndAtEveryRequest) {
    write_text(m_home.path() / ".qel" / "config", ROLE_HOP);
    FakeTokenService service;  // signed for the region "na-east-1", which only the profile names
    m_env.set("QEL_ENDPOINT_URL", service.endpoint());
    service.accept("QIDBASE0001", "base-secret");
    service.script({Reply{200, {}, assumed(AT_LAUNCH)}, Reply{200, {}, assumed(LATER)}});

    const Result launched = launch_local();
    ASSERT_TRUE(launched.ok) << str(launched);
    ASSERT_EQ(service.received().size(), 1u);

    // The kept chain asks again and answers what the service issued now.
    const Result answered = local_credentials();
    ASSERT_TRUE(answered.ok) << str(answered);
    EXPECT_EQ(answered.value.dump(), R"({"credentials":{"accessKeyId":"QIDHOP00002","secretAccessKey":"hop-secret-2",)"
                                     R"("sessionToken":"hop-token-2","expiration":1927861567000}})");
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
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
    service.script({Reply{200, {}, assumed(AT_LAUNCH)},
                    Reply{403, {}, qel_sdk_tokenry::test::error_document("AccessDenied", "not allowed")}});
    ASSERT_TRUE(launch_local().ok);

    test::ScopedCapture logs;
    const Result answered = local_credentials();
    ASSERT_FALSE(answered.ok);
    EXPECT_EQ(str(answered), "an error occurred while loading credentials");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR:varnhold::logging -- Error retrieving credentials for "
                                                     "QEL Profile - an error occurred while loading credentials"});
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
    EXPECT_FALSE(snapshot().runtime.start_url.has_value());
}

TEST_F(LocalProfiles, AProfileThatYieldsNothingIsRefusedAndNoChainIsKept) {
    // A profile with a region but no credentials, and one that the files do not hold at all.
    write_text(m_home.path() / ".qel" / "config", "[profile empty]\nregion = na-east-1\n");
    for (const std::string profile : {"empty", "missing"}) {
        const Result refused = launch_local(profile);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(str(refused),
                  "Error fetching credentials from profile " + profile +
                      ". Is this profile configured correctly?\n the credential provider was not enabled");
        EXPECT_EQ(snapshot().runtime.profile_name, "");
        EXPECT_FALSE(snapshot().runtime.profile_is_local);
        EXPECT_EQ(str(local_credentials()), "Programming error: No local credentials selected");
    }
}

TEST_F(LocalProfiles, AFailedLaunchOrAResetLeavesNoEarlierChainBehind) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    ASSERT_TRUE(launch_local().ok);
    // A refused launch keeps the earlier chain; the reset drops it.
    ASSERT_FALSE(launch_local("missing").ok);
    EXPECT_TRUE(local_credentials().ok);
    ASSERT_TRUE(call("reset_ui", R"({"input":{"credsExpired":false}})").ok);
    EXPECT_EQ(str(local_credentials()), "Programming error: No local credentials selected");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
}

TEST_F(LocalProfiles, WithoutTheFeatureNothingResolvesAndTheRequestIsAnInvalidCommand) {
    write_text(m_home.path() / ".qel" / "credentials", STATIC_KEYS);
    ASSERT_TRUE(launch_local().ok);
    set_feature(false);
    // A kept chain is not asked.
    EXPECT_EQ(str(local_credentials()), "Invalid Command");
    EXPECT_EQ(snapshot().runtime.connection_state, config::ConnectionState(config::connection::Disconnected{}));
    // Local launches answer as in the shipped program, whatever the files hold.
    ASSERT_TRUE(call("reset_ui", R"({"input":{"credsExpired":false}})").ok);
    const Result refused = launch_local();
    EXPECT_EQ(str(refused),
              "Error fetching credentials from profile dev. Is this profile configured correctly?\n the credential "
              "provider was not enabled");
    set_feature(true);
    EXPECT_EQ(str(local_credentials()), "Programming error: No local credentials selected");
}

}  // namespace
}  // namespace varnhold::commands
