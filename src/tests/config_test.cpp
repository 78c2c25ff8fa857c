/*
 * Tests reading, loading and saving the settings record as JSON, and the runtime JSON view, mostly
 * through tables of cases. PortalDesktopConfig::from_json returns either a record or an error
 * whose message names the fault with a line and column. load reads a file and falls back to
 * defaults with one logged warning. save writes a fixed pretty-printed form and moves an
 * unreadable file aside first. ScopedCapture collects log lines so warnings can be compared
 * exactly, TempDir gives each test its own directory, and is_uuid_v4 checks generated instance
 * ids.
 */
#include "config.h"

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

namespace {

using varnhold::config::PortalConfig;
using varnhold::config::PortalDesktopConfig;
using varnhold::test::read_text;
using varnhold::test::ScopedCapture;
using varnhold::test::TempDir;
using varnhold::test::write_text;

// True only for a lowercase version 4 UUID: the third group must begin with 4 and the fourth with
// 8, 9, a or b. regex_match needs the whole string to match, so surrounding text or uppercase hex
// fails.
bool is_uuid_v4(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// Each case gives a document that must parse and a check run on the result; a check looks only at
// the members that case is about.
TEST(SettingsRead, AcceptedDocuments) {
    struct Case {
        const char* name;
        const char* text;
        // A std::function lets every case carry its own lambda with different expectations.
        std::function<void(const PortalDesktopConfig&)> check;
    };
    const Case cases[] = {
        {"only the required keys", R"({"profiles":{},"autoLoginToRecentProfile":false})",
         [](const PortalDesktopConfig& c) {
             // With only the two required keys, every other member takes its default: no recent
             // profile, a freshly drawn v4 id, the three enable flags true and no domain list.
             EXPECT_TRUE(c.profiles.empty());
             EXPECT_FALSE(c.most_recent_profile);
             EXPECT_TRUE(is_uuid_v4(c.app_instance_id)) << c.app_instance_id;
             EXPECT_TRUE(c.enable_telemetry && c.enable_updates && c.enable_jobdownload_overwrite_files);
             EXPECT_FALSE(c.valid_domains);
         }},
        {"unknown keys skipped whatever they hold",
         R"({"future":{"deep":[1,2.5,{"x":null}]},"profiles":{"p":{"url":"https://a","name":"a","icon":[true]}},)"
         R"("autoLoginToRecentProfile":true,"mostRecentProfile":"p","AutoLoginToRecentProfile":7})",
         [](const PortalDesktopConfig& c) {
             // The nested "future" key, the profile's extra "icon" member and the differently
             // cased "AutoLoginToRecentProfile" holding a number are all ignored, so key matching
             // is case-sensitive and skipping does not depend on the value's type.
             EXPECT_EQ(c.profiles.at("p"), (PortalConfig{"https://a", "a"}));
             EXPECT_TRUE(c.auto_login_to_recent_profile);
             EXPECT_EQ(c.most_recent_profile, "p");
         }},
        {"every member, nulls where allowed, trailing white space",
         "{\"profiles\":{},\"mostRecentProfile\":null,\"autoLoginToRecentProfile\":false,\"appInstanceId\":\"not-a-"
         "uuid\","
         "\"enableTelemetry\":false,\"enableUpdates\":false,\"enableJobdownloadOverwriteFiles\":false,\"validDomains\":"
         "null}\n \t\r\n",
         [](const PortalDesktopConfig& c) {
             // An appInstanceId that is not a UUID is kept as given; reading does not check its
             // format.
             EXPECT_EQ(c.app_instance_id, "not-a-uuid");
             EXPECT_FALSE(c.enable_telemetry || c.enable_updates || c.enable_jobdownload_overwrite_files);
         }},
        {"empty domain list is a list", R"({"profiles":{},"autoLoginToRecentProfile":false,"validDomains":[]})",
         [](const PortalDesktopConfig& c) { EXPECT_EQ(c.valid_domains, std::vector<std::string>{}); }},
        {"a profile named twice keeps the later entry; entries may be arrays",
         R"({"profiles":{"p":{"url":"1","name":"1"},"p":["2","2"]},"autoLoginToRecentProfile":false})",
         [](const PortalDesktopConfig& c) {
             // A name repeated inside the profiles map is not an error, unlike a repeated field
             // within one record (see the refused cases). The later entry wins, and a profile may
             // be written as a two-element array of url then name.
             EXPECT_EQ(c.profiles.at("p"), (PortalConfig{"2", "2"}));
         }},
        {"array form with the first three members", R"([{"p":{"url":"u","name":"n"}},null,true])",
         [](const PortalDesktopConfig& c) {
             // The top-level array form fills members by position: profiles, mostRecentProfile
             // (null here), then autoLoginToRecentProfile. Members left out take their defaults,
             // so an id is still generated.
             EXPECT_EQ(c.profiles.size(), 1u);
             EXPECT_TRUE(c.auto_login_to_recent_profile);
             EXPECT_TRUE(is_uuid_v4(c.app_instance_id));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = PortalDesktopConfig::from_json(c.text);
        // ASSERT stops this case before its check runs on an error result, and prints the parser's
        // message.
        ASSERT_TRUE(config) << config.error().message;
        c.check(*config);
    }
}

// Each refused document must give exactly this message, so both the wording and the position are
// part of the tested behaviour.
TEST(SettingsRead, RefusedDocumentsNameTheFaultAndItsPlace) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point where the fault is detected. In {"profiles":{}} the missing
    // field is reported at column 15, the closing brace that ends the object. The array [{}]
    // reports its length against the 8 members the array form expects, and empty text reports
    // column 0.
    const Case cases[] = {
        // missing members
        {R"({"profiles":{}})", "missing field `autoLoginToRecentProfile` at line 1 column 15"},
        {R"({"autoLoginToRecentProfile":true})", "missing field `profiles` at line 1 column 33"},
        {R"({"profiles":{"p":{"url":"u"}},"autoLoginToRecentProfile":false})",
         "missing field `name` at line 1 column 28"},
        // repeated members
        {R"({"profiles":{},"profiles":{},"autoLoginToRecentProfile":false})",
         "duplicate field `profiles` at line 1 column 25"},
        {R"({"profiles":{"p":{"url":"u","url":"v","name":"n"}},"autoLoginToRecentProfile":false})",
         "duplicate field `url` at line 1 column 33"},
        // wrong kinds
        {R"({"profiles":{},"autoLoginToRecentProfile":false,"enableTelemetry":null})",
         "invalid type: null, expected a boolean at line 1 column 70"},
        {R"({"profiles":{},"autoLoginToRecentProfile":false,"appInstanceId":null})",
         "invalid type: null, expected a string at line 1 column 68"},
        {R"({"profiles":[],"autoLoginToRecentProfile":false})",
         "invalid type: sequence, expected a map at line 1 column 12"},
        {R"({"profiles":{"p":"https://a"},"autoLoginToRecentProfile":false})",
         "invalid type: string \"https://a\", expected struct PortalConfig at line 1 column 28"},
        {R"({"profiles":{},"autoLoginToRecentProfile":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 47"},
        {R"({"profiles":{},"autoLoginToRecentProfile":false,"validDomains":"a.com"})",
         "invalid type: string \"a.com\", expected a sequence at line 1 column 70"},
        {R"("settings")", "invalid type: string \"settings\", expected struct PortalDesktopConfig at line 1 column 10"},
        {R"([{}])", "invalid length 1, expected struct PortalDesktopConfig with 8 elements at line 1 column 4"},
        // malformed text
        {R"({"profiles":{},"autoLoginToRecentProfile":false} x)", "trailing characters at line 1 column 50"},
        {R"({"profiles":{},"autoLoginToRecentProfile":false,})", "trailing comma at line 1 column 49"},
        {"{\"profiles\":{},\n\"autoLoginToRecentProfile\":fals}", "expected ident at line 2 column 32"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto config = PortalDesktopConfig::from_json(c.text);
        // The text is streamed into the failure message so a failing case can be identified
        // without SCOPED_TRACE.
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error().message, c.error) << c.text;
    }
}

// load never fails. A missing file, bytes that are not UTF-8, or a document lacking a required
// member each give a default record and exactly one WARN line.
TEST(SettingsLoad, MissingOrBrokenFileGivesDefaultsWithAWarningAndWritesNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;
        const char* warning;
    };
    const Case cases[] = {
        {"missing", std::nullopt,
         "WARN:varnhold::logging -- Error reading settings.json - No such file or directory (os error 2)"},
        {"not UTF-8", std::string("{\"profiles\":{\"\xff\":1}}"),
         "WARN:varnhold::logging -- Error reading settings.json - stream did not contain valid UTF-8"},
        {"no autoLogin", std::string(R"({"profiles":{"keep":{"url":"u","name":"n"}}})"),
         "WARN:varnhold::logging -- Error reading settings.json - missing field `autoLoginToRecentProfile` at line 1 "
         "column "
         "44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a subdirectory named after it, so one case's file cannot affect the next.
        const auto path = dir.path() / c.name / "settings.json";
        if (c.content) write_text(path, *c.content);
        // Capture begins after the file is written, so only load's own output is compared.
        ScopedCapture capture;
        const auto config = PortalDesktopConfig::load(path);
        EXPECT_TRUE(config.profiles.empty());
        EXPECT_FALSE(config.auto_login_to_recent_profile);
        EXPECT_TRUE(is_uuid_v4(config.app_instance_id));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.warning});
        // load writes nothing: a missing file stays missing and a broken file keeps its exact
        // bytes.
        EXPECT_EQ(std::filesystem::exists(path), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(read_text(path), *c.content);
        }
    }
}

// The expected text uses two-space indentation, lists members in the order shown, and has no
// newline after the closing brace. The target sits in a "nested" directory that save has to
// create.
TEST(SettingsSave, WritesTheFixedPrettyFormWithoutFinalNewline) {
    TempDir dir;
    PortalDesktopConfig config;
    config.profiles["studio"] = {"https://studio.example.portal.varnhold.io/", "studio.example.portal.varnhold.io"};
    config.most_recent_profile = "studio";
    config.app_instance_id = "2f1c3a5e-8b7d-4c1e-9a2b-3c4d5e6f7a8b";
    config.enable_updates = false;
    // An empty vector is set so the output shows "validDomains": [] rather than null.
    config.valid_domains = std::vector<std::string>{};
    const auto path = dir.path() / "nested" / "settings.json";
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read_text(path), R"({
  "profiles": {
    "studio": {
      "url": "https://studio.example.portal.varnhold.io/",
      "name": "studio.example.portal.varnhold.io"
    }
  },
  "mostRecentProfile": "studio",
  "autoLoginToRecentProfile": false,
  "appInstanceId": "2f1c3a5e-8b7d-4c1e-9a2b-3c4d5e6f7a8b",
  "enableTelemetry": true,
  "enableUpdates": false,
  "enableJobdownloadOverwriteFiles": true,
  "validDomains": []
})");
    // Reading the written file back gives an equal record, so the pretty form round-trips.
    EXPECT_EQ(PortalDesktopConfig::read(path).value(), config);

    // Defaults have no recent profile and no domain list, and save writes these as explicit nulls
    // rather than leaving the members out.
    PortalDesktopConfig empty = PortalDesktopConfig::defaults();
    ASSERT_TRUE(empty.save(path));
    const std::string text = read_text(path);
    EXPECT_TRUE(text.starts_with("{\n  \"profiles\": {},\n  \"mostRecentProfile\": null,\n")) << text;
    EXPECT_TRUE(text.ends_with("\n  \"validDomains\": null\n}")) << text;
}

