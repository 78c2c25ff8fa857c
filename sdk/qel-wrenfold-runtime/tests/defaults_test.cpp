/*
 * Checks the default runtime plugins: the retry, timeout and stalled-stream settings they store
 * for each behavior version and kind of caller, their order, names and config layers, and the
 * components and interceptors they install. It also checks the functions that reject a
 * configuration whose default was removed, or that lacks a sleep implementation or time source it
 * needs. apply runs a plugin list through orchestrator::apply_client_configuration on a fresh bag,
 * so later plugins layer over earlier ones as they would in a client. The last tests build
 * operations with text_operation over a ScriptedPathClient whose shared state counts calls per
 * path, and show the retry partition and attempt count the defaults produce.
 */
#include "qel_wrenfold_runtime/client/defaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retry_kit.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using api::BehaviorVersion;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;

/** The bag and the merged components of `plugins`, applied as the orchestrator applies client plugins. */
struct Applied {
    // Each Applied starts from a base bag that apply fills.
    api::ConfigBag cfg = api::ConfigBag::base();
    api::RuntimeComponentsBuilder components{"test"};
};

// Plugins are added in list order, which is the order their layers stack in the bag.
Applied apply(const std::vector<api::SharedRuntimePlugin>& plugins) {
    orchestrator::RuntimePlugins set;
    for (const auto& plugin : plugins) set.with_client_plugin(plugin);
    Applied applied;
    // Writes each plugin's layer into cfg and replaces the placeholder builder with the merged
    // components.
    applied.components = orchestrator::apply_client_configuration(set, applied.cfg);
    return applied;
}

// Used both to label trace output and to find component type names in their debug text.
std::string debug(const auto& value) { return qel_wrenfold_types::fmt::debug_string(value); }

/** The builder name of each plugin's components, in list order ("-" when it has none). */
std::vector<std::string> builder_names(const std::vector<api::SharedRuntimePlugin>& plugins) {
    std::vector<std::string> names;
    // Each plugin receives a fresh empty builder, so the name reflects only what that plugin
    // returns.
    for (const auto& plugin : plugins)
        names.emplace_back(plugin->runtime_components(api::empty_runtime_components_builder()).get().builder_name());
    return names;
}

