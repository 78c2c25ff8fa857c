/*
 * Tests how EnvConfigValue::load resolves a setting: first the environment, preferring a
 * service-specific variable over the global one, then the profile, preferring a service's section
 * over the profile's own key. It also tests which trace events each stage emits. sections() parses
 * text as a single config file with "default" selected. run() captures only events from the
 * env_config target for the span of one load call and returns them with the result.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qel_runtime/env_config.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::env_config {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using env::Env;

profile::EnvConfigSections sections(std::string text) {
    auto parsed = profile::EnvConfigSections::parse(
        profile::Source{{{profile::EnvConfigFileKind::Config, "config", std::move(text)}}, "default"});
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
}

struct Run {
    std::optional<Resolved> result;
    std::vector<std::string> events;
};

Run run(const EnvConfigValue& value, const Env& env, const profile::EnvConfigSections* profiles) {
    // The subscriber is installed only for this call, so each run sees just the events from its
    // own load.
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    Run out{value.load(env, profiles), {}};
    for (const auto& e : capture->events()) {
        if (e.target == "qel_runtime::env_config") out.events.push_back(e.message);
    }
    return out;
}

// The default profile points at the "dev" services section, whose "sso-oidc" block overrides
// endpoint_url. Service id "SSO OIDC" reaches it through its profile form "sso-oidc".
const std::string SERVICES_CONFIG =
    "[default]\nendpoint_url = https://global\nservices = dev\n"
    "[services dev]\nsso-oidc =\n  endpoint_url = https://svc\n";

TEST(EnvConfigValue, NothingConfigured) {
    // With no variable name and no profile key, neither stage runs, so there are no events even
    // though an unrelated variable is set.
    const auto r = run(EnvConfigValue(), Env::from_fake({{"X", "1"}}), nullptr);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.events.empty());
}

TEST(EnvConfigValue, EnvironmentOnly) {
    const auto absent = run(EnvConfigValue().env("QEL_X"), Env::from_fake({}), nullptr);
    EXPECT_FALSE(absent.result);
    EXPECT_EQ(absent.events, std::vector<std::string>{"(env) no value set for QEL_X"});

    // A variable set to an empty string counts as a value, not as absent.
    const auto empty = run(EnvConfigValue().env("QEL_X"), Env::from_fake({{"QEL_X", ""}}), nullptr);
    ASSERT_TRUE(empty.result);
    EXPECT_EQ(empty.result->first, "");
    EXPECT_EQ(empty.result->second, (EnvConfigSource{"QEL_X", {}, {}}));

    // The service variable holds a byte that is not valid UTF-8, so it is passed over and the
    // global QEL_X supplies "g".
    const auto not_unicode = run(EnvConfigValue().env("QEL_X").service_id("S"),
                                 Env::from_fake({{"QEL_X_S", "\xFF"}, {"QEL_X", "g"}}), nullptr);
    ASSERT_TRUE(not_unicode.result);
    EXPECT_EQ(not_unicode.result->first, "g");
}

TEST(EnvConfigValue, ServiceSpecificVariableWins) {
    // The service variable name is the global name plus "_" plus the service id's env form:
    // QEL_ENDPOINT_URL_SSO_OIDC.
    const auto r = run(EnvConfigValue().env("QEL_ENDPOINT_URL").service_id("SSO OIDC"),
                       Env::from_fake({{"QEL_ENDPOINT_URL", "g"}, {"QEL_ENDPOINT_URL_SSO_OIDC", "s"}}), nullptr);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->first, "s");
    EXPECT_EQ(r.result->second, (EnvConfigSource{"QEL_ENDPOINT_URL_SSO_OIDC", {}, {"SSO OIDC"}}));
    EXPECT_EQ(r.events,
              std::vector<std::string>{
                  "(service env) QEL_ENDPOINT_URL = (\"s\", EnvConfigSource { key: \"QEL_ENDPOINT_URL_SSO_OIDC\", "
                  "location: Environment, scope: Service { service_id: \"SSO OIDC\" } })"});
}

TEST(EnvConfigValue, ProfileStage) {
    const auto s = sections(SERVICES_CONFIG);
    const auto value = EnvConfigValue().env("QEL_ENDPOINT_URL").profile("endpoint_url").service_id("SSO OIDC");

    const auto service = run(value, Env::from_fake({}), &s);
    ASSERT_TRUE(service.result);
    EXPECT_EQ(service.result->first, "https://svc");
    EXPECT_EQ(fmt::display_string(service.result->second),
              "service-specific (`SSO OIDC`) profile (`default`) key: `endpoint_url`");
    // Two events: the environment stage reports that nothing was set, then the service profile
    // stage reports its value.
    EXPECT_EQ(service.events.size(), 2u);
    EXPECT_EQ(service.events[0], "(env) no value set for QEL_ENDPOINT_URL");
    EXPECT_EQ(service.events[1].rfind("(service profile) endpoint_url = (\"https://svc\"", 0), 0u);

    // The environment wins, and the profile stage still reports.
    const auto env_wins = run(value, Env::from_fake({{"QEL_ENDPOINT_URL", "https://env"}}), &s);
    ASSERT_TRUE(env_wins.result);
    EXPECT_EQ(env_wins.result->first, "https://env");
    EXPECT_EQ(fmt::display_string(env_wins.result->second), "global environment variable key: `QEL_ENDPOINT_URL`");
    // Both stages still log when the environment wins: the profile is read even though its value
    // loses.
    EXPECT_EQ(env_wins.events.size(), 2u);

    // Another service: the services section lacks it, so the global key is used.
    const auto other = run(EnvConfigValue().profile("endpoint_url").service_id("Tokenry"), Env::from_fake({}), &s);
    ASSERT_TRUE(other.result);
    EXPECT_EQ(other.result->first, "https://global");
    EXPECT_EQ(other.result->second, (EnvConfigSource{"endpoint_url", {"default"}, {}}));

    // No services property: the global key.
    const auto plain = sections("[default]\nendpoint_url = https://global\n");
    const auto no_services = run(value, Env::from_fake({}), &plain);
    ASSERT_TRUE(no_services.result);
    EXPECT_EQ(no_services.result->first, "https://global");

    // Only the profile stage logs here, since no environment name was given.
    const auto missing = run(EnvConfigValue().profile("nothing"), Env::from_fake({}), &plain);
    EXPECT_FALSE(missing.result);
    EXPECT_EQ(missing.events, std::vector<std::string>{"(service profile) no value set for nothing"});
}

TEST(EnvConfigValue, ServiceIdForms) {
    EXPECT_EQ(service_id_env_form("SSO OIDC"), "SSO_OIDC");
    // The env form upper-cases the id and turns spaces into underscores but keeps hyphens.
    EXPECT_EQ(service_id_env_form("sso oidc-x"), "SSO_OIDC-X");
    EXPECT_EQ(service_id_profile_form("SSO OIDC"), "sso-oidc");
}

}  // namespace
}  // namespace qel_runtime::env_config