TEST(SettingsSave, AnUnreadableFileIsMovedAsideBeforeItIsReplaced) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    const auto aside = dir.path() / "settings.json.invalid";
    const std::string broken = R"({"profiles":{"precious":{"url":"u","name":"n"}},)";
    write_text(path, broken);
    ScopedCapture capture;
    ASSERT_TRUE(PortalDesktopConfig::defaults().save(path));
    EXPECT_EQ(read_text(aside), broken);
    // read succeeds, so the replacement is a valid document.
    EXPECT_TRUE(PortalDesktopConfig::read(path));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"WARN:varnhold::config -- Moved the unreadable settings file aside to " +
                                       aside.string()});

    // A readable file is simply replaced.
    std::filesystem::remove(aside);
    // Because the file is now readable, a second save does not create the .invalid copy again.
    ASSERT_TRUE(PortalDesktopConfig::defaults().save(path));
    EXPECT_FALSE(std::filesystem::exists(aside));
}

TEST(SettingsSave, FailureIsTheIoErrorText) {
    TempDir dir;
    // "file" is a regular file, so it cannot serve as the parent directory of settings.json. save
    // fails, and its error is just the OS message text.
    write_text(dir.path() / "file", "x");
    auto r = PortalDesktopConfig::defaults().save(dir.path() / "file" / "settings.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// to_json renders the runtime members in a fixed order. States without data become bare strings,
// while Connected becomes an object keyed by the state's name with the profile as its value.
TEST(RuntimeJson, MembersInOrderAndConnectionStates) {
    varnhold::config::AggregateConfig aggregate;
    aggregate.runtime.features = varnhold::config::default_features();
    aggregate.disk = PortalDesktopConfig::defaults();
    auto j = varnhold::config::to_json(aggregate);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this passes only if the returned JSON object keeps
    // members in insertion order.
    for (const auto& [k, v] : (*j)["runtime"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hasWrittenProfileToQelConfig",
                                              "configFilePath",
                                              "connectionState",
                                              "profileName",
                                              "useAsDefaultTessaryProfile",
                                              "defaultTessaryProfile",
                                              "logFilePath",
                                              "autologinProfileName",
                                              "shouldMinimizeAfterLogin",
                                              "isDev",
                                              "startUrl",
                                              "features",
                                              "useSystemBrowserForLogin",
                                              "desktopBaseUrl",
                                              "pkceCodeVerifier",
                                              "telemetryUserType",
                                              "caCertsExist",
                                              "tessaryConfig",
                                              "isSnapDefaultBrowser",
                                              "profileIsLocal"}));
    EXPECT_EQ((*j)["runtime"]["connectionState"], "Disconnected");
    EXPECT_EQ((*j)["runtime"]["useSystemBrowserForLogin"], true);
    EXPECT_EQ((*j)["runtime"]["tessaryConfig"].dump(), R"({"exist":false,"version":null})");
    // The features array must follow default_features' order exactly, since the comparison is on
    // dumped text.
    EXPECT_EQ((*j)["runtime"]["features"].dump(), R"(["jobdownload","jobdownload-overwrite","settingsv1","download"])");

    using namespace varnhold::config::connection;
    EXPECT_EQ(varnhold::config::to_json(Connected{"studio"}).dump(), R"({"Connected":"studio"})");
    EXPECT_EQ(varnhold::config::to_json(Offline{}).dump(), R"("Offline")");
    EXPECT_EQ(varnhold::config::to_json(Online{}).dump(), R"("Online")");

    // One byte that is not UTF-8 in the log path makes the whole conversion fail with an error
    // string instead of producing JSON.
    aggregate.runtime.log_file_path = std::string("/tmp/\xff.log");
    auto bad = varnhold::config::to_json(aggregate);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

// Two default records drawn in turn must differ, so the id is generated on each call to defaults.
TEST(AppInstanceId, EachDefaultRecordDrawsANewVersion4Uuid) {
    const auto a = PortalDesktopConfig::defaults().app_instance_id;
    const auto b = PortalDesktopConfig::defaults().app_instance_id;
    EXPECT_TRUE(is_uuid_v4(a)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