// With no version or the newest one, service clients get 3 attempts and generic operations 1, with
// a connect timeout and the other timeouts unset. The older versions get 1 attempt and every
// timeout disabled, and only the oldest turns upload protection off.
TEST(DefaultPlugins, SettingsFollowTheBehaviourVersionAndTheKindOfCaller) {
    // The connect timeout is 3s + 100ms = 3.1s in every newer-behavior case.
    const TimeoutSetting connect = TimeoutSetting::set(3s + 100ms);
    struct Case {
        std::optional<BehaviorVersion> version;
        bool service_client;
        std::uint32_t max_attempts;
        TimeoutSetting connect_timeout;
        TimeoutSetting other_timeouts;
        bool upload_protection;
    };
    const Case cases[] = {
        {std::nullopt, true, 3, connect, TimeoutSetting::unset(), true},
        {BehaviorVersion::V2026_01_12, true, 3, connect, TimeoutSetting::unset(), true},
        {BehaviorVersion::V2026_01_12, false, 1, connect, TimeoutSetting::unset(), true},
        {std::nullopt, false, 1, connect, TimeoutSetting::unset(), true},
        {BehaviorVersion::V2025_08_07, true, 1, TimeoutSetting::disabled(), TimeoutSetting::disabled(), true},
        {BehaviorVersion::V2024_03_28, true, 1, TimeoutSetting::disabled(), TimeoutSetting::disabled(), true},
        {BehaviorVersion::V2023_11_09, true, 1, TimeoutSetting::disabled(), TimeoutSetting::disabled(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug(c.version) + (c.service_client ? " service client" : " generic operation"));
        // The arguments are the partition name, the behavior version and whether the caller is a
        // service client.
        const Applied applied = apply(default_plugins({"svc-defaults", c.version, c.service_client}));
        const auto* retry = applied.cfg.load_newest<RetryConfig>();
        ASSERT_NE(retry, nullptr);
        RetryConfig expected_retry;
        expected_retry.max_attempts = c.max_attempts;
        EXPECT_EQ(*retry, expected_retry);
        const auto* partition = applied.cfg.load<RetryPartition>();
        ASSERT_NE(partition, nullptr);
        // The partition is named after the first argument and is not marked as custom.
        EXPECT_EQ(*partition, RetryPartition("svc-defaults"));
        EXPECT_FALSE(partition->is_custom());
        const auto* timeouts = applied.cfg.load_newest<TimeoutConfig>();
        ASSERT_NE(timeouts, nullptr);
        // Only the first field, the connect timeout, varies separately; the other three always
        // share one setting.
        EXPECT_EQ(*timeouts, (TimeoutConfig{c.connect_timeout, c.other_timeouts, c.other_timeouts, c.other_timeouts}));
        const auto* stalled = applied.cfg.load<api::StalledStreamProtectionConfig>();
        ASSERT_NE(stalled, nullptr);
        // Only the upload flag varies. Download protection stays on and the third field stays at
        // 5s in every case.
        EXPECT_EQ(*stalled, (api::StalledStreamProtectionConfig{c.upload_protection, true, 5s}));
    }
}

// Every version in this loop leaves out the HTTP client plugin entirely, instead of including one
// that installs nothing.
TEST(DefaultPlugins, OnlyTheLatestBehaviourGetsTheDefaultHttpsClient) {
    for (BehaviorVersion version : {BehaviorVersion::V2023_11_09, BehaviorVersion::V2024_03_28,
                                    BehaviorVersion::V2025_01_17, BehaviorVersion::V2025_08_07}) {
        SCOPED_TRACE(debug(version));
        const auto plugins = default_plugins({"svc-old", version, true});
        // The identity cache plugin comes first in the list because no HTTP client plugin stands
        // before it.
        EXPECT_EQ(builder_names(plugins).front(), "default_identity_cache_plugin");
        EXPECT_FALSE(apply(plugins).components.http_client());
        EXPECT_FALSE(default_http_client_plugin(version));
    }
}

TEST(DefaultPlugins, EachPluginContributesItsPartInOrder) {
    // With no version given, all eight plugins are present.
    const auto plugins = default_plugins({"svc-order", std::nullopt, true});
    EXPECT_EQ(builder_names(plugins),
              (std::vector<std::string>{"default_http_client_plugin", "default_identity_cache_plugin",
                                        "default_retry_config_plugin", "default_sleep_impl_plugin",
                                        "default_time_source_plugin", "default_timeout_config_plugin",
                                        "EnforceContentLength", "default_stalled_stream_protection_config_plugin"}));
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        SCOPED_TRACE(i);
        // Index 6, the content-length plugin, is the only one ordered as Overrides.
        EXPECT_EQ(plugins[i]->order(), i == 6 ? api::Order::Overrides : api::Order::Defaults);
    }
    // Only the retry, timeout and stalled-stream plugins carry a config layer, and each layer is
    // named after its plugin.
    const std::vector<std::optional<std::string>> layers = {
        std::nullopt,           std::nullopt,
        "default_retry_config", std::nullopt,
        std::nullopt,           "default_timeout_config",
        std::nullopt,           "default_stalled_stream_protection_config"};
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        SCOPED_TRACE(i);
        const auto layer = plugins[i]->config();
        EXPECT_EQ(layer ? std::optional<std::string>(layer->layer().name()) : std::nullopt, layers[i]);
    }

    const Applied applied = apply(plugins);
    const auto& c = applied.components;
    ASSERT_TRUE(c.http_client() && c.identity_cache() && c.retry_strategy() && c.sleep_impl() && c.time_source());
    EXPECT_EQ(c.http_client()->_origin, "default_http_client_plugin");
    // Component types are matched by searching the debug text, so extra text around the type name
    // does not break the check.
    EXPECT_NE(debug(c.http_client()->value).find("HyperClient"), std::string::npos);
    EXPECT_EQ(c.identity_cache()->_origin, "default_identity_cache_plugin");
    EXPECT_NE(debug(c.identity_cache()->value).find("LazyCache"), std::string::npos);
    EXPECT_EQ(c.retry_strategy()->_origin, "default_retry_config_plugin");
    EXPECT_NE(debug(c.retry_strategy()->value).find("StandardRetryStrategy"), std::string::npos);
    EXPECT_EQ(c.sleep_impl()->_origin, "default_sleep_impl_plugin");
    EXPECT_NE(debug(c.sleep_impl()->value).find("RuntimeSleep"), std::string::npos);
    EXPECT_EQ(c.time_source()->_origin, "default_time_source_plugin");
    EXPECT_NE(debug(c.time_source()->value).find("SystemTimeSource"), std::string::npos);
    // The bucket provider runs before the retry loop only; content-length enforcement follows it.
    std::vector<std::pair<std::string, std::string>> interceptors;
    // Each interceptor is paired with the plugin it came from, so the test checks both their order
    // and where each one came from.
    for (const auto& i : c.interceptors())
        interceptors.emplace_back(std::string(i._origin), std::string(i.value.name()));
    EXPECT_EQ(interceptors,
              (std::vector<std::pair<std::string, std::string>>{{"default_retry_config_plugin", "TokenBucketProvider"},
                                                                {"EnforceContentLength", "EnforceContentLength"}}));
    EXPECT_EQ(c.interceptors()[0].value.stored_hook_mask(), 0x10u);
    std::vector<std::string> validators;
    // The validators come from the same three plugins that carry config layers.
    for (const auto& v : c.config_validators()) validators.emplace_back(v._origin);
    EXPECT_EQ(validators, (std::vector<std::string>{"default_retry_config_plugin", "default_timeout_config_plugin",
                                                    "default_stalled_stream_protection_config_plugin"}));
    // The defaults alone make a valid base client configuration.
    EXPECT_TRUE(c.validate_base_client_config(applied.cfg).has_value());
}

// A retry plugin given no partition name must end the process with the fatal exit code and this
// message, not return.
TEST(DefaultPluginsDeathTest, ARetryPluginWithoutAPartitionNameIsACallersBug) {
    EXPECT_EXIT((void)default_retry_config_plugin({std::nullopt, std::nullopt, true}),
                ::testing::ExitedWithCode(qel_wrenfold_types::fatal::FATAL_EXIT_CODE),
                "retry partition name is required");
}

// ---- the checks --------------------------------------------------------------------------------

std::string outcome_text(const api::Outcome& outcome) {
    // Maps success to "ok" so that each table row can state its result as a single string.
    return outcome ? std::string("ok") : qel_wrenfold_types::fmt::display_string(outcome.error());
}

TEST(DefaultChecks, RefuseRemovedDefaultsAndMissingSleepOrClock) {
    const std::string retry_removed = "The default retry config was removed, and no other config was put in its place.";
    const std::string retry_sleep =
        "An async sleep implementation is required for retry to work. Please provide a `sleep_impl` on the config, or "
        "disable timeouts.";
    const std::string timeout_removed =
        "The default timeout config was removed, and no other config was put in its place.";
    const std::string timeout_sleep =
        "An async sleep implementation is required for timeouts to work. Please provide a `sleep_impl` on the config, "
        "or disable timeouts.";
    const std::string stalled_removed =
        "The default stalled stream protection config was removed, and no other config was put in its place.";
    const std::string stalled_sleep =
        "An async sleep implementation is required for stalled stream protection to work. Please provide a "
        "`sleep_impl` on the config, or disable stalled stream protection.";
    const std::string stalled_clock =
        "A time source is required for stalled stream protection to work.Please provide a `time_source` on the "
        "config, or disable stalled stream protection.";

    using Check = api::Outcome (*)(const api::RuntimeComponentsBuilder&, const api::ConfigBag&);
    struct Case {
        const char* name;
        Check check;
        std::function<void(Layer&)> fill;  // the newest layer, over a layer of defaults
        bool sleep;
        bool clock;
        std::string expected;
    };
    // Each helper returns a filler that stores one value in the newest layer. For example,
    // retry(2) stores a retry config with 2 attempts.
    auto retry = [](std::uint32_t attempts) { return [attempts](Layer& l) { l.store_put(retry_config(attempts)); }; };
    auto timeouts = [](TimeoutConfig t) { return [t](Layer& l) { l.store_put(t); }; };
    auto stalled = [](bool up, bool down) {
        return [up, down](Layer& l) { l.store_put(api::StalledStreamProtectionConfig{up, down, 5s}); };
    };
    // No timeout is set here, so no sleep is needed. read_set differs only by setting the second
    // field to 2s, and that alone makes a sleep required.
    const TimeoutConfig unset_or_disabled{TimeoutSetting::unset(), TimeoutSetting::disabled(), TimeoutSetting::unset(),
                                          TimeoutSetting::disabled()};
    const TimeoutConfig read_set{TimeoutSetting::unset(), TimeoutSetting::set(2s), TimeoutSetting::unset(),
                                 TimeoutSetting::disabled()};
    // Retry needs a sleep only above one attempt, so 0 and 1 attempts both pass. Timeouts need one
    // only when some field is set. Stalled-stream protection needs nothing when both directions
    // are off; otherwise the sleep is checked before the clock.
    const std::vector<Case> cases = {
        {"retry unset", &check_retry_defaults, [](Layer& l) { l.unset<RetryConfig>(); }, true, true, retry_removed},
        {"retry none", &check_retry_defaults, nullptr, true, true, retry_removed},
        {"one attempt, no sleep", &check_retry_defaults, retry(1), false, false, "ok"},
        {"zero attempts, no sleep", &check_retry_defaults, retry(0), false, false, "ok"},
        {"two attempts, no sleep", &check_retry_defaults, retry(2), false, true, retry_sleep},
        {"two attempts, sleep", &check_retry_defaults, retry(2), true, false, "ok"},
        {"timeouts unset", &check_timeout_defaults, [](Layer& l) { l.unset<TimeoutConfig>(); }, true, true,
         timeout_removed},
        {"timeouts none", &check_timeout_defaults, nullptr, true, true, timeout_removed},
        {"no timeout set, no sleep", &check_timeout_defaults, timeouts(unset_or_disabled), false, false, "ok"},
        {"read timeout, no sleep", &check_timeout_defaults, timeouts(read_set), false, true, timeout_sleep},
        {"read timeout, sleep", &check_timeout_defaults, timeouts(read_set), true, false, "ok"},
        {"stalled unset", &check_stalled_stream_defaults,
         [](Layer& l) { l.unset<api::StalledStreamProtectionConfig>(); }, true, true, stalled_removed},
        {"stalled none", &check_stalled_stream_defaults, nullptr, true, true, stalled_removed},
        {"both off, nothing", &check_stalled_stream_defaults, stalled(false, false), false, false, "ok"},
        {"download, nothing", &check_stalled_stream_defaults, stalled(false, true), false, false, stalled_sleep},
        {"upload, clock only", &check_stalled_stream_defaults, stalled(true, false), false, true, stalled_sleep},
        {"upload, sleep only", &check_stalled_stream_defaults, stalled(true, false), true, false, stalled_clock},
        {"both, sleep and clock", &check_stalled_stream_defaults, stalled(true, true), true, true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::ConfigBag cfg = api::ConfigBag::base();
        // Without a fill the bag has no entry at all, and the checks report that the same way as
        // an explicit unset.
        if (c.fill) {
            // A permissive older layer must not show through the newest entry.
            Layer older("older");
            // The older layer holds passing values for all three settings. In "retry unset", for
            // instance, the check must honor the newest layer's unset and must not fall back to
            // this layer's single attempt.
            older.store_put(retry_config(1));
            older.store_put(TimeoutConfig::disabled());
            older.store_put(api::StalledStreamProtectionConfig{false, false, 5s});
            cfg.push_layer(std::move(older));
            Layer newest("newest");
            c.fill(newest);
            cfg.push_layer(std::move(newest));
        }
        api::RuntimeComponentsBuilder components("test");
        // The sleep and clock flags decide which components the check can find.
        if (c.sleep) components.set_sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep());
        if (c.clock) components.set_time_source(api::SharedTimeSource::default_source());
        EXPECT_EQ(outcome_text(c.check(components, cfg)), c.expected);
    }
}

// A plugin added after the defaults can remove the retry settings they stored, and client
// validation then reports the removal.
TEST(DefaultChecks, ALaterPluginThatUnsetsTheRetrySettingsFailsClientValidation) {
    auto plugins = default_plugins({"svc-unset", BehaviorVersion::V2026_01_12, true});
    Layer removal("removal");
    removal.unset<RetryConfig>();
    plugins.push_back(
        api::SharedRuntimePlugin::make(api::StaticRuntimePlugin().with_config(std::move(removal).freeze())));
    const Applied applied = apply(plugins);
    EXPECT_EQ(outcome_text(applied.components.validate_base_client_config(applied.cfg)),
              "The default retry config was removed, and no other config was put in its place.");
}

// ---- a generic operation on the defaults -----------------------------------------------------

class DefaultsOperation : public ::testing::Test, public LoopOnVirtualTime {
protected:
    // Every ScriptedPathClient built from this state shares it, so the fixture can count the calls
    // made inside an operation.
    std::shared_ptr<ScriptedPathClient::State> m_server = std::make_shared<ScriptedPathClient::State>();

    orchestrator::operation::OperationBuilder<std::string, std::string, TestServiceError> builder(std::string service) {
        return text_operation(std::move(service), sleep(), api::SharedHttpClient::make(ScriptedPathClient(m_server)));
    }
    // A new client over the same shared state is enough to read the call count.
    std::size_t calls(const std::string& path) const { return ScriptedPathClient(m_server).calls(path); }
};

TEST_F(DefaultsOperation, StandardRetryRunsInThePartitionNamedAfterTheService) {
    // Nothing but the defaults supplies the partition and its bucket provider.
    const auto op = builder("defaults-retry").standard_retry(retry_config(3)).build();
    auto outcome = spawn(op.invoke("TTK-2"));
    // Advancing 60s of virtual time lets the backoff sleeps between attempts elapse.
    advance(60s);
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    EXPECT_EQ(**outcome->value, "ok");
    // Three calls to the path show that all three configured attempts ran.
    EXPECT_EQ(calls("/TTK-2"), 3u);
    // Of the two retries' permits the first was forgotten, the second came back with the success.
    EXPECT_EQ(
        retries::token_bucket_for(RetryPartition("defaults-retry"), [] { return TokenBucket(); }).available_permits(),
        490u);
}

TEST_F(DefaultsOperation, WithoutRetrySettingsTheGenericOperationTriesOnce) {
    // The defaults install the standard strategy, but allow the generic operation a single attempt.
    const auto op = builder("defaults-once").build();
    auto outcome = spawn(op.invoke("TK-1"));
    advance(60s);
    ASSERT_TRUE(outcome->done);
    // One call and an error outcome: the single attempt allowed to a generic operation is not
    // retried.
    EXPECT_FALSE(outcome->value->has_value());
    EXPECT_EQ(calls("/TK-1"), 1u);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
